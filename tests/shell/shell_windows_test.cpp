/*
 * Tests the Windows shell integration against the registry and service manager the process sees,
 * reading back what each call wrote. readValue, keyExists, expectString and expectDword open keys
 * under HKEY_CURRENT_USER read-only and compare a value's type and contents. Registry state
 * outlives the process, so ShellWindowsTest clears every label the tests use, the Office verb and
 * the login item before and after each test. Service tests run under a per-process service name
 * and inspect the configuration through the service API. Elevation tests run a child program and
 * check how its exit code becomes a message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <optional>

#include "base/paths.h"
#include "base/win_text.h"
#include "shell/internal_windows.h"
#include "shell/shell.h"
#include "support/files.h"

namespace nimbrel::shell {
namespace {

using support::ToolPath;
using win::Widen;

// A value as the registry API gives it back.
struct Value {
  // The REG_* type code the query reported, which decides whether text or number below is filled.
  DWORD type = 0;
  std::wstring text;  // REG_SZ and REG_EXPAND_SZ, without the final NUL
  DWORD number = 0;   // REG_DWORD
};

// Opens the key read-only, reads one value (a null name means the key's default value) and closes
// the key before checking the result, so no handle leaks on failure. A missing key, missing value
// or failed query gives nullopt.
std::optional<Value> readValue(HKEY root, const std::wstring& key, const wchar_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  // A value larger than 4096 bytes makes the query fail, which also yields nullopt.
  BYTE buf[4096];
  DWORD size = sizeof buf;
  Value v;
  LONG rc = RegQueryValueExW(k, name, nullptr, &v.type, buf, &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  if (v.type == REG_DWORD) {
    std::memcpy(&v.number, buf, sizeof v.number);
  } else {
    // size is in bytes, so it is divided by the wide character size. Only one terminating NUL is
    // then dropped, keeping any NULs inside the text.
    v.text.assign(reinterpret_cast<wchar_t*>(buf), size / sizeof(wchar_t));
    if (!v.text.empty() && v.text.back() == L'\0') v.text.pop_back();
  }
  return v;
}

bool keyExists(const std::wstring& key) {
  HKEY k = nullptr;
  // Looks only under HKEY_CURRENT_USER, where every key the shell writes in these tests lives.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// The trace names the key and the value, or "(default)" for a null name. A failed ASSERT here
// returns only from this helper, so the calling test goes on and reports its later checks too.
void expectString(const std::wstring& key, const wchar_t* name, const std::wstring& want, DWORD type = REG_SZ) {
  SCOPED_TRACE(win::Narrow(key) + " " + (name ? win::Narrow(name) : "(default)"));
  auto v = readValue(HKEY_CURRENT_USER, key, name);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, type);
  EXPECT_EQ(v->text, want);
}

void expectDword(const std::wstring& key, const wchar_t* name, DWORD want) {
  SCOPED_TRACE(win::Narrow(key) + " " + win::Narrow(name));
  auto v = readValue(HKEY_CURRENT_USER, key, name);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v->number, want);
}

// Every test starts and ends without our keys in the prefix's registry.
class ShellWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  // Results are ignored because most of these things are absent at any given time. Individual
  // labels are removed after RemoveAll because a half-written entry such as "Half" is not in the
  // list, so RemoveAll alone would miss it.
  static void clean() {
    (void)RemoveAllSidebarEntries();
    for (const char* label : {"Team Files", "Half", "Zürich \"Q\""}) (void)RemoveSidebarEntry(label);
    (void)UnregisterOpenLive();
    (void)SetRunAtLogin(false);
  }
};

TEST_F(ShellWindowsTest, SidebarEntryWritesEveryKeyAndValue) {
  const std::string label = "Zürich \"Q\"";
  const std::wstring wlabel = Widen(label);
  const std::wstring guid = Widen(guidFor(label));
  const std::wstring clsid = clsidKey(label);
  // A label with a non-ASCII letter and quotes checks that it reaches the registry widened intact,
  // both as a key's default value and as a value name.
  ASSERT_TRUE(AddSidebarEntry(label, L"C:\\Mounts\\Zürich", L"C:\\Icons\\z.ico"));

  expectString(clsid, nullptr, wlabel);
  expectDword(clsid, L"System.IsPinnedToNameSpaceTree", 1);
  expectDword(clsid, L"SortOrderIndex", 0x42);
  expectString(clsid + L"\\DefaultIcon", nullptr, L"C:\\Icons\\z.ico");
  // The only value expected as REG_EXPAND_SZ, since it holds an unexpanded %SystemRoot%.
  expectString(clsid + L"\\InProcServer32", nullptr, L"%SystemRoot%\\system32\\shell32.dll", REG_EXPAND_SZ);
  expectString(clsid + L"\\Instance", L"CLSID", L"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}");
  expectDword(clsid + L"\\Instance\\InitPropertyBag", L"Attributes", 0x11);
  expectString(clsid + L"\\Instance\\InitPropertyBag", L"TargetFolderPath", L"C:\\Mounts\\Zürich");
  expectDword(clsid + L"\\ShellFolder", L"Attributes", 0xF080004D);
  expectDword(clsid + L"\\ShellFolder", L"FolderValueFlags", 0x28);
  // The namespace key is named by the label's GUID, so every spelling of a label maps to one key.
  EXPECT_EQ(namespaceKey(label),
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\" + guid);
  expectString(namespaceKey(label), nullptr, wlabel);
  // The GUID is the value name under kNewStartPanelKey, and the label is the value name in the
  // list at 818, whose data is the GUID.
  expectDword(kNewStartPanelKey, guid.c_str(), 1);
  expectString(kSidebarKey, wlabel.c_str(), guid);
  EXPECT_THAT(SidebarEntries(), ::testing::ElementsAre(label));

  // Removing the entry deletes the CLSID tree, the namespace key, the start panel value and the
  // list value.
  ASSERT_TRUE(RemoveSidebarEntry(label));
  EXPECT_FALSE(keyExists(clsid));
  EXPECT_FALSE(keyExists(namespaceKey(label)));
  EXPECT_FALSE(readValue(HKEY_CURRENT_USER, kNewStartPanelKey, guid.c_str()));
  EXPECT_TRUE(SidebarEntries().empty());
}

TEST_F(ShellWindowsTest, SidebarEntryWithoutIconAndUnderAnotherCase) {
  ASSERT_TRUE(AddSidebarEntry("Team Files", L"C:\\T", L""));
  // With an empty icon path, no DefaultIcon subkey is written at all, while the other subkeys
  // still are.
  EXPECT_FALSE(keyExists(clsidKey("Team Files") + L"\\DefaultIcon"));
  EXPECT_TRUE(keyExists(clsidKey("Team Files") + L"\\InProcServer32"));
  // Another spelling is the same entry (same GUID, same list value).
  EXPECT_EQ(clsidKey("team files"), clsidKey("Team Files"));
  ASSERT_TRUE(RemoveSidebarEntry("team files"));
  EXPECT_FALSE(keyExists(clsidKey("Team Files")));
  EXPECT_TRUE(SidebarEntries().empty());
}

TEST_F(ShellWindowsTest, RemovingHalfWrittenAndMissingEntries) {
  // Removing a label that was never added succeeds.
  ASSERT_TRUE(RemoveSidebarEntry("never added"));

  // Half written: the CLSID key with one subkey and the namespace key, no
  // list (so no "Software\Nimbrel\Sidebar" key at all).
  HKEY k = nullptr;
  // Creating the nested subkey creates the CLSID key and Instance along with it. Nothing is
  // written to the list, so the later removal must work from the label's GUID alone.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (clsidKey("Half") + L"\\Instance\\InitPropertyBag").c_str(), 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, namespaceKey("Half").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_TRUE(RemoveSidebarEntry("Half"));
  EXPECT_FALSE(keyExists(clsidKey("Half")));
  EXPECT_FALSE(keyExists(namespaceKey("Half")));
}

TEST_F(ShellWindowsTest, RemoveAllEmptiesTheListAndDeletesItsKey) {
  ASSERT_TRUE(AddSidebarEntry("Team Files", L"C:\\T", L""));
  ASSERT_TRUE(AddSidebarEntry("Half", L"C:\\H", L"C:\\h.ico"));
  // Unordered, since the test does not rely on the order of values in the list key.
  EXPECT_THAT(SidebarEntries(), ::testing::UnorderedElementsAre("Team Files", "Half"));
  ASSERT_TRUE(RemoveAllSidebarEntries());
  EXPECT_TRUE(SidebarEntries().empty());
  // Emptying the list deletes the list key itself.
  EXPECT_FALSE(keyExists(kSidebarKey));
  EXPECT_FALSE(keyExists(clsidKey("Team Files")));
  EXPECT_FALSE(keyExists(clsidKey("Half")));
}

TEST_F(ShellWindowsTest, DeleteTreeRemovesNestedKeysAndReportsNotFound) {
  const std::wstring root = L"Software\\NimbrelTest\\Tree";
  for (const wchar_t* sub : {L"\\a\\b\\c", L"\\a\\d", L"\\e"}) {
    HKEY k = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, (root + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // deleteTree removes a key with nested subkeys in one call. A second call on the missing key
  // fails with an error that isNotFound recognises, which lets callers treat it as nothing to do.
  ASSERT_TRUE(deleteTree(HKEY_CURRENT_USER, root));
  EXPECT_FALSE(keyExists(root));
  Status missing = deleteTree(HKEY_CURRENT_USER, root);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  (void)deleteTree(HKEY_CURRENT_USER, L"Software\\NimbrelTest");
}

TEST_F(ShellWindowsTest, LoginItemValue) {
  ASSERT_TRUE(SetRunAtLogin(false));  // missing value: still success
  EXPECT_FALSE(RunsAtLogin());
  ASSERT_TRUE(SetRunAtLogin(true));
  EXPECT_TRUE(RunsAtLogin());
  // The run value is the quoted executable path followed by "tray".
  expectString(kRunKey, L"Nimbrel", L"\"" + ExecutablePath()->wstring() + L"\" tray");
  ASSERT_TRUE(SetRunAtLogin(false));
  EXPECT_FALSE(RunsAtLogin());
  EXPECT_FALSE(readValue(HKEY_CURRENT_USER, kRunKey, L"Nimbrel"));
}

TEST_F(ShellWindowsTest, TextsOfAProgramUnderProgramFiles) {
  const std::wstring exe = L"C:\\Program Files\\Nimbrel\\Nimbrel.exe";
  EXPECT_EQ(runValue(exe), L"\"C:\\Program Files\\Nimbrel\\Nimbrel.exe\" tray");
  EXPECT_EQ(verbCommand(exe), L"\"C:\\Program Files\\Nimbrel\\Nimbrel.exe\" open \"%1\"");
  // Each path with a space is quoted. In 906, none has one, so nothing is quoted, and the trailing
  // backslash of "C:\home\" stays single because no quote follows it.
  EXPECT_EQ(serviceCommandLine(exe, L"C:\\Users\\A B\\AppData\\Roaming\\Nimbrel\\config.json",
                               L"C:\\Users\\A B\\AppData\\Roaming\\rclone\\rclone.conf", L"C:\\Users\\A B"),
            L"\"C:\\Program Files\\Nimbrel\\Nimbrel.exe\" service run -config "
            L"\"C:\\Users\\A B\\AppData\\Roaming\\Nimbrel\\config.json\" -rclone-config "
            L"\"C:\\Users\\A B\\AppData\\Roaming\\rclone\\rclone.conf\" -home \"C:\\Users\\A B\"");
  EXPECT_EQ(serviceCommandLine(L"C:\\N\\N.exe", L"C:\\c.json", L"C:\\r.conf", L"C:\\home\\"),
            L"C:\\N\\N.exe service run -config C:\\c.json -rclone-config C:\\r.conf -home C:\\home\\");
}

TEST_F(ShellWindowsTest, OfficeVerbForTheNineTypes) {
  ASSERT_TRUE(UnregisterOpenLive());  // nothing there: success
  ASSERT_TRUE(runShell({"register"}));
  const std::wstring exe = ExecutablePath()->wstring();
  const wchar_t* types[] = {L".docx", L".xlsx", L".pptx", L".doc", L".xls", L".ppt", L".docm", L".xlsm", L".pptm"};
  // The test's list of nine extensions must match kOfficeTypes in length, so a type added to or
  // dropped from kOfficeTypes is caught.
  ASSERT_EQ(std::size(types), kOfficeTypes.size());
  for (size_t i = 0; i < kOfficeTypes.size(); ++i) {
    const std::wstring key =
        L"Software\\Classes\\SystemFileAssociations\\" + std::wstring(types[i]) + L"\\shell\\Nimbrel.OpenLive";
    EXPECT_EQ(verbKey(kOfficeTypes[i]), key);
    expectString(key, L"MUIVerb", L"Open live in Office");
    expectString(key, L"Icon", exe);
    expectString(key + L"\\command", nullptr, L"\"" + exe + L"\" open \"%1\"");
  }

  ASSERT_TRUE(SetRunAtLogin(true));
  ASSERT_TRUE(AddSidebarEntry("Team Files", L"C:\\T", L""));
  // Unregister also removes the login item and the sidebar entry added just before.
  ASSERT_TRUE(runShell({"unregister"}));
  for (std::string_view t : kOfficeTypes) EXPECT_FALSE(keyExists(verbKey(t))) << t;
  EXPECT_FALSE(RunsAtLogin());
  EXPECT_TRUE(SidebarEntries().empty());
  EXPECT_FALSE(keyExists(clsidKey("Team Files")));
}

// ---- Service, in Wine's service manager ----

// Only the copy in the folder the setup program made (and recorded) becomes
// the LocalSystem service; any other copy is refused with the reason.
TEST(ServiceWindowsTest, OnlyTheInstalledCopyBecomesTheService) {
  const std::filesystem::path installed = L"C:\\Program Files\\Nimbrel";
  struct Case {
    const wchar_t* exe;
    std::optional<std::filesystem::path> installed;
    const char* error_start;  // nullptr: accepted
  };
  // The comparison ignores case and accepts a recorded folder with a trailing separator or a ".."
  // step. A copy in a subfolder or in the parent folder is refused, and with no recorded folder
  // the message changes.
  const Case cases[] = {
      {L"C:\\Program Files\\Nimbrel\\Nimbrel.exe", installed, nullptr},
      {L"c:\\program files\\NIMBREL\\Nimbrel.exe", std::filesystem::path(L"C:\\Program Files\\Nimbrel\\"), nullptr},
      {L"C:\\Program Files\\Nimbrel\\Nimbrel.exe", std::filesystem::path(L"C:\\Program Files\\x\\..\\Nimbrel"),
       nullptr},
      {L"C:\\Users\\ada\\Downloads\\Nimbrel.exe", installed,
       "the service can only run the installed copy in C:\\Program Files\\Nimbrel: start Nimbrel from there (this "
       "copy runs from C:\\Users\\ada\\Downloads)"},
      {L"C:\\Program Files\\Nimbrel\\old\\Nimbrel.exe", installed, "the service can only run the installed copy"},
      {L"C:\\Program Files\\Nimbrel.exe", installed, "the service can only run the installed copy"},
      {L"C:\\Program Files\\Nimbrel\\Nimbrel.exe", std::nullopt, "the service can only run an installed Nimbrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PathText(c.exe));
    Status st = checkInstalledCopy(c.exe, c.installed);
    if (c.error_start == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.error_start)) << st.error().Message();
    }
  }
  // The test program is no installed copy: neither the switch's elevation nor
  // the elevated step goes on, and no service appears.
  if (!installedFolder()) {
    Status st = InstallService();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("the service can only run an installed Nimbrel"))
        << st.error().Message();
    // Elevate refuses with the same message before asking for elevation, so no approval prompt is
    // shown for a copy that could never be the service.
    Status elevated = Elevate({"service", "install"});
    ASSERT_FALSE(elevated);
    EXPECT_EQ(elevated.error().Message(), st.error().Message());
    EXPECT_FALSE(ServiceInstalled());
  }
}

TEST(ServiceWindowsTest, InstallQueryAndRemove) {
  // A name of this test program's own: the service manager is the Wine
  // prefix's, shared with every test program running at the same time.
  const std::wstring name = L"NimbrelTest" + std::to_wstring(GetCurrentProcessId());
  (void)removeServiceNamed(name);
  const std::wstring exe = ToolPath("test_service").wstring();
  EXPECT_FALSE(serviceInstalledNamed(name));
  ASSERT_TRUE(removeServiceNamed(name));  // nothing to remove

  Status s = installServiceFor(name, exe);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(serviceInstalledNamed(name));

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  // Aligned so the buffer can hold the configuration structures read through the casts below.
  alignas(8) BYTE buf[8192];
  DWORD needed = 0;
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf);
  ASSERT_TRUE(QueryServiceConfigW(svc, cfg, sizeof buf, &needed));
  // The interactive bit is masked out so the check holds whichever way the service manager reports
  // it.
  EXPECT_EQ(cfg->dwServiceType & ~SERVICE_INTERACTIVE_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(cfg->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(std::wstring(cfg->lpDisplayName), L"Nimbrel");
  EXPECT_EQ(std::wstring(cfg->lpServiceStartName), L"LocalSystem");
  const std::wstring config = Widen(PathText(*UserConfigDir() / "Nimbrel" / "config.json"));
  const std::wstring rclone = Widen(PathText(*UserConfigDir() / "rclone" / "rclone.conf"));
  const std::wstring home = HomeDir()->wstring();
  // The service command line is built from the current user's config paths and home, so the
  // LocalSystem service uses this user's files.
  EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), serviceCommandLine(exe, config, rclone, home));

  ASSERT_TRUE(QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, buf, sizeof buf, &needed));
  EXPECT_EQ(std::wstring(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf)->lpDescription),
            L"Keeps Nimbrel drives mounted for every session, even before you log in.");
  // Wine's service manager keeps no recovery actions (it neither stores nor
  // reports them); Windows does, and there they are checked.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) {
    ASSERT_TRUE(QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, buf, sizeof buf, &needed));
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf);
    // Failure count resets after 86400 seconds, one day. The three restarts wait 10, 30 and 60
    // seconds.
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    ASSERT_EQ(fa->cActions, 3u);
    const DWORD delays[] = {10000, 30000, 60000};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
      EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
    }
  }
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_NE(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));  // started on install

  // An installed service is left as it is, even with an old command line.
  ASSERT_TRUE(ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, L"C:\\old.exe",
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(installServiceFor(name, exe));
  ASSERT_TRUE(QueryServiceConfigW(svc, cfg, sizeof buf, &needed));
  EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), L"C:\\old.exe");
  // Both handles are closed before removal, since a service being deleted stays listed while
  // handles to it remain open, which would fail the check at 1044.
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  s = removeServiceNamed(name);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(serviceInstalledNamed(name));
  // Removing the already removed service succeeds again.
  ASSERT_TRUE(removeServiceNamed(name));
}

// ---- Elevation ----

TEST(ElevateWindowsTest, OutcomesOfTheElevatedRun) {
  // Wine grants "runas" without a prompt, so a declined prompt cannot be
  // shown here; the runs around it can.
  const std::wstring child = ToolPath("testchild").wstring();
  struct Case {
    std::vector<std::string> args;
    unsigned long wait_ms;
    std::string error;
  };
  // "sleep 2000" with a 50 ms wait checks that a step still running when the wait ends is reported
  // as a failure with exit 259.
  const Case cases[] = {
      {{"exit", "0"}, 60000, ""},
      {{"exit", "1"}, 60000, "the elevated step failed (exit 1); see the log"},
      {{"exit", "42"}, 60000, "the elevated step failed (exit 42); see the log"},
      // An access violation's status, printed as the unsigned code it is.
      {{"exit", "3221225477"}, 60000, "the elevated step failed (exit 3221225477); see the log"},
      {{"sleep", "2000"}, 50, "the elevated step failed (exit 259); see the log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Status s = elevateProgram(child, c.args, c.wait_ms);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  // A program that does not exist cannot be started.
  Status s = elevateProgram(L"C:\\no\\such\\program.exe", {"x"}, 1000);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("administrator approval was not given: "));
}

}  // namespace
}  // namespace nimbrel::shell
