/*
 * Process entry: ensureStdStreams runs first, then Main's result becomes the exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) {
  nimbrel::cli::ensureStdStreams();
  return nimbrel::cli::Main(nimbrel::cli::CommandLineArgs(argc, argv));
}
