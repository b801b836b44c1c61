/*
 * Tests three resolution helpers through case tables. IsDriveLetter checks the shape of a place,
 * RemotePath builds a connection string from a profile's backend and the configured accounts, and
 * MountPoint chooses between an explicit mount dir and a default folder under the home directory.
 * Each row gives either the expected value or the exact error message, and the helper must produce
 * exactly that one.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "mount/mount.h"
#include "support/scoped_env.h"

namespace nimbrel::mount {
namespace {

// Only one ASCII letter, a colon and at most one backslash match. A forward slash, two
// backslashes, a digit, a non-ASCII letter, a missing letter or any further text do not.
TEST(DriveLetter, MatchesOneLetterAColonAndAtMostOneBackslash) {
  struct Case {
    std::string place;
    bool letter;
  } cases[] = {
      {"X:", true},  {"x:\\", true}, {"Q:", true},          {"QQ:", false}, {"1:", false},
      {"X", false},  {"", false},    {"X:\\\\", false},     {"X:/", false}, {"C:\\Mounts\\A", false},
      {"é:", false}, {":\\", false}, {"/home/a/B:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    EXPECT_EQ(IsDriveLetter(c.place), c.letter);
  }
}

// The first account has a remote and the second has an empty one, which the graph cases treat as
// signed out.
config::Config twoAccounts() {
  config::Config cfg;
  cfg.Accounts = {{.ID = "a1", .Remote = "tsr-acct-1"}, {.ID = "a2", .Remote = ""}};
  return cfg;
}

TEST(RemotePath, ResolvesEachBackend) {
  config::Config none;
  struct Case {
    std::string name;
    const config::Config* cfg;
    config::Profile p;
    std::string want;   // the connection string, or
    std::string error;  // the error
  };
  const config::Config cfg = twoAccounts();
  // Graph uses the first account's remote when no account is named and tsr-auth when there are no
  // accounts. A library adds drive_id and drive_type options before the colon, and a missing
  // account or one with an empty remote reads as signed out. rclone joins remote and path with a
  // colon, giving s3a: for an empty path. Other backends are refused with the name quoted and any
  // inner quote escaped.
  const Case cases[] = {
      {"graph, first account", &cfg, {.Backend = "graph", .Path = "Docs/2024"}, "tsr-acct-1:Docs/2024", ""},
      {"graph, no accounts", &none, {.Backend = "graph", .Path = "x"}, "tsr-auth:x", ""},
      {"graph, library",
       &cfg,
       {.Backend = "graph", .Account = "a1", .DriveID = "b!abc", .Path = "Shared Documents"},
       "tsr-acct-1,drive_id=b!abc,drive_type=documentLibrary:Shared Documents",
       ""},
      {"graph, signed out", &cfg, {.Backend = "graph", .Account = "a2"}, "", "its Microsoft account is signed out"},
      {"graph, unknown account",
       &cfg,
       {.Backend = "graph", .Account = "zz"},
       "",
       "its Microsoft account is signed out"},
      {"rclone", &cfg, {.Backend = "rclone", .Remote = "s3a", .Path = "bucket/dir"}, "s3a:bucket/dir", ""},
      {"rclone, root", &cfg, {.Backend = "rclone", .Remote = "s3a"}, "s3a:", ""},
      {"rclone, no remote", &cfg, {.Backend = "rclone"}, "", "the drive has no rclone remote"},
      {"demo", &cfg, {.Backend = "demo"}, "", "backend \"demo\" cannot be mounted by rclone"},
      {"quoted", &cfg, {.Backend = "we\"ird"}, "", "backend \"we\\\"ird\" cannot be mounted by rclone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RemotePath(*c.cfg, c.p);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// HOME and USERPROFILE both point at a temporary folder whose name holds a space and an
// apostrophe, so the default folder comes out the same on either platform.
TEST(MountPoint, DriveLettersFoldersAndTheDefaultFolder) {
  const std::string home = PathText(TempDir() / "someone's home");
  support::ScopedEnv env;
  env.Set("HOME", home);
  env.Set("USERPROFILE", home);
  const std::string base = PathText(PathFromText(home) / "Nimbrel");
  struct Case {
    std::string label, mount_dir, want, error;
  } cases[] = {
      {"Team", "x:\\", "x:", ""},
      {"Team", "Q:", "Q:", ""},
      {"Team", "QQ:", "QQ:", ""},
      {"Team", "C:\\Mounts\\A", "C:\\Mounts\\A", ""},
      {"Team", "/srv/mounts/a/", "/srv/mounts/a/", ""},
      {"Team Files", "", PathText(PathFromText(base) / PathFromText("Team Files")), ""},
      {"Fotos Über", "", PathText(PathFromText(base) / PathFromText("Fotos Über")), ""},
      {"..", "", "", "the drive label \"..\" cannot name a folder under the mount folder"},
      {".", "", "", "the drive label \".\" cannot name a folder under the mount folder"},
      {"a/../../etc", "", "", "the drive label \"a/../../etc\" cannot name a folder under the mount folder"},
      {"a\\b", "", "", "the drive label \"a\\\\b\" cannot name a folder under the mount folder"},
      {"C:", "", "", "the drive label \"C:\" cannot name a folder under the mount folder"},
      {"", "", "", "the drive label \"\" cannot name a folder under the mount folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " | " + c.mount_dir);
    auto got = MountPoint(config::Profile{.Label = c.label, .MountDir = c.mount_dir});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace nimbrel::mount
