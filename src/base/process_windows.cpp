// Child processes on Windows: CreateProcessW with a hidden window and no
// console, a Unicode environment block, and only the child's own pipe ends
// inherited.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/paths.h"
#include "base/process.h"
#include "base/process_internal.h"
#include "base/process_shown_windows.h"
#include "base/win_text.h"

namespace nimbrel {

namespace {

// A system message as a lower-case error text.
std::string systemText(DWORD code) {
  std::string text = win::SystemMessage(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string lastError() { return systemText(GetLastError()); }

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Appends `arg` quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged: backslashes are literal except before a quote, where they
// are doubled; quotes are escaped; an argument with blanks (or an empty one)
// is enclosed in quotes, and backslashes before the closing quote doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The program name is parsed by other rules (no escapes: up to the next blank,
// or between quotes), so it is only enclosed in quotes.
Result<std::wstring> commandLine(const Command& cmd) {
  std::wstring program = win::Widen(cmd.program);
  if (program.find(L'"') != std::wstring::npos) return Fail("the program name contains a quote");
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : cmd.args) {
    line += L' ';
    appendQuoted(line, win::Widen(arg));
  }
  return line;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring nameOf(const std::wstring& entry) {
  // Entries such as "=C:=C:\dir" start with '=', which is part of the name.
  size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring::npos ? entry.size() : eq);
}

// The child's environment block: ours, less `unset`, with `set` applied;
// names compare without regard to case, as Windows does.
std::wstring environmentBlock(const Command& cmd) {
  std::vector<std::wstring> drop;
  for (const auto& name : cmd.unset_env) drop.push_back(win::Widen(name));
  std::vector<std::wstring> set_names;
  for (const auto& [name, value] : cmd.set_env) set_names.push_back(win::Widen(name));
  auto listed = [](const std::vector<std::wstring>& names, const std::wstring& name) {
    return std::any_of(names.begin(), names.end(), [&](const std::wstring& n) { return sameName(n, name); });
  };

  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      std::wstring name = nameOf(entry);
      if (listed(drop, name) || listed(set_names, name)) continue;
      entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : cmd.set_env) {
    std::wstring wname = win::Widen(name);
    if (!listed(drop, wname)) entries.push_back(wname + L"=" + win::Widen(value));
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  if (entries.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// The child's handles are inheritable copies made just before CreateProcessW
// and closed right after it. PROC_THREAD_ATTRIBUTE_HANDLE_LIST limits what the
// child inherits to exactly them (Wine honours it as well), so a child started
// at the same time by another thread does not receive them, nor does this
// child receive anything else that happens to be inheritable.
Result<Handle> inheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Fail(Sprintf("duplicate handle: %s", lastError().c_str()));
  }
  return Handle(copy);
}

Result<Handle> openNull(bool write) {
  HANDLE h = CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(Sprintf("open NUL: %s", lastError().c_str()));
  return Handle(h);
}

Result<std::pair<Handle, Handle>> makePipe() {  // read end, write end
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return Fail(Sprintf("create pipe: %s", lastError().c_str()));
  return std::make_pair(Handle(r), Handle(w));
}

}  // namespace

struct Process::Impl : detail::ProcessCommon {
  Handle process;  // kept open until the end, so the id is never reused under us

  std::mutex mu;
  bool waited = false;
  ExitStatus status;

  std::mutex stdin_mu;
  Handle stdin_w;
  Handle stdout_r, stderr_r;

  void kill() {
    std::lock_guard<std::mutex> lock(mu);
    if (!waited) TerminateProcess(process.get(), 1);
  }

