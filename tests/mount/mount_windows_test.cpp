/*
 * Checks the Windows mount code. It covers finding WinFsp through its registry keys, the rclone
 * arguments and access list for shared mounts, and the refusals made before rclone starts. It also
 * covers the service's log and cache folders and the mount-point test for drive letters and
 * junctions. WinFspKeys writes and removes the WinFsp keys under HKEY_LOCAL_MACHINE, so these
 * tests need the right to change that hive. MountWindowsTest builds on
 * rclone::testing::FakeRcloneTest, whose rclone records its calls for Calls(). makeJunction and
 * keepsAccessLists probe the file system, and tests that need junctions or kept access lists skip
 * when these cannot be made.
 */
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <map>

#include "base/quote.h"
#include "base/win_text.h"
#include "mount/internal.h"
#include "mount/mount.h"
#include "mount/service.h"
#include "rclone/test_support.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;

// The key in the 32-bit registry view, which Installed reads before kKey.
constexpr const wchar_t* kWowKey = L"SOFTWARE\\WOW6432Node\\WinFsp";
constexpr const wchar_t* kKey = L"SOFTWARE\\WinFsp";

// WinFsp's install keys as a test wants them; both are removed again.
class WinFspKeys {
 public:
  // Also cleared on construction, so keys left by an earlier run do not leak into a case.
  WinFspKeys() { clear(); }
  ~WinFspKeys() { clear(); }
  void Set(const wchar_t* key, const std::string& install_dir) {
    HKEY h = nullptr;
    // An ASSERT in a void member returns from Set only; the test goes on but is already marked
    // failed.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    std::wstring v = win::Widen(install_dir);
    // REG_SZ sizes count bytes including the terminating null, hence size()+1 wide characters.
    RegSetValueExW(h, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
  }

 private:
  void clear() {
    // Deleting a key that is absent only returns an error, which is ignored.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWowKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  }
};

TEST(Installed, ReadsTheFirstWinFspKeyWithAnInstallFolder) {
  struct Case {
    // "-" means the key is not created, while "" creates the key with an empty InstallDir.
    std::string name, wow, plain;  // values to set ("-": no key)
    Driver want;
  } cases[] = {
      {"none", "-", "-", {"", false}},
      {"plain key", "-", "C:\\Program Files\\WinFsp\\", {"C:\\Program Files\\WinFsp\\", true}},
      {"32-bit view first", "C:\\WinFsp32\\", "C:\\WinFsp64\\", {"C:\\WinFsp32\\", true}},
      {"empty value skipped", "", "C:\\WinFsp64\\", {"C:\\WinFsp64\\", true}},
      {"both empty", "", "", {"", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh WinFspKeys per case clears both keys before and after the case.
    WinFspKeys keys;
    if (c.wow != "-") keys.Set(kWowKey, c.wow);
    if (c.plain != "-") keys.Set(kKey, c.plain);
    Driver got = Installed();
    EXPECT_EQ(got.Installed, c.want.Installed);
    EXPECT_EQ(got.Folder, c.want.Folder);
  }
}

TEST(MountArgs, WinFspArgumentsInOrder) {
  const std::vector<std::string> base = {"mount",  "--volname",           "Team", "--vfs-cache-mode",
                                         "writes", "--vfs-cache-max-age", "2m",   "--dir-cache-time",
                                         "30s",    "--log-level",         "INFO", "--no-console"};
  struct Case {
    bool read_only, shared;
    std::vector<std::string> tail;
  } cases[] = {
      {false, false, {}},
      {true, false, {"--read-only"}},
      {false, true, {"-o", "FileSecurity=D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFWFXSD;;;IU)"}},
      {true, true, {"--read-only", "-o", "FileSecurity=D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFWFXSD;;;IU)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.read_only << c.shared);
    auto want = base;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    want.insert(want.end(), {"--", "tsr-acct-1:Docs", "X:"});
    EXPECT_EQ(mountArgs("tsr-acct-1:Docs", Options{"Team", "X:", c.read_only, c.shared, nullptr}), want);
  }
}

// The service's mounts: no access for Everyone; the signed-in users may read,
// write, run and delete but not change the access list or the owner.
TEST(MountArgs, SharedMountsGiveTheSignedInUsersModifyRightsOnly) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Parses kSharedSecurity into a descriptor so the test checks what it grants, not how the text
  // is written.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Widen(std::string(kSharedSecurity)).c_str(),
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // Protected means the list takes no entries inherited from the parent folder.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  std::map<WELL_KNOWN_SID_TYPE, ACCESS_MASK> granted;
  // Rights are ORed per well-known account, so entries split over several ACEs still add up.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Every entry must be an allow entry; a deny entry fails here.
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinInteractiveSid, WinWorldSid,
                                     WinAuthenticatedUserSid, WinBuiltinUsersSid}) {
      // Only the six accounts listed are counted; entries for any other account are ignored.
      if (IsWellKnownSid(sid, type)) granted[type] |= allowed->Mask;
    }
  }
  LocalFree(sd);
  // Three of the six listed accounts get rights: SYSTEM, Administrators and the interactive users.
  EXPECT_EQ(granted.size(), 3u);
  EXPECT_FALSE(granted.contains(WinWorldSid));
  EXPECT_EQ(granted[WinLocalSystemSid], FILE_ALL_ACCESS);
  EXPECT_EQ(granted[WinBuiltinAdministratorsSid], FILE_ALL_ACCESS);
  const ACCESS_MASK user = granted[WinInteractiveSid];
  EXPECT_EQ(user & FILE_GENERIC_READ, FILE_GENERIC_READ);
  EXPECT_EQ(user & FILE_GENERIC_WRITE, FILE_GENERIC_WRITE);
  EXPECT_EQ(user & FILE_GENERIC_EXECUTE, FILE_GENERIC_EXECUTE);
  EXPECT_TRUE(user & DELETE);
  // Without WRITE_DAC or WRITE_OWNER, users cannot change the access list or the owner.
  EXPECT_FALSE(user & (WRITE_DAC | WRITE_OWNER));
}

class MountWindowsTest : public rclone::testing::FakeRcloneTest {
 protected:
  // A fixture member, so the keys are cleared at the start and end of every test.
  WinFspKeys keys_;
};

TEST_F(MountWindowsTest, RcloneIsStartedWithTheArgumentsAndItsExitIsReported) {
  keys_.Set(kKey, "C:\\Program Files\\WinFsp\\");
  const fs::path place = tmp_.path() / "drives" / "deep" / "Team Files";
  struct Case {
    std::string place;
    bool read_only, shared;
  } cases[] = {{"X:", false, false}, {PathText(place), true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    // Each case starts with an empty call log, so exactly one call is expected.
    std::filesystem::remove(state_ / "calls.log");
    auto m = MountRemote(Context::Background(), "tsr-acct-1:Docs",
                         Options{"Team Files", c.place, c.read_only, c.shared, nullptr});
    ASSERT_FALSE(m);
    // The stand-in knows no `mount`: it exits at once with rclone's words.
    EXPECT_EQ(m.error().Message(),
              "rclone mount exited: exit status 1\nError: unknown command \"mount\" for \"rclone\"");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The recorded arguments must match mountArgs for the same options.
    EXPECT_EQ(calls[0], mountArgs("tsr-acct-1:Docs", Options{"Team Files", c.place, c.read_only, c.shared, nullptr}));
  }
  // The parents of a folder place are made; the place itself is left to WinFsp.
  EXPECT_TRUE(fs::is_directory(place.parent_path()));
  // For tmp/drives/deep/Team Files, drives/deep exists afterwards but Team Files does not.
  EXPECT_FALSE(fs::exists(place));
}

TEST_F(MountWindowsTest, RefusalsComeBeforeRcloneStarts) {
  // A folder with a file in it, for the "not empty" refusal.
  support::WriteFile(tmp_.path() / "full" / "keep.txt", "mine");
  const std::string full = PathText(tmp_.path() / "full");
  struct Case {
    bool winfsp;
    std::string place, error;
  } cases[] = {
      {false, "X:", "WinFsp is not installed (https://winfsp.dev); the Nimbrel installer sets it up"},
      {true, "", "no mount location"},
      {true, full, full + " exists and is not empty; move its contents away or pick another mount folder"},
      // A letter that already answers is another drive, never our mount.
      {true, "C:", "the drive letter C: is already in use; pick another drive letter"},
      {true, "c:\\", "the drive letter c: is already in use; pick another drive letter"},
      // Places that are no full folder path of this computer.
      {true, "Drives\\Team",
       "the mount place \"Drives\\\\Team\" is not a full folder path; write a drive letter (X:) or a folder such as "
       "C:\\Users\\you\\Nimbrel\\Drive"},
      {true, "--log-file=C:\\x.log",
       "the mount place \"--log-file=C:\\\\x.log\" is not a full folder path; write a drive letter (X:) or a folder "
       "such as C:\\Users\\you\\Nimbrel\\Drive"},
      {true, "\\\\?\\C:\\Team",
       "the mount place \"\\\\\\\\?\\\\C:\\\\Team\" is a network or device path; pick a drive letter or a folder on "
       "this computer"},
      {true, full + "\\..\\x",
       "the mount place " + GoQuote(full + "\\..\\x") +
           " has \".\" or \"..\" among its folders; write the folder's full path without them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    // Both keys are cleared again, and the plain key is set only when the case wants WinFsp.
    WinFspKeys keys;
    if (c.winfsp) keys.Set(kKey, "C:\\WinFsp\\");
    auto m = MountRemote(Context::Background(), "r:", Options{"Team", c.place, false, false, nullptr});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
  // No call was recorded in any case, so every refusal came before rclone started.
  EXPECT_TRUE(Calls().empty());
  // The ".." case would resolve to tmp/x, and nothing was made there.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  // Cleanup leaves such a place alone too.
  EXPECT_TRUE(CheckMountPlace("X:"));
  EXPECT_TRUE(CheckMountPlace(full));
  EXPECT_FALSE(CheckMountPlace("/home/ann/Drive"));
  // Cleanup refuses a relative place rather than touching it.
  EXPECT_FALSE(Cleanup("Drives\\Team"));
}

// Makes `link` (an empty folder) a junction to `target`, as mklink /J does.
// An error text when the file system cannot hold one (Wine 8 has no reparse
// points).
std::string makeJunction(const fs::path& link, const fs::path& target) {
  // The link must already be an empty folder before a mount-point reparse point can be set on it.
  fs::create_directories(link);
  // BACKUP_SEMANTICS lets CreateFileW open a folder; OPEN_REPARSE_POINT opens the folder itself
  // instead of following a reparse point.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::SystemMessage(GetLastError());
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  // REPARSE_DATA_BUFFER with its MountPointReparseBuffer.
  std::vector<BYTE> buf(8 + 8 + (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t));
  // Writes a little-endian 16-bit field; the buffer starts zeroed, so the reserved field stays 0.
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<BYTE>(v);
    buf[at + 1] = static_cast<BYTE>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buf.data(), &tag, 4);
  // Counts everything after the 8-byte header: 32 in the C:\t example.
  put16(4, buf.size() - 8);                              // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  // Lengths leave out the terminating null: 14 bytes for the example's substitute name.
  put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  // The print name starts after the substitute name and its null: offset 16 in the example.
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));             // PrintNameLength
  memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
         (print.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &got, nullptr);
  // Read before CloseHandle, which may change the last error.
  const DWORD err = GetLastError();
  CloseHandle(h);
  // An empty result means the junction was made, and callers skip on any other text.
  return ok ? "" : win::SystemMessage(err);
}

// The service's log folder: made with an access list of its own, an
// existing one taken over, a linked log file removed.
TEST(ServiceLogFolder, IsMadeOrTakenOverAndALinkedLogFileGoes) {
  support::TempFolder tmp;
  fs::create_directories(tmp.path() / "fresh");
  auto made = serviceLogFolderIn(tmp.path() / "fresh");
  ASSERT_TRUE(made) << made.error().Message();
  // The log folder is made two levels below the given root.
  EXPECT_EQ(*made, tmp.path() / "fresh" / "Nimbrel" / "logs");
  EXPECT_TRUE(fs::is_directory(*made));

  // A folder a user made before the service is kept but given the list.
  fs::create_directories(tmp.path() / "early" / "Nimbrel" / "logs");
  support::WriteFile(tmp.path() / "early" / "Nimbrel" / "logs" / "service.log", "older lines\n");
  auto taken = serviceLogFolderIn(tmp.path() / "early");
  ASSERT_TRUE(taken) << taken.error().Message();
  // The earlier file keeps its contents.
  EXPECT_EQ(support::ReadFile(*taken / "service.log"), "older lines\n");

  // A log file that is another name of a file elsewhere is removed, and the
  // file it names is left as it was.
  support::WriteFile(tmp.path() / "victim.txt", "keep me\n");
  fs::create_directories(tmp.path() / "linked" / "Nimbrel" / "logs");
  const fs::path linked_log = tmp.path() / "linked" / "Nimbrel" / "logs" / "service.log";
  // The hard link makes service.log a second name of victim.txt.
  if (CreateHardLinkW(linked_log.c_str(), (tmp.path() / "victim.txt").c_str(), nullptr)) {
    auto cleaned = serviceLogFolderIn(tmp.path() / "linked");
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    EXPECT_FALSE(fs::exists(linked_log));
    EXPECT_EQ(support::ReadFile(tmp.path() / "victim.txt"), "keep me\n");
  } else {
    // The test fails rather than skips when no hard link can be made.
    ADD_FAILURE() << "no hard link: " << win::SystemMessage(GetLastError());
  }
}

// The cache folder beside it, made for SYSTEM and Administrators, and a
// junction there refused as well.
TEST(ServiceCacheFolder, IsMadeBesideTheLogs) {
  support::TempFolder tmp;
  auto made = serviceCacheFolderIn(tmp.path());
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, tmp.path() / "Nimbrel" / "cache");
  EXPECT_TRUE(fs::is_directory(*made));
  // Making the cache folder also makes the logs folder beside it.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Nimbrel" / "logs"));

  support::TempFolder other;
  fs::create_directories(other.path() / "Nimbrel");
  fs::create_directories(other.path() / "elsewhere");
  const std::string err = makeJunction(other.path() / "Nimbrel" / "cache", other.path() / "elsewhere");
  // Skipped, not failed, where the file system holds no junctions.
  if (!err.empty()) GTEST_SKIP() << "this file system cannot hold a junction: " << err;
  auto refused = serviceCacheFolderIn(other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            PathText(other.path() / "Nimbrel" / "cache") +
                " is a link or another reparse point; the service writes nothing through it");
}

// A junction in place of the folder is refused, and nothing is made where it
// points.
TEST(ServiceLogFolder, AJunctionInItsPlaceIsRefused) {
  support::TempFolder tmp;
  fs::create_directories(tmp.path() / "junction" / "Nimbrel");
  fs::create_directories(tmp.path() / "elsewhere");
  const std::string err = makeJunction(tmp.path() / "junction" / "Nimbrel" / "logs", tmp.path() / "elsewhere");
  if (!err.empty()) GTEST_SKIP() << "this file system cannot hold a junction: " << err;
  auto refused = serviceLogFolderIn(tmp.path() / "junction");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            PathText(tmp.path() / "junction" / "Nimbrel" / "logs") +
                " is a link or another reparse point; the service writes nothing through it");
  // The refusal came before anything was written through the junction.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

// Whether this file system keeps the access list a folder is made with
// (Wine keeps one only where the host file system takes extended
// attributes).
bool keepsAccessLists(const fs::path& probe) {
  PSECURITY_DESCRIPTOR want = nullptr;
  // A protected list with one entry, so what is read back can be compared by flag and count.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &want, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, want, FALSE};
  // The probe folder is made with the list and left inside the caller's temporary folder.
  const bool made = CreateDirectoryW(probe.c_str(), &sa);
  LocalFree(want);
  if (!made) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // On success, sd owns the memory that dacl points into and is freed with LocalFree below.
  if (GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool kept = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) &&
                    dacl != nullptr && dacl->AceCount == 1;
  LocalFree(sd);
  return kept;
}

// The list on the folder as read back. Only Windows enforces it: that a user
// cannot add or change a file there is shown on Windows alone.
TEST(ServiceLogFolder, CarriesAProtectedListWithoutWriteForUsers) {
  support::TempFolder tmp;
  if (!keepsAccessLists(tmp.path() / "probe")) {
    GTEST_SKIP() << "this file system keeps no access lists (Wine keeps them only where the host file system "
                    "takes extended attributes); only Windows shows the service folder's list";
  }
  auto made = serviceLogFolderIn(tmp.path());
  ASSERT_TRUE(made) << made.error().Message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetNamedSecurityInfoW(made->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &sd);
  ASSERT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS)) << win::SystemMessage(got);
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  bool users_read = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    // SYSTEM and Administrators may hold any rights, and every other entry must be for Users.
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) continue;
    EXPECT_TRUE(IsWellKnownSid(sid, WinBuiltinUsersSid)) << "an entry for another account";
    // Users must have none of the rights to write, append, delete, or change the list or owner.
    EXPECT_EQ(allowed->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER), 0u);
    // At least one Users entry must grant the full generic read.
    users_read = users_read || (allowed->Mask & FILE_GENERIC_READ) == FILE_GENERIC_READ;
  }
  EXPECT_TRUE(users_read);
  LocalFree(sd);
}

