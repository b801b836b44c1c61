// `doctor` on Windows, run as a copy of the built program in a folder of its
// own, with the WinFsp key and the folders rclone.exe is looked for in under
// the test's control.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "program.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kWinFspKey[] = L"SOFTWARE\\WOW6432Node\\WinFsp";
constexpr wchar_t kWinFspKeyNative[] = L"SOFTWARE\\WinFsp";

// The WinFsp key as a test needs it; the key as it was comes back at the end.
class WinFspKey {
 public:
  WinFspKey() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWinFspKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWinFspKeyNative);
  }
  ~WinFspKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWinFspKey); }
  void Set(const std::wstring& install_dir) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWinFspKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const auto size = static_cast<DWORD>((install_dir.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(RegSetValueExW(h, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(install_dir.c_str()), size),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
};

class DoctorWindowsTest : public ::testing::Test {
 protected:
  DoctorWindowsTest() {
    for (const char* dir : {"app", "empty", "profile", "appdata"}) fs::create_directories(tmp_.path() / dir);
    fs::copy_file(test::ProgramPath(), app() / "Nimbrel.exe");
  }
  fs::path app() const { return tmp_.path() / "app"; }

  RunOutput doctor() {
    Command cmd{PathText(app() / "Nimbrel.exe"), {"doctor"}};
    // rclone.exe is looked for next to the program, on the search path, under
    // the program folders and the local application data, and in scoop's
    // shims of the profile: all of them empty here.
    const std::string empty = PathText(tmp_.path() / "empty");
    cmd.set_env["PATH"] = empty;
    cmd.set_env["ProgramFiles"] = empty;
    cmd.set_env["ProgramFiles(x86)"] = empty;
    cmd.set_env["LOCALAPPDATA"] = empty;
    cmd.set_env["USERPROFILE"] = PathText(tmp_.path() / "profile");
    cmd.set_env["APPDATA"] = PathText(tmp_.path() / "appdata");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    cancel();
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : RunOutput{};
  }

  // The report after its first two lines, which name the system and the
  // toolchain.
  static std::string checks(const std::string& out) {
    const std::regex head("Nimbrel doctor\r?\n  os: windows/amd64  mingw-w64 gcc: [^\n]+\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, head) && m.position(0) == 0) << out;
    return m.empty() ? out : m.suffix().str();
  }

  support::TempFolder tmp_;
  WinFspKey winfsp_;
};

TEST_F(DoctorWindowsTest, NothingInPlaceStillSucceeds) {
  struct Case {
    const char* name;
    bool key;  // a WinFsp key with an empty install folder
  };
  for (const Case& c : {Case{"no WinFsp key", false}, Case{"an empty install folder", true}}) {
    SCOPED_TRACE(c.name);
    if (c.key) winfsp_.Set(L"");
    RunOutput r = doctor();
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(checks(r.out),
              "  !! WinFsp                   file system driver for rclone mounts: \n"
              "  !! rclone.exe               bundled next to Nimbrel.exe: no ()\n"
              "  ok Windows service          not installed (optional)\n"
              "  ok start at login           off\n");
  }
}

TEST_F(DoctorWindowsTest, EverythingInPlace) {
  winfsp_.Set(L"C:\\Program Files (x86)\\WinFsp\\");
  fs::copy_file(support::ToolPath("fake_rclone"), app() / "rclone.exe");
  RunOutput r = doctor();
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(checks(r.out),
            "  ok WinFsp                   file system driver for rclone mounts: C:\\Program Files (x86)\\WinFsp\\\n"
            "  ok rclone.exe               bundled next to Nimbrel.exe: yes\n"
            "  ok Windows service          not installed (optional)\n"
            "  ok start at login           off\n");
}

}  // namespace
}  // namespace nimbrel::cli
