#include "contract.h"

#include <functional>
#include <set>

#include "support/fake_graph.h"
#include "vfs/graphfs/graphfs.h"
#include "vfs/memfs/memfs.h"

namespace nimbrel::vfs::test {
namespace {

// The demo tree copied into the fake Graph under the folder "Demo" (folders
// and files in the order the tree lists them), served by the Graph file
// system rooted there. The fake lives as long as the file system: its token
// function holds it.
std::shared_ptr<FS> graphDemo() {
  auto fake = std::make_shared<support::FakeGraph>();
  fake->AddDrive("d1");
  auto demo = memfs::Demo();
  const Context ctx = Context::Background();
  std::function<void(const std::string&)> copy = [&](const std::string& dir) {
    const auto entries = demo->ReadDir(ctx, dir);
    ASSERT_TRUE(entries);
    for (const Info& e : *entries) {
      const std::string path = Join({dir, e.Name});
      if (e.IsDir()) {
        fake->AddFolder("d1", "Demo/" + path);
        copy(path);
        continue;
      }
      std::string content(static_cast<size_t>(e.Size), '\0');
      auto f = demo->OpenFile(ctx, path, kReadOnly);
      EXPECT_TRUE(f && (*f)->ReadAt(content, 0));
      fake->AddFile("d1", "Demo/" + path, content);
    }
  };
  copy("");
  auto fs = graphfs::New([fake](const Context&) -> Result<std::string> { return fake->token; }, "d1", "Demo");
  fs->GraphRoot = fake->root();
  return fs;
}

std::vector<std::string> names(const std::vector<Info>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

TEST_P(FSContract, ListsFoldersInByteOrderWithKinds) {
  auto root = fs_->ReadDir(ctx_, "");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(names(*root), (std::vector<std::string>{"Finance", "General", "Marketing", "README.txt"}));
  EXPECT_TRUE((*root)[0].IsDir());
  EXPECT_FALSE((*root)[3].IsDir());
  EXPECT_EQ((*root)[3].Size, 106);
  EXPECT_EQ(names(*fs_->ReadDir(ctx_, "/Marketing/")), (std::vector<std::string>{"Brand", "Campaigns"}));
  // Every entry has an identity of its own.
  std::set<std::string> ids;
  for (const auto& e : *root) ids.insert(e.ID);
  EXPECT_EQ(ids.size(), root->size());
}

TEST_P(FSContract, ReadsWholeFilesInPieces) {
  auto info = fs_->Stat(ctx_, "Marketing/Campaigns/Q4 plan.md");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Q4 plan.md");
  auto f = fs_->OpenFile(ctx_, "Marketing/Campaigns/Q4 plan.md", kReadOnly);
  ASSERT_TRUE(f) << f.error().Message();
  std::string got;
  char buf[5];
  for (int64_t off = 0;;) {
    auto r = (*f)->ReadAt(buf, off);
    ASSERT_TRUE(r);
    got.append(buf, r->N);
    off += static_cast<int64_t>(r->N);
    if (r->Eof) break;
    ASSERT_LT(off, 1000);
  }
  EXPECT_EQ(got, "# Q4 plan\n\n- launch\n- follow-up\n");
  EXPECT_EQ(static_cast<int64_t>(got.size()), info->Size);
  EXPECT_TRUE((*f)->Close());
}

TEST_P(FSContract, ErrorsHaveTheirIdentity) {
  auto missing = fs_->Stat(ctx_, "General/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto folder = fs_->OpenFile(ctx_, "Finance", kReadOnly);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(Is(folder.error(), ErrIsDir));
  auto file_listing = fs_->ReadDir(ctx_, "README.txt");
  ASSERT_FALSE(file_listing);
  EXPECT_TRUE(Is(file_listing.error(), ErrNotDir));
}

INSTANTIATE_TEST_SUITE_P(
    Implementations, FSContract,
    ::testing::Values(ContractCase{"memfs", [] { return memfs::Demo(); }},
                      ContractCase{"gate", [] { return std::make_shared<Gate>(memfs::Demo(), [] { return Ok(); }); }},
                      ContractCase{"overlay",
                                   [] {
                                     return std::make_shared<Overlay>(
                                         memfs::Demo(), std::map<std::string, std::string>{},
                                         std::chrono::system_clock::now());
                                   }},
                      ContractCase{"graphfs", graphDemo}),
    ContractName);

}  // namespace
}  // namespace nimbrel::vfs::test
