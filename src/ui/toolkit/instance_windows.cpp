// One copy per user and settings folder on Windows: a named pipe whose name
// carries the user and a digest of the key. The second copy writes
// "show <page>\n" and waits for "ok\n". Only this user can open the pipe,
// and each side checks that the process at the other end runs as this user
// (the name is not a secret: another user could create it first).
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/win_text.h"
#include "ui/toolkit/instance.h"

namespace nimbrel::ui::tk {

namespace {

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<BYTE> userOf(HANDLE process) {
  std::vector<BYTE> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (IsValidSid(user)) {
      const BYTE* bytes = static_cast<const BYTE*>(user);
      sid.assign(bytes, bytes + GetLengthSid(user));
    }
  }
  CloseHandle(token);
  return sid;
}

// Whether process `pid` runs as the user of this process.
bool sameUser(ULONG pid) {
  const std::vector<BYTE> ours = userOf(GetCurrentProcess());
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  const std::vector<BYTE> theirs = userOf(process);
  CloseHandle(process);
  return !ours.empty() && !theirs.empty() && EqualSid(const_cast<BYTE*>(ours.data()), const_cast<BYTE*>(theirs.data()));
}

// A security descriptor that lets only this user (the owner) open the pipe.
class OwnerOnly {
 public:
  OwnerOnly() {
    std::vector<BYTE> user = userOf(GetCurrentProcess());
    LPWSTR text = nullptr;
    if (user.empty() || !ConvertSidToStringSidW(user.data(), &text)) return;
    const std::wstring sddl = L"O:" + std::wstring(text) + L"D:P(A;;GA;;;" + std::wstring(text) + L")";
    LocalFree(text);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      sd_ = nullptr;
      return;
    }
    attrs_.nLength = sizeof attrs_;
    attrs_.lpSecurityDescriptor = sd_;
    attrs_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return sd_ != nullptr ? &attrs_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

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

HANDLE newPipe(const std::wstring& name, SECURITY_ATTRIBUTES* owner_only) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, owner_only);
}

// Opens the pipe of a running copy as a client. The server may learn who we
// are but not act as us.
HANDLE openPipe(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// The first copy's mutex, closed when it goes.
struct CloseMutex {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Mutex = std::unique_ptr<void, CloseMutex>;

class PipeInstance : public InstanceServer {
 public:
  PipeInstance(std::wstring name, HANDLE first, Mutex mutex, std::function<void(const std::string&)> on_show)
      : name_(std::move(name)), pipe_(first), mutex_(std::move(mutex)), on_show_(std::move(on_show)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~PipeInstance() override {
    stop_.store(true);
    // Wakes the waiting ConnectNamedPipe with a connection of our own.
    HANDLE h = openPipe(name_);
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
      ULONG client = 0;
      if (connected && GetNamedPipeClientProcessId(pipe, &client) && sameUser(client)) {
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
  Mutex mutex_;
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

std::string InstanceName(const std::string& key) { return win::Narrow(pipeName(key)); }

Result<InstanceClaim> ClaimInstance(const std::string& key, const std::string& page,
                                    std::function<void(const std::string&)> on_show) {
  const std::wstring name = pipeName(key);
  OwnerOnly owner_only;
  if (owner_only.get() == nullptr) return Fail("single instance: no security descriptor for this user");
  // The first copy also holds a mutex of the same name: the pipe's
  // first-instance flag alone is not honoured everywhere (Wine lets a second
  // server open the name).
  const std::wstring mutex_name = L"Local\\" + name.substr(name.rfind(L'\\') + 1);
  Mutex mutex(CreateMutexW(owner_only.get(), FALSE, mutex_name.c_str()));
  const bool later = !mutex || GetLastError() == ERROR_ALREADY_EXISTS;
  if (later) mutex.reset();
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!later) {
      HANDLE first = newPipe(name, owner_only.get());
      if (first != INVALID_HANDLE_VALUE) {
        InstanceClaim claim;
        claim.server = std::make_unique<PipeInstance>(name, first, std::move(mutex), std::move(on_show));
        return claim;
      }
    }
    // Another copy holds the pipe: hand the page over, but only to a copy of
    // this user. A pipe of another user's program squats the name: nothing
    // is said to it, and this copy runs on its own. The first copy may not
    // have made its pipe yet.
    if (!WaitNamedPipeW(name.c_str(), 5000)) {
      Sleep(300);
      continue;
    }
    HANDLE h = openPipe(name);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_ACCESS_DENIED) {
        return Fail("single instance: the instance is held by a program of another user");
      }
      continue;
    }
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(h, &server) || !sameUser(server)) {
      CloseHandle(h);
      return Fail("single instance: the instance is held by a program of another user");
    }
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
