// The Windows service "Nimbrel" in the Service Control Manager, and running
// the program again with administrator rights.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/paths.h"
#include "base/registry_windows.h"
#include "base/shell_windows.h"
#include "base/win_text.h"
#include "config/config.h"
#include "shell/internal_windows.h"
#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

using win::Widen;

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

Error lastError() { return winError(GetLastError()); }

// One argument as the C runtime parses it back: quoted when it is empty or
// holds a blank, a tab or a quote, with backslashes doubled before a quote.
std::wstring escapeArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

Result<ServiceHandle*> openManager(std::unique_ptr<ServiceHandle>& holder) {
  holder = std::make_unique<ServiceHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!*holder) return Fail(Wrap(lastError(), "service manager"));
  return holder.get();
}

}  // namespace

std::wstring serviceCommandLine(const std::wstring& exe, const std::filesystem::path& config,
                                const std::filesystem::path& rclone_config, const std::filesystem::path& home) {
  std::wstring line = escapeArg(exe);
  for (const std::wstring& a :
       {std::wstring(L"service"), std::wstring(L"run"), std::wstring(L"-config"), config.wstring(),
        std::wstring(L"-rclone-config"), rclone_config.wstring(), std::wstring(L"-home"), home.wstring()}) {
    line += L" " + escapeArg(a);
  }
  return line;
}

std::optional<std::filesystem::path> installedFolder() {
  // The setup program writes the key as administrator; users only read it.
  auto text = win::RegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation", KEY_WOW64_64KEY);
  if (!text) return std::nullopt;
  return std::filesystem::path(win::Widen(*text));
}

namespace {

// A folder's path for comparing: normal form, no trailing separator.
std::wstring comparable(const std::filesystem::path& folder) {
  std::wstring text = folder.lexically_normal().wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return text;
}

// Windows compares file names without regard to case.
bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring x = comparable(a), y = comparable(b);
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

Status checkInstalledCopy(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& installed) {
  if (!installed) {
    return Fail(
        "the service can only run an installed Nimbrel: install Nimbrel with its setup program, then turn the "
        "service on from the installed copy");
  }
  const std::filesystem::path here = exe.parent_path();
  if (!sameFolder(here, *installed)) {
    return Fail(
        Sprintf("the service can only run the installed copy in %s: start Nimbrel from there (this copy "
                "runs from %s)",
                PathText(*installed).c_str(), PathText(here).c_str()));
  }
  return Ok();
}

bool serviceInstalledNamed(const std::wstring& name) {
  ServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    // A user without administrator rights cannot connect with full access;
    // the service's registry key is readable to everyone.
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  ServiceHandle svc(OpenServiceW(scm.Get(), name.c_str(), SERVICE_QUERY_STATUS));
  return static_cast<bool>(svc);
}

Status installServiceFor(const std::wstring& name, const std::wstring& exe) {
  std::unique_ptr<ServiceHandle> holder;
  NIMBREL_ASSIGN_OR_RETURN(ServiceHandle * scm, openManager(holder));
  {
    // An installed service is left as it is, even with an old command line.
    ServiceHandle existing(OpenServiceW(scm->Get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (existing) return Ok();
  }
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path config, config::Path());
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path home, HomeDir());
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path appdata, UserConfigDir());
  const std::filesystem::path rclone_config = appdata / L"rclone" / L"rclone.conf";
  const std::wstring command = serviceCommandLine(exe, config, rclone_config, home);

  ServiceHandle svc(CreateServiceW(scm->Get(), name.c_str(), L"Nimbrel", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  if (!svc) return Fail(Wrap(lastError(), "create service"));
  std::wstring description = L"Keeps Nimbrel drives mounted for every session, even before you log in.";
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc.Get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return Fail(Wrap(lastError(), "create service"));
  }

  // Restarts after 10 s, 30 s, then 60 s for every later failure; the count
  // starts again after a day without failures. Best effort.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW recovery{};
  recovery.dwResetPeriod = 86400;
  recovery.cActions = 3;
  recovery.lpsaActions = actions;
  (void)ChangeServiceConfig2W(svc.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &recovery);

  if (!StartServiceW(svc.Get(), 0, nullptr)) return Fail(Wrap(lastError(), "start service"));
  return Ok();
}

Status removeServiceNamed(const std::wstring& name) {
  std::unique_ptr<ServiceHandle> holder;
  NIMBREL_ASSIGN_OR_RETURN(ServiceHandle * scm, openManager(holder));
  ServiceHandle svc(OpenServiceW(scm->Get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc) return Ok();
  SERVICE_STATUS status{};
  if (ControlService(svc.Get(), SERVICE_CONTROL_STOP, &status)) {
    // A service that does not stop in 20 s is deleted anyway; the manager
    // removes it once it has stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!QueryServiceStatus(svc.Get(), &status) || status.dwCurrentState == SERVICE_STOPPED) break;
    }
  }
  if (!DeleteService(svc.Get())) return Fail(lastError());
  return Ok();
}

bool ServiceInstalled() { return serviceInstalledNamed(kServiceName); }

Status InstallService() {
  // The service runs as LocalSystem: only a program in the folder the setup
  // program made (writable by administrators only) becomes one, never a copy
  // in Downloads whose file its user could replace.
  auto exe = ExecutablePath();
  if (!exe) return Fail(Wrap(exe.error(), "create service"));
  NIMBREL_RETURN_IF_ERROR(checkInstalledCopy(*exe, installedFolder()));
  return installServiceFor(kServiceName, exe->wstring());
}

Status RemoveService() { return removeServiceNamed(kServiceName); }

// ---- Elevation ----

Status elevateProgram(const std::wstring& exe, const std::vector<std::string>& args, unsigned long wait_ms) {
  // shell32 comes from the system folder only, never from beside the program
  // or the working folder.
  const win::ShellExecuteExFn shell_execute = win::SystemShellExecuteEx();
  if (shell_execute == nullptr) {
    Error cause = lastError();  // read once: the next call may change it
    return Fail(Error::Wrapped("administrator approval was not given: " + cause.Message(), cause));
  }

  const std::wstring params = Widen(quoteArgs(args));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!shell_execute(&info)) {
    Error cause = lastError();
    return Fail(Error::Wrapped("administrator approval was not given: " + cause.Message(), cause));
  }
  if (info.hProcess == nullptr) return Fail("the elevated step did not start");

  Status result = Ok();
  if (WaitForSingleObject(info.hProcess, wait_ms) == WAIT_FAILED) {
    result = Fail(Wrap(lastError(), "wait for the elevated step"));
  } else {
    // A run still going after the wait reads as STILL_ACTIVE (259).
    DWORD code = 0;
    if (GetExitCodeProcess(info.hProcess, &code) && code != 0) {
      // Exit codes are unsigned: an NTSTATUS such as 0xC0000005 reads 3221225477.
      result = Fail(Sprintf("the elevated step failed (exit %lu); see the log", static_cast<unsigned long>(code)));
    }
  }
  CloseHandle(info.hProcess);
  return result;
}

Status Elevate(const std::vector<std::string>& args) {
  auto exe = ExecutablePath();
  // A copy that cannot become the service says why before asking for
  // administrator approval.
  if (exe && args.size() >= 2 && args[0] == "service" && args[1] == "install") {
    NIMBREL_RETURN_IF_ERROR(checkInstalledCopy(*exe, installedFolder()));
  }
  return elevateProgram(exe ? exe->wstring() : std::wstring(), args, 60000);
}

}  // namespace nimbrel::shell
