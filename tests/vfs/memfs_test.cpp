#include "vfs/memfs/memfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

namespace nimbrel::vfs::memfs {
namespace {

using namespace std::chrono_literals;

const Context kCtx = Context::Background();

std::vector<std::string> names(const std::vector<Info>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

std::string readAll(vfs::FS& fs, const std::string& path) {
  auto f = fs.OpenFile(kCtx, path, kReadOnly);
  EXPECT_TRUE(f) << path;
  if (!f) return "";
  std::string out;
  char buf[7];  // small on purpose: several reads per file
  for (int64_t off = 0;;) {
    auto got = (*f)->ReadAt(buf, off);
    EXPECT_TRUE(got);
    if (!got) break;
    out.append(buf, got->N);
    off += static_cast<int64_t>(got->N);
    if (got->Eof) break;
  }
  EXPECT_TRUE((*f)->Close());
  return out;
}

void expectError(const Status& st, const ErrorKind& kind) {
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kind)) << st.error().Message();
}
template <class T>
void expectError(const Result<T>& r, const ErrorKind& kind) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kind)) << r.error().Message();
}

TEST(MemfsDemo, TreeContentsAndUsage) {
  auto fs = Demo();
  auto root = fs->ReadDir(kCtx, "");
  ASSERT_TRUE(root);
  EXPECT_EQ(names(*root), (std::vector<std::string>{"Finance", "General", "Marketing", "README.txt"}));
  EXPECT_TRUE((*root)[0].IsDir());
  EXPECT_EQ((*root)[0].Mode, kModeDir | 0755);
  EXPECT_EQ((*root)[0].Size, 0);
  EXPECT_EQ((*root)[3].Mode, 0644u);
  EXPECT_EQ(names(*fs->ReadDir(kCtx, "Marketing")), (std::vector<std::string>{"Brand", "Campaigns"}));

  const std::pair<const char*, const char*> files[] = {
      {"README.txt",
       "Nimbrel demo volume.\n\nThis tree lives in memory inside the agent process.\nNothing here is stored on "
       "disk.\n"},
      {"General/Welcome.txt", "Files for the General channel would appear here.\n"},
      {"Marketing/Campaigns/Q4 plan.md", "# Q4 plan\n\n- launch\n- follow-up\n"},
      {"Marketing/Brand/logo-notes.txt", "Colour: Teams purple.\n"},
      {"Finance/2026/Budget.csv", "line,amount\nsoftware,1200\ntravel,800\n"},
  };
  int64_t sum = 0;
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readAll(*fs, path), content);
    EXPECT_EQ(fs->Stat(kCtx, path)->Size, static_cast<int64_t>(std::string(content).size()));
    sum += static_cast<int64_t>(std::string(content).size());
  }
  auto usage = fs->Usage(kCtx);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Total, int64_t{1099511627776});
  EXPECT_EQ(usage->Used, sum);
  EXPECT_EQ(usage->Free, usage->Total - sum);
}

TEST(Memfs, IdentifiersCountFromTheRoot) {
  auto fs = New(100);
  EXPECT_EQ(fs->Stat(kCtx, "")->ID, "mem-1");
  ASSERT_TRUE(fs->Mkdir(kCtx, "a"));
  ASSERT_TRUE(fs->WriteFile("a/b", "x"));
  EXPECT_EQ(fs->Stat(kCtx, "a")->ID, "mem-2");
  EXPECT_EQ(fs->Stat(kCtx, "a/b")->ID, "mem-3");
  // A rename keeps the identity.
  ASSERT_TRUE(fs->Rename(kCtx, "a/b", "c"));
  EXPECT_EQ(fs->Stat(kCtx, "c")->ID, "mem-3");
}

