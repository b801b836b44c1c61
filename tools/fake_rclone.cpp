// A stand-in for rclone that plays rclone's side of the command contract, for
// tests that cannot reach an outcome with the real rclone (a successful token
// refresh, a server that starts listening, each printed token form) and for
// the Windows tests under Wine. Tests copy it into a temporary folder as
// "rclone" ("rclone.exe") and put that folder on the search path.
//
// Its state lives in the folder named by FAKE_RCLONE_DIR:
//   remotes/<name>   one remote: "key=value" lines, "type" first
//   calls.log        one line per run: the arguments joined by tab characters
//   about.count      the number of `about` runs
//   authorize.out    what `authorize` prints on standard output
//   authorize.err    what `authorize` prints on standard error (default: the
//                    local sign-in address)
//   authorize.client the OAuth client `authorize` was given: "ID<tab>SECRET"
//   authorize.wait   when present, `authorize` waits to be killed after
//                    printing its standard error
//   lsjson.json      what `lsjson` prints; missing: a listing failure
//   serve.noterm     when present, `serve nfs` (Linux) answers SIGTERM with
//                    "terminate ignored" on standard error and goes on
//   mount.hold       when present, `mount` writes its process id to mount.pid
//                    and runs until it is killed (it mounts nothing); missing:
//                    `mount` is an unknown command
// Without FAKE_RCLONE_DIR the state folder is the one the stand-in lies in.
//   rcd.log          one line per remote control call: the method's path, and
//                    for config/create the call as `config create` arguments
//                    would read ("config<tab>create<tab>NAME<tab>TYPE<tab>
//                    KEY=VALUE..."), the settings in the order sent
// FAKE_RCLONE_FAIL (or the state folder's file "fail") names a command
// ("listremotes", "config create", "serve", ...) that fails: it prints
// FAKE_RCLONE_FAIL_TEXT (or the file "fail.text"; else a default error line)
// on standard error and exits with status 1. FAKE_RCLONE_UNSAVED makes
// `config create` report success without saving the remote.
//
// `rcd --rc-addr 127.0.0.1:0 --rc-user USER` (password in RCLONE_RC_PASS)
// serves rclone's remote control on a free loopback port until it is killed:
// config/create with a JSON body {"name", "type", "parameters", "opt"} saves
// the remote as `config create` does; a request without the right Basic
// credentials gets 401. Under FAKE_RCLONE_FAIL=config create the call answers
// 500 with rclone's error form (the input repeated beside the error), under
// FAKE_RCLONE_FAIL=rcd the server does not start.
#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wname.c_str());
  if (v == nullptr) return std::nullopt;
  int n = WideCharToMultiByte(CP_UTF8, 0, v, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, v, -1, out.data(), n, nullptr, nullptr);
  return out;
#else
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

fs::path u8path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The folder the stand-in was copied into.
fs::path ownFolder() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path();
#else
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

fs::path stateDir() {
  auto dir = env("FAKE_RCLONE_DIR");
  if (!dir || dir->empty()) {
    // Started by a program that does not pass our environment on (a
    // service): the state lives beside the stand-in.
    const fs::path own = ownFolder();
    if (!own.empty()) return own;
    std::fprintf(stderr, "fake rclone: FAKE_RCLONE_DIR is not set\n");
    std::exit(2);
  }
  return u8path(*dir);
}

std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

void appendFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << data;
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

// A remote's settings in the order they were given.
using Settings = std::vector<std::pair<std::string, std::string>>;

fs::path remotesDir() { return stateDir() / "remotes"; }

std::optional<Settings> loadRemote(const std::string& name) {
  auto text = readFile(remotesDir() / u8path(name));
  if (!text) return std::nullopt;
  Settings settings;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) settings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

void saveRemote(const std::string& name, const Settings& settings) {
  fs::create_directories(remotesDir());
  std::string text;
  for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
  writeFile(remotesDir() / u8path(name), text);
}

std::vector<std::string> remoteNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(remotesDir(), ec)) {
    std::u8string n = entry.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + ".123456789Z";
}

// The command that fails and its text: the state folder's "fail" and
// "fail.text" files (a test changes them while the program it drives runs
// commands, which a change of its environment could not do safely), else
// FAKE_RCLONE_FAIL and FAKE_RCLONE_FAIL_TEXT.
std::optional<std::string> failCommand() {
  if (auto f = readFile(stateDir() / "fail")) return f;
  return env("FAKE_RCLONE_FAIL");
}
std::optional<std::string> failText() {
  if (auto t = readFile(stateDir() / "fail.text")) return t;
  return env("FAKE_RCLONE_FAIL_TEXT");
}

