// A stand-in for systemctl in the service-registration tests (systemd does
// not run on the test machines).
//
// Appends its arguments, joined by blanks, as one line to the file named by
// FAKE_SYSTEMCTL_LOG. When the first argument equals FAKE_SYSTEMCTL_FAIL it
// prints "Failed to <verb>: stand-in failure" on standard error and exits 1;
// otherwise it exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  if (const char* log = std::getenv("FAKE_SYSTEMCTL_LOG")) {
    if (FILE* f = std::fopen(log, "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  const char* fail = std::getenv("FAKE_SYSTEMCTL_FAIL");
  if (fail != nullptr && argc > 1 && std::string(argv[1]) == fail) {
    std::fprintf(stderr, "Failed to %s: stand-in failure\n", argv[1]);
    return 1;
  }
  return 0;
}
