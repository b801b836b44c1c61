/*
 * Tests checkMountPlace, which accepts or rejects a mount place under Windows or Linux rules, by
 * running tables of places through one shared helper. Each row pairs a place with the exact
 * message expected, so any change to the checker's wording must be mirrored here. The Windows
 * table covers drive letters, full folder paths, relative and option-like text, network and device
 * paths, dot folders and characters no folder name can hold. The Linux table covers paths from the
 * root, drive letters, relative text and dot folders.
 */
#include <gtest/gtest.h>

#include "mount/internal.h"
#include "mount/mount.h"

namespace nimbrel::mount {
namespace {

// One table row. A non-empty error means the checker must reject the place with exactly that
// message.
struct PlaceCase {
  std::string place;
  std::string error;  // empty: taken
};

// Checks every case under the chosen platform rules. SCOPED_TRACE prefixes each failure with the
// platform and place, so a failing row can be found in the table.
void expectPlaces(bool windows, const std::vector<PlaceCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE((windows ? "windows: " : "linux: ") + c.place);
    Status st = checkMountPlace(c.place, windows);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT returns from the whole helper and skips the remaining rows, so error() is never
      // read from a status that succeeded.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// Shared message tails: each expected message is the quoted place followed by one of these. Inside
// the quote the place is escaped, so one backslash in the place shows as two in the message and a
// NUL byte shows as \x00.
const std::string kWindowsNotFull =
    " is not a full folder path; write a drive letter (X:) or a folder such as C:\\Users\\you\\Nimbrel\\Drive";
const std::string kWindowsNetwork = " is a network or device path; pick a drive letter or a folder on this computer";
const std::string kDots = " has \".\" or \"..\" among its folders; write the folder's full path without them";
const std::string kCharacter = " holds a character that no folder name has";

// Accepted: drive letters in either case, with or without one trailing backslash, and absolute
// paths with either slash kind or a trailing separator. The empty place gets its own message,
// which does not quote the place.
TEST(MountPlace, WindowsTakesDriveLettersAndFullFolderPathsOnly) {
  expectPlaces(
      true, {
                {"X:", ""},
                {"x:\\", ""},
                {"C:\\Users\\ann\\Nimbrel\\Team Files", ""},
                {"D:/Drives/Work", ""},
                {"C:\\Users\\ann\\Nimbrel\\Team Files\\", ""},
                {"", "no mount location"},
                // Relative: lands wherever the process runs (System32 for the service).
                {"Drives\\Work", "the mount place \"Drives\\\\Work\"" + kWindowsNotFull},
                {"-o", "the mount place \"-o\"" + kWindowsNotFull},
                {"--log-file=C:\\x.log", "the mount place \"--log-file=C:\\\\x.log\"" + kWindowsNotFull},
                {"\\Drives\\Work", "the mount place \"\\\\Drives\\\\Work\"" + kWindowsNotFull},
                {"C:Drives", "the mount place \"C:Drives\"" + kWindowsNotFull},
                {"QQ:", "the mount place \"QQ:\"" + kWindowsNotFull},
                {"1:\\x", "the mount place \"1:\\\\x\"" + kWindowsNotFull},
                // Network shares and device paths.
                {"\\\\server\\share\\x", "the mount place \"\\\\\\\\server\\\\share\\\\x\"" + kWindowsNetwork},
                {"\\\\?\\C:\\x", "the mount place \"\\\\\\\\?\\\\C:\\\\x\"" + kWindowsNetwork},
                {"\\\\.\\PhysicalDrive0", "the mount place \"\\\\\\\\.\\\\PhysicalDrive0\"" + kWindowsNetwork},
                {"//server/share", "the mount place \"//server/share\"" + kWindowsNetwork},
                // Climbing out of the folder it reads as.
                {"C:\\Users\\ann\\..\\..\\Windows\\x",
                 "the mount place \"C:\\\\Users\\\\ann\\\\..\\\\..\\\\Windows\\\\x\"" + kDots},
                {"C:\\Users\\.\\x", "the mount place \"C:\\\\Users\\\\.\\\\x\"" + kDots},
                {"C:/Users/ann/..", "the mount place \"C:/Users/ann/..\"" + kDots},
                {"C:\\Users\\... \\x", "the mount place \"C:\\\\Users\\\\... \\\\x\"" + kDots},
                // A stream of a file, and names Windows has no folder for.
                {"C:\\Users\\ann\\f.txt:hidden", "the mount place \"C:\\\\Users\\\\ann\\\\f.txt:hidden\"" + kCharacter},
                {"C:\\a|b", "the mount place \"C:\\\\a|b\"" + kCharacter},
                {std::string("C:\\a\0b", 6), "the mount place \"C:\\\\a\\x00b\"" + kCharacter},
            });
}

// On Linux a place passes if it starts with / and has no . or .. folder; a folder named ...x or a
// colon inside a name is fine. Drive letters get their own message, which names the place
// unquoted.
TEST(MountPlace, LinuxTakesPathsFromTheRootOnly) {
  // The Linux wording differs from the Windows tail, so it is kept local to this test.
  const std::string not_full = " is not a full folder path; write one that starts with /";
  expectPlaces(false, {
                          {"/home/ann/Nimbrel/Team Files", ""},
                          {"/mnt/drive/", ""},
                          {"/home/ann/...x/a:b", ""},
                          {"", "no mount location"},
                          {"X:", "X: is a drive letter; on Linux a drive mounts on a folder"},
                          {"x:\\", "x:\\ is a drive letter; on Linux a drive mounts on a folder"},
                          {"Nimbrel/Drive", "the mount place \"Nimbrel/Drive\"" + not_full},
                          {"-o", "the mount place \"-o\"" + not_full},
                          {"--allow-root", "the mount place \"--allow-root\"" + not_full},
                          {"~/Drive", "the mount place \"~/Drive\"" + not_full},
                          {"/home/ann/../../etc/cron.d", "the mount place \"/home/ann/../../etc/cron.d\"" + kDots},
                          {"/home/./ann", "the mount place \"/home/./ann\"" + kDots},
                          {"/home/ann/..", "the mount place \"/home/ann/..\"" + kDots},
                          {std::string("/a\0b", 4), "the mount place \"/a\\x00b\"" + kCharacter},
                      });
}

}  // namespace
}  // namespace nimbrel::mount
