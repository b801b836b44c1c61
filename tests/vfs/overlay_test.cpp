/*
 * Wraps a memfs tree in an Overlay that serves extra read-only files at the root from an in-memory
 * name-to-bytes map. Every call goes through the overlay. Root listings and stats come from the
 * map for those names, and any inner file with the same name is hidden. All other paths and
 * operations go to the inner tree unchanged. Each test builds a fresh Fixture, so no state carries
 * over between tests.
 */
#include <gtest/gtest.h>

#include "fake_fs.h"
#include "vfs/memfs/memfs.h"
#include "vfs/vfs.h"

namespace nimbrel::vfs {
namespace {

using namespace std::chrono_literals;

// A fixed time, so that the ModTime of each synthetic file can be compared exactly.
const Time kMod = Time(std::chrono::seconds(1'800'000'000));

// The inner tree holds a file with the same name as one of the synthetic files, so the tests can
// check that it is hidden. The overlay is built only after the inner writes.
struct Fixture {
  std::shared_ptr<memfs::FS> inner = memfs::New(1 << 20);
  std::shared_ptr<Overlay> overlay;
  Context ctx = Context::Background();
  Fixture() {
    EXPECT_TRUE(inner->WriteFile("b.txt", "inner b"));
    EXPECT_TRUE(inner->WriteFile(".VolumeIcon.icns", "inner icon that must stay hidden"));
    EXPECT_TRUE(inner->WriteFile("sub/file", "x"));
    overlay = std::make_shared<Overlay>(
        inner, std::map<std::string, std::string>{{".VolumeIcon.icns", "ICNSDATA"}, {"._.", "0123456789AB"}}, kMod);
  }
};

std::vector<std::string> names(const std::vector<Info>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

TEST(Overlay, RootListingHidesInnerNamesAndAppendsSyntheticFilesInByteOrder) {
  Fixture f;
  auto root = f.overlay->ReadDir(f.ctx, "");
  ASSERT_TRUE(root);
  // Inner entries come first, then the synthetic ones in byte order. ".VolumeIcon.icns" comes
  // before "._." because 'V' sorts below '_'. The inner ".VolumeIcon.icns" does not show a second
  // time.
  EXPECT_EQ(names(*root), (std::vector<std::string>{"b.txt", "sub", ".VolumeIcon.icns", "._."}));
  const Info& icon = (*root)[2];
  // The size is the length of "ICNSDATA" from the map, not the size of the inner file.
  EXPECT_EQ(icon.Size, 8);
  EXPECT_EQ(icon.Mode, 0444u);
  EXPECT_FALSE(icon.IsDir());
  EXPECT_EQ(icon.ModTime, kMod);
  EXPECT_EQ(icon.ID, "overlay:.VolumeIcon.icns");

  // The root under any spelling; never below it.
  for (const char* p : {"/", ".", "sub/.."}) {
    SCOPED_TRACE(p);
    // Each spelling cleans to the root, so each listing has the two inner entries plus the two
    // synthetic ones.
    EXPECT_EQ(f.overlay->ReadDir(f.ctx, p)->size(), 4u);
  }
  auto sub = f.overlay->ReadDir(f.ctx, "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(names(*sub), std::vector<std::string>{"file"});
  // Failures of the inner listing pass unchanged.
  auto missing = f.overlay->ReadDir(f.ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(Overlay, StatOfSyntheticAndInnerPaths) {
  Fixture f;
  auto sidecar = f.overlay->Stat(f.ctx, "/._.");
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->Name, "._.");
  // The size is 12, the length of "0123456789AB".
  EXPECT_EQ(sidecar->Size, 12);
  EXPECT_EQ(sidecar->ID, "overlay:._.");
  // Synthetic files exist only at the root.
  auto below = f.overlay->Stat(f.ctx, "sub/._.");
  ASSERT_FALSE(below);
  EXPECT_TRUE(Is(below.error(), ErrNotExist));
  auto inner = f.overlay->Stat(f.ctx, "b.txt");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Size, 7);
}

TEST(Overlay, SyntheticFilesAreReadOnly) {
  Fixture f;
  // Any write, truncate, append or create bit is refused, even when it is combined with kReadOnly.
  for (int flags : {kWriteOnly, kReadWrite, kTruncate, kAppend, kReadOnly | kAppend, kCreate | kWriteOnly}) {
    SCOPED_TRACE(flags);
    auto opened = f.overlay->OpenFile(f.ctx, ".VolumeIcon.icns", flags);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrPermission));
  }
  // Each status is taken as the array is built, in this order, so the calls run before the loop
  // below checks them.
  const std::pair<const char*, Status> refused[] = {
      {"remove", f.overlay->Remove(f.ctx, "._.")},
      {"rename from", f.overlay->Rename(f.ctx, "._.", "x")},
      {"rename onto", f.overlay->Rename(f.ctx, "b.txt", ".VolumeIcon.icns")},
  };
  for (const auto& [name, st] : refused) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrPermission));
  }
  // The inner file of the same name was untouched, the rest still works.
  EXPECT_TRUE(f.inner->Stat(f.ctx, ".VolumeIcon.icns"));
  EXPECT_TRUE(f.overlay->Rename(f.ctx, "b.txt", "c.txt"));
  EXPECT_TRUE(f.overlay->Mkdir(f.ctx, "new"));
  EXPECT_TRUE(f.inner->Stat(f.ctx, "new"));
  // Usage passes straight through, and the synthetic bytes are not counted.
  EXPECT_EQ(f.overlay->Usage(f.ctx)->Used, f.inner->Usage(f.ctx)->Used);
}

TEST(Overlay, ReadingASyntheticFile) {
  Fixture f;
  auto opened = f.overlay->OpenFile(f.ctx, "._.", kReadOnly);
  ASSERT_TRUE(opened);
  auto& file = **opened;
  struct Case {
    int64_t offset;
    size_t buf;
    std::string want;
    bool eof;
  };
  // A zero-length buffer reads nothing and does not report end of file. Any offset at or past 12
  // gives zero bytes with Eof set.
  const Case cases[] = {
      {0, 12, "0123456789AB", false},  // exactly the length: no end of file yet
      {8, 10, "89AB", true},           // length - 4 with 10 asked
      {0, 4, "0123", false},
      {12, 5, "", true},
      {40, 5, "", true},
      {3, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.buf));
    std::string buf(c.buf, '\0');
    auto got = file.ReadAt(buf, c.offset);
    ASSERT_TRUE(got);
    EXPECT_EQ(buf.substr(0, got->N), c.want);
    EXPECT_EQ(got->Eof, c.eof);
  }
  std::string buf(4, '\0');
  // A negative offset is refused as invalid before any bytes are read.
  EXPECT_TRUE(Is(file.ReadAt(buf, -1).error(), ErrInvalid));
  EXPECT_TRUE(Is(file.WriteAt(std::string_view("x"), 0).error(), ErrPermission));
  EXPECT_TRUE(Is(file.Truncate(0).error(), ErrPermission));
  EXPECT_EQ(file.Stat()->Name, "._.");
  EXPECT_TRUE(file.Close());
}

}  // namespace
}  // namespace nimbrel::vfs
