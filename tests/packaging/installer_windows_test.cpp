// The setup program under Wine: a silent install into a folder of the test's
// own, the uninstall entry with every value, the installed program answering
// and finding its installation, an upgrade over a running copy, a silent
// uninstall the way the program's own uninstall starts it, and the update
// hand-over running the real setup program.
#include <shlobj.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/win_text.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "update/internal.h"
#include "update/update.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nimbrel";
constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Nimbrel";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kVerbKey[] = L"Software\\Classes\\SystemFileAssociations\\.docx\\shell\\Nimbrel.OpenLive";

std::optional<std::wstring> regString(HKEY root, const std::wstring& key, const wchar_t* name,
                                      REGSAM view = KEY_WOW64_64KEY) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buf[2048];
  DWORD size = sizeof(buf);
  DWORD type = 0;
  const LSTATUS st = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  if (st != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::wstring(buf, size / sizeof(wchar_t)).c_str();
}

std::optional<DWORD> regDword(HKEY root, const std::wstring& key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool keyExists(HKEY root, const std::wstring& key, REGSAM view = KEY_WOW64_64KEY) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// The uninstall entries that name the product: an upgrade must leave one.
int productEntries() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallRoot, 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) {
    return -1;
  }
  int n = 0;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    if (RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (regString(HKEY_LOCAL_MACHINE, std::wstring(kUninstallRoot) + L"\\" + name, L"DisplayName") == L"Nimbrel") {
      ++n;
    }
  }
  RegCloseKey(h);
  return n;
}

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SHGetKnownFolderPath(id, 0, nullptr, &p) == S_OK) out = p;
  CoTaskMemFree(p);
  return out;
}