TEST(IsMountPoint, AJunctionIsAMountAndStaysInPlace) {
  support::TempFolder tmp;
  const fs::path target = tmp.path() / "target";
  const fs::path link = tmp.path() / "link";
  fs::create_directories(target);
  if (std::string err = makeJunction(link, target); !err.empty()) {
    GTEST_SKIP() << "this file system cannot hold a junction: " << err;
  }
  EXPECT_TRUE(IsMountPoint(PathText(link)));
  // removeEmptyDir refuses the junction because it counts as mounted, so the link stays.
  Status st = removeEmptyDir(PathText(link));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), PathText(link) + " is still mounted");
  EXPECT_TRUE(fs::exists(link));
}

TEST(IsMountPoint, FoldersAreNotMountsAndDriveRootsAre) {
  support::TempFolder tmp;
  EXPECT_FALSE(IsMountPoint(PathText(tmp.path())));
  EXPECT_FALSE(IsMountPoint(PathText(tmp.path() / "missing")));

  EXPECT_TRUE(IsMountPoint("C:"));
  EXPECT_TRUE(IsMountPoint("c:\\"));
  // Bit 0 is A: and bit 25 is Z:.
  const DWORD drives = GetLogicalDrives();
  // Checks only the highest free letter above C:; if Z: down to D: are all taken, nothing is
  // checked.
  for (char letter = 'Z'; letter > 'C'; --letter) {
    if (drives & (1u << (letter - 'A'))) continue;
    EXPECT_FALSE(IsMountPoint(std::string(1, letter) + ":"));
    break;
  }
}