bool failing(const std::string& command) {
  auto f = failCommand();
  if (!f || *f != command) return false;
  err(failText().value_or("2026/12/16 09:30:01 ERROR : " + command + ": failed on purpose") + "\n");
  return true;
}

int listRemotes() {
  if (failing("listremotes")) return 1;
  // Windows line ends and a trailing empty line, as tolerant readers must take.
  for (const auto& n : remoteNames()) out(n + ":\r\n");
  out("\r\n");
  return 0;
}

int configCreate(const Args& a) {
  if (failing("config create")) return 1;
  if (a.size() < 5) {
    err("Error: requires at least 2 arg(s)\n");
    return 1;
  }
  Settings settings = {{"type", a[4]}};
  for (size_t i = 5; i < a.size(); ++i) {
    if (a[i] == "--non-interactive") continue;
    size_t eq = a[i].find('=');
    if (eq == std::string::npos) {
      err("Error: parameter without a value\n");
      return 1;
    }
    settings.emplace_back(a[i].substr(0, eq), a[i].substr(eq + 1));
  }
  if (!env("FAKE_RCLONE_UNSAVED")) saveRemote(a[3], settings);
  out("{\n\t\"State\": \"\",\n\t\"Option\": null,\n\t\"Error\": \"\",\n\t\"Result\": \"\"\n}\n");
  return 0;
}

int configDelete(const Args& a) {
  if (failing("config delete")) return 1;
  if (a.size() < 4) return 1;
  std::error_code ec;
  fs::remove(remotesDir() / u8path(a[3]), ec);
  return 0;
}

int configDump() {
  if (failing("config dump")) return 1;
  std::string o = "{";
  bool first_remote = true;
  for (const auto& n : remoteNames()) {
    auto settings = loadRemote(n);
    if (!settings) continue;
    o += first_remote ? "\n" : ",\n";
    first_remote = false;
    o += "    " + jsonString(n) + ": {";
    bool first = true;
    for (const auto& [k, v] : *settings) {
      o += first ? "\n" : ",\n";
      first = false;
      o += "        " + jsonString(k) + ": " + jsonString(v);
    }
    o += "\n    }";
  }
  o += "\n}\n";
  out(o);
  return 0;
}

// Uses the remote: its stored token is replaced by a new one that is valid for
// an hour, as rclone does when the token is close to expiry.
int about(const Args& a) {
  const fs::path count_file = stateDir() / "about.count";
  int count = std::atoi(readFile(count_file).value_or("0").c_str()) + 1;
  writeFile(count_file, std::to_string(count));
  if (failing("about")) return 1;
  std::string name = a.size() > 2 ? a[2] : "";
  if (!name.empty() && name.back() == ':') name.pop_back();
  auto settings = loadRemote(name);
  if (!settings) {
    err("2026/12/16 09:30:01 Failed to create file system for \"" + name + ":\": didn't find section in config file\n");
    return 1;
  }
  std::string token = "{\"access_token\":\"refreshed-" + std::to_string(count) +
                      "\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\",\"expiry\":\"" +
                      utcText(std::chrono::system_clock::now() + std::chrono::hours(1)) + "\"}";
  bool found = false;
  for (auto& [k, v] : *settings) {
    if (k == "token") {
      v = token;
      found = true;
    }
  }
  if (!found) settings->emplace_back("token", token);
  saveRemote(name, *settings);
  out("Total:   1 TiB\nUsed:    1 GiB\nFree:    1023 GiB\n");
  return 0;
}