TEST(Memfs, LookupErrors) {
  auto fs = Demo();
  expectError(fs->Stat(kCtx, "Nope"), ErrNotExist);
  expectError(fs->Stat(kCtx, "README.txt/inside"), ErrNotDir);
  expectError(fs->ReadDir(kCtx, "README.txt"), ErrNotDir);
  expectError(fs->ReadDir(kCtx, "Nope/deeper"), ErrNotExist);
  // Paths are cleaned first.
  EXPECT_TRUE(fs->Stat(kCtx, "/Finance//2026/../2026/Budget.csv/"));
}

TEST(Memfs, OpenFileRules) {
  struct Case {
    const char* name;
    const char* path;
    int flags;
    const ErrorKind* error;  // null: opens
  };
  const Case cases[] = {
      {"a folder", "Finance", kReadOnly, &ErrIsDir},
      {"the root", "", kReadOnly, &ErrIsDir},
      {"create+exclusive on a file", "Finance/2026/Budget.csv", kCreate | kExclusive | kWriteOnly, &ErrExist},
      {"missing without create", "Finance/none.csv", kReadOnly, &ErrNotExist},
      {"create in a missing folder", "Nope/new.txt", kCreate | kWriteOnly, &ErrNotExist},
      {"create below a file", "README.txt/new", kCreate | kWriteOnly, &ErrNotDir},
      {"create over a folder", "General", kCreate | kWriteOnly, &ErrIsDir},
      {"existing file", "README.txt", kReadWrite, nullptr},
      {"create on an existing file", "README.txt", kCreate | kWriteOnly, nullptr},
      {"create a new file", "General/new.txt", kCreate | kExclusive | kWriteOnly, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = Demo();
    auto f = fs->OpenFile(kCtx, c.path, c.flags);
    if (c.error) {
      expectError(f, *c.error);
    } else {
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_TRUE((*f)->Close());
    }
  }
}

TEST(Memfs, CreatingAFileStampsTheParentAndTruncateNeedsAWriteMode) {
  ManualClock clock;
  auto fs = Demo(&clock);
  const Time start = clock.Now();
  clock.Advance(10s);
  auto created = fs->OpenFile(kCtx, "General/new.txt", kCreate | kWriteOnly);
  ASSERT_TRUE(created);
  EXPECT_EQ(fs->Stat(kCtx, "General")->ModTime, start + 10s);
  EXPECT_EQ(fs->Stat(kCtx, "General/new.txt")->Size, 0);

  // Truncate with read-only access leaves the data.
  clock.Advance(10s);
  ASSERT_TRUE(fs->OpenFile(kCtx, "README.txt", kReadOnly | kTruncate));
  EXPECT_GT(fs->Stat(kCtx, "README.txt")->Size, 0);
  EXPECT_EQ(fs->Stat(kCtx, "README.txt")->ModTime, start);
  auto truncated = fs->OpenFile(kCtx, "README.txt", kWriteOnly | kTruncate);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(fs->Stat(kCtx, "README.txt")->Size, 0);
  EXPECT_EQ(fs->Stat(kCtx, "README.txt")->ModTime, start + 20s);
}

TEST(Memfs, HandleReadsWritesAndTruncates) {
  ManualClock clock;
  auto fs = New(1000, &clock);
  auto opened = fs->OpenFile(kCtx, "f", kCreate | kReadWrite);
  ASSERT_TRUE(opened);
  File& f = **opened;

  // Three bytes at offset 10 of an empty file: ten zero bytes first.
  clock.Advance(1s);
  auto wrote = f.WriteAt(std::string_view("abc"), 10);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 3u);
  EXPECT_EQ(readAll(*fs, "f"), std::string(10, '\0') + "abc");
  EXPECT_EQ(f.Stat()->ModTime, clock.Now());

  // Overwrite inside, then grow past the end.
  ASSERT_TRUE(f.WriteAt(std::string_view("XY"), 1));
  ASSERT_TRUE(f.WriteAt(std::string_view("tail"), 12));
  EXPECT_EQ(readAll(*fs, "f"), std::string("\0XY", 3) + std::string(7, '\0') + "abtail");

  std::string buf(4, '?');
  auto past = f.ReadAt(buf, 100);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->N, 0u);
  EXPECT_TRUE(past->Eof);
  expectError(f.ReadAt(buf, -1), ErrInvalid);
  expectError(f.WriteAt(std::string_view("x"), -1), ErrInvalid);

  // Truncate cuts and extends with zeros.
  ASSERT_TRUE(f.Truncate(3));
  EXPECT_EQ(readAll(*fs, "f"), std::string("\0XY", 3));
  ASSERT_TRUE(f.Truncate(5));
  EXPECT_EQ(readAll(*fs, "f"), std::string("\0XY\0\0", 5));
  expectError(f.Truncate(-1), ErrInvalid);
  EXPECT_EQ(fs->Usage(kCtx)->Used, 5);
  EXPECT_TRUE(f.Close());

  // A read-only handle refuses changes.
  auto reader = fs->OpenFile(kCtx, "f", kReadOnly);
  ASSERT_TRUE(reader);
  expectError((*reader)->WriteAt(std::string_view("x"), 0), ErrPermission);
  expectError((*reader)->Truncate(0), ErrPermission);
}

