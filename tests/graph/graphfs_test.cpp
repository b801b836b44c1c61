#include "vfs/graphfs/graphfs.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "base/net.h"
#include "support/fake_graph.h"

namespace nimbrel::vfs::graphfs {
namespace {

using namespace std::chrono_literals;
using support::FakeGraph;

const Context bg = Context::Background();

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

class GraphFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddDrive("d1");
    fake_.AddFile("d1", "Team/a.txt", "alpha");
    fake_.AddFile("d1", "Team/b.txt", "bravo");
    fake_.AddFolder("d1", "Team/Sub");
    fake_.AddFile("d1", "Team/big.bin", big_);
    fs_ = Make("/Team/");
  }
  std::shared_ptr<FS> Make(const std::string& root) {
    auto fs = New([this](const Context&) -> Result<std::string> { return fake_.token; }, "d1", root);
    fs->GraphRoot = fake_.root();
    fs->clock = &clock_;
    return fs;
  }
  std::string ReadAll(File& f, size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto r = f.ReadAt(buf, static_cast<int64_t>(out.size()));
      EXPECT_TRUE(r) << r.error().Message();
      if (!r) return out;
      out.append(buf.data(), r->N);
      if (r->Eof) return out;
    }
  }

  FakeGraph fake_;
  ManualClock clock_;
  const std::string big_ = Pattern(3 * 1024 * 1024 + 5);
  std::shared_ptr<FS> fs_;
};

TEST_F(GraphFsTest, ListingsAreCachedForThirtySeconds) {
  auto root = fs_->Stat(bg, "");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ID, "root");
  EXPECT_EQ(root->Mode, kModeDir | 0555);
  EXPECT_EQ(fake_.Log().size(), 0u) << "the root's Info needs no request";

  auto a = fs_->Stat(bg, "a.txt");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Size, 5);
  EXPECT_EQ(a->Mode, 0444u);
  auto sub = fs_->Stat(bg, "/Sub/");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Mode, kModeDir | 0555);
  auto dir = fs_->ReadDir(bg, "");
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 4u);
  EXPECT_EQ((*dir)[0].Name, "a.txt");
  EXPECT_EQ((*dir)[3].Name, "big.bin");
  EXPECT_EQ(fake_.Count("/children"), 1);
  EXPECT_EQ(fake_.Log()[0].target.substr(0, 40), "/v1.0/drives/d1/root:/Team:/children?$se");

  clock_.Advance(29s);
  ASSERT_TRUE(fs_->Stat(bg, "b.txt"));
  EXPECT_EQ(fake_.Count("/children"), 1);
  clock_.Advance(2s);
  ASSERT_TRUE(fs_->Stat(bg, "b.txt"));
  EXPECT_EQ(fake_.Count("/children"), 2);

  fs_->Invalidate("/");
  ASSERT_TRUE(fs_->Stat(bg, "b.txt"));
  EXPECT_EQ(fake_.Count("/children"), 3);
}

TEST_F(GraphFsTest, StaleListingsWhileTheServiceIsDown) {
  ASSERT_TRUE(fs_->ReadDir(bg, ""));
  clock_.Advance(60s);
  struct Case {
    std::string name;
    int status;  // -1: dropped connection, 0: nothing listening
  } cases[] = {{"connection refused", 0}, {"dropped connection", -1}, {"server error", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 0) {
      fs_->GraphRoot = "http://127.0.0.1:" + std::to_string(*FreeLoopbackPort());
    } else {
      fs_->GraphRoot = fake_.root();
      fake_.FailAlways("/children", c.status);
    }
    auto stale = fs_->ReadDir(bg, "");
    ASSERT_TRUE(stale) << stale.error().Message();
    EXPECT_EQ(stale->size(), 4u);
    auto never = fs_->ReadDir(bg, "Sub");
    ASSERT_FALSE(never);
    if (c.status == 500) {
      // Not translated: the service's own error.
      ASSERT_NE(As<graph::Error>(never.error()), nullptr);
      EXPECT_EQ(As<graph::Error>(never.error())->Status, 500);
    } else {
      EXPECT_TRUE(Is(never.error(), ErrOffline)) << never.error().Message();
    }
    fake_.ClearFailures();
  }
}

