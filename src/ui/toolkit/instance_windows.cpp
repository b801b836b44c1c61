// One copy per user and settings folder on Windows: a named pipe whose name
// carries the user and a digest of the key. The second copy writes
// "show <page>\n" and waits for "ok\n". Only this user can open the pipe,
// and each side checks that the process at the other end runs as this user
// (the name is not a secret: another user could create it first).
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

DWORD msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 60000));
}

// Every instance of the pipe is overlapped: no read, write or wait for a
// peer has to be without a time limit.
HANDLE newPipe(const std::wstring& name, bool first) {
  OwnerOnly owner_only;
  if (owner_only.get() == nullptr) return INVALID_HANDLE_VALUE;
  return CreateNamedPipeW(name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, owner_only.get());
}

// Opens the pipe of a running copy as a client. The server may learn who we
// are but not act as us.
HANDLE openPipe(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

struct CloseEvent {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Event = std::unique_ptr<void, CloseEvent>;

// Runs one overlapped operation on `h` to its end, or cancels it at
// `deadline` or when `stop` is set. Returns the bytes moved, or -1.
long long finish(HANDLE h, BOOL started, OVERLAPPED* ov, Clock::time_point deadline, HANDLE stop) {
  DWORD moved = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return -1;
  if (started) return GetOverlappedResult(h, ov, &moved, FALSE) ? static_cast<long long>(moved) : -1;
  HANDLE waits[2] = {ov->hEvent, stop};
  const DWORD w = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, msUntil(deadline));
  if (w != WAIT_OBJECT_0) {
    CancelIoEx(h, ov);
    GetOverlappedResult(h, ov, &moved, TRUE);  // the operation is over before its buffer goes
    return -1;
  }
  return GetOverlappedResult(h, ov, &moved, FALSE) ? static_cast<long long>(moved) : -1;
}

long long readSome(HANDLE h, char* buf, DWORD size, Clock::time_point deadline, HANDLE stop) {
  Event ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev.get();
  const long long n = finish(h, ReadFile(h, buf, size, nullptr, &ov), &ov, deadline, stop);
  const DWORD err = GetLastError();
  ev.reset();
  SetLastError(err);
  return n;
}

bool writeAll(HANDLE h, const std::string& data, Clock::time_point deadline, HANDLE stop) {
  Event ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev.get();
  const long long n =
      finish(h, WriteFile(h, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov), &ov, deadline, stop);
  return n == static_cast<long long>(data.size());
}

// Reads one line before `deadline`; sets `closed` when the peer hung up
// first.
bool readLine(HANDLE h, std::string* line, Clock::time_point deadline, HANDLE stop, bool* closed = nullptr) {
  line->clear();
  char buf[256];
  while (line->size() < 4096) {
    const long long n = readSome(h, buf, sizeof buf, deadline, stop);
    if (n <= 0) {
      if (closed != nullptr && n < 0) {
        *closed = GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED;
      }
      return false;
    }
    line->append(buf, static_cast<size_t>(n));
    if (const size_t nl = line->find('\n'); nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
  }
  return false;
}

// The first copy's mutex, closed when it goes.
struct CloseMutex {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Mutex = std::unique_ptr<void, CloseMutex>;

// The listener keeps one instance of the pipe waiting for the next peer and
// hands each connected one to a thread of its own for one exchange of at
// most `exchange`: a peer that connects and says nothing holds no one up,
// and the end does not wait for it.
class PipeInstance : public InstanceServer {
 public:
  PipeInstance(std::wstring name, HANDLE first, Mutex mutex, InstanceHandler handler,
               std::chrono::milliseconds exchange)
      : name_(std::move(name)),
        mutex_(std::move(mutex)),
        handler_(std::move(handler)),
        exchange_(exchange),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, first] { loop(first); });
  }
  ~PipeInstance() override {
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  struct Peer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  static constexpr size_t kMaxPeers = 32;

  void loop(HANDLE pipe) {
    std::vector<Peer> peers;
    while (WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
      if (pipe == INVALID_HANDLE_VALUE) {
        // No instance could be made: try again in a moment.
        if (WaitForSingleObject(stop_.get(), 200) == WAIT_OBJECT_0) break;
        pipe = newPipe(name_, false);
        continue;
      }
      Event ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = ev.get();
      bool connected = ConnectNamedPipe(pipe, &ov) != 0;
      if (!connected) {
        const DWORD err = GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (err == ERROR_IO_PENDING) {
          HANDLE waits[2] = {ov.hEvent, stop_.get()};
          const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          DWORD unused = 0;
          if (w != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, &unused, TRUE);
            break;
          }
          connected = GetOverlappedResult(pipe, &ov, &unused, FALSE) != 0;
        }
      }
      std::erase_if(peers, [](Peer& p) {
        if (!p.done->load()) return false;
        p.thread.join();
        return true;
      });
      if (connected && peers.size() < kMaxPeers) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        peers.push_back({std::thread([this, pipe, done] {
                           serve(pipe);
                           done->store(true);
                         }),
                         done});
      } else {
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
      }
      pipe = newPipe(name_, false);
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    for (Peer& p : peers) p.thread.join();
  }

  void serve(HANDLE pipe) {
    const auto deadline = Clock::now() + exchange_;
    ULONG client = 0;
    std::string line;
    if (GetNamedPipeClientProcessId(pipe, &client) && sameUser(client) &&
        readLine(pipe, &line, deadline, stop_.get())) {
      const auto asked = ParseInstanceRequest(line);
      if (asked && writeAll(pipe, handler_(asked->request, asked->page) ? "ok\n" : "closing\n", deadline,
                            stop_.get())) {
        // The answer is read before the pipe is let go (a disconnect drops
        // what is unread): the peer closes its end once it has it.
        char c;
        readSome(pipe, &c, 1, deadline, stop_.get());
      }
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }

  std::wstring name_;
  Mutex mutex_;
  InstanceHandler handler_;
  std::chrono::milliseconds exchange_;
  Event stop_;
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

namespace {

// What came of one try to reach the holder of the name.
struct Asked {
  enum Reply { kFree, kOk, kClosing, kSilent, kRefused, kGone, kOtherUser } reply = kGone;
  Mutex mutex;            // kFree: the first copy's mutex, now ours
  HANDLE pipe = nullptr;  // kFree: the first instance of the pipe
  ULONG pid = 0;          // kOk, kClosing: the holder's process
};

std::wstring mutexName(const std::wstring& pipe_name) {
  return L"Local\\" + pipe_name.substr(pipe_name.rfind(L'\\') + 1);
}

// Whether no copy holds the instance (without a word to its holder).
bool nameFree(const std::wstring& name) {
  OwnerOnly owner_only;
  HANDLE m = CreateMutexW(owner_only.get(), FALSE, mutexName(name).c_str());
  const bool free = m != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
  if (m != nullptr) CloseHandle(m);
  return free;
}

// Takes the instance when it is free; otherwise sends `request` to its
// holder (a program of this user only) and reads the answer, both within
// `exchange`.
Result<Asked> ask(const std::wstring& name, const std::string& request, std::chrono::milliseconds exchange) {
  OwnerOnly owner_only;
  if (owner_only.get() == nullptr) return Fail("single instance: no security descriptor for this user");
  Asked a;
  // The first copy also holds a mutex of the same name: the pipe's
  // first-instance flag alone is not honoured everywhere (Wine lets a second
  // server open the name).
  Mutex mutex(CreateMutexW(owner_only.get(), FALSE, mutexName(name).c_str()));
  if (mutex && GetLastError() != ERROR_ALREADY_EXISTS) {
    HANDLE first = newPipe(name, true);
    if (first != INVALID_HANDLE_VALUE) {
      a.reply = Asked::kFree;
      a.mutex = std::move(mutex);
      a.pipe = first;
      return a;
    }
  }
  mutex.reset();
  // Another copy holds the pipe: hand the request over, but only to a copy
  // of this user. A pipe of another user's program squats the name: nothing
  // is said to it. The first copy may not have made its pipe yet.
  const auto deadline = Clock::now() + exchange;
  if (!WaitNamedPipeW(name.c_str(), std::max<DWORD>(msUntil(deadline), 1))) {
    a.reply = GetLastError() == ERROR_SEM_TIMEOUT ? Asked::kSilent : Asked::kGone;
    return a;
  }
  HANDLE h = openPipe(name);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_ACCESS_DENIED) a.reply = Asked::kOtherUser;
    return a;  // taken by another peer between the wait and the open: again
  }
  if (!GetNamedPipeServerProcessId(h, &a.pid) || !sameUser(a.pid)) {
    CloseHandle(h);
    a.reply = Asked::kOtherUser;
    return a;
  }
  std::string answer;
  bool closed = false;
  const bool answered = writeAll(h, request, deadline, nullptr) && readLine(h, &answer, deadline, nullptr, &closed);
  CloseHandle(h);
  if (!answered) {
    // Hung up without a word: a copy that does not know the request (an
    // older version asked to quit); otherwise it is busy or hung.
    a.reply = closed ? Asked::kRefused : Asked::kSilent;
  } else {
    a.reply = answer == "ok" ? Asked::kOk : answer == "closing" ? Asked::kClosing : Asked::kRefused;
  }
  return a;
}

constexpr const char* kOtherUser = "single instance: the instance is held by a program of another user";

}  // namespace

