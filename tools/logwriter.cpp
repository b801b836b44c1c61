// Appends records to a log file through the file sink, for the test that two
// processes writing one log never split a line.
// Usage: logwriter FILE TAG COUNT PAD
//   writes COUNT INFO records "msg=record tag=TAG i=N pad=xxx..." (PAD x's).
// Exit code 100 means a usage error, 1 that the file could not be opened.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: logwriter FILE TAG COUNT PAD\n", stderr);
    return 100;
  }
  auto sink = nimbrel::FileSink::Open(argv[1]);
  if (!sink) {
    std::fprintf(stderr, "logwriter: %s\n", sink.error().Message().c_str());
    return 1;
  }
  const std::string tag = argv[2];
  const int count = std::atoi(argv[3]);
  const std::string pad(static_cast<size_t>(std::atoi(argv[4])), 'x');
  nimbrel::Logger logger(nimbrel::Level::kInfo, {*sink});
  for (int i = 0; i < count; ++i) logger.Info("record", {{"tag", tag}, {"i", i}, {"pad", pad}});
  (*sink)->Close();
  return 0;
}
