// The service under the Windows Service Control Manager, and Ctrl-C in a
// console.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <memory>
#include <mutex>

#include "base/paths.h"
#include "base/win_text.h"
#include "mount/service.h"

namespace nimbrel::mount {
namespace {

// What the service's main function needs; the dispatcher gives it no
// argument of ours. It lives as long as the process: the control handler is
// handed a pointer to it, and the body (which owns what it uses) may still be
// running when the dispatcher returns after a stop that outlived its wait.
struct ServiceRun {
  std::function<Status(const Context&)> body;
  Status result;
  SERVICE_STATUS_HANDLE handle = nullptr;
  ServiceControls controls;
};
std::shared_ptr<ServiceRun> g_run;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* run = static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      run->controls.Post(ServiceControl::kStop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      run->controls.Post(ServiceControl::kShutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      run->controls.Post(ServiceControl::kInterrogate);
      return NO_ERROR;
    default:
      run->controls.Post(ServiceControl::kOther);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void setStatus(ServiceRun* run, const ServiceReport& r, DWORD win32_exit = NO_ERROR, DWORD specific = 0) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (r.state) {
    case ServiceState::kStartPending:
      st.dwCurrentState = SERVICE_START_PENDING;
      break;
    case ServiceState::kRunning:
      st.dwCurrentState = SERVICE_RUNNING;
      break;
    case ServiceState::kStopPending:
      st.dwCurrentState = SERVICE_STOP_PENDING;
      break;
    case ServiceState::kStopped:
      st.dwCurrentState = SERVICE_STOPPED;
      break;
  }
  if (r.accepts_stop) st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  st.dwWin32ExitCode = win32_exit;
  st.dwServiceSpecificExitCode = specific;
  // Pending states promise progress within this time.
  if (r.state == ServiceState::kStartPending || r.state == ServiceState::kStopPending) st.dwWaitHint = 30'000;
  SetServiceStatus(run->handle, &st);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::shared_ptr<ServiceRun> run = g_run;
  std::wstring name = win::Widen(std::string(kServiceName));
  run->handle = RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, run.get());
  if (run->handle == nullptr) {
    run->result = Fail(Sprintf("register the service control handler: %s", win::SystemMessage(GetLastError()).c_str()));
    return;
  }
  ServiceExit exit = serviceHandler(
      run->controls,
      [run](const ServiceReport& r) {
        if (r.state != ServiceState::kStopped) setStatus(run.get(), r);
      },
      // The body itself, not a way to it through this frame: a copy that
      // holds its own shares of what it uses.
      run->body);
  if (exit.service_specific) {
    run->result = Fail(Sprintf("the drive engine failed (service exit code %u)", exit.code));
    setStatus(run.get(), {ServiceState::kStopped, false}, ERROR_SERVICE_SPECIFIC_ERROR, exit.code);
  } else {
    setStatus(run.get(), {ServiceState::kStopped, false});
  }
}

std::mutex g_console_mu;
CancelFunc g_console_cancel;

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard<std::mutex> lock(g_console_mu);
      if (g_console_cancel) g_console_cancel();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// The service manager (services.exe) starts every service process; a console
// or the desktop never does. Asking the dispatcher instead would keep a
// console run waiting on some systems before it gives up.
bool startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parent_name;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more && parent != 0; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) parent_name = e.szExeFile;
  }
  CloseHandle(snap);
  const std::wstring want = L"services.exe";
  return CompareStringOrdinal(parent_name.c_str(), static_cast<int>(parent_name.size()), want.c_str(),
                              static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
}

// Makes every program this process starts from now on end when this process
// ends, through a job object that kills its members when its last handle
// closes.
Status endChildrenWithThisProcess() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Fail(Sprintf("create a job object: %s", win::SystemMessage(GetLastError()).c_str()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job, GetCurrentProcess())) {
    const DWORD code = GetLastError();
    CloseHandle(job);
    return Fail(Sprintf("join a job object: %s", win::SystemMessage(code).c_str()));
  }
  // The only handle stays open until the process ends, however it ends; its
  // close then kills every process still in the job. Children join the job
  // of the process that starts them.
  return Ok();
}

// SYSTEM and Administrators change, users read; nothing inherited from
// %ProgramData%, whose own list lets users add files and folders.
constexpr wchar_t kServiceFolderSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// rclone's caches hold the user's files: SYSTEM and Administrators only.
constexpr wchar_t kServiceCacheSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalSecurity {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~LocalSecurity() {
    if (sd) LocalFree(sd);
  }
};

Error systemError(const char* step, const std::filesystem::path& path, DWORD code) {
  return Error(Sprintf("%s %s: %s", step, PathText(path).c_str(), win::SystemMessage(code).c_str()));
}