Result<InstanceClaim> ClaimInstance(const std::string& key, const std::string& page, InstanceHandler handler,
                                    InstanceTimes times) {
  const std::wstring name = pipeName(key);
  const auto give_up = Clock::now() + times.closing;
  for (;;) {
    NIMBREL_ASSIGN_OR_RETURN(Asked a, ask(name, "show " + page + "\n", times.exchange));
    switch (a.reply) {
      case Asked::kFree: {
        InstanceClaim claim;
        claim.server =
            std::make_unique<PipeInstance>(name, a.pipe, std::move(a.mutex), std::move(handler), times.exchange);
        return claim;
      }
      case Asked::kOk:
        return InstanceClaim{nullptr, true};
      case Asked::kOtherUser:
        // This copy runs on its own.
        return Fail(kOtherUser);
      case Asked::kGone:
      case Asked::kClosing:
      case Asked::kSilent:
      case Asked::kRefused:
        // The holder is starting, closing (it lets go at its end) or does
        // not answer in time: wait for it, but never run beside it.
        if (Clock::now() >= give_up) {
          InstanceClaim claim;
          claim.held = true;
          return claim;
        }
        Sleep(a.reply == Asked::kGone ? 50 : 100);
        continue;
    }
  }
}

Result<bool> AskToQuit(const std::string& key, std::chrono::milliseconds wait, InstanceTimes times) {
  const std::wstring name = pipeName(key);
  const auto give_up = Clock::now() + wait;
  for (;;) {
    NIMBREL_ASSIGN_OR_RETURN(Asked a, ask(name, "quit\n", times.exchange));
    switch (a.reply) {
      case Asked::kFree:
        CloseHandle(a.pipe);
        return false;
      case Asked::kOtherUser:
        return Fail(kOtherUser);
      case Asked::kRefused:
        return Fail("single instance: the running copy does not take the request to quit (an older version?)");
      case Asked::kGone:
      case Asked::kSilent:
        if (Clock::now() >= give_up) return Fail("single instance: the running copy does not answer");
        Sleep(100);
        continue;
      case Asked::kOk:
      case Asked::kClosing: {
        // Asked: it lets go of the instance at its end, and then its process
        // ends (a process never waits for its own end).
        HANDLE process = a.pid == GetCurrentProcessId() ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, a.pid);
        for (;;) {
          const bool ended = process == nullptr || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
          if (ended && nameFree(name)) {
            if (process != nullptr) CloseHandle(process);
            return true;
          }
          if (Clock::now() >= give_up) {
            if (process != nullptr) CloseHandle(process);
            return Fail("single instance: the running copy was asked to quit but still runs");
          }
          Sleep(100);
        }
      }
    }
  }
}

Result<std::unique_ptr<StopSignals>> WatchStopSignals(std::function<void()> on_stop) {
  return std::unique_ptr<StopSignals>(std::make_unique<ConsoleStop>(std::move(on_stop)));
}

}  // namespace nimbrel::ui::tk
