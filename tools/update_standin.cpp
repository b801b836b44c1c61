// Stand-ins for the update hand-over tests, one program in several roles
// chosen by the name it is copied under and its arguments. Each role notes
// what it did in the folder named by NIMBREL_STANDIN_DIR.
//
//   tasklist /FI "PID eq N"   lists process N when it runs (Wine's tasklist
//                             lists nothing)
//   timeout /t N /nobreak     waits N seconds (Wine has no timeout)
//   <app> --hold              an application that runs until the file "quit"
//                             appears, then notes "app-exited" and ends
//   <installer> /S            notes "installer" with whether the application
//                             had exited when it ran (it noted "app-exited",
//                             or the process the hand-over log says it
//                             waited for is gone); ends with exit code 3.
//                             With NIMBREL_STANDIN_UPGRADE=1 it first copies
//                             itself over the program in NIMBREL_APP, as a
//                             setup program replaces it, so that the program
//                             started again is the stand-in. With
//                             NIMBREL_STANDIN_HOLD=1 it first notes
//                             "installer-holding" and waits for the file
//                             "release" before it ends. It notes its own
//                             path in "installer-path" (UTF-8)
//   <app>                     (no arguments) the restarted application;
//                             notes "restarted"
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::filesystem::path recordDir() {
  const char* dir = std::getenv("NIMBREL_STANDIN_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

void note(const std::string& name, const std::string& text) {
  std::ofstream out(recordDir() / name, std::ios::binary | std::ios::trunc);
  out << text;
}

bool running(long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// The process the hand-over script waited for ("waiting for pid N" in the
// log named by NIMBREL_UPDATE_LOG) has ended.
bool waitedForAppGone() {
  const char* log = std::getenv("NIMBREL_UPDATE_LOG");
  if (log == nullptr) return false;
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "waiting for pid ";
  const size_t at = text.rfind(key);
  if (at == std::string::npos) return false;
  const long pid = std::atol(text.c_str() + at + key.size());
  return pid > 0 && !running(pid);
}

std::filesystem::path selfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n));
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

int tasklist(const std::vector<std::string>& args) {
  // tasklist /FI "PID eq N"
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "/FI" && args[i + 1].rfind("PID eq ", 0) == 0) {
      long pid = std::atol(args[i + 1].c_str() + 7);
      if (running(pid)) {
        std::printf("\nImage Name                     PID Session Name        Session#    Mem Usage\n");
        std::printf("========================= ======== ================ =========== ============\n");
        std::printf("Nimbrel.exe               %8ld Console                    1     10,000 K\n", pid);
      } else {
        std::printf("INFO: No tasks are running which match the specified criteria.\n");
      }
      return 0;
    }
  }
  std::fprintf(stderr, "tasklist stand-in: only /FI \"PID eq N\" is known\n");
  return 1;
}

int timeout(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "/t") {
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(args[i + 1].c_str())));
      return 0;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string self = std::filesystem::path(argv[0]).stem().string();
  for (char& c : self) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (self == "tasklist") return tasklist(args);
  if (self == "timeout") return timeout(args);
  if (!args.empty() && args[0] == "--hold") {
    const auto quit = recordDir() / "quit";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(quit) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    note("app-exited", "yes");
    return 0;
  }
  if (!args.empty() && args[0] == "/S") {
    const std::u8string self_path = selfPath().u8string();
    note("installer-path", std::string(self_path.begin(), self_path.end()));
    const char* hold = std::getenv("NIMBREL_STANDIN_HOLD");
    if (hold != nullptr && std::string(hold) == "1") {
      note("installer-holding", std::to_string(args.size()) + " arguments");
      const auto release = recordDir() / "release";
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const bool after = std::filesystem::exists(recordDir() / "app-exited") || waitedForAppGone();
    const char* upgrade = std::getenv("NIMBREL_STANDIN_UPGRADE");
    const char* app = std::getenv("NIMBREL_APP");
    if (upgrade != nullptr && std::string(upgrade) == "1" && app != nullptr) {
      std::error_code ec;
      std::filesystem::copy_file(selfPath(), app, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) note("upgrade-failed", ec.message());
    }
    note("installer", after ? "after the app" : "while the app ran");
    return 3;
  }
  note("restarted", std::to_string(args.size()) + " arguments");
  return 0;
}