TEST_F(MountWindowsTest, DoctorChecksWinFspAndRclone) {
  keys_.Set(kKey, "C:\\Program Files\\WinFsp\\");
  auto checks = platformChecks();
  // The order matters: WinFsp, rclone.exe, the service, then start at login.
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].name, "WinFsp");
  EXPECT_TRUE(checks[0].ok);
  EXPECT_EQ(checks[0].detail, "file system driver for rclone mounts: C:\\Program Files\\WinFsp\\");
  EXPECT_EQ(checks[1].name, "rclone.exe");
  EXPECT_TRUE(checks[1].ok);
  // The fixture's rclone lives in bin_, not beside the executable, and the check still passes.
  EXPECT_EQ(checks[1].detail, "bundled next to Nimbrel.exe: no (" + PathText(bin_ / "rclone.exe") + ")");
  EXPECT_EQ(checks[2].name, "Windows service");
  EXPECT_TRUE(checks[2].ok);
  EXPECT_EQ(checks[3].name, "start at login");
  EXPECT_TRUE(checks[3].ok);
  // rfind from position 0 is a prefix test.
  EXPECT_EQ(SystemLine().rfind("windows/amd64  ", 0), 0u) << SystemLine();
}

TEST(ServiceManager, AConsoleProcessIsNotAService) {
  bool ran = false;
  // Outside the service manager the callback is never called and no outcome comes back.
  auto outcome = RunUnderServiceManager([&](const Context&) {
    ran = true;
    return Ok();
  });
  EXPECT_FALSE(outcome.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nimbrel::mount