  // Records the exit code once the process has ended. Called with `mu` held.
  void collectLocked() {
    if (waited) return;
    if (WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    waited = true;
    status.exited = true;
    status.code = static_cast<int>(code);
  }

  static std::unique_ptr<detail::PipeReader> reader(HANDLE h) {
    return std::make_unique<detail::PipeReader>([h](char* buf, size_t n) -> std::ptrdiff_t {
      DWORD got = 0;
      if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) return -1;  // ERROR_BROKEN_PIPE: the end
      return static_cast<std::ptrdiff_t>(got);
    });
  }
};

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, Command cmd) {
  const std::string name = cmd.program;
  auto fail = [&](const std::string& why) { return Fail(Sprintf("start %s: %s", name.c_str(), why.c_str())); };
  if (auto err = ctx.Err()) return Fail(Wrap(*err, Sprintf("start %s", name.c_str())));
  if (auto ok = detail::CheckCommand(cmd); !ok) return fail(ok.error().Message());

  // The program is resolved here (search path and PATHEXT for a bare name)
  // and given to CreateProcessW by its full path, which keeps Windows from
  // looking for it in the current folder first.
  auto found = LookPath(cmd.program);
  if (!found) {
    if (cmd.program.find_first_of("\\/:") == std::string::npos) return fail("executable file not found in %PATH%");
    return fail("the system cannot find the file specified");
  }
  std::wstring path = found->wstring();
  auto line = commandLine(cmd);
  if (!line) return fail(line.error().Message());
  std::wstring env = environmentBlock(cmd);
  std::wstring dir = win::Widen(cmd.dir);
  if (!dir.empty()) {
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(Sprintf("chdir %s: %s", cmd.dir.c_str(), lastError().c_str()));
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(Sprintf("chdir %s: not a folder", cmd.dir.c_str()));
  }

  auto impl = std::make_unique<Impl>();
  // The child's ends (not inheritable); the inheritable copies it gets are made
  // just before CreateProcessW.
  Handle child_in, child_out, child_err;
  struct Slot {
    Stream mode;
    bool write;  // the child writes to it
    DWORD std_id;
    Handle* child;
    Handle* ours;
  };
  Slot slots[] = {{cmd.stdin_mode, false, STD_INPUT_HANDLE, &child_in, &impl->stdin_w},
                  {cmd.stdout_mode, true, STD_OUTPUT_HANDLE, &child_out, &impl->stdout_r},
                  {cmd.stderr_mode, true, STD_ERROR_HANDLE, &child_err, &impl->stderr_r}};
  for (Slot& s : slots) {
    Stream mode = s.mode;
    if (mode == Stream::kInherit) {
      HANDLE own = GetStdHandle(s.std_id);
      if (own != nullptr && own != INVALID_HANDLE_VALUE) continue;  // passed as is below
      mode = Stream::kNull;                                         // nothing to inherit
    }
    if (mode == Stream::kNull) {
      auto h = openNull(s.write);
      if (!h) return fail(h.error().Message());
      *s.child = std::move(*h);
    } else if (mode == Stream::kPipe) {
      auto p = makePipe();
      if (!p) return fail(p.error().Message());
      *s.child = s.write ? std::move(p->second) : std::move(p->first);
      *s.ours = s.write ? std::move(p->first) : std::move(p->second);
    }
  }

  PROCESS_INFORMATION pi{};
  {
    Handle inherit[3];
    HANDLE std_handles[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> list;
    for (int i = 0; i < 3; ++i) {
      HANDLE source = slots[i].child->get();
      if (source == nullptr && slots[i].mode == Stream::kInherit) source = GetStdHandle(slots[i].std_id);
      if (source == nullptr) continue;  // standard error shared with standard output
      auto copy = inheritableCopy(source);
      if (!copy) return fail(copy.error().Message());
      inherit[i] = std::move(*copy);
      std_handles[i] = inherit[i].get();
      list.push_back(std_handles[i]);
    }
    if (cmd.stderr_mode == Stream::kStdout) std_handles[2] = std_handles[1];

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      return fail(Sprintf("attribute list: %s", lastError().c_str()));
    }
    if (!list.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                                    list.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(attrs);
      return fail(Sprintf("attribute list: %s", lastError().c_str()));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = std_handles[0];
    si.StartupInfo.hStdOutput = std_handles[1];
    si.StartupInfo.hStdError = std_handles[2];
    si.lpAttributeList = attrs;

    std::wstring mutable_line = *line;  // CreateProcessW may write to it
    BOOL ok = CreateProcessW(path.c_str(), mutable_line.data(), nullptr, nullptr, !list.empty(),
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                             dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    if (!ok) return fail(systemText(err));
  }
  CloseHandle(pi.hThread);
  impl->pid = pi.dwProcessId;
  impl->process = Handle(pi.hProcess);
  if (impl->stdout_r) impl->out = Impl::reader(impl->stdout_r.get());
  if (impl->stderr_r) impl->err = Impl::reader(impl->stderr_r.get());
  Impl* raw = impl.get();
  impl->on_done = ctx.OnDone([raw] { raw->kill(); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

detail::ProcessCommon& detail::Common(Process::Impl& impl) { return impl; }

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  impl_->on_done.Reset();
  if (!TryWait()) Kill();
  Wait();
}

Status Process::WriteStdin(std::string_view data) {
  std::lock_guard<std::mutex> lock(impl_->stdin_mu);
  if (!impl_->stdin_w) return Fail("write to standard input: not open");
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!WriteFile(impl_->stdin_w.get(), data.data(), chunk, &n, nullptr)) {
      return Fail(Sprintf("write to standard input: %s", lastError().c_str()));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard<std::mutex> lock(impl_->stdin_mu);
  impl_->stdin_w.reset();
}

void Process::Kill() { impl_->kill(); }

void Process::Terminate() { impl_->kill(); }

ExitStatus Process::Wait() {
  // Any number of threads may wait on the handle; it stays open until the
  // Process goes, so there is nothing to race with.
  WaitForSingleObject(impl_->process.get(), INFINITE);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->collectLocked();
  return impl_->status;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->collectLocked();
  if (!impl_->waited) return std::nullopt;
  return impl_->status;
}

Result<ExitStatus> RunShown(const Command& cmd) {
  NIMBREL_ASSIGN_OR_RETURN(std::wstring line, commandLine(cmd));
  const std::wstring path = win::Widen(cmd.program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return Fail(Sprintf("start %s: %s", cmd.program.c_str(), systemText(GetLastError()).c_str()));
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  ExitStatus st;
  st.exited = true;
  st.code = static_cast<int>(code);
  return st;
}

}  // namespace nimbrel