TEST_F(GraphFsTest, ServiceStatusesBecomeFileSystemErrors) {
  struct Case {
    int status;
    const ErrorKind* want;
  } cases[] = {{404, &ErrNotExist}, {403, &ErrPermission}, {401, &ErrPermission}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs_->Invalidate("");
    fake_.Fail("/children", c.status);
    auto r = fs_->Stat(bg, "a.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Message();
  }
  auto missing = fs_->Stat(bg, "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // A token failure comes back unchanged.
  auto broken = New([](const Context&) -> Result<std::string> { return Fail("no account: sign in again"); }, "d1", "");
  broken->GraphRoot = fake_.root();
  auto r = broken->Stat(bg, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no account: sign in again");
}

TEST_F(GraphFsTest, ReadOnlyOperations) {
  EXPECT_TRUE(Is(fs_->Mkdir(bg, "new").error(), ErrPermission));
  EXPECT_TRUE(Is(fs_->Remove(bg, "a.txt").error(), ErrPermission));
  EXPECT_TRUE(Is(fs_->Rename(bg, "a.txt", "c.txt").error(), ErrPermission));
  for (int flags : {kWriteOnly, kReadWrite, kCreate, kTruncate, kCreate | kExclusive}) {
    SCOPED_TRACE(flags);
    auto f = fs_->OpenFile(bg, "a.txt", flags);
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), ErrPermission));
  }
  auto d = fs_->OpenFile(bg, "Sub", kReadOnly);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrIsDir));
  auto nd = fs_->ReadDir(bg, "a.txt");
  ASSERT_FALSE(nd);
  EXPECT_TRUE(Is(nd.error(), ErrNotDir));
  auto f = fs_->OpenFile(bg, "a.txt", kReadOnly);
  ASSERT_TRUE(f);
  EXPECT_TRUE(Is((*f)->WriteAt(std::span<const char>("x", 1), 0).error(), ErrPermission));
  EXPECT_TRUE(Is((*f)->Truncate(0).error(), ErrPermission));
  EXPECT_EQ((*f)->Stat()->Size, 5);
  EXPECT_TRUE((*f)->Close());
}

TEST_F(GraphFsTest, BlocksAreReadWholeAndOnlyWhenNeeded) {
  auto f = fs_->OpenFile(bg, "big.bin", kReadOnly);
  ASSERT_TRUE(f);
  fake_.ClearLog();
  char buf[10];
  auto r = (*f)->ReadAt(buf, 1048570);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->N, 10u);
  EXPECT_FALSE(r->Eof);
  EXPECT_EQ(std::string(buf, 10), big_.substr(1048570, 10));
  // Whole aligned blocks only, and only the two the read needed: one read
  // is not yet a sequential reader, so nothing is read ahead.
  auto ranges = [this] {
    std::multiset<std::string> out;
    for (const auto& l : fake_.Log()) out.insert(l.range);
    return out;
  };
  const std::multiset<std::string> needed = {"bytes=0-1048575", "bytes=1048576-2097151"};
  EXPECT_EQ(ranges(), needed);

  // Within the current block: no other block. The tail block is short.
  ASSERT_TRUE((*f)->ReadAt(buf, 1048580));
  EXPECT_EQ(ranges(), needed);
  auto tail = (*f)->ReadAt(buf, 3 * 1048576 + 1);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->N, 4u);
  EXPECT_TRUE(tail->Eof);
  // Only the blocks asked for, even now that a read ahead of the third one
  // would have had the time to arrive.
  EXPECT_EQ(ranges(),
            (std::multiset<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=3145728-3145732"}));

  auto past = (*f)->ReadAt(buf, static_cast<int64_t>(big_.size()));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->N, 0u);
  EXPECT_TRUE(past->Eof);
  EXPECT_TRUE(Is((*f)->ReadAt(buf, -1).error(), ErrInvalid));

  // The whole file, in kernel-sized and odd-sized pieces, with and without
  // range support on the server.
  for (bool ranges_on : {true, false}) {
    for (size_t chunk : {size_t(131072), size_t(1000003)}) {
      SCOPED_TRACE(std::to_string(ranges_on) + "/" + std::to_string(chunk));
      fake_.ranges = ranges_on;
      auto g = fs_->OpenFile(bg, "big.bin", kReadOnly);
      ASSERT_TRUE(g);
      std::string all = ReadAll(**g, chunk);
      EXPECT_EQ(all.size(), big_.size());
      EXPECT_TRUE(all == big_);
    }
  }
}

