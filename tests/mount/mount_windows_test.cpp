#include <windows.h>
// windows.h first
#include <winioctl.h>

#include <gtest/gtest.h>

#include "base/win_text.h"
#include "mount/internal.h"
#include "mount/mount.h"
#include "mount/service.h"
#include "rclone/test_support.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kWowKey = L"SOFTWARE\\WOW6432Node\\WinFsp";
constexpr const wchar_t* kKey = L"SOFTWARE\\WinFsp";

// WinFsp's install keys as a test wants them; both are removed again.
class WinFspKeys {
 public:
  WinFspKeys() { clear(); }
  ~WinFspKeys() { clear(); }
  void Set(const wchar_t* key, const std::string& install_dir) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    std::wstring v = win::Widen(install_dir);
    RegSetValueExW(h, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
  }

 private:
  void clear() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWowKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  }
};

TEST(Installed, ReadsTheFirstWinFspKeyWithAnInstallFolder) {
  struct Case {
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
      {false, true, {"-o", "FileSecurity=D:P(A;;FA;;;WD)"}},
      {true, true, {"--read-only", "-o", "FileSecurity=D:P(A;;FA;;;WD)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.read_only << c.shared);
    auto want = base;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    want.insert(want.end(), {"--", "tsr-acct-1:Docs", "X:"});
    EXPECT_EQ(mountArgs("tsr-acct-1:Docs", Options{"Team", "X:", c.read_only, c.shared, nullptr}), want);
  }
}

class MountWindowsTest : public rclone::testing::FakeRcloneTest {
 protected:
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
    std::filesystem::remove(state_ / "calls.log");
    auto m = MountRemote(Context::Background(), "tsr-acct-1:Docs",
                         Options{"Team Files", c.place, c.read_only, c.shared, nullptr});
    ASSERT_FALSE(m);
    // The stand-in knows no `mount`: it exits at once with rclone's words.
    EXPECT_EQ(m.error().Message(),
              "rclone mount exited: exit status 1\nError: unknown command \"mount\" for \"rclone\"");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], mountArgs("tsr-acct-1:Docs", Options{"Team Files", c.place, c.read_only, c.shared, nullptr}));
  }
  // The parents of a folder place are made; the place itself is left to WinFsp.
  EXPECT_TRUE(fs::is_directory(place.parent_path()));
  EXPECT_FALSE(fs::exists(place));
}

TEST_F(MountWindowsTest, RefusalsComeBeforeRcloneStarts) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    WinFspKeys keys;
    if (c.winfsp) keys.Set(kKey, "C:\\WinFsp\\");
    auto m = MountRemote(Context::Background(), "r:", Options{"Team", c.place, false, false, nullptr});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
  EXPECT_TRUE(Calls().empty());
}

// Makes `link` (an empty folder) a junction to `target`, as mklink /J does.
// An error text when the file system cannot hold one (Wine 8 has no reparse
// points).
std::string makeJunction(const fs::path& link, const fs::path& target) {
  fs::create_directories(link);
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::SystemMessage(GetLastError());
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  // REPARSE_DATA_BUFFER with its MountPointReparseBuffer.
  std::vector<BYTE> buf(8 + 8 + (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<BYTE>(v);
    buf[at + 1] = static_cast<BYTE>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);                              // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));             // PrintNameLength
  memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
         (print.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &got, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  return ok ? "" : win::SystemMessage(err);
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
  const DWORD drives = GetLogicalDrives();
  for (char letter = 'Z'; letter > 'C'; --letter) {
    if (drives & (1u << (letter - 'A'))) continue;
    EXPECT_FALSE(IsMountPoint(std::string(1, letter) + ":"));
    break;
  }
}

TEST_F(MountWindowsTest, DoctorChecksWinFspAndRclone) {
  keys_.Set(kKey, "C:\\Program Files\\WinFsp\\");
  auto checks = platformChecks();
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].name, "WinFsp");
  EXPECT_TRUE(checks[0].ok);
  EXPECT_EQ(checks[0].detail, "file system driver for rclone mounts: C:\\Program Files\\WinFsp\\");
  EXPECT_EQ(checks[1].name, "rclone.exe");
  EXPECT_TRUE(checks[1].ok);
  EXPECT_EQ(checks[1].detail, "bundled next to Nimbrel.exe: no (" + PathText(bin_ / "rclone.exe") + ")");
  EXPECT_EQ(checks[2].name, "Windows service");
  EXPECT_TRUE(checks[2].ok);
  EXPECT_EQ(checks[3].name, "start at login");
  EXPECT_TRUE(checks[3].ok);
  EXPECT_EQ(SystemLine().rfind("windows/amd64  ", 0), 0u) << SystemLine();
}

TEST(ServiceManager, AConsoleProcessIsNotAService) {
  bool ran = false;
  auto outcome = RunUnderServiceManager([&](const Context&) {
    ran = true;
    return Ok();
  });
  EXPECT_FALSE(outcome.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nimbrel::mount