// Keeps the OAuth client it was given, on its command line (rclone's
// `authorize BACKEND ID SECRET`) or in RCLONE_<BACKEND>_CLIENT_ID and
// _CLIENT_SECRET, in authorize.client as "ID<tab>SECRET".
int authorize(const Args& a) {
  if (failing("authorize")) return 1;
  const fs::path dir = stateDir();
  std::string backend = a.size() > 2 ? a[2] : "";
  std::transform(backend.begin(), backend.end(), backend.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::string id = env(("RCLONE_" + backend + "_CLIENT_ID").c_str()).value_or("");
  std::string secret = env(("RCLONE_" + backend + "_CLIENT_SECRET").c_str()).value_or("");
  if (a.size() == 5) {
    id = a[3];
    secret = a[4];
  }
  writeFile(dir / "authorize.client", id.empty() && secret.empty() ? "" : id + "\t" + secret);
  err(readFile(dir / "authorize.err")
          .value_or("2026/12/16 09:30:01 NOTICE: If your browser doesn't open automatically go to the following "
                    "link: http://127.0.0.1:53682/auth?state=fake-state\n"
                    "2026/12/16 09:30:01 NOTICE: Log in and authorize rclone for access\n"
                    "2026/12/16 09:30:01 NOTICE: Waiting for code...\n"));
  if (fs::exists(dir / "authorize.wait")) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  out(readFile(dir / "authorize.out").value_or(""));
  return 0;
}

int lsjson() {
  if (failing("lsjson")) return 1;
  if (auto listing = readFile(stateDir() / "lsjson.json")) {
    out(*listing);
    return 0;
  }
  out("[\n");
  err("2026/12/16 09:30:01 ERROR : : error listing: directory not found\n"
      "2026/12/16 09:30:01 Failed to lsjson with 2 errors: last error was: error in ListJSON: directory not found\n");
  return 3;
}

#ifndef _WIN32
void ignoreTerminate(int) {
  static const char kText[] = "terminate ignored\n";
  (void)!write(2, kText, sizeof kText - 1);
}
#endif

// Accepts connections on --addr until it is killed.
int serveNfs(const Args& a) {
  if (failing("serve")) return 1;
#ifndef _WIN32
  if (fs::exists(stateDir() / "serve.noterm")) {
    struct sigaction sa {};
    sa.sa_handler = ignoreTerminate;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
  }
#endif
  std::string addr;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--addr") addr = a[i + 1];
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    err("Error: --addr is required\n");
    return 1;
  }
  const int port = std::atoi(addr.c_str() + colon + 1);
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<unsigned short>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 8) != 0) {
    err("Failed to listen on " + addr + "\n");
    return 1;
  }
  err("2026/12/16 09:30:01 NOTICE: NFS server listening on " + addr + "\n");
  for (;;) {
    auto c = accept(s, nullptr, nullptr);
#ifdef _WIN32
    if (c != INVALID_SOCKET) closesocket(c);
#else
    if (c >= 0) close(c);
#endif
  }
}

std::string base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    o += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    o += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    o += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return o;
}

#ifdef _WIN32
using Socket = SOCKET;
void closeSocket(Socket s) { closesocket(s); }
bool validSocket(Socket s) { return s != INVALID_SOCKET; }
#else
using Socket = int;
void closeSocket(Socket s) { close(s); }
bool validSocket(Socket s) { return s >= 0; }
#endif