TEST_F(GraphFsTest, ReadsAheadOnlyOnceReadsAreSequential) {
  auto ranges = [this] {
    std::map<std::string, int> out;
    for (const auto& l : fake_.Log()) ++out[l.range];
    return out;
  };
  // A file manager sniffing the header, then a jump: the blocks asked for,
  // and nothing read ahead (by the end of the second read, a block read
  // ahead after the first would have arrived).
  auto f = fs_->OpenFile(bg, "big.bin", kReadOnly);
  ASSERT_TRUE(f);
  fake_.ClearLog();
  char head[10];
  auto r = (*f)->ReadAt(head, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(head, 10), big_.substr(0, 10));
  ASSERT_TRUE((*f)->ReadAt(head, 2 * 1048576));
  EXPECT_EQ(std::string(head, 10), big_.substr(2 * 1048576, 10));
  EXPECT_EQ(ranges(), (std::map<std::string, int>{{"bytes=0-1048575", 1}, {"bytes=2097152-3145727", 1}}));

  // Reading on into the second block makes the handle a sequential reader:
  // the rest of the file comes as one streamed request, taken block by block
  // as the reader gets there, also when the kernel's reads arrive out of
  // order (a block again, the next one before the one between).
  auto g = fs_->OpenFile(bg, "big.bin", kReadOnly);
  ASSERT_TRUE(g);
  fake_.ClearLog();
  std::vector<char> buf(131072);
  auto expect_read = [&](int64_t offset) {
    SCOPED_TRACE(offset);
    auto got = (*g)->ReadAt(buf, offset);
    ASSERT_TRUE(got) << got.error().Message();
    const std::string want = big_.substr(static_cast<size_t>(offset), buf.size());
    EXPECT_EQ(got->N, want.size());
    EXPECT_TRUE(std::string(buf.data(), got->N) == want);
  };
  expect_read(0);
  expect_read(1048576);
  expect_read(2 * 1048576 + 131072);
  expect_read(1048576 + 131072);
  expect_read(3 * 1048576);
  expect_read(2 * 1048576);
  EXPECT_EQ(ranges(), (std::map<std::string, int>{{"bytes=0-1048575", 1}, {"bytes=1048576-3145732", 1}}))
      << "each block once";

  // A seek back to a block no longer kept fetches it by range; reading on
  // from there opens a new stream.
  fake_.ClearLog();
  expect_read(0);
  expect_read(1048576);
  expect_read(2 * 1048576);
  EXPECT_EQ(ranges(), (std::map<std::string, int>{{"bytes=0-1048575", 1}, {"bytes=1048576-3145732", 1}}));

  // A stream the service refuses (the address expired meanwhile) leaves the
  // block to the ranged request, which refreshes the address.
  auto h = fs_->OpenFile(bg, "big.bin", kReadOnly);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->ReadAt(buf, 0));
  fake_.ExpireLinks();
  fake_.ClearLog();
  auto refreshed = (*h)->ReadAt(buf, 1048576);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_TRUE(std::string(buf.data(), refreshed->N) == big_.substr(1048576, buf.size()));
  EXPECT_EQ(fake_.Count("/items/"), 1);
}

TEST_F(GraphFsTest, AFileThatShrankOnTheServiceReadsShortAndInventsNothing) {
  // The handle still holds the old size (3 MiB) while the service has only
  // 100 bytes: the blocks come back short (a 206 with fewer bytes) or empty
  // (416), or the refreshed address brings the new size.
  const std::string shrunk = Pattern(100);
  struct Case {
    std::string name;
    bool refresh;  // the address expired: the item is fetched again
    int64_t offset;
    size_t want;  // bytes read (from `shrunk`)
  } cases[] = {
      {"inside the short block", false, 50, 50},
      {"past the short block", false, 200000, 0},
      {"block past the end", false, 2 * 1048576 + 4096, 0},
      {"refreshed, from the start", true, 0, 100},
      {"refreshed, past the end", true, 2 * 1048576 + 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetContent("d1", "Team/big.bin", big_);
    auto f = fs_->OpenFile(bg, "big.bin", kReadOnly);
    ASSERT_TRUE(f);
    fake_.SetContent("d1", "Team/big.bin", shrunk);
    if (c.refresh) fake_.ExpireLinks();
    std::vector<char> buf(128 * 1024, '\x55');
    auto r = (*f)->ReadAt(buf, c.offset);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->N, c.want);
    EXPECT_TRUE(r->Eof);
    EXPECT_EQ(std::string(buf.data(), r->N), shrunk.substr(std::min<size_t>(c.offset, 100), c.want));
    EXPECT_EQ(buf[r->N], '\x55') << "nothing is written past the bytes read";
    // Reading on finds the end of the file.
    auto next = (*f)->ReadAt(buf, c.offset + static_cast<int64_t>(r->N));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->N, 0u);
    EXPECT_TRUE(next->Eof);
    // After a refresh the handle reports the item as the service has it.
    auto st = (*f)->Stat();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Size, c.refresh ? 100 : static_cast<int64_t>(big_.size()));
    EXPECT_EQ(st->Name, "big.bin");
  }
}

