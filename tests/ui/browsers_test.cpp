// The rclone browser without a window: which answers it takes, what a failed
// listing leaves shown, where "up" starts, and the status line.
#include "ui/browsers.h"

#include <gtest/gtest.h>

namespace nimbrel::ui {
namespace {

using Answer = RcloneBrowser::Answer;

// Each name becomes a directory entry, so Folders({"alpha", "beta"}) is a successful listing of
// two folders, which the status line reports as "(2 folders)".
Result<std::vector<rclone::Entry>> Folders(std::vector<std::string> names) {
  std::vector<rclone::Entry> out;
  for (std::string& n : names) out.push_back({.Name = std::move(n), .IsDir = true});
  return out;
}

// The reason given here is the text that later shows in the status line, after the folder's path
// or on its own for a first listing.
Result<std::vector<rclone::Entry>> Failed(const char* why) { return Fail(Error(why)); }

// Two accounts of different kinds: the S3 one makes the top level a list of buckets, and the Name
// field is what the status line names.
const config::Account kDrive{.ID = "g1", .Name = "Ada Google", .Remote = "tsr-acct-1", .Kind = "google"};
const config::Account kStorage{.ID = "s3-tsr-acct-2", .Name = "Backups", .Remote = "tsr-acct-2", .Kind = "s3"};

TEST(RcloneBrowserStateTest, OnlyTheLatestAnswerIsShownAndAFailureStaysInTheFolderShown) {
  RcloneBrowser b;
  // Ask returns a token that Take later compares with the newest request; until an answer is
  // taken, the status shows the loading text.
  const auto top = b.Ask("g1", "");
  EXPECT_EQ(b.Status(), "Loading\xE2\x80\xA6");
  ASSERT_EQ(b.Take(top, Folders({"alpha", "beta"}), kDrive), Answer::kShown);
  EXPECT_EQ(b.Status(), "Drive will show Ada Google \xE2\x80\xBA / (2 folders)");

  // Two folders clicked quickly: the first answer arrives last and is
  // dropped, whichever order they come in.
  const auto alpha = b.Ask("g1", "alpha");
  // Two requests under way make Loads 2. Taking the newest and dropping the older both end a load,
  // so Loads goes back to 0.
  const auto beta = b.Ask("g1", "beta");
  EXPECT_EQ(b.Loads(), 2);
  EXPECT_EQ(b.Take(beta, Folders({"one"}), kDrive), Answer::kShown);
  EXPECT_EQ(b.Take(alpha, Folders({"x", "y", "z"}), kDrive), Answer::kDropped);
  EXPECT_EQ(b.Loads(), 0);
  EXPECT_EQ(b.Path(), "beta");
  EXPECT_EQ(b.PathLabel(), "/beta");
  ASSERT_EQ(b.Folders().size(), 1u);
  EXPECT_EQ(b.Folders()[0].Name, "one");

  // A folder that cannot be opened: the parent stays shown, with the path
  // that names it and the reason; a late answer of the failed one is
  // dropped too.
  *b.Selection() = 0;
  const auto broken = b.Ask("g1", "beta/one");
  // A failed answer keeps the path and folders of the listing shown. The status joins the path
  // asked for, "/beta/one", with the reason.
  ASSERT_EQ(b.Take(broken, Failed("permission denied"), kDrive), Answer::kFailed);
  EXPECT_EQ(b.Path(), "beta");
  EXPECT_EQ(b.PathLabel(), "/beta");
  EXPECT_EQ(b.Status(), "Could not open /beta/one: permission denied");
  EXPECT_EQ(b.UpFrom("g1"), "beta") << "up goes from the folder shown";
  // The failed request's token is spent, so a later answer under the same token is dropped and the
  // one folder shown stays.
  EXPECT_EQ(b.Take(broken, Folders({"late"}), kDrive), Answer::kDropped);
  EXPECT_EQ(b.Folders().size(), 1u);
}

// UpFrom goes from the newest path asked for under the same account, even before its answer comes.
// For any other account it goes from the path shown, "a/b".
TEST(RcloneBrowserStateTest, UpStartsFromTheFolderLastAskedForOfTheSameAccount) {
  RcloneBrowser b;
  // An empty listing still counts as shown.
  ASSERT_EQ(b.Take(b.Ask("g1", "a/b"), Folders({}), kDrive), Answer::kShown);
  (void)b.Ask("g1", "a/b/c");
  EXPECT_EQ(b.UpFrom("g1"), "a/b/c") << "two quick clicks go up two levels";
  EXPECT_EQ(b.UpFrom("other"), "a/b") << "another account's listing does not count";
}

// Reset clears the path, folders, readiness and pending loads. A token issued before it is dropped
// when its answer comes.
TEST(RcloneBrowserStateTest, ResetDropsListingsUnderWay) {
  RcloneBrowser b;
  ASSERT_EQ(b.Take(b.Ask("g1", "a"), Folders({"f"}), kDrive), Answer::kShown);
  const auto late = b.Ask("g1", "a/f");
  b.Reset();
  EXPECT_EQ(b.Take(late, Folders({"g"}), kDrive), Answer::kDropped);
  EXPECT_FALSE(b.Ready());
  EXPECT_TRUE(b.Path().empty());
  EXPECT_TRUE(b.Folders().empty());
  EXPECT_EQ(b.PathLabel(), "/");
  EXPECT_EQ(b.Loads(), 0);
}

TEST(RcloneBrowserStateTest, StatusLine) {
  struct Case {
    const char* name;
    config::Account account;
    std::string path;
    Result<std::vector<rclone::Entry>> listed;
    Answer answer;
    std::string status;
  };
  // A copy of kStorage with its own Root, so its top level lists folders of that bucket rather
  // than buckets.
  config::Account one_bucket = kStorage;
  one_bucket.Root = "media";
  const Case cases[] = {
      {"S3 top: buckets", kStorage, "", Folders({"media", "logs"}), Answer::kShown, "2 buckets. Pick one."},
      {"S3 bucket", kStorage, "media", Folders({"a"}), Answer::kShown,
       "Drive will show Backups \xE2\x80\xBA /media (1 folders)"},
      {"S3 with its own bucket", one_bucket, "", Folders({}), Answer::kShown,
       "Drive will show Backups \xE2\x80\xBA / (0 folders)"},
      {"first listing fails", kDrive, "", Failed("rclone: no remote"), Answer::kFailed, "rclone: no remote"},
  };
  // A fresh browser for each case. Ready follows the answer: true only for kShown. A failing first
  // listing shows the bare reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RcloneBrowser b;
    EXPECT_EQ(b.Take(b.Ask(c.account.ID, c.path), c.listed, c.account), c.answer);
    EXPECT_EQ(b.Status(), c.status);
    EXPECT_EQ(b.Ready(), c.answer == Answer::kShown);
  }
}

}  // namespace
}  // namespace nimbrel::ui
