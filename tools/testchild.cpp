// A child for the process tests. Usage: testchild <command> [arguments...]
//
//   args A...         each argument on its own line as lower-case hex (exact bytes)
//   env NAME...       "NAME=value" or "NAME unset", one line each
//   envnames          the name of every environment variable, one per line
//   write ITEM...     ITEM is o:TEXT or e:TEXT, written to standard output or
//                     error in order; TEXT may use \n, \r, \t and \\ (no line
//                     end is added)
//   longline N [e]    N bytes of 'x' and a line feed, then "after" and a line
//                     feed, on standard output (or error)
//   spew N            N bytes to standard error, N to standard output, N to
//                     standard error again
//   cat               copies standard input to standard output
//   sleep MS          sleeps, then exits 0
//   exit N            exits with code N
//   pwd               the working folder
//   hold TEXT [FILE]  TEXT and a line feed on standard error, then creates FILE
//                     (if given) and sleeps 10 minutes
//   fds               (Linux) the open descriptors, one per line
//   note FILE A...    writes each argument and a line feed to FILE (a
//                     stand-in file handler notes what it was given)
//
// Output goes straight to the OS (no C runtime text mode), so the tests see
// exactly the bytes written here. Exit code 100 means a usage error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <shellapi.h>
#else
#include <dirent.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

int usage();

#ifdef _WIN32
std::string narrow(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i], wcslen(argv[i])));
  LocalFree(argv);
  return args;
}

void writeTo(int stream, const std::string& data) {
  HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) std::exit(101);
    done += n;
  }
}

bool readStdin(std::string& chunk) {
  char buf[8192];
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) || n == 0) return false;
  chunk.assign(buf, n);
  return true;
}

std::optional<std::string> getenvUtf8(const std::string& name) {
  std::wstring wname = widen(name);
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return narrow(buf.data(), got);
}

std::vector<std::string> envNames() {
  std::vector<std::string> names;
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring entry(p);
    size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    names.push_back(narrow(entry.data(), eq == std::wstring::npos ? entry.size() : eq));
  }
  FreeEnvironmentStringsW(block);
  return names;
}

std::vector<std::string> openFds() { std::exit(usage()); }

std::string workingDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  return narrow(buf.data(), n);
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void writeTo(int stream, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(stream == 2 ? 2 : 1, data.data() + done, data.size() - done);
    if (n < 0) std::exit(101);
    done += static_cast<size_t>(n);
  }
}

bool readStdin(std::string& chunk) {
  char buf[8192];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) return false;
  chunk.assign(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> getenvUtf8(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> envNames() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

std::vector<std::string> openFds() {
  std::vector<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(101);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(::dirfd(dir))) continue;
    fds.push_back(name);
  }
  ::closedir(dir);
  return fds;
}

std::string workingDir() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) std::exit(101);
  return std::string(buf.data());
}
#endif

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int usage() {
  writeTo(2, "testchild: bad usage\n");
  return 100;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return usage();
  const std::string cmd = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());

  if (cmd == "args") {
    for (const auto& a : rest) writeTo(1, hex(a) + "\n");
  } else if (cmd == "env") {
    for (const auto& name : rest) {
      auto v = getenvUtf8(name);
      writeTo(1, v ? name + "=" + *v + "\n" : name + " unset\n");
    }
  } else if (cmd == "envnames") {
    for (const auto& name : envNames()) writeTo(1, name + "\n");
  } else if (cmd == "write") {
    for (const auto& item : rest) {
      if (item.size() < 2 || item[1] != ':' || (item[0] != 'o' && item[0] != 'e')) return usage();
      writeTo(item[0] == 'e' ? 2 : 1, unescape(item.substr(2)));
    }
  } else if (cmd == "longline" && !rest.empty()) {
    std::string line(std::strtoul(rest[0].c_str(), nullptr, 10), 'x');
    writeTo(rest.size() > 1 && rest[1] == "e" ? 2 : 1, line + "\nafter\n");
  } else if (cmd == "spew" && rest.size() == 1) {
    std::string data(std::strtoul(rest[0].c_str(), nullptr, 10), 'z');
    writeTo(2, data);
    writeTo(1, data);
    writeTo(2, data);
  } else if (cmd == "cat") {
    std::string chunk;
    while (readStdin(chunk)) writeTo(1, chunk);
  } else if (cmd == "sleep" && rest.size() == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(rest[0].c_str(), nullptr, 10)));
  } else if (cmd == "exit" && rest.size() == 1) {
    // Parsed unsigned so that a Windows status such as 3221225477 comes out whole.
    return static_cast<int>(static_cast<uint32_t>(std::strtoul(rest[0].c_str(), nullptr, 10)));
  } else if (cmd == "note" && !rest.empty()) {
    std::ofstream out(std::filesystem::u8path(rest[0]), std::ios::binary | std::ios::trunc);
    for (size_t i = 1; i < rest.size(); ++i) out << rest[i] << "\n";
  } else if (cmd == "pwd") {
    writeTo(1, workingDir() + "\n");
  } else if (cmd == "hold" && (rest.size() == 1 || rest.size() == 2)) {
    writeTo(2, rest[0] + "\n");
    if (rest.size() == 2) std::ofstream(std::filesystem::u8path(rest[1])) << "written\n";
    std::this_thread::sleep_for(std::chrono::minutes(10));
  } else if (cmd == "startup" && rest.size() <= 1) {
    // How this process was asked to show its window; to a file when one is
    // named.
    std::string how = "default";
#ifdef _WIN32
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    if ((si.dwFlags & STARTF_USESHOWWINDOW) != 0) how = si.wShowWindow == SW_HIDE ? "hidden" : "shown";
#endif
    if (rest.empty()) {
      writeTo(1, how + "\n");
    } else {
      std::ofstream(std::filesystem::u8path(rest[0])) << how << "\n";
    }
  } else if (cmd == "fds") {
    for (const auto& fd : openFds()) writeTo(1, fd + "\n");
  } else {
    return usage();
  }
  return 0;
}