TEST(Memfs, HolesReadAsZerosAndCostNoMemory) {
  // A size far beyond this machine's memory: only a tree that keeps no bytes
  // for the hole can take it (a dense one throws std::bad_alloc).
  auto fs = New(kDemoTotal, nullptr, kDemoTotal);
  auto opened = fs->OpenFile(kCtx, "f", kCreate | kReadWrite);
  ASSERT_TRUE(opened);
  File& f = **opened;
  ASSERT_TRUE(f.Truncate(999999999999));
  EXPECT_EQ(f.Stat()->Size, 999999999999);
  EXPECT_EQ(fs->Usage(kCtx)->Used, 999999999999);
  std::string buf(8, '?');
  ASSERT_TRUE(f.ReadAt(buf, 500000000000));
  EXPECT_EQ(buf, std::string(8, '\0'));
  ASSERT_TRUE(f.WriteAt(std::string_view("far"), 999999999990));
  auto tail = f.ReadAt(buf, 999999999989);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->N, 8u);
  EXPECT_EQ(buf, std::string("\0far\0\0\0\0", 8));

  // Across a 64 KiB page boundary: cutting drops the bytes past the new end,
  // so growing again brings zeros, not the old bytes.
  ASSERT_TRUE(f.Truncate(0));
  ASSERT_TRUE(f.WriteAt(std::string_view("abcd"), 65534));
  buf.assign(4, '?');
  ASSERT_TRUE(f.ReadAt(buf, 65534));
  EXPECT_EQ(buf, "abcd");
  ASSERT_TRUE(f.Truncate(65535));
  ASSERT_TRUE(f.Truncate(70000));
  ASSERT_TRUE(f.ReadAt(buf, 65534));
  EXPECT_EQ(buf, std::string("a\0\0\0", 4));
  EXPECT_EQ(fs->Usage(kCtx)->Used, 70000);
  EXPECT_TRUE(f.Close());
}

// One step of a file's life checked against a plain string: a write of
// `size` bytes at `offset`, or a truncate to the size `offset`.
struct Step {
  bool truncate;
  int64_t offset;
  size_t size = 0;
};

// Runs the steps on `f` and on the string that models it; after each, the
// whole file reads back as the string.
void expectLikeAFlatFile(File& f, const std::vector<Step>& steps) {
  std::string model;
  size_t n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.offset) + (step.truncate ? " truncate" : " write"));
    if (step.truncate) {
      ASSERT_TRUE(f.Truncate(step.offset));
      model.resize(static_cast<size_t>(step.offset), '\0');
    } else {
      std::string data(step.size, '\0');
      for (char& ch : data) ch = static_cast<char>('A' + n++ % 26);
      ASSERT_TRUE(f.WriteAt(data, step.offset));
      const auto end = static_cast<size_t>(step.offset) + step.size;
      if (model.size() < end) model.resize(end, '\0');
      model.replace(static_cast<size_t>(step.offset), step.size, data);
    }
    std::string got(model.size() + 10, '?');
    auto read = f.ReadAt(got, 0);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->N, model.size());
    got.resize(read->N);
    EXPECT_TRUE(got == model) << "content differs";
  }
}