// A started program with the command line exactly as given: NSIS reads /D=
// and _?= to the end of the line, unquoted, as Windows passes them.
class Started {
 public:
  explicit Started(const std::wstring& line) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    std::wstring buf = line;
    ok_ = CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != 0;
    if (ok_) CloseHandle(pi_.hThread);
  }
  ~Started() {
    if (!ok_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 1);
    CloseHandle(pi_.hProcess);
  }
  bool ok() const { return ok_; }
  bool running() const { return ok_ && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code, or nothing when it did not end within `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    if (!ok_ || WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool ok_ = false;
};

std::optional<DWORD> runLine(const std::wstring& line, std::chrono::milliseconds limit = 180s) {
  Started p(line);
  EXPECT_TRUE(p.ok()) << "could not start " << win::Narrow(line);
  return p.wait(limit);
}

template <class Pred>
bool waitFor(std::chrono::seconds limit, Pred done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string versionOf(const std::filesystem::path& exe, const wchar_t* field) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) return "";
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(exe.c_str(), 0, size, data.data())) return "";
  wchar_t* text = nullptr;
  UINT len = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + field;
  if (!VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&text), &len) || len == 0) return "";
  return win::Narrow(std::wstring(text, len - 1));
}

uintmax_t sizeOf(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(setup_))
        << PathText(setup_) << " is missing: install nsis (scripts/setup) and build with scripts/build windows";
    ASSERT_TRUE(std::filesystem::exists(test_setup_)) << PathText(test_setup_) << " is missing";
    ASSERT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kUninstallKey))
        << "Nimbrel is already installed in this Wine prefix; the test would change that installation";
    dir_ = folder_.path() / L"Program Files" / L"Nimbrel Test";
  }
  void TearDown() override {
    // After a failure: nothing of this test stays in the prefix.
    if (keyExists(HKEY_LOCAL_MACHINE, kUninstallKey)) {
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_64KEY, 0);
    }
    std::error_code ec;
    std::filesystem::remove(shortcut(), ec);
  }

  // Installs silently into dir_ with the given setup program.
  std::optional<DWORD> install(const std::filesystem::path& setup) {
    return runLine(L"\"" + setup.wstring() + L"\" /S /D=" + dir_.wstring());
  }
  static std::filesystem::path shortcut() { return knownFolder(FOLDERID_CommonPrograms) / L"Nimbrel.lnk"; }
  std::string installedVersionAnswer() {
    auto out =
        nimbrel::Run(Context::Background(), Command{.program = PathText(dir_ / L"Nimbrel.exe"), .args = {"version"}},
                     Capture::kCombined);
    return out ? out->out : "could not start: " + out.error().Message();
  }

  support::TempFolder folder_;
  std::filesystem::path dir_;
  const std::filesystem::path setup_ = support::BuildDir() / ("Nimbrel-Setup-" NIMBREL_VERSION_TEXT ".exe");
  const std::filesystem::path test_setup_ = support::BuildDir() / "Nimbrel-Setup-test.exe";
};

TEST_F(InstallerTest, SetupProgramCarriesTheProgramsVersion) {
  EXPECT_EQ(versionOf(setup_, L"ProductVersion"), NIMBREL_VERSION_TEXT);
  EXPECT_EQ(versionOf(setup_, L"FileVersion"), NIMBREL_VERSION_TEXT ".0");
  EXPECT_EQ(versionOf(setup_, L"ProductName"), "Nimbrel");
  // The program it installs says the same.
  EXPECT_EQ(versionOf(support::BuildDir() / "Nimbrel.exe", L"ProductVersion"), NIMBREL_VERSION_TEXT);
}

// Install, look at everything it left, upgrade over a running copy, then
// uninstall as the program's own uninstall does.
TEST_F(InstallerTest, InstallsUpgradesOverARunningCopyAndUninstallsSilently) {
  ASSERT_EQ(install(test_setup_), 0u);

  {
    SCOPED_TRACE("the files");
    EXPECT_EQ(sizeOf(dir_ / L"Nimbrel.exe"), sizeOf(support::BuildDir() / "Nimbrel.exe"));
    EXPECT_EQ(sizeOf(dir_ / L"rclone.exe"), sizeOf(support::ToolPath("fake_rclone")));
    EXPECT_EQ(support::ReadFile(dir_ / L"winfsp.msi"), "stand-in for the WinFsp installer\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / L"Uninstall.exe"));
    EXPECT_TRUE(std::filesystem::is_regular_file(shortcut())) << PathText(shortcut());
  }
  {
    SCOPED_TRACE("the uninstall entry, in the 64-bit registry view");
    const std::wstring d = dir_.wstring();
    const struct {
      const wchar_t* name;
      std::wstring want;
    } strings[] = {
        {L"DisplayName", L"Nimbrel"},
        {L"DisplayVersion", L"" NIMBREL_VERSION_TEXT},
        {L"Publisher", L"Nimbrel"},
        {L"DisplayIcon", d + L"\\Nimbrel.exe,0"},
        {L"InstallLocation", d},
        {L"UninstallString", L"\"" + d + L"\\Uninstall.exe\""},
        {L"QuietUninstallString", L"\"" + d + L"\\Uninstall.exe\" /S"},
    };
    for (const auto& s : strings) {
      SCOPED_TRACE(win::Narrow(s.name));
      EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, kUninstallKey, s.name).value_or(L"(missing)"), s.want);
    }
    EXPECT_EQ(regDword(HKEY_LOCAL_MACHINE, kUninstallKey, L"NoModify"), 1u);
    EXPECT_EQ(regDword(HKEY_LOCAL_MACHINE, kUninstallKey, L"NoRepair"), 1u);
    const uintmax_t kib =
        (sizeOf(dir_ / L"Nimbrel.exe") + sizeOf(dir_ / L"rclone.exe") + sizeOf(dir_ / L"Uninstall.exe")) / 1024;
    const auto estimated = regDword(HKEY_LOCAL_MACHINE, kUninstallKey, L"EstimatedSize");
    ASSERT_TRUE(estimated);
    EXPECT_GE(*estimated, kib);
    EXPECT_LE(*estimated, kib + 8);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY)) << "written to the 32-bit view";
    EXPECT_EQ(productEntries(), 1);
  }
  {
    SCOPED_TRACE("the installed program answers and finds its installation");
    EXPECT_EQ(installedVersionAnswer(), "nimbrel " NIMBREL_VERSION_TEXT "\n");
    const auto probe = dir_ / L"install_probe.exe";
    std::filesystem::copy_file(support::ToolPath("install_probe"), probe);
    auto out = nimbrel::Run(Context::Background(), Command{.program = PathText(probe)}, Capture::kCombined);
    std::filesystem::remove(probe);
    ASSERT_TRUE(out) << out.error().Message();
    std::erase(out->out, '\r');  // the C runtime's text mode
    EXPECT_EQ(out->out, "install dir: " + PathText(dir_) + "\nuninstaller: " + PathText(dir_ / L"Uninstall.exe") +
                            "\ncan update: yes\n");
  }

  {
    SCOPED_TRACE("an upgrade over a running copy, into the folder of the installation");
    // The running copy is the hand-over stand-in, holding until told to quit.
    const auto records = folder_.path() / "records";
    std::filesystem::create_directories(records);
    support::ScopedEnv env;
    env.Set("NIMBREL_STANDIN_DIR", PathText(records));
    std::filesystem::copy_file(support::ToolPath("update_standin"), dir_ / L"Nimbrel.exe",
                               std::filesystem::copy_options::overwrite_existing);
    Started app(L"\"" + (dir_ / L"Nimbrel.exe").wstring() + L"\" --hold");
    ASSERT_TRUE(app.ok());
    // No /D: the setup program takes the folder of the installation.
    Started setup(L"\"" + setup_.wstring() + L"\" /S");
    ASSERT_TRUE(setup.ok());
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(setup.running()) << "the setup program did not wait for the running copy";
    support::WriteFile(records / "quit", "");
    EXPECT_TRUE(app.wait(30s).has_value());
    EXPECT_EQ(setup.wait(120s), 0u);
    EXPECT_EQ(sizeOf(dir_ / L"Nimbrel.exe"), sizeOf(support::BuildDir() / "Nimbrel.exe")) << "not replaced";
    EXPECT_EQ(installedVersionAnswer(), "nimbrel " NIMBREL_VERSION_TEXT "\n");
    EXPECT_EQ(productEntries(), 1);
    EXPECT_EQ(regString(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation"), dir_.wstring());
    // The files the new setup program does not carry stay from the first.
    EXPECT_TRUE(std::filesystem::exists(dir_ / L"rclone.exe"));
  }

  {
    SCOPED_TRACE("a silent uninstall in place removes the program, its service and shell entries");
    // What the program and its service leave behind for the uninstaller.
    ASSERT_EQ(runLine(L"\"" + (dir_ / L"Nimbrel.exe").wstring() + L"\" shell register"), 0u);
    ASSERT_TRUE(keyExists(HKEY_CURRENT_USER, kVerbKey, 0));
    HKEY run = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run, nullptr),
              ERROR_SUCCESS);
    const std::wstring login = L"\"" + (dir_ / L"Nimbrel.exe").wstring() + L"\" tray";
    RegSetValueExW(run, L"Nimbrel", 0, REG_SZ, reinterpret_cast<const BYTE*>(login.c_str()),
                   static_cast<DWORD>((login.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(run);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    const std::wstring service_line = L"\"" + (dir_ / L"Nimbrel.exe").wstring() + L"\" service run";
    SC_HANDLE svc =
        CreateServiceW(scm, L"Nimbrel", L"Nimbrel", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, service_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr) << GetLastError();
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    // Settings are the program's own uninstall's to delete, not the
    // uninstaller's. The program run by the uninstaller logs into this
    // folder too, not into the prefix's own.
    support::ScopedEnv env;
    env.Set("APPDATA", PathText(folder_.path() / "config"));
    const auto settings = folder_.path() / "config" / "Nimbrel";
    support::WriteFile(settings / "config.json", "{}");

    EXPECT_EQ(runLine(L"\"" + (dir_ / L"Uninstall.exe").wstring() + L"\" /S _?=" + dir_.wstring()), 0u);
    // The work is done by a copy in the temporary folder, which can delete
    // Uninstall.exe; wait for it.
    EXPECT_TRUE(waitFor(60s, [&] { return !std::filesystem::exists(dir_); })) << "left behind in " << PathText(dir_);
    EXPECT_TRUE(waitFor(30s, [&] { return !keyExists(HKEY_LOCAL_MACHINE, kUninstallKey); }));
    EXPECT_FALSE(std::filesystem::exists(shortcut()));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, kVerbKey, 0)) << "the Open live in Office verb stayed";
    EXPECT_FALSE(regString(HKEY_CURRENT_USER, kRunKey, L"Nimbrel", 0)) << "the login item stayed";
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kServiceKey)) << "the service stayed";
    EXPECT_EQ(support::ReadFile(settings / "config.json"), "{}");
    EXPECT_EQ(productEntries(), 0);
  }
}

// The update hand-over with the real setup program: the script waits for the
// application, runs the setup program silently, which upgrades the
// installation in its own folder, and starts the application again.
TEST_F(InstallerTest, UpdateHandOverRunsTheSetupProgram) {
  ASSERT_EQ(install(test_setup_), 0u);
  // An older program in the installation, to see it replaced.
  support::WriteFile(dir_ / L"Nimbrel.exe", "MZ older");

  support::ScopedEnv env;
  env.Set("APPDATA", PathText(folder_.path() / "config"));
  const auto tools = folder_.path() / "tools";
  std::filesystem::create_directories(tools);
  std::filesystem::copy_file(support::ToolPath("update_standin"), tools / "tasklist.exe");
  std::filesystem::copy_file(support::ToolPath("update_standin"), tools / "timeout.exe");
  env.Set("PATH", PathText(tools) + ";" + Getenv("PATH").value_or(""));
  const auto records = folder_.path() / "records";
  std::filesystem::create_directories(records);
  env.Set("NIMBREL_STANDIN_DIR", PathText(records));
  // The application that hands over (a stand-in, started again at its path).
  const auto app_path = folder_.path() / "app" / "Nimbrel.exe";
  std::filesystem::create_directories(app_path.parent_path());
  std::filesystem::copy_file(support::ToolPath("update_standin"), app_path);
  auto app = Process::Start(Context::Background(), Command{.program = PathText(app_path), .args = {"--hold"}});
  ASSERT_TRUE(app) << app.error().Message();

  Logger logger(Level::kDebug, {});
  // The hand-over checks the setup program against the feed's size and
  // checksum again, in a copy of the program that then starts it.
  update::Release release{NIMBREL_VERSION_TEXT, "", {}};
  // The hand-over deletes the installer it ran: it runs a copy, and the
  // build's setup program stays for the other tests and a repeated run.
  const auto setup = folder_.path() / "download" / setup_.filename();
  std::filesystem::create_directories(setup.parent_path());
  std::filesystem::copy_file(setup_, setup);
  const std::string setup_bytes = support::ReadFile(setup);
  release.asset.sha256 = Hex(Sha256(setup_bytes));
  release.asset.size = static_cast<int64_t>(setup_bytes.size());
  auto applied =
      update::applyFor(setup, release, logger, app_path, (*app)->Pid(), false, support::BuildDir() / "Nimbrel.exe");
  ASSERT_TRUE(applied) << applied.error().Message();
  support::WriteFile(records / "quit", "");
  EXPECT_TRUE((*app)->Wait().Success());
  const auto log = update::LogPath();
  ASSERT_TRUE(waitFor(180s, [&] { return std::filesystem::exists(records / "restarted"); })) << support::ReadFile(log);
  EXPECT_NE(support::ReadFile(log).find("installer exit code 0"), std::string::npos) << support::ReadFile(log);
  // The setup program ran from a copy of its own beside the download; both
  // are gone once it has installed.
  EXPECT_TRUE(std::filesystem::is_empty(setup.parent_path()));
  EXPECT_EQ(sizeOf(dir_ / L"Nimbrel.exe"), sizeOf(support::BuildDir() / "Nimbrel.exe")) << "not upgraded";
  EXPECT_EQ(productEntries(), 1);

  EXPECT_EQ(runLine(L"\"" + (dir_ / L"Uninstall.exe").wstring() + L"\" /S _?=" + dir_.wstring()), 0u);
  EXPECT_TRUE(waitFor(60s, [&] { return !std::filesystem::exists(dir_); }));
}

}  // namespace
}  // namespace nimbrel
