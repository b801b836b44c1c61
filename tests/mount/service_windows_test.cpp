// The service under Wine's real Service Control Manager: the program is
// registered as a service, started, asked for its state and stopped.
#include <windows.h>
// windows.h first
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/win_text.h"
#include "support/files.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the service to reach `state`, for at most 30 s.
bool awaitState(SC_HANDLE svc, DWORD state, SERVICE_STATUS* st) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (QueryServiceStatus(svc, st)) {
    if (st->dwCurrentState == state) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The service's own log, %ProgramData%\Nimbrel\logs\service.log, from `from`
// bytes on (earlier runs in the same prefix wrote before).
fs::path serviceLogFile() {
  wchar_t buf[MAX_PATH] = {};
  EXPECT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)));
  return fs::path(buf) / "Nimbrel" / "logs" / "service.log";
}
size_t logSize() {
  std::error_code ec;
  const auto size = fs::file_size(serviceLogFile(), ec);
  return ec ? 0 : static_cast<size_t>(size);
}
std::string logFrom(size_t from) {
  const std::string all = support::ReadFile(serviceLogFile());
  return from < all.size() ? all.substr(from) : "";
}

TEST(ServiceUnderServiceManager, StartsRunsAndStopsCleanly) {
  support::TempFolder tmp;
  const fs::path exe = support::BuildDir() / "Nimbrel.exe";
  ASSERT_TRUE(fs::exists(exe)) << "build the program next to the tests";
  support::WriteFile(tmp.path() / "settings.json",
                     R"({"profiles": [{"label": "Team", "backend": "demo", "auto_mount": true}]})");
  const fs::path home = tmp.path() / "home";
  // The service manager splits the command line as the C runtime does.
  const std::wstring command = L"\"" + exe.wstring() + L"\" service run -config \"" +
                               (tmp.path() / "settings.json").wstring() + L"\" -home \"" + home.wstring() + L"\"";
  const std::wstring name = L"NimbrelTest" + std::to_wstring(GetCurrentProcessId());

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr) << win::SystemMessage(GetLastError());
  SC_HANDLE svc = CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << win::SystemMessage(GetLastError());

  const size_t log_start = logSize();
  SERVICE_STATUS st{};
  EXPECT_TRUE(StartServiceW(svc, 0, nullptr)) << win::SystemMessage(GetLastError());
  EXPECT_TRUE(awaitState(svc, SERVICE_RUNNING, &st)) << st.dwCurrentState;
  EXPECT_EQ(st.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st)) << win::SystemMessage(GetLastError());
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << win::SystemMessage(GetLastError());
  EXPECT_TRUE(awaitState(svc, SERVICE_STOPPED, &st)) << st.dwCurrentState;
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
  DeleteService(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  // The service's log is its own, not in the user's profile.
  EXPECT_FALSE(fs::exists(home / "AppData" / "Roaming" / "Nimbrel" / "logs" / "service.log"));
  const std::string log = logFrom(log_start);
  EXPECT_NE(log.find("level=INFO msg=\"service starting\" drives=1 version=0.3.3"), std::string::npos) << log;
  // The demo drive cannot be mounted by rclone; the engine says so and runs on.
  EXPECT_NE(
      log.find("level=ERROR msg=\"mount failed\" label=Team err=\"backend \\\"demo\\\" cannot be mounted by rclone\""),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("level=INFO msg=\"service stopped\" err=\"context canceled\""), std::string::npos) << log;
}