// Makes the folder with the service's access list, or gives an existing one
// that list and Administrators as its owner, without following it when it
// is a reparse point (which is refused).
Status secureFolder(const std::filesystem::path& path, const LocalSecurity& security) {
  SECURITY_ATTRIBUTES sa{sizeof sa, security.sd, FALSE};
  if (CreateDirectoryW(path.c_str(), &sa)) return Ok();
  if (const DWORD code = GetLastError(); code != ERROR_ALREADY_EXISTS) return Fail(systemError("mkdir", path, code));
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(systemError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  Status result;
  if (!GetFileInformationByHandle(h, &info)) {
    result = Fail(systemError("read", path, GetLastError()));
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    result = Fail(Sprintf("%s is a link or another reparse point; the service writes nothing through it",
                          PathText(path).c_str()));
  } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    result = Fail(Sprintf("%s is not a folder", PathText(path).c_str()));
  } else {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(security.sd, &owner, &defaulted);
    GetSecurityDescriptorDacl(security.sd, &present, &dacl, &defaulted);
    const DWORD code = SetSecurityInfo(
        h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        owner, nullptr, dacl, nullptr);
    if (code != ERROR_SUCCESS) result = Fail(systemError("set the access list of", path, code));
  }
  CloseHandle(h);
  return result;
}

// A log file left from before the folder was secured may be a link to
// another file, or another name of one (a hard link): the service would
// write into that file with its rights. Such a file is removed.
Status dropLinkedLog(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(systemError("open", file, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!read) return Fail(systemError("read", file, GetLastError()));
  const bool linked = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1;
  if (!linked && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Ok();
  const BOOL removed =
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(file.c_str()) : DeleteFileW(file.c_str());
  if (!removed) return Fail(systemError("remove", file, GetLastError()));
  return Ok();
}

}  // namespace

Result<std::filesystem::path> serviceLogFolderIn(const std::filesystem::path& base) {
  LocalSecurity security;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceFolderSecurity, SDDL_REVISION_1, &security.sd,
                                                            nullptr)) {
    return Fail(Sprintf("the service folder's access list: %s", win::SystemMessage(GetLastError()).c_str()));
  }
  const std::filesystem::path top = base / "Nimbrel";
  const std::filesystem::path logs = top / "logs";
  NIMBREL_RETURN_IF_ERROR(secureFolder(top, security));
  NIMBREL_RETURN_IF_ERROR(secureFolder(logs, security));
  NIMBREL_RETURN_IF_ERROR(dropLinkedLog(logs / "service.log"));
  return logs;
}

Result<std::filesystem::path> serviceCacheFolderIn(const std::filesystem::path& base) {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path logs, serviceLogFolderIn(base));
  LocalSecurity security;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceCacheSecurity, SDDL_REVISION_1, &security.sd,
                                                            nullptr)) {
    return Fail(Sprintf("the service cache's access list: %s", win::SystemMessage(GetLastError()).c_str()));
  }
  const std::filesystem::path cache = logs.parent_path() / "cache";
  NIMBREL_RETURN_IF_ERROR(secureFolder(cache, security));
  return cache;
}

namespace {

// The machine's ProgramData folder as Windows knows it, not as an environment
// variable of the user who started an elevated copy says.
Result<std::filesystem::path> programData() {
  wchar_t buf[MAX_PATH] = {};
  const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  if (FAILED(hr)) return Fail(Sprintf("find the ProgramData folder: error 0x%08lx", static_cast<unsigned long>(hr)));
  return std::filesystem::path(buf);
}

}  // namespace

Result<std::filesystem::path> ServiceLogFolder() {
  NIMBREL_ASSIGN_OR_RETURN(auto base, programData());
  return serviceLogFolderIn(base);
}

Result<std::filesystem::path> ServiceCacheFolder() {
  NIMBREL_ASSIGN_OR_RETURN(auto base, programData());
  return serviceCacheFolderIn(base);
}

std::optional<Status> RunUnderServiceManager(std::function<Status(const Context&)> body, std::shared_ptr<Logger> log) {
  if (!startedByServiceManager()) return std::nullopt;
  // Each drive's rclone ends with the service process: a stop that outlives
  // its wait, a crash or the service manager's kill must not leave drives
  // mounted by orphans.
  if (Status joined = endChildrenWithThisProcess(); !joined) {
    (log ? log : DefaultLogger())->Warn("rclone processes may outlive the service", {{"err", joined.error()}});
  }
  auto run = std::make_shared<ServiceRun>();
  run->body = std::move(body);
  g_run = run;
  std::wstring name = win::Widen(std::string(kServiceName));
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns at once with this error when the service manager did not start
  // the process; otherwise only after the service has stopped.
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return std::nullopt;
    return Fail(Sprintf("start the service dispatcher: %s", win::SystemMessage(code).c_str()));
  }
  return std::move(run->result);
}

InterruptWatch::InterruptWatch() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  std::lock_guard<std::mutex> lock(g_console_mu);
  if (g_console_cancel) return;
  g_console_cancel = cancel_;
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  owns_ = true;
}

InterruptWatch::~InterruptWatch() {
  cancel_();
  if (!owns_) return;
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard<std::mutex> lock(g_console_mu);
  g_console_cancel = nullptr;
}

bool RunsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

std::vector<std::pair<std::string, std::string>> HomeEnvironment(const std::string& home) {
  const auto h = PathFromText(home);
  return {{"USERPROFILE", home},
          {"HOME", home},
          {"APPDATA", PathText(h / "AppData" / "Roaming")},
          {"LOCALAPPDATA", PathText(h / "AppData" / "Local")}};
}

}  // namespace nimbrel::mount
