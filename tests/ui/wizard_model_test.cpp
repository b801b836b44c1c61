// The add-drive wizard's decisions without a window: the drive-name rule,
// Next per step and kind, the proposed name, the rclone location, the record
// the wizard creates, the kind of a Microsoft site and the bound on
// classification workers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ui/model/label.h"
#include "ui/model/wizard.h"

namespace nimbrel::ui::model {
namespace {

// Each case runs ValidateLabel on a name, the label of the drive being renamed and the target
// system; an empty want means the name is accepted, otherwise the error message must match
// exactly. Labels of the existing drives are compared without regard to case, so "STRASSE" clashes
// with the label built on the next line.
TEST(ValidateLabelTest, Table) {
  // The literal is split after the escape because a hex escape takes every hex digit that follows
  // it, and 'e' is one; written together, the 'e' would become part of the byte value.
  const std::vector<std::string> labels{"Team Docs", "Photos",
                                        "Stra\xC3\x9F"
                                        "e"};
  // One character over the limit is refused and exactly at it is accepted, which pins the boundary
  // on both sides.
  const std::string long_name(kMaxLabelChars + 1, 'x');
  const std::string longest(kMaxLabelChars, 'x');
  // 64 two-byte characters: within the limit, which counts characters.
  std::string wide;
  // The string is 2 * kMaxLabelChars bytes but only kMaxLabelChars characters, so it is accepted
  // only if the limit counts characters rather than bytes.
  for (size_t i = 0; i < kMaxLabelChars; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string name;
    std::string current;
    LabelSystem system;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"", "", LabelSystem::kLinux, "the drive needs a name"},
      {"", "", LabelSystem::kWindows, "the drive needs a name"},
      {"a/b", "", LabelSystem::kLinux, "the name may not contain / : or \\"},
      {"C:", "", LabelSystem::kWindows, "the name may not contain / : or \\"},
      {"a\\b", "", LabelSystem::kLinux, "the name may not contain / : or \\"},
      {"tab\there", "", LabelSystem::kLinux, "the name may not contain control characters"},
      {"nl\nhere", "", LabelSystem::kWindows, "the name may not contain control characters"},
      {long_name, "", LabelSystem::kLinux, "the name may be at most 64 characters long"},
      {longest, "", LabelSystem::kLinux, ""},
      {wide, "", LabelSystem::kWindows, ""},
      // Characters only Windows refuses in a folder name.
      {"what?", "", LabelSystem::kWindows, "the name may not contain < > \" | ? or *"},
      {"a*b", "", LabelSystem::kWindows, "the name may not contain < > \" | ? or *"},
      {"<x>", "", LabelSystem::kWindows, "the name may not contain < > \" | ? or *"},
      {"what?", "", LabelSystem::kLinux, ""},
      {"Q1 \"final\" | draft", "", LabelSystem::kLinux, ""},
      {"Reports.", "", LabelSystem::kWindows, "the name may not end with a dot or a space"},
      {"Reports.", "", LabelSystem::kLinux, ""},
      {"nul", "", LabelSystem::kWindows, "\"nul\" is a name Windows keeps for a device"},
      {"COM1.txt", "", LabelSystem::kWindows, "\"COM1.txt\" is a name Windows keeps for a device"},
      {"Lpt9", "", LabelSystem::kWindows, "\"Lpt9\" is a name Windows keeps for a device"},
      {"COM10", "", LabelSystem::kWindows, ""},
      {"Console", "", LabelSystem::kWindows, ""},
      {"nul", "", LabelSystem::kLinux, ""},
      {".", "", LabelSystem::kLinux, "the name may not be . or .."},
      {"..", "", LabelSystem::kLinux, "the name may not be . or .."},
      // Duplicates, without regard to case, quoting the existing label.
      {"team docs", "", LabelSystem::kLinux, "a drive named \"Team Docs\" already exists"},
      {"TEAM DOCS", "", LabelSystem::kWindows, "a drive named \"Team Docs\" already exists"},
      {"STRASSE", "", LabelSystem::kLinux,
       "a drive named \"Stra\xC3\x9F"
       "e\" already exists"},
      // The drive being renamed keeps its own name, also in another case.
      {"Team Docs", "Team Docs", LabelSystem::kLinux, ""},
      {"team docs", "Team Docs", LabelSystem::kLinux, ""},
      // Only an exact match is skipped: another drive still clashes.
      {"photos", "Team Docs", LabelSystem::kLinux, "a drive named \"Photos\" already exists"},
      {"Photos", "photos", LabelSystem::kLinux, "a drive named \"Photos\" already exists"},
      // The rule tests the name unchanged: surrounding blanks are the caller's.
      {" Photos", "", LabelSystem::kLinux, ""},
      {"Team Docs 2", "", LabelSystem::kLinux, ""},
  };
  // The trace names the case's name, current label and system, because several rows share a name
  // and differ only in system.
  for (const Case& c : cases) {
    SCOPED_TRACE("name=" + c.name + " current=" + c.current +
                 (c.system == LabelSystem::kWindows ? " windows" : " linux"));
    const Status st = ValidateLabel(c.name, c.current, labels, c.system);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT stops this case before error() is read from a status that succeeded.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// In the duplicate message, the existing label's own quotes are escaped. Here Say "hi" is quoted
// as "Say \"hi\"", and the upper-case name still matches it.
TEST(ValidateLabelTest, QuotesTheExistingLabelWithEscapes) {
  const std::vector<std::string> labels{"Say \"hi\""};
  const Status st = ValidateLabel("SAY \"HI\"", "", labels, LabelSystem::kLinux);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "a drive named \"Say \\\"hi\\\"\" already exists");
}

// Every account has the ID "a1" and the remote "tsr-acct-1", so each expected remote path below
// starts with "tsr-acct-1:". Only the kind, root and name vary, and an empty kind is the Microsoft
// case.
config::Account account(std::string kind, std::string root = "", std::string name = "Acct") {
  return {
      .ID = "a1", .Name = std::move(name), .Remote = "tsr-acct-1", .Kind = std::move(kind), .Root = std::move(root)};
}

// Going by the case names, the positional BrowserView fields after the account are: a site name,
// whether a library is chosen, a folder in it, whether the rclone listing has loaded, and the
// rclone path.
TEST(WizardModelTest, FolderStepDoneAndNextPerStepAndKind) {
  struct Case {
    const char* name;
    BrowserView view;
    bool done;
  };
  const Case cases[] = {
      {"microsoft without library", {account(""), "Site", false}, false},
      {"microsoft with library at top", {account("microsoft"), "Site", true}, true},
      {"google before listing", {account("google")}, false},
      {"google listed at top", {account("google"), {}, false, "", true, ""}, true},
      {"s3 without root at bucket list", {account("s3"), {}, false, "", true, ""}, false},
      {"s3 without root in a bucket", {account("s3"), {}, false, "", true, "photos"}, true},
      {"s3 with root at top", {account("s3", "photos"), {}, false, "", true, ""}, true},
      {"s3 in a bucket before listing", {account("s3"), {}, false, "", false, "photos"}, false},
  };
  // NextEnabled on steps 1 and 2 follows Step1Done. Step 2 also needs a name, and " \t " counts as
  // none. An s3 account with no root is done only inside a bucket, never at the bucket list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Step1Done(c.view), c.done);
    EXPECT_EQ(NextEnabled(1, true, Step1Done(c.view), ""), c.done);
    EXPECT_EQ(NextEnabled(2, true, Step1Done(c.view), "Name"), c.done);
    EXPECT_FALSE(NextEnabled(2, true, Step1Done(c.view), " \t "));
  }
  // On step 0, the second argument alone decides in these two calls. Step 3 names no step, so Next
  // is off.
  EXPECT_TRUE(NextEnabled(0, true, false, ""));
  EXPECT_FALSE(NextEnabled(0, false, true, "x"));
  // A name with a colon enables Create; the rule refuses it only on press.
  EXPECT_TRUE(NextEnabled(2, true, true, "a:b"));
  EXPECT_FALSE(NextEnabled(3, true, true, "x"));
}

// DefaultLabel proposes the last segment of the folder path, or else the site name, "Google
// Drive", the s3 root, or the account name at an s3 bucket list. RcRemotePath puts the remote, a
// colon and the root joined with the rclone path together; for Microsoft accounts the rclone path
// is empty, which leaves "tsr-acct-1:".
TEST(WizardModelTest, DefaultLabelAndRemotePath) {
  struct Case {
    const char* name;
    BrowserView view;
    std::string label;
    std::string remote_path;
  };
  const Case cases[] = {
      {"microsoft in a folder", {account(""), "Sales", true, "A/B"}, "B", "tsr-acct-1:"},
      {"microsoft at top", {account(""), "Sales", true, ""}, "Sales", "tsr-acct-1:"},
      {"microsoft without site", {account("")}, "", "tsr-acct-1:"},
      {"google at top", {account("google"), {}, false, "", true, ""}, "Google Drive", "tsr-acct-1:"},
      {"google in a folder", {account("google"), {}, false, "", true, "Work/2024"}, "2024", "tsr-acct-1:Work/2024"},
      {"s3 with root", {account("s3", "photos"), {}, false, "", true, ""}, "photos", "tsr-acct-1:photos"},
      {"s3 with root below",
       {account("s3", "photos"), {}, false, "", true, "2024/summer"},
       "summer",
       "tsr-acct-1:photos/2024/summer"},
      {"s3 bucket list", {account("s3", "", "Wasabi"), {}, false, "", true, ""}, "Wasabi", "tsr-acct-1:"},
      {"s3 root with slashes", {account("s3", "/photos/"), {}, false, "", true, "a"}, "a", "tsr-acct-1:/photos/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultLabel(c.view), c.label);
    EXPECT_EQ(RcRemotePath(c.view.account, c.view.rc_path), c.remote_path);
  }
}

TEST(WizardModelTest, SlashPaths) {
  struct Case {
    const char* a;
    const char* b;
    const char* join;
  };
  // SlashJoin drops empty and "." segments, lets ".." remove the segment before it, and keeps a
  // leading slash. For example, "a/./b" plus "../c" gives a, b, .., c, which leaves "a/c", and "a"
  // plus ".." leaves "".
  const Case cases[] = {
      {"", "", ""},          {"photos", "", "photos"},
      {"", "a/b", "a/b"},    {"photos", "2024/summer", "photos/2024/summer"},
      {"a//", "/b/", "a/b"}, {"a/./b", "../c", "a/c"},
      {"a", "..", ""},       {"/r", "x", "/r/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(SlashJoin(c.a, c.b), c.join);
  }
  // A single segment has an empty parent, and an empty path has an empty base.
  EXPECT_EQ(SlashParent("A/B"), "A");
  EXPECT_EQ(SlashParent("A"), "");
  EXPECT_EQ(SlashBase("A/B"), "B");
  EXPECT_EQ(SlashBase(""), "");
}

TEST(WizardModelTest, RecordsFieldByField) {
  // The arguments are: label, account ID, drive ID, site, library, folder path, icon and colour.
  // Source joins the site and the library with a separator. A Graph record is read-only and has no
  // remote.
  const config::Profile g = NewGraphDrive("Reports", "a1", "b!lib", "Sales", "Documents", "Q1/Final", "folder", "Blue");
  const config::Profile want_g{.Label = "Reports",
                               .Backend = "graph",
                               .Account = "a1",
                               .Remote = "",
                               .DriveID = "b!lib",
                               .Source = "Sales \xE2\x80\xBA Documents",
                               .Path = "Q1/Final",
                               .Icon = "folder",
                               .Colour = "Blue",
                               .IconFile = "",
                               .MountDir = "",
                               .ReadOnly = true,
                               .AutoMount = true,
                               .ManualRemount = false};
  EXPECT_EQ(g, want_g);

  // An rclone record copies the account's remote, uses the account name as Source and joins the
  // root "photos" to the chosen path. Unlike the Graph record it is writable, and both records
  // mount automatically.
  const config::Profile r =
      NewRcloneDrive("Summer", account("s3", "photos", "Wasabi"), "2024/summer", "drive", "Teams purple");
  const config::Profile want_r{.Label = "Summer",
                               .Backend = "rclone",
                               .Account = "a1",
                               .Remote = "tsr-acct-1",
                               .DriveID = "",
                               .Source = "Wasabi",
                               .Path = "photos/2024/summer",
                               .Icon = "drive",
                               .Colour = "Teams purple",
                               .ReadOnly = false,
                               .AutoMount = true,
                               .ManualRemount = false};
  EXPECT_EQ(r, want_r);
  // A Google drive at the top of an account without a root: empty Path.
  EXPECT_EQ(NewRcloneDrive("G", account("google", "", "Ada"), "", "drive", "Blue").Path, "");
}

// The icon and colour lists are compared in order, so any reordering fails the test.
TEST(WizardModelTest, NamesOffered) {
  EXPECT_EQ(IconNames(), (std::vector<std::string>{"drive", "cloud", "folder"}));
  EXPECT_EQ(ColourNames(),
            (std::vector<std::string>{"Blue", "Green", "Grey", "Orange", "Red", "SharePoint teal", "Teams purple"}));
  // With no email, AccountDetail shows Detail after the kind's name. With the empty kind it shows
  // the email, even though Detail is still set.
  config::Account a = account("s3");
  a.Email = "";
  a.Detail = "http://127.0.0.1:9000";
  EXPECT_EQ(AccountDetail(a), "S3 storage \xC2\xB7 http://127.0.0.1:9000");
  a.Kind = "";
  a.Email = "ada@example.com";
  EXPECT_EQ(AccountDetail(a), "Microsoft 365 \xC2\xB7 ada@example.com");
}

// A service of sites for the classification: libraries per site (or a
// failure status), folder names per library.
struct FakeSites {
  // The status function finds the code again by matching the message "boom N" against this map. A
  // site mapped to 0 therefore reports status 0, the same as an error that carries no status.
  std::map<std::string, int> fail;  // site -> HTTP status (0: a failure without one)
  std::map<std::string, std::vector<std::string>> libraries;
  std::map<std::string, std::vector<std::string>> folders;
  std::set<std::string> folder_fail;

  // The lambdas capture this, so the FakeSites must outlive the lister. A site or library missing
  // from the maps gets an empty list.
  SiteLister Lister() {
    SiteLister l;
    l.libraries = [this](const std::string& site) -> Result<std::vector<std::string>> {
      if (auto it = fail.find(site); it != fail.end())
        return std::unexpected(Error("boom " + std::to_string(it->second)));
      return libraries[site];
    };
    l.top_folders = [this](const std::string& lib) -> Result<std::vector<std::string>> {
      if (folder_fail.count(lib)) return std::unexpected(Error("folders failed"));
      return folders[lib];
    };
    l.status = [this](const Error& e) {
      for (const auto& [site, status] : fail) {
        if (e.Message() == "boom " + std::to_string(status)) return status;
      }
      return 0;
    };
    return l;
  }
};

// As the table has it: an exact "General" folder in the first library makes a site "teams", while
// the lower-case "general" and a "General" found only in the second library do not. Sites with no
// libraries, or whose folder listing fails, are "sharepoint". A 401 or 403 is "noaccess", and
// other failures give an empty kind.
TEST(ClassifySitesTest, KindsOfSites) {
  FakeSites f;
  f.libraries = {
      {"teams", {"L1", "L2"}}, {"lower", {"L3"}}, {"second", {"L4", "L5"}}, {"empty", {}}, {"folderfail", {"L6"}}};
  f.folders = {{"L1", {"Shared", "General"}}, {"L3", {"general"}}, {"L5", {"General"}}};
  f.folder_fail = {"L6"};
  f.fail = {{"denied", 403}, {"expired", 401}, {"missing", 404}, {"broken", 500}, {"offline", 0}};
  const std::map<std::string, std::string> want{{"teams", "teams"},
                                                {"lower", "sharepoint"},
                                                {"second", "sharepoint"},
                                                {"empty", "sharepoint"},
                                                {"folderfail", "sharepoint"},
                                                {"denied", "noaccess"},
                                                {"expired", "noaccess"},
                                                {"missing", ""},
                                                {"broken", ""},
                                                {"offline", ""}};
  // "me" goes first, and because got must equal want, the callback is never called for it.
  std::vector<std::string> ids{"me"};
  for (const auto& [id, kind] : want) ids.push_back(id);
  std::mutex mu;
  std::map<std::string, std::string> got;
  // The callback can run on several worker threads at once, so got is guarded by the mutex. The
  // emplace check fails if an ID is handed over twice.
  ClassifySites(f.Lister(), ids, [&](const std::string& id, const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(got.emplace(id, kind).second) << id << " handed twice";
  });
  // "me" is the user's OneDrive: never asked about.
  EXPECT_EQ(got, want);
}

// Forty sites, each listing sleeping 2 ms, keep enough listings pending to reach the bound. The
// final checks ask that ClassifySites returns only after all 40 callbacks have run, never runs
// more than four listings at once, and does overlap at least two.
TEST(ClassifySitesTest, AtMostFourListingsAtATime) {
  FakeSites f;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(Sprintf("s%d", i));
    f.libraries[ids.back()] = {};
  }
  // Each listing takes a moment, so that listings overlap as far as the
  // bound lets them.
  std::atomic<int> in_flight{0}, most{0}, done{0};
  SiteLister l = f.Lister();
  l.libraries = [&](const std::string&) -> Result<std::vector<std::string>> {
    const int now = in_flight.fetch_add(1) + 1;
    // On failure, compare_exchange_weak reloads m, and the loop ends once the stored peak is at
    // least now. For example, with a peak of 3, now = 4 stores 4; if another thread has stored 5
    // in the meantime, m becomes 5 and the loop stops.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    in_flight.fetch_sub(1);
    return std::vector<std::string>{};
  };
  ClassifySites(l, ids, [&](const std::string&, const std::string&) { done.fetch_add(1); });
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2);
}

// Each call to Next returns a new token, and only the latest token is current. Calling Next
// without keeping its value makes the token of any listing still running stale.
TEST(GenerationTest, OnlyTheLatestListingApplies) {
  Generation g;
  const uint64_t first = g.Next();
  const uint64_t second = g.Next();
  EXPECT_FALSE(g.Current(first));
  EXPECT_TRUE(g.Current(second));
  g.Next();  // a reset drops the listing under way too
  EXPECT_FALSE(g.Current(second));
}

}  // namespace
}  // namespace nimbrel::ui::model