TEST_F(GraphFsTest, AnExpiredAddressIsRefreshedOnce) {
  auto f = fs_->OpenFile(bg, "a.txt", kReadOnly);
  ASSERT_TRUE(f);
  fake_.ExpireLinks();
  fake_.SetContent("d1", "Team/a.txt", "ALPHA");
  char buf[5];
  auto r = (*f)->ReadAt(buf, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(buf, r->N), "ALPHA");
  EXPECT_EQ(fake_.Count("/items/"), 1);

  auto g = fs_->OpenFile(bg, "b.txt", kReadOnly);
  ASSERT_TRUE(g);
  fake_.ClearLog();
  fake_.FailAlways("/download/", 403);
  auto refused = (*g)->ReadAt(buf, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOffline)) << refused.error().Message();
  EXPECT_EQ(fake_.Count("/items/"), 1);
  EXPECT_EQ(fake_.Count("/download/"), 2);
}

TEST_F(GraphFsTest, NamesAreComposedAndUnusableNamesSkipped) {
  // "Cafe\u0301.txt" from the service is found as "Caf\u00e9.txt".
  fake_.AddFile("d1", "Team/Cafe\xCC\x81.txt", "coffee");
  auto r = fs_->Stat(bg, "Caf\xC3\xA9.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "Caf\xC3\xA9.txt");
  auto f = fs_->OpenFile(bg, "Caf\xC3\xA9.txt", kReadOnly);
  ASSERT_TRUE(f);
  // And a decomposed query finds it too.
  EXPECT_TRUE(fs_->Stat(bg, "Cafe\xCC\x81.txt"));

  fs_->Invalidate("");
  fake_.Fail("/children", 200,
             R"({"value":[{"id":"1","name":"a/b","file":{}},{"id":"2","name":"c\u0000d","file":{}},)"
             R"({"id":"3","name":"..","folder":{}},{"id":"4","name":"ok","file":{}}]})");
  auto dir = fs_->ReadDir(bg, "");
  ASSERT_TRUE(dir) << dir.error().Message();
  ASSERT_EQ(dir->size(), 1u);
  EXPECT_EQ((*dir)[0].Name, "ok");
}

TEST_F(GraphFsTest, UsageComesFromTheCachedDriveRecord) {
  auto u = fs_->Usage(bg);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Total, 1000);
  EXPECT_EQ(u->Used, 400);
  EXPECT_EQ(u->Free, 600);
  clock_.Advance(299s);
  ASSERT_TRUE(fs_->Usage(bg));
  EXPECT_EQ(fake_.Count("/v1.0/drives/d1?"), 1);
  clock_.Advance(2s);
  ASSERT_TRUE(fs_->Drive(bg));
  EXPECT_EQ(fake_.Count("/v1.0/drives/d1?"), 2);
  fake_.Fail("/v1.0/drives/d1?", 404);
  clock_.Advance(301s);
  auto gone = fs_->Usage(bg);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotExist));
}

TEST(GraphFsErrors, Translation) {
  struct Case {
    std::string name;
    ::nimbrel::Error err;
    const ErrorKind* want;  // null: unchanged
    bool transient;
  } cases[] = {
      {"401", graph::MakeError(401, "x", "y"), &ErrPermission, false},
      {"403", graph::MakeError(403, "x", "y"), &ErrPermission, false},
      {"404", graph::MakeError(404, "x", "y"), &ErrNotExist, false},
      {"409", graph::MakeError(409, "x", "y"), nullptr, false},
      {"502", graph::MakeError(502, "x", "y"), nullptr, true},
      {"refused", Wrap(::nimbrel::Error(http::kNetwork, "connection refused"), "list"), &ErrOffline, true},
      {"timeout", ::nimbrel::Error(http::kTimeout, "i/o timeout"), &ErrOffline, true},
      {"deadline", ::nimbrel::Error(kDeadlineExceeded), &ErrOffline, true},
      {"eof", ::nimbrel::Error(http::kUnexpectedEof, "unexpected EOF"), &ErrOffline, true},
      {"cancelled", ::nimbrel::Error(kCanceled), nullptr, false},
      {"other", ::nimbrel::Error("graph: decode: x"), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTransient(c.err), c.transient);
    ::nimbrel::Error mapped = mapErr(c.err);
    if (c.want) {
      EXPECT_TRUE(Is(mapped, *c.want)) << mapped.Message();
    } else {
      EXPECT_EQ(mapped.Message(), c.err.Message());
    }
  }
}

}  // namespace
}  // namespace nimbrel::vfs::graphfs