// Every rclone the service starts ends with the service process, however
// that process ends: here it is killed outright while a drive's rclone runs
// (as the service manager does with a service whose stop outlived its wait).
TEST(ServiceUnderServiceManager, ItsRcloneEndsWithTheServiceProcess) {
  support::TempFolder tmp;
  ASSERT_TRUE(fs::exists(support::BuildDir() / "Nimbrel.exe")) << "build the program next to the tests";
  const fs::path home = tmp.path() / "home";
  // The service takes rclone.exe only from its own program's folder: a copy of
  // the program runs with the stand-in beside it, which "mounts" by running
  // until it is killed.
  const fs::path rclone_dir = tmp.path() / "program";
  fs::create_directories(rclone_dir);
  const fs::path exe = rclone_dir / "Nimbrel.exe";
  fs::copy_file(support::BuildDir() / "Nimbrel.exe", exe);
  fs::copy_file(support::ToolPath("fake_rclone"), rclone_dir / "rclone.exe");
  support::WriteFile(rclone_dir / "mount.hold", "");
  // The stand-in's configuration: a storage remote, and one whose token comes
  // from a program (refused, so its mount never starts).
  support::WriteFile(rclone_dir / "remotes" / "store", "type=s3\nprovider=Other\n");
  support::WriteFile(rclone_dir / "remotes" / "dav",
                     "type=webdav\nurl=https://dav.example\nbearer_token_command=calc.exe\n");
  const std::string refused_label = "Refused" + std::to_string(GetCurrentProcessId());
  support::WriteFile(tmp.path() / "settings.json",
                     R"({"profiles": [{"label": ")" + refused_label +
                         R"(", "backend": "rclone", "remote": "dav", "mount_dir": "Y:", "auto_mount": true},
                       {"label": "Team", "backend": "rclone", "remote": "store", "auto_mount": true}]})");
  // The file-system driver's install key, which the mount checks first.
  HKEY winfsp = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WinFsp", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &winfsp, nullptr),
      ERROR_SUCCESS);
  const std::wstring install_dir = L"C:\\WinFsp\\";
  RegSetValueExW(winfsp, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(install_dir.c_str()),
                 static_cast<DWORD>((install_dir.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(winfsp);

  const std::wstring command = L"\"" + exe.wstring() + L"\" service run -config \"" +
                               (tmp.path() / "settings.json").wstring() + L"\" -home \"" + home.wstring() + L"\"";
  const std::wstring name = L"NimbrelJob" + std::to_wstring(GetCurrentProcessId());
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr) << win::SystemMessage(GetLastError());
  SC_HANDLE svc = CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << win::SystemMessage(GetLastError());

  const size_t log_start = logSize();
  SERVICE_STATUS st{};
  EXPECT_TRUE(StartServiceW(svc, 0, nullptr)) << win::SystemMessage(GetLastError());
  EXPECT_TRUE(awaitState(svc, SERVICE_RUNNING, &st)) << st.dwCurrentState;
  SERVICE_STATUS_PROCESS sp{};
  DWORD need = 0;
  ASSERT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &need));
  HANDLE service = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, sp.dwProcessId);
  ASSERT_NE(service, nullptr) << win::SystemMessage(GetLastError());

  // The engine starts the drive's rclone at once.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(rclone_dir / "mount.pid") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string rclone_pid = support::ReadFile(rclone_dir / "mount.pid");
  ASSERT_FALSE(rclone_pid.empty()) << "the service started no rclone";
  HANDLE rclone = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(rclone_pid));
  ASSERT_NE(rclone, nullptr) << win::SystemMessage(GetLastError());
  EXPECT_EQ(WaitForSingleObject(rclone, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "rclone ended early";

  ASSERT_TRUE(TerminateProcess(service, 1));
  EXPECT_EQ(WaitForSingleObject(service, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  const DWORD rclone_end = WaitForSingleObject(rclone, 30000);
  EXPECT_EQ(rclone_end, static_cast<DWORD>(WAIT_OBJECT_0)) << "rclone outlived the service";
  if (rclone_end != WAIT_OBJECT_0) TerminateProcess(rclone, 1);
  CloseHandle(rclone);
  CloseHandle(service);

  // The remote that runs a program was refused before any rclone mount of it.
  const std::string log = logFrom(log_start);
  EXPECT_NE(log.find("level=ERROR msg=\"mount failed\" label=" + refused_label +
                     " err=\"the service does not mount \\\"dav:\\\": it is a webdav remote that sets "
                     "bearer_token_command, which runs a program on this computer\""),
            std::string::npos)
      << log;
  EXPECT_EQ(support::ReadFile(rclone_dir / "calls.log").find("dav:"), std::string::npos);
  // The mount that went ahead got the service's own cache folder and the
  // pins of what was checked.
  EXPECT_EQ(support::ReadFile(rclone_dir / "mount.env"),
            "RCLONE_CACHE_DIR=" + PathText(serviceLogFile().parent_path().parent_path() / "cache") +
                "\nRCLONE_CONFIG_STORE_TYPE=s3\nRCLONE_CONFIG_STORE_BEARER_TOKEN_COMMAND=\n");

  DeleteService(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WinFsp");
}

}  // namespace
}  // namespace nimbrel::mount
