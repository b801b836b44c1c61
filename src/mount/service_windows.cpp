// The service under the Windows Service Control Manager, and Ctrl-C in a
// console.
#include <windows.h>
// windows.h first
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

}  // namespace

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
