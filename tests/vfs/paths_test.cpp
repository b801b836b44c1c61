/*
 * Runs tables of cases against the path helpers Clean, Join and Split, and against the error
 * texts. Clean gives a relative path with no empty, "." or ".." parts, and the root becomes the
 * empty string. A ".." at the root is dropped rather than kept.
 */
#include <gtest/gtest.h>

#include "vfs/vfs.h"

namespace nimbrel::vfs {
namespace {

TEST(VfsPaths, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"/", ""},         {".", ""},           {"a/..", ""},         {"/a//b/../c/", "a/c"},
      {"../x", "x"},      {"../../x/y", "x/y"}, {"a/./b", "a/b"}, {"a/b/..", "a"},      {"//a///b//", "a/b"},
      {"a/../../b", "b"}, {"Q4 plan.md", "Q4 plan.md"},           {"..a/b..", "..a/b.."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // For example, "/a//b/../c/" loses its slashes and the "b/.." pair to give "a/c", while "..a"
    // and "b.." are kept as plain names.
    EXPECT_EQ(Clean(in), want);
  }
}

TEST(VfsPaths, JoinCleansTheJoinedParts) {
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"", "a", ""}), "a");
  // The parts are joined into "a//b/../c" and then cleaned to "a/c".
  EXPECT_EQ(Join({"a/", "/b/", "../c"}), "a/c");
  EXPECT_EQ(Join({"..", ".."}), "");
  EXPECT_EQ(Join({}), "");
}

TEST(VfsPaths, Split) {
  struct Case {
    const char* in;
    const char* dir;
    const char* name;
  };
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"c", "", "c"}, {"", "", ""}, {"/a/b/", "a", "b"}, {"a/b/../c", "a", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Split cleans first, so "a/b/../c" becomes "a/c" and splits into "a" and "c".
    auto [dir, name] = Split(c.in);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
  }
}

TEST(VfsErrors, TextsAndTheSharedOfflineValue) {
  const std::pair<const ErrorKind*, const char*> cases[] = {
      {&ErrNotExist, "file does not exist"}, {&ErrExist, "file already exists"},
      {&ErrPermission, "permission denied"}, {&ErrInvalid, "invalid argument"},
      {&ErrNotDir, "not a directory"},       {&ErrIsDir, "is a directory"},
      {&ErrNotEmpty, "directory not empty"}, {&ErrOffline, "drive is offline"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Error(*kind).Message(), text);
  }
  // The health monitor's readiness failure is this layer's offline error.
  EXPECT_EQ(&ErrOffline, &health::ErrOffline);
  EXPECT_TRUE(Is(Wrap(Error(health::ErrOffline), "open"), ErrOffline));
}

}  // namespace
}  // namespace nimbrel::vfs
