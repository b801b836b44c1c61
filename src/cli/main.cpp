#include "cli/cli.h"

int main(int argc, char** argv) { return nimbrel::cli::Main(nimbrel::cli::CommandLineArgs(argc, argv)); }