// Writes that grow a small buffer from its end, past a gap in it, over part
// of what it holds, and across 64 KiB boundaries.
TEST(Memfs, WritesGrowPagesLikeAFlatFile) {
  constexpr int64_t kPage = 64 * 1024;
  const std::vector<Step> steps = {
      {false, 0, 100},                                     // a new buffer from its start
      {false, 300, 50},                                    // past a gap in it
      {false, 320, 100},                                   // over the end of what it holds and on
      {false, 10, 20},                                     // inside it
      {false, kPage - 10, 30},                             // across a 64 KiB boundary
      {false, 3 * kPage, static_cast<size_t>(2 * kPage)},  // a larger run after a hole
      {false, 3 * kPage + 5, 7},                           // inside it
      {false, 5 * kPage - 1, 2},                           // across its end
  };
  auto fs = New(kDemoTotal);
  auto opened = fs->OpenFile(kCtx, "f", kCreate | kReadWrite);
  ASSERT_TRUE(opened);
  expectLikeAFlatFile(**opened, steps);
  EXPECT_TRUE((*opened)->Close());
}

// Large files keep their bytes in whole chunks of 2 MiB, small ones in
// buffers of their own: writes and truncates across a small buffer's growth
// into a chunk, chunk boundaries and cuts inside a chunk. A chunk given back
// by a removed file and handed to another holds none of the old bytes: a gap
// before a write reads as zeros.
TEST(Memfs, WholeChunksReadLikeAFlatFile) {
  constexpr int64_t kMiB = 1 << 20;
  const std::vector<Step> steps = {
      {false, 0, 100'000},                               // a small buffer
      {false, 100'000, 100'000},                         // grows into a whole chunk, keeping the bytes
      {true, 150'000},                                   // a cut inside the chunk
      {false, 180'000, 10},                              // past a gap in it: zeros, not the old bytes
      {false, 2 * kMiB - 5, 10},                         // across the chunk boundary
      {false, 4 * kMiB, static_cast<size_t>(4 * kMiB)},  // whole chunks after a hole
      {true, 5 * kMiB + 3},                              // cut in the middle of a chunk
      {true, 7 * kMiB},                                  // and grown again: zeros
      {false, 7 * kMiB - 2, 4},
      {true, 0},
      {false, kMiB, 8},  // a chunk again, after a gap
  };
  auto fs = New(kDemoTotal);
  auto opened = fs->OpenFile(kCtx, "f", kCreate | kReadWrite);
  ASSERT_TRUE(opened);
  expectLikeAFlatFile(**opened, steps);
  EXPECT_TRUE((*opened)->Close());

  // Chunks full of bytes are given back, then taken by a new file.
  auto big = fs->OpenFile(kCtx, "big", kCreate | kReadWrite);
  ASSERT_TRUE(big);
  ASSERT_TRUE((*big)->WriteAt(std::string(static_cast<size_t>(8 * kMiB), 'x'), 0));
  EXPECT_TRUE((*big)->Close());
  ASSERT_TRUE(fs->Remove(kCtx, "big"));
  ASSERT_TRUE(fs->Remove(kCtx, "f"));
  auto fresh = fs->OpenFile(kCtx, "fresh", kCreate | kReadWrite);
  ASSERT_TRUE(fresh);
  for (int64_t at = 0; at < 8 * kMiB; at += 2 * kMiB)
    ASSERT_TRUE((*fresh)->WriteAt(std::string_view("end"), at + kMiB));
  std::string got(static_cast<size_t>(8 * kMiB), '?');
  auto read = (*fresh)->ReadAt(got, 0);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->N, static_cast<size_t>(7 * kMiB + 3));
  got.resize(read->N);
  EXPECT_EQ(got.find('x'), std::string::npos) << "a gap shows a removed file's bytes";
  EXPECT_TRUE((*fresh)->Close());
}

TEST(Memfs, GrowthPastTheFreeSpaceOrTheLargestFileIsRefused) {
  // A write's outcome as a status.
  auto wrote = [](const Result<size_t>& r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  struct Case {
    std::string name;
    int64_t total, max_file;
    std::function<Status(File&)> grow;
    const ErrorKind* want;
  } cases[] = {
      {"truncate past the free space", 1000, 1 << 20, [](File& f) { return f.Truncate(1001); }, &ErrNoSpace},
      {"write past the free space", 1000, 1 << 20,
       [&](File& f) { return wrote(f.WriteAt(std::string_view("x"), 1000)); }, &ErrNoSpace},
      {"truncate past the largest file", 1 << 20, 1000, [](File& f) { return f.Truncate(1001); }, &ErrTooLarge},
      {"write at 2^40", int64_t{1} << 40, int64_t{1} << 41,
       [&](File& f) { return wrote(f.WriteAt(std::string_view("x"), int64_t{1} << 40)); }, &ErrNoSpace},
      {"write at the largest offset", 1 << 20, 1 << 20,
       [&](File& f) { return wrote(f.WriteAt(std::string_view("xy"), std::numeric_limits<int64_t>::max() - 1)); },
       &ErrTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = New(c.total, nullptr, c.max_file);
    ASSERT_TRUE(fs->WriteFile("f", "0123456789"));
    auto f = fs->OpenFile(kCtx, "f", kReadWrite);
    ASSERT_TRUE(f);
    expectError(c.grow(**f), *c.want);
    // Nothing changed.
    EXPECT_EQ((*f)->Stat()->Size, 10);
    EXPECT_EQ(readAll(*fs, "f"), "0123456789");
    EXPECT_EQ(fs->Usage(kCtx)->Used, 10);
  }

  // Up to the free space exactly; space comes back when files shrink, are
  // removed or are replaced.
  auto fs = New(100, nullptr, 1000);
  ASSERT_TRUE(fs->WriteFile("a", std::string(60, 'a')));
  ASSERT_TRUE(fs->WriteFile("b", std::string(40, 'b')));
  EXPECT_EQ(fs->Usage(kCtx)->Free, 0);
  auto a = fs->OpenFile(kCtx, "a", kReadWrite);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->WriteAt(std::string_view("AA"), 58)) << "a write inside the file needs no space";
  expectError((*a)->WriteAt(std::string_view("A"), 60), ErrNoSpace);
  expectError(fs->WriteFile("c", "c"), ErrNoSpace);
  ASSERT_TRUE(fs->Remove(kCtx, "b"));
  ASSERT_TRUE((*a)->Truncate(100));
  ASSERT_TRUE(fs->WriteFile("b", ""));
  ASSERT_TRUE((*a)->Truncate(50));
  ASSERT_TRUE(fs->WriteFile("b", std::string(50, 'b')));
  EXPECT_EQ(fs->Usage(kCtx)->Free, 0);
  ASSERT_TRUE(fs->Rename(kCtx, "a", "b"));
  EXPECT_EQ(fs->Usage(kCtx)->Used, 50);
  EXPECT_TRUE((*a)->Close());

  // The demo tree refuses the size of the truncate that once ended the
  // server: no machine here has that much memory.
  auto demo = Demo();
  auto readme = demo->OpenFile(kCtx, "README.txt", kReadWrite);
  ASSERT_TRUE(readme);
  expectError((*readme)->Truncate(999999999999), ErrTooLarge);
  EXPECT_EQ(readAll(*demo, "README.txt").size(), 106u);
}

TEST(Memfs, AnOpenFileOutlivesItsName) {
  auto fs = New(1000);
  ASSERT_TRUE(fs->WriteFile("f", "kept"));
  auto opened = fs->OpenFile(kCtx, "f", kReadWrite);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(fs->Remove(kCtx, "f"));
  std::string buf(4, '\0');
  auto got = (*opened)->ReadAt(buf, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(buf, "kept");
  EXPECT_TRUE((*opened)->WriteAt(std::string_view("more"), 4));
  EXPECT_EQ((*opened)->Stat()->Size, 8);
  // Gone from the tree and from the usage.
  EXPECT_EQ(fs->Usage(kCtx)->Used, 0);
}

TEST(Memfs, MkdirAndRemove) {
  ManualClock clock;
  auto fs = Demo(&clock);
  expectError(fs->Mkdir(kCtx, ""), ErrExist);
  expectError(fs->Mkdir(kCtx, "/"), ErrExist);
  expectError(fs->Mkdir(kCtx, "General"), ErrExist);
  expectError(fs->Mkdir(kCtx, "README.txt"), ErrExist);
  expectError(fs->Mkdir(kCtx, "Nope/x"), ErrNotExist);
  expectError(fs->Mkdir(kCtx, "README.txt/x"), ErrNotDir);
  clock.Advance(5s);
  ASSERT_TRUE(fs->Mkdir(kCtx, "General/Sub"));
  EXPECT_TRUE(fs->Stat(kCtx, "General/Sub")->IsDir());
  EXPECT_EQ(fs->Stat(kCtx, "General")->ModTime, clock.Now());

  expectError(fs->Remove(kCtx, ""), ErrInvalid);
  expectError(fs->Remove(kCtx, "General/none"), ErrNotExist);
  expectError(fs->Remove(kCtx, "Nope/none"), ErrNotExist);
  // A folder goes only once it is empty.
  expectError(fs->Remove(kCtx, "General"), ErrNotEmpty);
  ASSERT_TRUE(fs->Remove(kCtx, "General/Welcome.txt"));
  ASSERT_TRUE(fs->Remove(kCtx, "General/Sub"));
  clock.Advance(5s);
  ASSERT_TRUE(fs->Remove(kCtx, "General"));
  expectError(fs->Stat(kCtx, "General"), ErrNotExist);
  EXPECT_EQ(fs->Stat(kCtx, "")->ModTime, clock.Now());
}

TEST(Memfs, RenameRules) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const ErrorKind* error;  // null: succeeds
  };
  const Case cases[] = {
      {"folder into itself", "Marketing", "Marketing/Old", &ErrInvalid},
      {"folder onto itself", "Marketing", "Marketing", &ErrInvalid},
      {"the root", "", "x", &ErrInvalid},
      {"onto the root", "README.txt", "", &ErrInvalid},
      {"missing source", "Nope", "x", &ErrNotExist},
      {"into a missing folder", "README.txt", "Nope/x", &ErrNotExist},
      {"below a file", "General", "README.txt/x", &ErrNotDir},
      {"file onto a non-empty folder", "README.txt", "Finance", &ErrIsDir},
      {"file onto an empty folder", "README.txt", "Empty", &ErrIsDir},
      {"folder onto a file", "General", "README.txt", &ErrNotDir},
      {"folder onto a non-empty folder", "General", "Finance", &ErrNotEmpty},
      {"folder with a name sharing a prefix", "Marketing", "MarketingOld", nullptr},
      {"file onto a file", "General/Welcome.txt", "README.txt", nullptr},
      {"folder onto an empty folder", "General", "Empty", nullptr},
      {"file onto itself", "README.txt", "README.txt", nullptr},
      {"across folders", "Finance/2026/Budget.csv", "Marketing/Budget.csv", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = Demo();
    ASSERT_TRUE(fs->Mkdir(kCtx, "Empty"));
    auto before = fs->Stat(kCtx, c.from);
    Status st = fs->Rename(kCtx, c.from, c.to);
    if (c.error) {
      expectError(st, *c.error);
      if (before) {
        EXPECT_EQ(fs->Stat(kCtx, c.from)->ID, before->ID);
      }
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto after = fs->Stat(kCtx, c.to);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ID, before->ID);
    EXPECT_EQ(after->Name, Split(c.to).second);
    if (std::string(c.from) != c.to) expectError(fs->Stat(kCtx, c.from), ErrNotExist);
  }
}

TEST(Memfs, RenameCarriesTheContentAndStampsBothParents) {
  ManualClock clock;
  auto fs = Demo(&clock);
  clock.Advance(1min);
  ASSERT_TRUE(fs->Rename(kCtx, "Finance/2026/Budget.csv", "General/Welcome.txt"));
  EXPECT_EQ(readAll(*fs, "General/Welcome.txt"), "line,amount\nsoftware,1200\ntravel,800\n");
  EXPECT_EQ(fs->Stat(kCtx, "Finance/2026")->ModTime, clock.Now());
  EXPECT_EQ(fs->Stat(kCtx, "General")->ModTime, clock.Now());
  EXPECT_EQ(names(*fs->ReadDir(kCtx, "General")), std::vector<std::string>{"Welcome.txt"});
}

TEST(Memfs, WriteFileBuildsTheWay) {
  auto fs = New(100);
  ASSERT_TRUE(fs->WriteFile("a/b/c.txt", "one"));
  EXPECT_TRUE(fs->Stat(kCtx, "a/b")->IsDir());
  ASSERT_TRUE(fs->WriteFile("a/b/c.txt", "replaced"));
  EXPECT_EQ(readAll(*fs, "a/b/c.txt"), "replaced");
  expectError(fs->WriteFile("", "x"), ErrInvalid);
  expectError(fs->WriteFile("a/b/c.txt/d", "x"), ErrNotDir);
  expectError(fs->WriteFile("a/b", "x"), ErrIsDir);
}

// "f<n>", built without operator+, which g++ 12 misreads in optimised builds.
std::string writerFile(int w) {
  std::string name = "f";
  name += std::to_string(w);
  return name;
}

TEST(Memfs, ParallelWritersAndReadersKeepEveryByte) {
  auto fs = New(int64_t{1} << 30);
  constexpr int kWriters = 8;
  constexpr int kChunks = 64;
  constexpr size_t kChunk = 4096;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto f = fs->OpenFile(kCtx, writerFile(w), kCreate | kReadWrite);
      ASSERT_TRUE(f);
      // Chunks in reverse order, so every write but the first moves no end.
      for (int c = kChunks - 1; c >= 0; --c) {
        std::string chunk(kChunk, static_cast<char>('a' + (w + c) % 26));
        ASSERT_TRUE((*f)->WriteAt(chunk, static_cast<int64_t>(c) * kChunk));
        std::string back(kChunk, '\0');
        ASSERT_TRUE((*f)->ReadAt(back, static_cast<int64_t>(c) * kChunk));
        ASSERT_EQ(back, chunk);
        ASSERT_TRUE(fs->ReadDir(kCtx, ""));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) {
    const std::string data = readAll(*fs, writerFile(w));
    ASSERT_EQ(data.size(), kChunks * kChunk);
    for (int c = 0; c < kChunks; ++c) {
      EXPECT_EQ(data[c * kChunk], static_cast<char>('a' + (w + c) % 26));
      EXPECT_EQ(data[c * kChunk + kChunk - 1], static_cast<char>('a' + (w + c) % 26));
    }
  }
  EXPECT_EQ(fs->Usage(kCtx)->Used, int64_t{kWriters} * kChunks * kChunk);
}

}  // namespace
}  // namespace nimbrel::vfs::memfs
