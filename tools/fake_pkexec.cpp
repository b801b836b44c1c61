// A stand-in for pkexec in the tests that ask for administrator approval.
// There is no prompt: the approval is given, or refused with the exit code
// in FAKE_PKEXEC_EXIT (126: the prompt was dismissed; 127: not authorised).
// What matters to the caller is done as pkexec does it:
//   - a program without a slash is looked up in the caller's PATH;
//   - the environment is cleared: only SHELL, LANG, LINGUAS, LANGUAGE, the
//     LC_* variables, TERM and COLORTERM are kept (DISPLAY and XAUTHORITY
//     only for actions that allow a display, which ours do not), then PATH
//     is set to "/usr/sbin:/usr/bin:/sbin:/bin:<home>/bin", LOGNAME and USER
//     to "root", HOME to root's home and PKEXEC_UID to the caller's uid;
//   - the program starts in root's home folder;
//   - it is ended (SIGTERM) when the caller of pkexec dies, and a caller
//     that is already gone (the parent is pid 1) is refused.
// Root's home is the folder named by FAKE_PKEXEC_HOME (the test's own, not
// /root). Each call appends one line, "pkexec <arguments>", to the file
// named by FAKE_PKEXEC_LOG when set.
#ifdef _WIN32
int main() { return 127; }
#else
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "pkexec: no program given\n");
    return 127;
  }
  const char* home_env = std::getenv("FAKE_PKEXEC_HOME");
  if (home_env == nullptr || home_env[0] != '/') {
    std::fprintf(stderr, "pkexec stand-in: FAKE_PKEXEC_HOME must name root's home folder\n");
    return 127;
  }
  const std::string home = home_env;
  if (const char* log = std::getenv("FAKE_PKEXEC_LOG")) {
    if (FILE* f = std::fopen(log, "ab")) {
      std::string line = "pkexec";
      for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  if (const char* code = std::getenv("FAKE_PKEXEC_EXIT"); code != nullptr && code[0] != '\0') {
    std::fprintf(stderr, "Error executing command as another user: Request dismissed\n");
    return std::atoi(code);
  }
  const std::string program = lookPath(argv[1]);
  if (program.empty()) {
    std::fprintf(stderr, "Cannot run program %s: No such file or directory\n", argv[1]);
    return 127;
  }

  static const char* const kKept[] = {"SHELL",    "LANG",        "LINGUAS",     "LANGUAGE",   "LC_COLLATE",
                                      "LC_CTYPE", "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",
                                      "LC_ALL",   "TERM",        "COLORTERM"};
  std::vector<std::pair<std::string, std::string> > env;
  for (const char* key : kKept) {
    if (const char* value = std::getenv(key)) env.emplace_back(key, value);
  }
  env.emplace_back("PATH", "/usr/sbin:/usr/bin:/sbin:/bin:" + home + "/bin");
  env.emplace_back("LOGNAME", "root");
  env.emplace_back("USER", "root");
  env.emplace_back("HOME", home);
  env.emplace_back("PKEXEC_UID", std::to_string(::getuid()));
  if (::clearenv() != 0) return 127;
  for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);

  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return 127;
  if (::getppid() == 1) {
    std::fprintf(stderr, "Refusing to render service to dead parents.\n");
    return 127;
  }
  if (::chdir(home.c_str()) != 0) {
    std::fprintf(stderr, "Error changing to home directory %s: %s\n", home.c_str(), std::strerror(errno));
    return 127;
  }
  ::execv(program.c_str(), argv + 1);
  std::fprintf(stderr, "Error executing %s: %s\n", program.c_str(), std::strerror(errno));
  return 127;
}
#endif