// One HTTP exchange of the remote control: reads the request, answers it.
void rcExchange(Socket c, const std::string& authorization) {
  std::string req;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
    int n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string head = req.substr(0, head_end);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  size_t length = 0;
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = static_cast<size_t>(std::atol(head.c_str() + at + 17));
  std::string body = req.substr(head_end + 4);
  while (body.size() < length) {
    int n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  std::string path = head.substr(0, head.find("\r\n"));
  if (size_t sp = path.find(' '); sp != std::string::npos) path = path.substr(sp + 1);
  path = path.substr(0, path.find(' '));
  bool authorized = false;
  for (size_t at = lower.find("\r\nauthorization:"); at != std::string::npos;
       at = lower.find("\r\nauthorization:", at + 1)) {
    size_t from = at + 16;
    size_t to = head.find("\r\n", from);
    std::string value = head.substr(from, to == std::string::npos ? std::string::npos : to - from);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (value == authorization) authorized = true;
  }
  int status = 200;
  std::string answer;
  if (!authorized) {
    appendFile(stateDir() / "rcd.log", path + "\n");
    status = 401;
    answer = "Unauthorized\n";
  } else if (path != "/config/create") {
    appendFile(stateDir() / "rcd.log", path + "\n");
    status = 404;
    answer = "{\"error\":\"couldn't find method\",\"status\":404}\n";
  } else {
    nlohmann::ordered_json in = nlohmann::ordered_json::parse(body, nullptr, false);
    Settings settings;
    if (!in.is_discarded() && in.is_object() && in.contains("name") && in.contains("type")) {
      settings.emplace_back("type", in["type"].get<std::string>());
      if (in.contains("parameters") && in["parameters"].is_object()) {
        for (const auto& [k, v] : in["parameters"].items())
          settings.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
      std::string line = "config\tcreate\t" + in["name"].get<std::string>() + "\t" + settings[0].second;
      for (size_t i = 1; i < settings.size(); ++i) line += "\t" + settings[i].first + "=" + settings[i].second;
      appendFile(stateDir() / "rcd.log", line + "\n");
    } else {
      appendFile(stateDir() / "rcd.log", path + "\n");
    }
    if (settings.empty()) {
      status = 400;
      answer = "{\"error\":\"bad request\",\"status\":400}\n";
    } else if (failing("config create")) {
      std::string text = failText().value_or("config create: failed on purpose");
      if (size_t nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
      status = 500;
      answer =
          nlohmann::ordered_json{{"error", text}, {"input", in}, {"path", "config/create"}, {"status", 500}}.dump();
    } else {
      if (!env("FAKE_RCLONE_UNSAVED")) saveRemote(in["name"].get<std::string>(), settings);
      answer = "{\n\t\"Error\": \"\",\n\t\"Option\": null,\n\t\"Result\": \"\",\n\t\"State\": \"\"\n}\n";
    }
  }
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
                      "\r\nConnection: close\r\n\r\n" + answer;
  send(c, reply.data(), static_cast<int>(reply.size()), 0);
}

// rclone's remote control server on a free loopback port.
int rcd(const Args& a) {
  if (failing("rcd")) return 1;
  std::string user;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--rc-user") user = a[i + 1];
  }
  const std::string authorization = "Basic " + base64(user + ":" + env("RCLONE_RC_PASS").value_or(""));
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  Socket s = socket(AF_INET, SOCK_STREAM, 0);
#endif
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    err("Failed to start remote control\n");
    return 1;
  }
  err("2026/12/16 09:30:01 NOTICE: Serving remote control on http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) +
      "/\n");
  for (;;) {
    Socket c = accept(s, nullptr, nullptr);
    if (!validSocket(c)) continue;
    rcExchange(c, authorization);
    closeSocket(c);
  }
}

int holdMount() {
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  // What a mount was given through its environment (the service's cache
  // folder and the pins of the remote it checked), before its id shows it runs.
  std::string seen;
  for (const char* name :
       {"RCLONE_CACHE_DIR", "RCLONE_CONFIG_STORE_TYPE", "RCLONE_CONFIG_STORE_BEARER_TOKEN_COMMAND"}) {
    if (auto value = env(name)) seen += std::string(name) + "=" + *value + "\n";
  }
  writeFile(stateDir() / "mount.env", seen);
  writeFile(stateDir() / "mount.pid.tmp", std::to_string(pid));
  fs::rename(stateDir() / "mount.pid.tmp", stateDir() / "mount.pid");
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}

int dispatch(const Args& a);

int run(const Args& a) {
  {
    std::string line;
    for (size_t i = 1; i < a.size(); ++i) line += (i > 1 ? "\t" : "") + a[i];
    appendFile(stateDir() / "calls.log", line + "\n");
  }
  // Like rclone, "--" ends the options: what follows is positional.
  Args positional = a;
  if (auto dash = std::find(positional.begin(), positional.end(), "--"); dash != positional.end())
    positional.erase(dash);
  return dispatch(positional);
}

int dispatch(const Args& a) {
  const std::string cmd = a.size() > 1 ? a[1] : "";
  const std::string sub = a.size() > 2 ? a[2] : "";
  if (cmd == "listremotes") return listRemotes();
  if (cmd == "config" && sub == "create") return configCreate(a);
  if (cmd == "config" && sub == "delete") return configDelete(a);
  if (cmd == "config" && sub == "dump") return configDump();
  if (cmd == "about") return about(a);
  if (cmd == "authorize") return authorize(a);
  if (cmd == "lsjson") return lsjson();
  if (cmd == "serve" && sub == "nfs") return serveNfs(a);
  if (cmd == "rcd") return rcd(a);
  if (cmd == "mount" && fs::exists(stateDir() / "mount.hold")) return holdMount();
  err("Error: unknown command \"" + cmd + "\" for \"rclone\"\n");
  return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    a.push_back(std::move(s));
  }
  return run(a);
}
#else
int main(int argc, char** argv) { return run(Args(argv, argv + argc)); }
#endif
