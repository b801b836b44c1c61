// One copy per user and settings folder on Windows: a named pipe whose name
// carries the user and a digest of the key. The second copy writes
// "show <page>\n" and waits for "ok\n".
#include <windows.h>

#include <atomic>
#include <thread>

#include "base/win_text.h"
#include "ui/toolkit/instance.h"

namespace nimbrel::ui::tk {

namespace {

std::wstring pipeName(const std::string& key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  wchar_t user[256] = L"user";
  DWORD n = 256;
  GetUserNameW(user, &n);
  return L"\\\\.\\pipe\\Nimbrel-" + std::wstring(user) + L"-" +
         win::Widen(Sprintf("%016llx", static_cast<unsigned long long>(h)));
}

HANDLE newPipe(const std::wstring& name, bool first) {
  return CreateNamedPipeW(name.c_str(),
                          PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

class PipeInstance : public InstanceServer {
 public:
  PipeInstance(std::wstring name, HANDLE first, std::function<void(const std::string&)> on_show)
      : name_(std::move(name)), pipe_(first), on_show_(std::move(on_show)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~PipeInstance() override {
    stop_.store(true);
    // Wakes the waiting ConnectNamedPipe with a connection of our own.
    HANDLE h = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    thread_.join();
  }

 private:
  void loop() {
    HANDLE pipe = pipe_;
    while (!stop_.load()) {
      const BOOL connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (stop_.load()) {
        CloseHandle(pipe);
        return;
      }
      if (connected) {
        std::string line;
        char c;
        DWORD got = 0;
        while (line.size() < 4096 && ReadFile(pipe, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
        if (line.starts_with("show")) {
          on_show_(line.size() > 5 ? line.substr(5) : "");
          DWORD put = 0;
          WriteFile(pipe, "ok\n", 3, &put, nullptr);
          FlushFileBuffers(pipe);
        }
      }
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
  }

  std::wstring name_;
  HANDLE pipe_;
  std::function<void(const std::string&)> on_show_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ConsoleStop : public StopSignals {
 public:
  explicit ConsoleStop(std::function<void()> on_stop) {
    handler() = std::move(on_stop);
    SetConsoleCtrlHandler(&ConsoleStop::onCtrl, TRUE);
  }
  ~ConsoleStop() override {
    SetConsoleCtrlHandler(&ConsoleStop::onCtrl, FALSE);
    handler() = nullptr;
  }

 private:
  static std::function<void()>& handler() {
    static std::function<void()> h;
    return h;
  }
  static BOOL WINAPI onCtrl(DWORD) {
    if (handler()) handler()();
    return TRUE;
  }
};

}  // namespace

Result<InstanceClaim> ClaimInstance(const std::string& key, const std::string& page,
                                    std::function<void(const std::string&)> on_show) {
  const std::wstring name = pipeName(key);
  for (int attempt = 0; attempt < 3; ++attempt) {
    HANDLE first = newPipe(name, true);
    if (first != INVALID_HANDLE_VALUE) {
      InstanceClaim claim;
      claim.server = std::make_unique<PipeInstance>(name, first, std::move(on_show));
      return claim;
    }
    // Another copy holds the pipe: hand the page over.
    if (!WaitNamedPipeW(name.c_str(), 5000)) continue;
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    const std::string msg = "show " + page + "\n";
    DWORD put = 0;
    std::string answer;
    if (WriteFile(h, msg.data(), static_cast<DWORD>(msg.size()), &put, nullptr)) {
      char c;
      DWORD got = 0;
      while (answer.size() < 16 && ReadFile(h, &c, 1, &got, nullptr) && got == 1 && c != '\n') answer += c;
    }
    CloseHandle(h);
    if (answer == "ok") return InstanceClaim{nullptr, true};
  }
  return Fail("single instance: another copy holds the instance but does not answer");
}

Result<std::unique_ptr<StopSignals>> WatchStopSignals(std::function<void()> on_stop) {
  return std::unique_ptr<StopSignals>(std::make_unique<ConsoleStop>(std::move(on_stop)));
}

}  // namespace nimbrel::ui::tk
