// The add-drive wizard and its folder browsers. The Microsoft browser runs
// the application's own code (without a window) against the fake Graph
// service; the rclone browser and the whole way from an account to a mounted
// drive run through the real window under Xvfb, with Debian's rclone,
// s3rver and FUSE.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"
#include "config/config.h"
#include "integration/mount_support.h"
#include "integration/window_driver.h"
#include "mount/mount.h"
#include "rclone/rclone.h"
#include "s3rver.h"
#include "support/closed_port.h"
#include "support/fake_graph.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "ui/app.h"
#include "ui/model/theme.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;

// The application without a window: UI work runs at once on the thread that
// hands it over, under the lock the test takes to read or act.
class GraphBrowserTest : public ::testing::Test {
 protected:
  // Builds the memory sink that every logger made by start() writes to, so errors() can read the
  // log, and the single account a config gets when it names none. The account's Remote
  // "tsr-acct-1" is the key start() registers the token source under, so the two must stay equal.
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    account_ = {
        .ID = "a1", .Name = "Ada Lovelace", .Email = "ada@contoso.com", .Remote = "tsr-acct-1", .Kind = "microsoft"};
  }

  // Makes an App without a window from cfg, with a debug-level logger writing only to sink_. It
  // then registers a token source for "tsr-acct-1", makes every mount attempt fail, and builds the
  // page under the UI lock. The caller owns the App. A test whose accounts use other remotes
  // registers their token sources itself after this returns.
  std::unique_ptr<App> start(config::Config cfg = {}) {
    // Only an empty account list gets the fixture's account. A config that brings its own accounts
    // keeps them as given, which is how the signed-out and two-account tests replace it.
    if (cfg.Accounts.empty()) cfg.Accounts.push_back(account_);
    auto app = std::make_unique<App>(
        "0.3.3", std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_}), cfg);
    {
      // The token map is written under tokMu, its own mutex, not under the UI lock that lockUi()
      // takes.
      std::lock_guard<std::mutex> lock(app->tokMu);
      // Every token request for this remote answers the same text at once, so no sign-in or
      // refresh is involved.
      app->tokens["tsr-acct-1"] = [](const Context&) -> Result<std::string> { return std::string("good-token"); };
    }
    // No drive of these tests is mounted for real.
    app->hooks.mount_remote = [](const Context&, const std::string&,
                                 const mount::Options&) -> Result<std::unique_ptr<mount::Mount>> {
      // A drive these tests create is only saved to the configuration. Any try to mount it ends in
      // this error instead of reaching FUSE.
      return Fail("mounting is not part of this test");
    };
    // UI work runs at once under this lock on the thread that hands it over. So building the page
    // may already choose the only account and start the site search, which the first test relies
    // on.
    auto lock = app->lockUi();
    app->buildContent();
    return app;
  }

  // Waits, with a bound, for `pred` to hold of the application's state.
  template <class Pred>
  bool until(App& app, Pred pred, std::chrono::milliseconds bound = 20s) {
    // The deadline is fixed once. Each check takes the UI lock and drops it before sleeping, so
    // work handed over from other threads can get the lock and apply its results between checks.
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      {
        auto lock = app.lockUi();
        // pred runs under the lock, so it can read the wizard's state directly. It returns true on
        // the first check that holds, even when that is the very first one.
        if (pred()) return true;
      }
      // The time is checked only after pred has been tried, so a state that comes about just
      // before the deadline is still seen. The 5 ms pause keeps the loop from holding the lock
      // almost all the time.
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool idle(App& app) {
    // True once the Graph browser counts no load under way. Tests call it after an action made
    // under the lock, so that action's loads have already been counted.
    return until(app, [&] { return app.wizard->Graph().Loads() == 0; });
  }
  std::vector<std::string> siteNames(App& app) {
    // The display names in list order. A name's position is the row index that SelectSite takes.
    // Callers already hold the UI lock.
    std::vector<std::string> names;
    for (const graph::Site& s : app.wizard->Graph().Sites()) names.push_back(s.DisplayName);
    return names;
  }
  std::vector<std::string> folderNames(App& app) {
    std::vector<std::string> names;
    for (const graph::Item& i : app.wizard->Graph().Folders()) names.push_back(i.Name);
    return names;
  }
  int siteRow(App& app, const std::string& name) {
    // Turns a site's name into its row in the list shown now. A name not in the list records a
    // failure without stopping the test.
    auto names = siteNames(app);
    auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    return static_cast<int>(it - names.begin());
  }
  int folderRow(App& app, const std::string& name) {
    // The same lookup for the folders of the library shown now. Its result is the row that
    // EnterFolder takes.
    auto names = folderNames(app);
    auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    return static_cast<int>(it - names.begin());
  }
  std::string errors() {
    // Collects only records that are at ERROR level and carry msg=ui, one per line. An empty
    // result means the UI logged no error. Tests also use it as the failure message and search it
    // for Graph error texts.
    std::string out;
    for (const std::string& r : sink_->Records()) {
      if (r.find("level=ERROR") != std::string::npos && r.find("msg=ui") != std::string::npos) out += r + "\n";
    }
    return out;
  }

  // Members are built in the order they are declared. home_ must come before the ScopedEnv members
  // that read home_.path(), and graph_ before env_graph_, which points the program at
  // graph_.root(). They are torn down in reverse order, so the environment is restored before the
  // folder and the server go.
  support::TempFolder home_;
  support::ScopedEnv env_home_{"HOME", PathText(home_.path())};
  support::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", PathText(home_.path() / "config")};
  support::FakeGraph graph_;
  support::ScopedEnv env_graph_{"NIMBREL_GRAPH_ENDPOINT", graph_.root()};
  std::shared_ptr<MemorySink> sink_;
  config::Account account_;
};

// The whole Microsoft path on one account. Sites are listed and classified, a search narrows the
// list, sites that are refused, empty or failing are handled, then the OneDrive and Teams
// libraries are walked and a drive record is saved and checked field by field. A second drive with
// the same name in another case is refused.
TEST_F(GraphBrowserTest, SitesKindsLibrariesFoldersAndTheDriveRecord) {
  // A Teams site (its first library has a top-level "General"), a SharePoint
  // site whose folder is "general" in lower case, a site the user may not
  // read, one whose libraries fail otherwise, one without libraries, and the
  // user's own OneDrive.
  graph_.AddDrive("d-teams").name = "Documents";
  // A path with a slash makes nested folders. The library's top level shows "General" only, and
  // "Reports" sits inside it.
  graph_.AddFolder("d-teams", "General/Reports");
  graph_.AddFolder("d-teams", "Shared");
  graph_.AddDrive("d-wiki").name = "Wiki";
  graph_.AddFolder("d-wiki", "Pages");
  graph_.AddDrive("d-sp").name = "Documents";
  graph_.AddFolder("d-sp", "general");
  graph_.AddDrive("d-me").name = "OneDrive - Contoso";
  graph_.AddFolder("d-me", "A/B");
  // Marks d-me as the signed-in user's own drive. The wizard lists it as "My OneDrive" although no
  // site of that name was added.
  graph_.SetMyDrive("d-me");
  graph_.AddSite("s-teams", "Project Falcon", {"d-teams", "d-wiki"});
  graph_.AddSite("s-sp", "accounting", {"d-sp"});
  graph_.AddSite("s-secret", "Board", {});
  graph_.AddSite("s-broken", "Zeta", {});
  graph_.AddSite("s-empty", "Empty Site", {});
  // Listing this site's libraries answers 403 every time. The next line makes "Zeta" answer 500.
  // These two give the kinds "noaccess" and "" below.
  graph_.FailAlways("/sites/s-secret/drives", 403);
  graph_.FailAlways("/sites/s-broken/drives", 500);

  auto app = start();
  // One account: building the page chose it without leaving the first step
  // and started the site search.
  ASSERT_TRUE(until(*app, [&] { return app->wizard->Graph().Sites().size() == 6; })) << errors();
  {
    auto lock = app->lockUi();
    // Still on step 0 with the only account chosen at selection 0, and Next is already enabled.
    EXPECT_EQ(app->wizard->Step(), 0);
    EXPECT_EQ(app->wizard->Account(), "a1");
    EXPECT_EQ(app->wizard->AccountSelection(), 0);
    EXPECT_TRUE(app->wizard->NextOn());
    // "My OneDrive" comes first. The other sites follow sorted without regard to case, which is
    // why "accounting" comes before "Board".
    EXPECT_EQ(siteNames(*app),
              (std::vector<std::string>{"My OneDrive", "accounting", "Board", "Empty Site", "Project Falcon", "Zeta"}));
    // The count in the status includes "My OneDrive": 5 + 1 = 6.
    EXPECT_EQ(app->wizard->Graph().Status(), "6 sites. Pick one.");
  }
  // The kind of each site, keyed by site ID, with "me" for the user's own drive. A top-level
  // "General" folder in the first library makes "teams". Lower-case "general" or no library at all
  // makes "sharepoint". A 403 makes "noaccess", and a 500 leaves the kind empty.
  const std::map<std::string, std::string> kinds{{"me", "onedrive"},     {"s-teams", "teams"},
                                                 {"s-sp", "sharepoint"}, {"s-secret", "noaccess"},
                                                 {"s-broken", ""},       {"s-empty", "sharepoint"}};
  // Kinds come after the list is shown, one by one, so the test waits until all six are present
  // before it compares the map.
  EXPECT_TRUE(until(*app, [&] { return app->wizard->Graph().SiteKind().size() == kinds.size(); }));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Graph().SiteKind(), kinds);
  }

  // A search for a word lists only what it finds, without "My OneDrive".
  {
    auto lock = app->lockUi();
    // A search for a word replaces the list. It is started under the UI lock, like every action of
    // the wizard.
    app->wizard->Graph().LoadSites("Falcon");
  }
  ASSERT_TRUE(until(*app, [&] { return app->wizard->Graph().Sites().size() == 1; }));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(siteNames(*app), std::vector<std::string>{"Project Falcon"});
    // The status uses the same template for any count, so one site reads "1 sites".
    EXPECT_EQ(app->wizard->Graph().Status(), "1 sites. Pick one.");
    // A search of only blanks counts as no search. The full list, with "My OneDrive", comes back.
    app->wizard->Graph().LoadSites("  ");
  }
  ASSERT_TRUE(until(*app, [&] { return app->wizard->Graph().Sites().size() == 6; }));

  // The Folder step of the chosen account; Next waits for a library.
  {
    auto lock = app->lockUi();
    // The Folder step of a Microsoft account shows the Graph browser, not the rclone card. Next
    // stays off until a library is chosen.
    app->wizard->ShowStep(1);
    EXPECT_FALSE(app->wizard->RcCard());
    EXPECT_FALSE(app->wizard->NextOn());
    // "Board" answers 403 for its libraries, so the browser says so, offers no library and keeps
    // Next off.
    app->wizard->Graph().SelectSite(siteRow(*app, "Board"));
  }
  ASSERT_TRUE(idle(*app));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Graph().Status(), "You do not have access to this site's document libraries.");
    EXPECT_TRUE(app->wizard->Graph().Libraries().empty());
    EXPECT_EQ(app->wizard->Graph().SiteKind().at("s-secret"), "noaccess");
    EXPECT_FALSE(app->wizard->NextOn());
    // A site with no libraries gets its own status. Neither this nor the 403 above logs a UI
    // error; only the 500 of "Zeta" does.
    app->wizard->Graph().SelectSite(siteRow(*app, "Empty Site"));
  }
  ASSERT_TRUE(idle(*app));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Graph().Status(), "This site has no document libraries.");
    EXPECT_EQ(errors(), "");
    app->wizard->Graph().SelectSite(siteRow(*app, "Zeta"));
  }
  ASSERT_TRUE(idle(*app));
  EXPECT_NE(errors().find("graph: 500"), std::string::npos) << errors();

  // The user's own OneDrive: one library, "OneDrive", chosen at once.
  {
    auto lock = app->lockUi();
    // The user's own drive gets one library, named "OneDrive" and not the drive's own name. It is
    // chosen at once and its top folders are loaded without another click.
    app->wizard->Graph().SelectSite(siteRow(*app, "My OneDrive"));
  }
  // Both conditions are needed. Loads reaching zero alone could happen before the folders of the
  // library chosen by itself have arrived.
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && !app->wizard->Graph().Folders().empty(); }));
  {
    auto lock = app->lockUi();
    ASSERT_EQ(app->wizard->Graph().Libraries().size(), 1u);
    EXPECT_EQ(app->wizard->Graph().Libraries()[0].Name, "OneDrive");
    EXPECT_EQ(app->wizard->Graph().LibrarySelection(), 0);
    EXPECT_EQ(folderNames(*app), std::vector<std::string>{"A"});
    // The status shows site, library and path, joined by the separator the wizard draws. At the
    // top the proposed name is the site's name.
    EXPECT_EQ(app->wizard->Graph().Status(), "Drive will show My OneDrive \xE2\x80\xBA OneDrive \xE2\x80\xBA /");
    EXPECT_EQ(app->wizard->Graph().PathLabel(), "/");
    EXPECT_EQ(app->wizard->Label(), "My OneDrive");
    EXPECT_TRUE(app->wizard->NextOn());
    // Starts the listing of "A". The walk below expects to start from "/A" once that listing has
    // arrived.
    app->wizard->Graph().EnterFolder(folderRow(*app, "A"));
  }
  // Walking down and up: the path, the proposed name and the status follow.
  struct Walk {
    std::function<void()> act;
    const char* path_label;
    const char* label;
  };
  // Down into "B", then up twice back to the top. At each level the proposed name becomes that
  // folder's name, and at the top it is the site's name again.
  const Walk walk[] = {
      {[&] { app->wizard->Graph().EnterFolder(folderRow(*app, "B")); }, "/A/B", "B"},
      {[&] { app->wizard->Graph().FolderUp(); }, "/A", "A"},
      {[&] { app->wizard->Graph().FolderUp(); }, "/", "My OneDrive"},
  };
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().PathLabel() == "/A"; }));
  EXPECT_EQ(app->wizard->Label(), "A");
  // Each step is run under the lock. The test then waits for no load and the expected path label,
  // and checks the proposed name under a new lock.
  for (const Walk& w : walk) {
    SCOPED_TRACE(w.path_label);
    {
      auto lock = app->lockUi();
      w.act();
    }
    ASSERT_TRUE(until(
        *app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().PathLabel() == w.path_label; }));
    // This lock is held until the end of the loop body, so the check reads the same state the wait
    // saw.
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Label(), w.label);
  }
  // At the top the up button does nothing.
  const int before = graph_.Count("/children");
  {
    auto lock = app->lockUi();
    app->wizard->Graph().FolderUp();
    EXPECT_EQ(app->wizard->Graph().Loads(), 0);
  }
  EXPECT_EQ(graph_.Count("/children"), before);

  // A Teams site: two libraries, the first chosen; then the second by name.
  {
    auto lock = app->lockUi();
    // Right after a new site is chosen, Next is off because its libraries have not arrived yet.
    app->wizard->Graph().SelectSite(siteRow(*app, "Project Falcon"));
    EXPECT_FALSE(app->wizard->NextOn());
  }
  // "General" and "Shared" are the top folders of the first library, which is chosen by itself.
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Folders().size() == 2; }));
  {
    auto lock = app->lockUi();
    ASSERT_EQ(app->wizard->Graph().Libraries().size(), 2u);
    EXPECT_EQ(app->wizard->Graph().Library()->ID, "d-teams");
    EXPECT_EQ(folderNames(*app), (std::vector<std::string>{"General", "Shared"}));
    // SelectLibrary takes the library's name, as the select hands it over. This loads that
    // library's folders.
    app->wizard->Graph().SelectLibrary("Wiki");
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Library()->ID == "d-wiki"; }));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(folderNames(*app), std::vector<std::string>{"Pages"});
    // A name that matches no library changes nothing, which is checked at once under the same
    // lock.
    app->wizard->Graph().SelectLibrary("Nothing by that name");
    EXPECT_EQ(app->wizard->Graph().Library()->ID, "d-wiki");
    // Back to the first library by its name, "Documents".
    app->wizard->Graph().SelectLibrary("Documents");
  }
  ASSERT_TRUE(until(
      *app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Library()->ID == "d-teams"; }));
  {
    auto lock = app->lockUi();
    app->wizard->Graph().EnterFolder(folderRow(*app, "General"));
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().PathLabel() == "/General"; }));

  // Name and look, then the record, field by field.
  {
    auto lock = app->lockUi();
    // Step 2 is the last one, so the Next button reads "Create drive". The proposed name is the
    // folder entered, "General".
    app->wizard->ShowStep(2);
    EXPECT_EQ(app->wizard->NextText(), "Create drive");
    EXPECT_EQ(app->wizard->Label(), "General");
    EXPECT_TRUE(app->wizard->NextOn());
    // The blanks around the name are dropped before saving: the record's Label is "Falcon
    // General".
    app->wizard->SetLabel("  Falcon General  ");
    app->wizard->SelectIcon(2);    // folder
    app->wizard->SelectColour(0);  // Blue
    // Saving moves to the drives page and resets the wizard to step 0 with an empty name, but the
    // account stays chosen.
    app->wizard->CreateDrive();
    EXPECT_EQ(app->page, "drives");
    EXPECT_EQ(app->wizard->Step(), 0);
    EXPECT_EQ(app->wizard->Label(), "");
    EXPECT_EQ(app->wizard->Account(), "a1");
  }
  // Reads the configuration from the XDG_CONFIG_HOME that env_xdg_ set, the same place the App
  // saved to.
  auto saved = config::Load();
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->Profiles.has_value());
  ASSERT_EQ(saved->Profiles->size(), 1u);
  // A Graph drive has no rclone remote but does carry the library's drive ID. Source is site and
  // library, and Path has no leading slash. It is read-only and mounts automatically.
  const config::Profile want{.Label = "Falcon General",
                             .Backend = "graph",
                             .Account = "a1",
                             .Remote = "",
                             .DriveID = "d-teams",
                             .Source = "Project Falcon \xE2\x80\xBA Documents",
                             .Path = "General",
                             .Icon = "folder",
                             .Colour = "Blue",
                             .IconFile = "",
                             .MountDir = "",
                             .ReadOnly = true,
                             .AutoMount = true,
                             .ManualRemount = false};
  EXPECT_EQ(saved->Profiles->front(), want);

  // The account stays chosen with its browser emptied; the Folder step
  // loads it again. The same name in another case is refused, quoting the
  // existing label.
  {
    auto lock = app->lockUi();
    // After saving, the browser's site list is emptied. Showing the Folder step again loads it
    // anew.
    EXPECT_TRUE(app->wizard->Graph().Sites().empty());
    app->wizard->ShowStep(1);
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Sites().size() == 6 && app->wizard->Graph().Loads() == 0; }));
  {
    auto lock = app->lockUi();
    app->wizard->Graph().SelectSite(siteRow(*app, "accounting"));
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Library() != nullptr; }));
  {
    auto lock = app->lockUi();
    app->wizard->ShowStep(2);
    // "FALCON general" differs from the saved name only in case. The wizard refuses it, stays on
    // step 2 and logs an error that quotes the existing label.
    app->wizard->SetLabel("FALCON general");
    app->wizard->CreateDrive();
    EXPECT_EQ(app->wizard->Step(), 2);
  }
  // The log record carries the quotes escaped with a backslash, so the search text does too.
  EXPECT_NE(errors().find("a drive named \\\"Falcon General\\\" already exists"), std::string::npos) << errors();
  EXPECT_EQ(config::Load()->Profiles->size(), 1u);
}

TEST_F(GraphBrowserTest, PagesOfSitesAndFolders) {
  // Fifty entries per page, so every long listing needs several requests that follow a skip token.
  graph_.page_size = 50;
  graph_.AddDrive("d-big").name = "Documents";
  // 230 sites, plus "Big library" below, make 231, which is five pages: 4 × 50 + 31.
  for (int i = 0; i < 230; ++i) graph_.AddSite(Sprintf("s%03d", i), Sprintf("Site %03d", i), {});
  graph_.AddSite("s-big", "Big library", {"d-big"});
  // 460 folders in one library: nine full pages and a tenth of ten.
  for (int i = 0; i < 460; ++i) graph_.AddFolder("d-big", Sprintf("Folder %04d", i));
  auto app = start();
  // 231 sites over five pages, and "My OneDrive".
  ASSERT_TRUE(until(*app, [&] { return app->wizard->Graph().Sites().size() == 232; })) << errors();
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Graph().Status(), "232 sites. Pick one.");
    app->wizard->Graph().SelectSite(siteRow(*app, "Big library"));
  }
  ASSERT_TRUE(until(*app, [&] {
    return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Folders().size() == 460;
  })) << errors();
  // At least 4 follow-up requests for the site pages and 9 for the folder pages. The first page of
  // each listing carries no token.
  EXPECT_GE(graph_.Count("$skiptoken="), 4 + 9);
  auto lock = app->lockUi();
  // Pages are joined in the order they came, so the first and last folders are the first and last
  // added.
  EXPECT_EQ(app->wizard->Graph().Folders().front().Name, "Folder 0000");
  EXPECT_EQ(app->wizard->Graph().Folders().back().Name, "Folder 0459");
}

// Answers that arrive after a newer request has replaced them are dropped, for site searches, site
// libraries and folder listings alike. Refused and failing folder listings leave the folder shown
// as it was and say why.
TEST_F(GraphBrowserTest, LateAnswersAreDroppedAndFolderFailuresShown) {
  graph_.AddDrive("d1").name = "Documents";
  // "Slow" gets a subfolder, so entering it has something to list.
  graph_.AddFolder("d1", "Slow/Inside");
  graph_.AddFolder("d1", "Fast");
  graph_.AddFolder("d1", "Locked");
  graph_.AddFolder("d1", "Broken");
  graph_.AddDrive("d2").name = "Other";
  graph_.AddSite("s1", "First", {"d1"});
  graph_.AddSite("s2", "Second", {"d2"});
  auto app = start();
  // The search and the classification of its sites are done.
  ASSERT_TRUE(until(*app, [&] {
    return app->wizard->Graph().Sites().size() == 3 && app->wizard->Graph().Loads() == 0 &&
           app->wizard->Graph().SiteKind().size() == 3;
  })) << errors();

  // A slow search overtaken by a newer one: the newer one's sites stay.
  graph_.Hold("search=First");
  {
    auto lock = app->lockUi();
    app->wizard->Graph().LoadSites("First");
  }
  // Waits until the first search is really held at the server before the second one starts, so the
  // order of the answers is known.
  ASSERT_TRUE(support::WaitFor([&] { return graph_.Waiting() == 1; }));
  {
    auto lock = app->lockUi();
    app->wizard->Graph().LoadSites("Second");
  }
  // One load is still counted, the held search, while the newer search's single site is already
  // shown.
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 1 && app->wizard->Graph().Sites().size() == 1; }));
  // The older answer now arrives last. The newer list must stay.
  graph_.Release("search=First");
  ASSERT_TRUE(idle(*app));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(siteNames(*app), std::vector<std::string>{"Second"});
    EXPECT_EQ(app->wizard->Graph().Status(), "1 sites. Pick one.");
    // An empty search lists every site again.
    app->wizard->Graph().LoadSites("");
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Sites().size() == 3; }));
  // Each listing's sites are then classified by their libraries, after the
  // list is shown: s1's were asked for at start, after the overtaken search
  // and after this listing. Those must not be caught by the hold below.
  ASSERT_TRUE(support::WaitFor([&] { return graph_.Count("/sites/s1/drives") == 3; }))
      << graph_.Count("/sites/s1/drives");

  // A second site chosen while the first one's libraries are on their way.
  graph_.Hold("/sites/s1/drives");
  {
    auto lock = app->lockUi();
    app->wizard->Graph().SelectSite(siteRow(*app, "First"));
  }
  ASSERT_TRUE(support::WaitFor([&] { return graph_.Waiting() == 1; }));
  {
    auto lock = app->lockUi();
    app->wizard->Graph().SelectSite(siteRow(*app, "Second"));
  }
  // The held request is still counted, while "Second"'s library is already chosen.
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 1 && app->wizard->Graph().Library() != nullptr; }));
  // The late libraries of "First" must not replace those of "Second".
  graph_.Release("/sites/s1/drives");
  ASSERT_TRUE(idle(*app));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Graph().Site()->ID, "s2");
    EXPECT_EQ(app->wizard->Graph().Library()->ID, "d2");
    ASSERT_EQ(app->wizard->Graph().Libraries().size(), 1u);
    EXPECT_EQ(app->wizard->Graph().Libraries()[0].Name, "Other");
    // Choosing "First" again, with no hold now, shows its four top folders: Slow, Fast, Locked and
    // Broken.
    app->wizard->Graph().SelectSite(siteRow(*app, "First"));
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Folders().size() == 4; }));

  // A slow folder listing overtaken by a newer one: the newer one stays.
  graph_.Hold("root:/Slow:/children");
  {
    auto lock = app->lockUi();
    app->wizard->Graph().EnterFolder(folderRow(*app, "Slow"));
    // The folder shown changes when its listing arrives.
    EXPECT_EQ(app->wizard->Graph().Path(), "");
  }
  ASSERT_TRUE(support::WaitFor([&] { return graph_.Waiting() == 1; }));
  {
    auto lock = app->lockUi();
    // FolderUp runs while the path is still the top. EnterFolder then finds "Fast" in the top list
    // that is still shown.
    app->wizard->Graph().FolderUp();
    app->wizard->Graph().EnterFolder(folderRow(*app, "Fast"));
  }
  // The held listing of "Slow" is still counted, while "Fast" is already shown.
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 1 && app->wizard->Graph().PathLabel() == "/Fast"; }));
  graph_.Release("root:/Slow:/children");
  ASSERT_TRUE(idle(*app));
  {
    auto lock = app->lockUi();
    // "Fast" stays after the late answer for "Slow". It has no subfolders, so the list is empty,
    // and the proposed name is "Fast".
    EXPECT_EQ(app->wizard->Graph().PathLabel(), "/Fast");
    EXPECT_EQ(app->wizard->Graph().Path(), "Fast");
    EXPECT_TRUE(app->wizard->Graph().Folders().empty());
    EXPECT_EQ(app->wizard->Label(), "Fast");
    app->wizard->Graph().FolderUp();
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().PathLabel() == "/"; }));

  // Refused (403) and failing (500) folder listings: the error is shown, the
  // folder shown stays (path, list and what a click builds), and the status
  // says which folder could not be opened and why.
  struct Failure {
    const char* folder;
    int status;
  };
  for (const Failure& f : {Failure{"Locked", 403}, Failure{"Broken", 500}}) {
    SCOPED_TRACE(f.folder);
    // Gives that folder's listing the status and a Graph error body. The logged error quotes the
    // body's code and message.
    graph_.Fail(std::string("root:/") + f.folder + ":/children", f.status,
                R"({"error":{"code":"denied","message":"no entry"}})");
    {
      auto lock = app->lockUi();
      app->wizard->Graph().EnterFolder(folderRow(*app, f.folder));
    }
    ASSERT_TRUE(idle(*app));
    // The error reads "graph:", the status, the code, then the message, for example "graph: 403
    // denied: no entry".
    EXPECT_NE(errors().find(Sprintf("graph: %d denied: no entry", f.status)), std::string::npos) << errors();
    auto lock = app->lockUi();
    // The folder shown stays the top, with its four folders. The status names the folder, for
    // example "Could not open /Locked: graph: 403 denied: no entry".
    EXPECT_EQ(app->wizard->Graph().Path(), "");
    EXPECT_EQ(app->wizard->Graph().PathLabel(), "/");
    EXPECT_EQ(app->wizard->Graph().Folders().size(), 4u);
    EXPECT_EQ(app->wizard->Graph().Status(),
              Sprintf("Could not open /%s: graph: %d denied: no entry", f.folder, f.status));
  }
  // A click in the list shown builds a path that exists.
  {
    auto lock = app->lockUi();
    // The rows left after the failures still index the top list, so a click on "Fast" builds the
    // path "Fast".
    app->wizard->Graph().EnterFolder(folderRow(*app, "Fast"));
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().PathLabel() == "/Fast"; }));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Graph().Path(), "Fast");
  }
}

// With two accounts each having their own drive, a slow answer for the first account that arrives
// after the user has moved to the second must not replace the second's library or folders.
TEST_F(GraphBrowserTest, MyOneDriveOfAnotherAccountArrivingLateIsDropped) {
  // Two users, each with a OneDrive of their own; no other site.
  graph_.AddDrive("d-a").name = "OneDrive - Ada";
  graph_.AddFolder("d-a", "Ada's");
  graph_.AddDrive("d-b").name = "OneDrive - Bo";
  graph_.AddFolder("d-b", "Bo's");
  // Binds each token to a drive, so the user's own drive answers per token.
  graph_.AddUser("token-a", "d-a");
  graph_.AddUser("token-b", "d-b");
  config::Config cfg;
  cfg.Accounts = {{.ID = "a", .Name = "Ada", .Email = "ada@contoso.com", .Remote = "tsr-a", .Kind = "microsoft"},
                  {.ID = "b", .Name = "Bo", .Email = "bo@contoso.com", .Remote = "tsr-b", .Kind = "microsoft"}};
  auto app = start(cfg);
  {
    std::lock_guard<std::mutex> lock(app->tokMu);
    // One token source per remote. The token-a and token-b texts are what the fake server tells
    // the users apart by.
    app->tokens["tsr-a"] = [](const Context&) -> Result<std::string> { return std::string("token-a"); };
    app->tokens["tsr-b"] = [](const Context&) -> Result<std::string> { return std::string("token-b"); };
  }
  // Chooses the account and waits for its sites (only "My OneDrive"), with
  // `loads` listings left under way.
  auto mine = [&](const std::string& account, int loads) {
    {
      auto lock = app->lockUi();
      app->wizard->ChooseAccount(account, true);
    }
    ASSERT_TRUE(until(*app, [&] {
      return app->wizard->Graph().Loads() == loads && app->wizard->Graph().Sites().size() == 1;
    })) << errors();
  };
  ASSERT_NO_FATAL_FAILURE(mine("a", 0));
  // Ada's OneDrive answers slowly; meanwhile the user moves to Bo's.
  graph_.Hold("token:token-a");
  {
    auto lock = app->lockUi();
    app->wizard->Graph().SelectSite(siteRow(*app, "My OneDrive"));
  }
  ASSERT_TRUE(support::WaitFor([&] { return graph_.Waiting() == 1; }));
  // One load is still under way: the held request of the first account.
  ASSERT_NO_FATAL_FAILURE(mine("b", 1));
  {
    auto lock = app->lockUi();
    app->wizard->Graph().SelectSite(siteRow(*app, "My OneDrive"));
  }
  // The second account's folder is shown while the first account's answer is still held.
  ASSERT_TRUE(until(*app, [&] {
    return app->wizard->Graph().Loads() == 1 && folderNames(*app) == std::vector<std::string>{"Bo's"};
  })) << errors();
  // Ada's answer arrives last.
  graph_.Release("token:token-a");
  ASSERT_TRUE(idle(*app));
  auto lock = app->lockUi();
  EXPECT_EQ(app->wizard->Account(), "b");
  ASSERT_NE(app->wizard->Graph().Library(), nullptr);
  EXPECT_EQ(app->wizard->Graph().Library()->ID, "d-b");
  ASSERT_EQ(app->wizard->Graph().Libraries().size(), 1u);
  EXPECT_EQ(app->wizard->Graph().Libraries()[0].ID, "d-b");
  EXPECT_EQ(folderNames(*app), std::vector<std::string>{"Bo's"});
  // Two requests for the user's own drive in all, one for each time "My OneDrive" was chosen.
  EXPECT_EQ(graph_.Count("/me/drive"), 2);
}

// Choosing a site at once drops the previous site's libraries, selection and folders. The select
// cannot choose a library of the earlier site, and a failed listing of the new site leaves no
// library and Next off.
TEST_F(GraphBrowserTest, ASiteLoadingOrFailingOffersNoLibraryOfTheSiteBefore) {
  graph_.AddDrive("d1").name = "Documents";
  graph_.AddFolder("d1", "Reports");
  graph_.AddDrive("d2").name = "Archive";
  graph_.AddSite("s1", "First", {"d1"});
  graph_.AddSite("s2", "Second", {"d2"});
  auto app = start();
  ASSERT_TRUE(until(*app, [&] {
    return app->wizard->Graph().Sites().size() == 3 && app->wizard->Graph().Loads() == 0 &&
           app->wizard->Graph().SiteKind().size() == 3;
  })) << errors();
  {
    auto lock = app->lockUi();
    app->wizard->ShowStep(1);
    app->wizard->Graph().SelectSite(siteRow(*app, "First"));
  }
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Graph().Loads() == 0 && app->wizard->Graph().Library() != nullptr; }));
  {
    auto lock = app->lockUi();
    EXPECT_TRUE(app->wizard->NextOn());
  }
  // The second site's libraries are on their way, then fail.
  graph_.Hold("/sites/s2/drives");
  {
    auto lock = app->lockUi();
    // Right after the choice, nothing of "First" is offered: no libraries, selection -1, no
    // library, no folders and Next off.
    app->wizard->Graph().SelectSite(siteRow(*app, "Second"));
    EXPECT_TRUE(app->wizard->Graph().Libraries().empty()) << "the select offers nothing of the first site";
    EXPECT_EQ(app->wizard->Graph().LibrarySelection(), -1);
    EXPECT_EQ(app->wizard->Graph().Library(), nullptr);
    EXPECT_TRUE(app->wizard->Graph().Folders().empty());
    EXPECT_FALSE(app->wizard->NextOn());
    // What the select would hand over if it still showed "Documents".
    app->wizard->Graph().SelectLibrary("Documents");
    EXPECT_EQ(app->wizard->Graph().Library(), nullptr);
    EXPECT_FALSE(app->wizard->NextOn());
  }
  ASSERT_TRUE(support::WaitFor([&] { return graph_.Waiting() == 1; }));
  // The failure is set before the release, so the held request is answered with 500.
  graph_.FailAlways("/sites/s2/drives", 500);
  graph_.Release("/sites/s2/drives");
  ASSERT_TRUE(idle(*app));
  EXPECT_NE(errors().find("graph: 500"), std::string::npos) << errors();
  auto lock = app->lockUi();
  EXPECT_EQ(app->wizard->Graph().Site()->ID, "s2");
  EXPECT_EQ(app->wizard->Graph().Library(), nullptr);
  EXPECT_TRUE(app->wizard->Graph().Libraries().empty());
  EXPECT_FALSE(app->wizard->NextOn());
  // The status begins with the reason and the Graph error.
  EXPECT_TRUE(app->wizard->Graph().Status().starts_with("Could not list this site's libraries: graph: 500"))
      << app->wizard->Graph().Status();
}

TEST_F(GraphBrowserTest, NoClientLeavesTheBrowserAsItWas) {
  graph_.AddSite("s1", "First", {});
  config::Config cfg;
  config::Account signed_out = account_;
  signed_out.Remote = "";  // signed out: no token source can work
  cfg.Accounts.push_back(signed_out);
  auto app = start(cfg);
  // With no usable token the App logs an error and starts no load. The wait needs both.
  ASSERT_TRUE(until(*app, [&] { return app->wizard->Graph().Loads() == 0 && !errors().empty(); }));
  auto lock = app->lockUi();
  // The browser keeps its first state: no sites, the initial status and no kind for "s1".
  EXPECT_TRUE(app->wizard->Graph().Sites().empty());
  EXPECT_EQ(app->wizard->Graph().Status(), "Pick a site, a library and a folder.");
  EXPECT_EQ(app->wizard->Graph().SiteKind().count("s1"), 0u);
}

// The rclone browser and the drive it creates, for real: Debian's rclone
// with its own configuration, s3rver for S3 storage, a local folder standing
// in for Google Drive, and the drive mounted through FUSE by the drive
// sessions.
class RcloneBrowserTest : public ::testing::Test {
 protected:
  // Needs rclone and starts the S3 server with buckets alpha, beta and gamma. HOME then moves to
  // the temporary folder. A local folder tree gets a file in Work, and rclone.conf defines
  // tsr-acct-1 as S3 against the server and tsr-acct-2 as an alias of that folder. Test files are
  // uploaded with rclone.
  void SetUp() override {
    auto exe = rclone::Path();
    ASSERT_TRUE(exe) << "rclone is needed (run scripts/setup): " << exe.error().Message();
    // The buckets are made under the temporary home. ASSERT_NO_FATAL_FAILURE stops SetUp if Start
    // fails.
    ASSERT_NO_FATAL_FAILURE(s3_.Start(home_.path() / "s3", {"alpha", "beta", "gamma"}));
    // The program's home from here on (s3rver was found in the real one).
    env_home_.Set("HOME", PathText(home_.path()));
    gdrive_ = home_.path() / "gdrive";
    std::filesystem::create_directories(gdrive_ / "Work" / "2024");
    std::filesystem::create_directories(gdrive_ / "Photos");
    support::WriteFile(gdrive_ / "Work" / "plan.txt", "the plan\n");
    // Keys and endpoint of the S3 server. RCLONE_CONFIG points rclone here through env_rclone_.
    support::WriteFile(home_.path() / "rclone.conf",
                       "[tsr-acct-1]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = S3RVER\n"
                       "secret_access_key = S3RVER\nendpoint = " +
                           s3_.Endpoint() +
                           "\n\n"
                           // Google Drive's stand-in: a local folder under the remote's name.
                           "[tsr-acct-2]\ntype = alias\nremote = " +
                           PathText(gdrive_) + "\n");
    support::WriteFile(home_.path() / "up" / "beach.txt", "sand and sea\n");
    support::WriteFile(home_.path() / "up" / "readme.txt", "alpha bucket\n");
    // The same file goes up under several names. This leaves alpha with 2024 (holding summer and
    // winter) and docs, beta with docs, and gamma empty.
    for (const auto& [file, to] :
         std::vector<std::pair<std::string, std::string>>{{"beach.txt", "alpha/2024/summer/beach.txt"},
                                                          {"beach.txt", "alpha/2024/winter/snow.txt"},
                                                          // s3rver lists a folder only when a file sits directly in it.
                                                          {"readme.txt", "alpha/2024/notes.txt"},
                                                          {"readme.txt", "alpha/docs/readme.txt"},
                                                          {"readme.txt", "beta/docs/readme.txt"}}) {
      auto out =
          nimbrel::Run(Context::Background(),
                       Command{PathText(*exe), {"copyto", PathText(home_.path() / "up" / file), "tsr-acct-1:" + to}},
                       Capture::kCombined);
      // A failed upload stops the test and shows rclone's combined output, or the reason it could
      // not run.
      ASSERT_TRUE(out && out->status.Success()) << (out ? out->out : out.error().Message());
    }
  }

  // Unlike the Graph fixture, no token or mount hook is replaced: listings run the real rclone and
  // drives really mount. The "Existing" drive makes the name refusal testable.
  std::unique_ptr<App> start(const config::Account& account) {
    config::Config cfg;
    cfg.Accounts.push_back(account);
    // A drive whose name the test reuses.
    cfg.Profiles = std::vector<config::Profile>{
        {.Label = "Existing", .Backend = "rclone", .Account = account.ID, .Remote = account.Remote, .Path = "beta"}};
    auto app = std::make_unique<App>(
        "0.3.3", std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_}), cfg);
    auto lock = app->lockUi();
    app->buildContent();
    return app;
  }
  // Polls with support::WaitFor for up to 30 s by default, taking the UI lock around each check.
  template <class Pred>
  bool until(App& app, Pred pred, std::chrono::milliseconds bound = 30s) {
    return support::WaitFor(
        [&] {
          auto lock = app.lockUi();
          return pred();
        },
        bound);
  }
  // The folder names the rclone browser shows now, in list order. The index is the row
  // EnterRcFolder takes.
  std::vector<std::string> names(App& app) {
    std::vector<std::string> out;
    for (const rclone::Entry& e : app.wizard->Rclone().Folders()) out.push_back(e.Name);
    return out;
  }
  int row(App& app, const std::string& name) {
    auto n = names(app);
    auto it = std::find(n.begin(), n.end(), name);
    EXPECT_NE(it, n.end()) << name;
    return static_cast<int>(it - n.begin());
  }
  // Waits for the listing of `label` ("/" + path) to be shown.
  bool listed(App& app, const std::string& label) {
    return until(app, [&] { return app.wizard->Rclone().Loads() == 0 && app.wizard->Rclone().PathLabel() == label; });
  }
  // Unlike the Graph fixture, any ERROR record counts, not only UI ones.
  std::string errors() {
    std::string out;
    for (const std::string& r : sink_->Records()) {
      if (r.find("level=ERROR") != std::string::npos) out += r + "\n";
    }
    return out;
  }
  // The mount place of a running drive, once it is mounted.
  std::string mounted(App& app, const std::string& label) {
    std::string dir;
    support::WaitFor([&] {
      const DriveView v = app.sessions->View(label);
      if (v.state != DriveState::kMounted || v.mounted_at.empty()) return false;
      dir = v.mounted_at;
      return true;
    });
    return dir;
  }

  support::TempFolder home_;
  // Gets no value here. SetUp sets HOME only after the S3 server has started.
  support::ScopedEnv env_home_;
  support::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", PathText(home_.path() / "config")};
  support::ScopedEnv env_rclone_{"RCLONE_CONFIG", PathText(home_.path() / "rclone.conf")};
  // The machine's CA settings break rclone's S3 client; rclone inherits
  // this process's environment.
  support::ScopedEnv aws_ca_{"AWS_CA_BUNDLE", std::nullopt};
  support::ScopedEnv ssl_file_{"SSL_CERT_FILE", std::nullopt};
  support::ScopedEnv ssl_dir_{"SSL_CERT_DIR", std::nullopt};
  support::ScopedEnv curl_ca_{"CURL_CA_BUNDLE", std::nullopt};
  support::ScopedEnv requests_ca_{"REQUESTS_CA_BUNDLE", std::nullopt};
  // Declared after the environment members, so it stops before they restore the environment.
  integration::S3Server s3_;
  std::filesystem::path gdrive_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

// An S3 account from its bucket list through folders and back, an overtaken listing dropped, the
// name refusal, and the saved drive mounted through FUSE and unmounted at shutdown.
TEST_F(RcloneBrowserTest, S3BucketsToAMountedDrive) {
  auto app = start({.ID = "s3", .Name = "Test storage", .Remote = "tsr-acct-1", .Kind = "s3", .Detail = "s3rver"});
  ASSERT_TRUE(listed(*app, "/")) << errors();
  {
    auto lock = app->lockUi();
    EXPECT_EQ(names(*app), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // At the top an S3 account shows buckets, and the proposed name is the account's name.
    EXPECT_EQ(app->wizard->Rclone().Status(), "3 buckets. Pick one.");
    EXPECT_EQ(app->wizard->Label(), "Test storage");
    app->wizard->ShowStep(1);
    EXPECT_TRUE(app->wizard->RcCard());
    EXPECT_FALSE(app->wizard->NextOn());  // a bucket must be entered first
    // Entering starts a listing. Until it arrives the status shows the loading text.
    app->wizard->EnterRcFolder(row(*app, "alpha"));
    EXPECT_EQ(app->wizard->Rclone().Status(), "Loading\xE2\x80\xA6");
  }
  ASSERT_TRUE(listed(*app, "/alpha"));
  {
    auto lock = app->lockUi();
    // Only folders are listed; the files beside them are not.
    EXPECT_EQ(names(*app), (std::vector<std::string>{"2024", "docs"}));
    EXPECT_EQ(app->wizard->Rclone().Status(), "Drive will show Test storage \xE2\x80\xBA /alpha (2 folders)");
    EXPECT_EQ(app->wizard->Label(), "alpha");
    EXPECT_TRUE(app->wizard->NextOn());
    // Row 0 is "2024", the first folder in the sorted list.
    app->wizard->EnterRcFolder(0);
  }
  ASSERT_TRUE(listed(*app, "/alpha/2024"));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(names(*app), (std::vector<std::string>{"summer", "winter"}));
    // The remote path is the remote name, a colon, then the path.
    EXPECT_EQ(app->wizard->RcRemotePath(), "tsr-acct-1:alpha/2024");
    // Two steps up from "/alpha/2024" lead back to the bucket list, where Next is off again.
    app->wizard->RcFolderUp();
    app->wizard->RcFolderUp();
  }
  ASSERT_TRUE(listed(*app, "/"));
  {
    auto lock = app->lockUi();
    EXPECT_EQ(app->wizard->Rclone().Status(), "3 buckets. Pick one.");
    EXPECT_FALSE(app->wizard->NextOn());
  }
  // Two folders clicked quickly, the first one's listing held so that it
  // arrives last: only the second one's listing applies.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = true;
    bool waiting = false;
    bool answered = false;
  };
  auto held = std::make_shared<Held>();
  {
    auto lock = app->lockUi();
    // Wraps the current listing function. The wrapper keeps the shared state alive by copying the
    // pointer, and blocks only listings of "gamma".
    app->wizard->Rclone().list = [held, real = app->wizard->Rclone().list](const Context& c,
                                                                           const std::string& location) {
      if (location.ends_with(":gamma")) {
        std::unique_lock<std::mutex> l(held->mu);
        held->waiting = true;
        held->cv.notify_all();
        held->cv.wait(l, [&] { return !held->hold; });
      }
      auto listed = real(c, location);
      if (location.ends_with(":gamma")) {
        std::lock_guard<std::mutex> l(held->mu);
        held->answered = true;
      }
      return listed;
    };
    // All three actions run under one lock, before any listing can apply. The gamma listing blocks
    // in the wrapper, and beta's is the newest.
    app->wizard->EnterRcFolder(row(*app, "gamma"));
    app->wizard->RcFolderUp();
    app->wizard->EnterRcFolder(row(*app, "beta"));
  }
  // The blocked gamma listing is still counted while beta is already shown.
  ASSERT_TRUE(
      until(*app, [&] { return app->wizard->Rclone().Loads() == 1 && app->wizard->Rclone().PathLabel() == "/beta"; }));
  {
    std::unique_lock<std::mutex> l(held->mu);
    // Makes sure gamma's listing is really blocked before releasing it, so its answer comes last.
    ASSERT_TRUE(held->cv.wait_for(l, 20s, [&] { return held->waiting; }));
    held->hold = false;
    held->cv.notify_all();
  }
  ASSERT_TRUE(support::WaitFor([&] {
    std::lock_guard<std::mutex> l(held->mu);
    return held->answered;
  }));
  // No load left means gamma's late answer has been handled, and the checks below see its result.
  ASSERT_TRUE(until(*app, [&] { return app->wizard->Rclone().Loads() == 0; }));
  {
    auto lock = app->lockUi();
    // Beta's path and folders stay; gamma's answer was dropped.
    EXPECT_EQ(app->wizard->Rclone().PathLabel(), "/beta");
    EXPECT_EQ(app->wizard->RcRemotePath(), "tsr-acct-1:beta");
    EXPECT_EQ(names(*app), std::vector<std::string>{"docs"});
    app->wizard->RcFolderUp();
  }
  ASSERT_TRUE(listed(*app, "/"));
  {
    auto lock = app->lockUi();
    app->wizard->EnterRcFolder(row(*app, "alpha"));
  }
  ASSERT_TRUE(listed(*app, "/alpha"));
  {
    auto lock = app->lockUi();
    // From step 1, NextStep moves to the name step and proposes the bucket's name.
    app->wizard->NextStep();
    EXPECT_EQ(app->wizard->Step(), 2);
    EXPECT_EQ(app->wizard->Label(), "alpha");
    // Differs from "Existing" only in case, so it is refused and the wizard stays on step 2.
    app->wizard->SetLabel("existing");
    app->wizard->NextStep();
    EXPECT_EQ(app->wizard->Step(), 2);
  }
  EXPECT_NE(errors().find("a drive named \\\"Existing\\\" already exists"), std::string::npos) << errors();
  {
    auto lock = app->lockUi();
    app->wizard->SetLabel("Alpha Photos");
    // On the last step NextStep creates the drive, just as the "Create drive" button does.
    app->wizard->NextStep();
    EXPECT_EQ(app->page, "drives");
    EXPECT_EQ(app->wizard->Step(), 0);
    EXPECT_EQ(app->wizard->Label(), "");
  }
  // An rclone drive keeps its remote, takes the account's name as Source, and is writable. Icon
  // and colour are the ones chosen when none is picked.
  const config::Profile want{.Label = "Alpha Photos",
                             .Backend = "rclone",
                             .Account = "s3",
                             .Remote = "tsr-acct-1",
                             .Source = "Test storage",
                             .Path = "alpha",
                             .Icon = "drive",
                             .Colour = "Teams purple",
                             .ReadOnly = false,
                             .AutoMount = true};
  auto saved = config::Load();
  // Two drives: "Existing" and the new one, which is last.
  ASSERT_TRUE(saved && saved->Profiles && saved->Profiles->size() == 2);
  EXPECT_EQ(saved->Profiles->back(), want);
  // The drive sessions mount it: the bucket's files through FUSE.
  const std::string dir = mounted(*app, "Alpha Photos");
  ASSERT_FALSE(dir.empty()) << errors();
  EXPECT_EQ(support::ReadFile(std::filesystem::path(dir) / "docs" / "readme.txt"), "alpha bucket\n");
  EXPECT_EQ(support::ReadFile(std::filesystem::path(dir) / "2024" / "summer" / "beach.txt"), "sand and sea\n");
  // Shutting down unmounts the drive, so its files are gone from the mount place.
  app->shutdown();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "docs"));
}

// At the top of a Google account the top level itself can be the drive. The drive created from a
// folder is writable through its mount.
TEST_F(RcloneBrowserTest, GoogleTopLevelCountsAndTheDriveIsWritable) {
  auto app =
      start({.ID = "g", .Name = "Ada Google", .Email = "ada@example.com", .Remote = "tsr-acct-2", .Kind = "google"});
  ASSERT_TRUE(listed(*app, "/")) << errors();
  {
    auto lock = app->lockUi();
    EXPECT_EQ(names(*app), (std::vector<std::string>{"Photos", "Work"}));
    // At the top the status already offers a drive, and the proposed name is "Google Drive". The
    // remote path has nothing after the colon.
    EXPECT_EQ(app->wizard->Rclone().Status(), "Drive will show Ada Google \xE2\x80\xBA / (2 folders)");
    EXPECT_EQ(app->wizard->Label(), "Google Drive");
    EXPECT_EQ(app->wizard->RcRemotePath(), "tsr-acct-2:");
    app->wizard->ShowStep(1);
    // Unlike S3, Next is on at the top level.
    EXPECT_TRUE(app->wizard->NextOn());
    app->wizard->EnterRcFolder(row(*app, "Work"));
  }
  ASSERT_TRUE(listed(*app, "/Work"));
  {
    auto lock = app->lockUi();
    app->wizard->ShowStep(2);
    EXPECT_EQ(app->wizard->Label(), "Work");
    app->wizard->CreateDrive();
    EXPECT_EQ(app->page, "drives");
  }
  auto saved = config::Load();
  ASSERT_TRUE(saved && saved->Profiles && saved->Profiles->size() == 2);
  EXPECT_EQ(saved->Profiles->back().Path, "Work");
  EXPECT_EQ(saved->Profiles->back().Source, "Ada Google");
  EXPECT_FALSE(saved->Profiles->back().ReadOnly);
  const std::string dir = mounted(*app, "Work");
  ASSERT_FALSE(dir.empty()) << errors();
  EXPECT_EQ(support::ReadFile(std::filesystem::path(dir) / "plan.txt"), "the plan\n");
  // Writable: a file written through the drive lands in the folder.
  support::WriteFile(std::filesystem::path(dir) / "new.txt", "written\n");
  // The write goes through the mount, so the test waits for it to reach the folder rather than
  // reading it at once.
  EXPECT_TRUE(support::WaitFor([&] { return support::ReadFile(gdrive_ / "Work" / "new.txt") == "written\n"; }));
  app->shutdown();
}

// ---- The real window: every step for each kind of account, in both
// variants, reached through "-show add:1", "add:2" and "add:3" ----

// A private X server and session bus for the program.
class WizardScreens : public RcloneBrowserTest {
 protected:
  // Runs the base SetUp first and returns if it failed, because its ASSERTs only left that
  // function. Then starts Xvfb and reads its display number, starts the watcher in a private
  // session bus and reads its address, and makes the screenshot folder.
  void SetUp() override {
    RcloneBrowserTest::SetUp();
    if (HasFatalFailure()) return;
    auto xvfb = LookPath("Xvfb");
    ASSERT_TRUE(xvfb) << "Xvfb is missing: install the Debian package xvfb (scripts/setup does)";
    // -displayfd 1 makes Xvfb write its display number to standard output, which is piped here.
    // -noreset keeps the server alive when the last client leaves.
    Command x{PathText(*xvfb), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}};
    x.stdout_mode = Stream::kPipe;
    auto xp = Process::Start(Context::Background(), x);
    ASSERT_TRUE(xp) << xp.error().Message();
    xvfb_ = std::move(*xp);
    auto line = xvfb_->ReadStdoutLine();
    ASSERT_TRUE(line && !line->empty()) << "Xvfb did not say its display";
    display_ = ":" + *line;
    auto runner = LookPath("dbus-run-session");
    ASSERT_TRUE(runner) << "dbus-run-session is missing: install the Debian package dbus";
    Command bus{PathText(*runner), {"--", PathText(support::ToolPath("sni_watcher"))}};
    // TearDown closes this pipe before waiting for the process.
    bus.stdin_mode = Stream::kPipe;
    bus.stdout_mode = Stream::kPipe;
    auto bp = Process::Start(Context::Background(), bus);
    ASSERT_TRUE(bp) << bp.error().Message();
    bus_ = std::move(*bp);
    auto address = bus_->ReadStdoutLine();
    ASSERT_TRUE(address && address->starts_with("address=")) << "the watcher stand-in did not start";
    // Drops the eight characters of "address=".
    bus_address_ = address->substr(8);
    ASSERT_EQ(bus_->ReadStdoutLine(), "ready");
    shots_ = support::BuildDir() / "ui-screenshots";
    std::filesystem::create_directories(shots_);
    // The probe port must be held before any program starts.
    ASSERT_NE(probe_.port(), 0);
  }
  // Ends every program started, first with Terminate, then Kill if 20 s pass, and reaps each. Then
  // it ends the bus and the X server.
  void TearDown() override {
    for (auto& p : apps_) {
      if (!p->TryWait()) {
        p->Terminate();
        support::WaitFor([&] { return p->TryWait().has_value(); }, 20s);
        if (!p->TryWait()) p->Kill();
      }
      p->Wait();
    }
    if (bus_) {
      bus_->CloseStdin();
      bus_->Wait();
    }
    if (xvfb_) xvfb_->Kill();
  }

  // Starts the program (a later start hands its page to the first one).
  Process* show(const std::string& page, const std::string& variant) {
    Command cmd{PathText(support::BuildDir() / "nimbrel"), {"tray", "-show", page}};
    cmd.set_env["DISPLAY"] = display_;
    cmd.set_env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    cmd.set_env["HOME"] = PathText(home_.path());
    cmd.set_env["XDG_CONFIG_HOME"] = PathText(home_.path() / "config");
    cmd.set_env["NIMBREL_UI_TEXT_DUMP"] = PathText(home_.path() / "texts.txt");
    cmd.set_env["NIMBREL_PROBE_ADDR"] = probe_.address();
    cmd.set_env["NIMBREL_GRAPH_ENDPOINT"] = graph_.root();
    cmd.set_env["GTK_THEME"] = variant == "dark" ? "Adwaita:dark" : "Adwaita";
    cmd.set_env["ASAN_OPTIONS"] = "detect_leaks=0";
    cmd.unset_env = {"WAYLAND_DISPLAY"};
    cmd.stderr_mode = Stream::kNull;
    auto p = Process::Start(Context::Background(), cmd);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    apps_.push_back(std::move(*p));
    return apps_.back().get();
  }
  // Polls the text file the program writes until it holds the text, within WaitFor's default
  // bound.
  bool shows(const std::string& text) {
    return support::WaitFor(
        [&] { return support::ReadFile(home_.path() / "texts.txt").find(text) != std::string::npos; });
  }
  // Grabs the root window of the private display, cropped to its top-left 960×680, into the
  // screenshot folder.
  void screenshot(const std::string& name) {
    auto import = LookPath("import");
    ASSERT_TRUE(import) << "import is missing: install the Debian package imagemagick";
    // The frame that shows the text is on the screen a moment later.
    std::this_thread::sleep_for(300ms);
    Command cmd{PathText(*import), {"-window", "root", "-crop", "960x680+0+0", PathText(shots_ / (name + ".png"))}};
    cmd.set_env["DISPLAY"] = display_;
    auto out = nimbrel::Run(Context::Background(), cmd);
    ASSERT_TRUE(out && out->status.Success());
  }
  // One account and no drives, written where the program reads its configuration under the
  // temporary home.
  void settings(const std::string& account) {
    support::WriteFile(home_.path() / "config" / "Nimbrel" / "config.json",
                       R"({"accounts": [)" + account + R"(], "profiles": []})");
  }

  // Only the window fixtures need a Graph server, so the base fixture has none.
  support::FakeGraph graph_;
  std::unique_ptr<Process> xvfb_, bus_;
  std::vector<std::unique_ptr<Process>> apps_;
  std::string display_, bus_address_;
  // A closed loopback port, held: the network probe never leaves the machine.
  support::ClosedPort probe_;
  std::filesystem::path shots_;
};

// For each variant and kind of account, opens the wizard on step 2, then hands steps 3 and 1 to
// the running copy, screenshotting each. Every kind gets a fresh first copy.
TEST_F(WizardScreens, EveryStepForEachKindInBothVariants) {
  graph_.AddDrive("d-teams").name = "Documents";
  graph_.AddFolder("d-teams", "General/Reports");
  graph_.AddDrive("d-sp").name = "Documents";
  graph_.AddFolder("d-sp", "Invoices");
  graph_.AddSite("s-teams", "Project Falcon", {"d-teams"});
  graph_.AddSite("s-sp", "Accounting", {"d-sp"});
  graph_.AddSite("s-board", "Board", {});
  graph_.FailAlways("/sites/s-board/drives", 403);
  // The Microsoft account's token, fresh for years, in its rclone remote.
  support::WriteFile(home_.path() / "rclone.conf",
                     support::ReadFile(home_.path() / "rclone.conf") +
                         "\n[tsr-acct-3]\ntype = onedrive\ndrive_type = business\ndrive_id = d-teams\n"
                         "token = {\"access_token\":\"good-token\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\","
                         "\"expiry\":\"2099-01-01T00:00:00Z\"}\n");
  // One kind of account: its name, its account entry for the configuration, the text drawn once
  // the Folder step has loaded, and the text expected on the name step.
  struct Kind {
    const char* name;
    const char* account;
    const char* folder_text;  // drawn once the Folder step has loaded
    const char* name_text;    // the proposed name on the last step
  };
  // Microsoft shows 4 sites (three plus "My OneDrive"), Google its top level, and S3 its three
  // buckets.
  const Kind kinds[] = {
      {"microsoft",
       R"({"id": "m", "name": "Ada Lovelace", "email": "ada@contoso.com", "remote": "tsr-acct-3", "kind": "microsoft"})",
       "4 sites. Pick one.", "Create drive"},
      {"google",
       R"({"id": "g", "name": "Ada Google", "email": "ada@example.com", "remote": "tsr-acct-2", "kind": "google"})",
       "Drive will show Ada Google \xE2\x80\xBA / (2 folders)", "Google Drive"},
      {"s3", R"({"id": "s3", "name": "Test storage", "remote": "tsr-acct-1", "kind": "s3", "detail": "s3rver"})",
       "3 buckets. Pick one.", "Test storage"},
  };
  for (const char* variant : {"light", "dark"}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(variant) + " " + k.name);
      // Written before each first start, so every kind starts on its own account.
      settings(k.account);
      // Removes the text file so that shows() cannot match texts of the earlier copy.
      std::filesystem::remove(home_.path() / "texts.txt");
      Process* app = show("add:2", variant);
      ASSERT_TRUE(app);
      ASSERT_TRUE(shows(k.folder_text)) << support::ReadFile(home_.path() / "texts.txt");
      if (std::string(k.name) == "microsoft") {
        // The badges come as the sites are classified.
        EXPECT_TRUE(support::WaitFor([&] { return graph_.Count("/sites/s-board/drives") > 0; }));
      }
      screenshot(std::string("wizard-2-") + k.name + "-" + variant);
      // A second start hands "add:3" to the first copy. The screenshot then shows the first copy's
      // window.
      ASSERT_TRUE(show("add:3", variant));
      ASSERT_TRUE(shows("Name and look"));
      ASSERT_TRUE(shows(k.name_text));
      screenshot(std::string("wizard-3-") + k.name + "-" + variant);
      ASSERT_TRUE(show("add:1", variant));
      ASSERT_TRUE(shows("Which account?"));
      screenshot(std::string("wizard-1-") + k.name + "-" + variant);
      // Ends the first copy before the next kind. TearDown reaps every process anyway.
      app->Terminate();
      EXPECT_TRUE(support::WaitFor([&] { return app->TryWait().has_value(); }));
    }
  }
}

// ---- Through the real window: clicks, double-clicks and keys on the
// program under Xvfb, from the account to a mounted drive ----

// The name entry and the up button have no text of their own.
constexpr const char* kNameEntry = "##label";
// The identifier the window gives the up button, used both to click it and to read its state.
constexpr const char* kUp = "folder-up";

class WizardWindow : public RcloneBrowserTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Needs FUSE, sets up the window driver, and adds tsr-acct-4 and a Microsoft remote to the
  // rclone configuration that the program reads through RCLONE_CONFIG.
  void SetUp() override {
    RcloneBrowserTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mount::Installed().Installed) << "FUSE is needed: apt install fuse3 (run scripts/setup)";
    ASSERT_TRUE(ui_.Setup());
    // Google Drive's stand-in: a remote of type local, whose top level is
    // the program's working folder.
    support::WriteFile(home_.path() / "rclone.conf",
                       support::ReadFile(home_.path() / "rclone.conf") + "\n[tsr-acct-4]\ntype = local\n" +
                           // A Microsoft account whose token stays fresh for years.
                           "\n[tsr-acct-3]\ntype = onedrive\ndrive_type = business\ndrive_id = d-teams\n"
                           "token = {\"access_token\":\"good-token\",\"token_type\":\"Bearer\",\"refresh_token\":"
                           "\"r\",\"expiry\":\"2099-01-01T00:00:00Z\"}\n");
  }
  // A failed test may leave a mount behind; it is detached before the
  // temporary home goes.
  void TearDown() override {
    // Lazily unmounts every mount, live or stale, under the program's home, and ignores failures.
    for (const auto& mp : mount::testing::StaleOrLiveMountsUnder(PathText(ui_.Home()) + "/")) {
      (void)nimbrel::Run(Context::Background(),
                         Command{PathText(LookPath("fusermount3").value_or("fusermount3")), {"-u", "-z", mp}},
                         Capture::kCombined);
    }
  }

  // Settings with one account and the drive "Existing"; the program opens
  // on the wizard.
  bool start(const std::string& account_json) {
    // The drive "Existing" does not mount automatically, so the only mount in a test is the one it
    // creates. The program runs in the local folder tree, which the local remote shows as its top
    // level, with the CA variables removed from its environment.
    ui_.WriteSettings(R"({"accounts": [)" + account_json +
                      R"(], "profiles": [{"label": "Existing", "backend": "rclone", "remote": "tsr-acct-1", )"
                      R"("path": "beta", "icon": "drive", "colour": "Blue", "auto_mount": false}]})");
    return ui_.Start(
        {.args = {"tray", "-show", "add"},
         .variant = GetParam(),
         .env = {{"RCLONE_CONFIG", PathText(home_.path() / "rclone.conf")}, {"NIMBREL_GRAPH_ENDPOINT", graph_.root()}},
         .unset_env = {"AWS_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"},
         .dir = PathText(gdrive_)});
  }
  void shot(const std::string& name) { ui_.Screenshot("wizard-window-" + name); }
  bool hasRow(const std::string& text) { return ui_.Find(text, "row").has_value(); }
  // Waits until every one of these rows is drawn (the widget record may
  // come a frame after the texts).
  bool rows(const std::vector<std::string>& texts) {
    // Polls for up to 20 s until each text has a row in the widget record.
    return window::WaitFor(
        [&] { return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return hasRow(t); }); }, 20s);
  }
  // The drive records as the program saved them.
  std::optional<config::Config> saved() {
    // The program's configuration lives under the driver's home, not this fixture's.
    // XDG_CONFIG_HOME points there only until this call returns.
    support::ScopedEnv xdg("XDG_CONFIG_HOME", PathText(ui_.Home() / "config"));
    auto cfg = config::Load();
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
    if (!cfg) return std::nullopt;
    return *cfg;
  }
  // The folder a drive with this label mounts at under the program's home.
  std::filesystem::path placeOf(const std::string& label) { return ui_.Home() / "Nimbrel" / label; }
  // A pixel of a screenshot, as ImageMagick reads it.
  model::Colour pixel(const std::filesystem::path& png, int x, int y) {
    // ImageMagick crops one pixel at (x, y) and prints it as text with 8-bit channels.
    const std::string out = window::RunTool({window::Need("convert", "imagemagick"), PathText(png), "-crop",
                                             Sprintf("1x1+%d+%d", x, y), "-depth", "8", "txt:-"},
                                            {});
    // A comment line, then "0,0: (r,g,b)  #RRGGBB  srgb(...)".
    const size_t hash = out.find(" #");
    // Needs six hex digits after " #", from 2 to 7 places past it, so the output must reach 8
    // places past. Otherwise a default colour is returned, which will not match a badge.
    if (hash == std::string::npos || hash + 8 > out.size()) return {};
    auto hex = [&](size_t at) { return static_cast<uint8_t>(std::strtoul(out.substr(at, 2).c_str(), nullptr, 16)); };
    // Red, green and blue from the hex digits in pairs, fully opaque.
    return {hex(hash + 2), hex(hash + 4), hex(hash + 6), 255};
  }
  // The colour of the kind badge drawn at the trailing edge of a site's row.
  bool badgeIs(const std::filesystem::path& png, const std::string& site, std::string_view kind) {
    auto row = ui_.Find(site, "row");
    if (!row) return false;
    // The badge is 22 units round, 10 units in from the row's end; its
    // left side is clear of the letter.
    const model::Colour got = pixel(png, row->x + row->w - 10 - 19, row->CentreY());
    const model::Colour want = model::BadgeFor(kind).colour;
    // Each channel may be off by up to 23, which leaves room for smoothing at the badge's edge.
    const bool near = std::abs(got.r - want.r) < 24 && std::abs(got.g - want.g) < 24 && std::abs(got.b - want.b) < 24;
    if (!near) {
      ADD_FAILURE() << site << ": badge " << int(got.r) << "," << int(got.g) << "," << int(got.b) << ", not " << kind
                    << " " << int(want.r) << "," << int(want.g) << "," << int(want.b);
    }
    return near;
  }
  // Ends the program, expects exit code 0, and expects no mount left under its home, so shutdown
  // unmounted the drive.
  void quit() {
    ui_.App()->Terminate();
    EXPECT_EQ(ui_.WaitExit().code, 0);
    EXPECT_EQ(mount::testing::StaleOrLiveMountsUnder(PathText(ui_.Home()) + "/"), std::vector<std::string>{});
  }

  support::FakeGraph graph_;
  window::WindowDriver ui_;
};

// The test names end with the variant, "light" or "dark".
INSTANTIATE_TEST_SUITE_P(Variants, WizardWindow, ::testing::Values("light", "dark"),
                         [](const auto& info) { return info.param; });

// In the real window, an S3 account's buckets are browsed by clicks, double-clicks and keys, a
// duplicate name is refused in a dialog, and the drive created is mounted and saved.
TEST_P(WizardWindow, S3AccountToAMountedBucket) {
  ASSERT_TRUE(
      start(R"({"id": "s3", "name": "Test storage", "remote": "tsr-acct-1", "kind": "s3", "detail": "s3rver"})"));
  ASSERT_TRUE(ui_.WaitText("Which account?"));
  shot("s3-1-account");
  ASSERT_TRUE(ui_.Click("Test storage", "row"));
  ASSERT_TRUE(ui_.WaitText("3 buckets. Pick one."));
  EXPECT_TRUE(rows({"alpha", "beta", "gamma"}));
  // At the bucket list, Next is off and there is nothing to go up to.
  EXPECT_EQ(ui_.StateOf("Next", "button"), "disabled");
  EXPECT_EQ(ui_.StateOf(kUp, "button"), "disabled");
  shot("s3-2-buckets");
  // A click only selects; a double-click enters the bucket.
  ASSERT_TRUE(ui_.Click("gamma", "row"));
  EXPECT_EQ(ui_.StateOf("Next", "button"), "disabled");
  ASSERT_TRUE(ui_.DoubleClick("alpha", "row"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Test storage \xE2\x80\xBA /alpha (2 folders)"));
  EXPECT_TRUE(rows({"2024", "docs"}));
  // The bucket list is gone once alpha's folders are drawn.
  EXPECT_FALSE(hasRow("beta"));
  ASSERT_TRUE(ui_.WaitState("Next", "enabled", "button"));
  shot("s3-2-bucket");
  // The keyboard: the first row, and Enter opens it.
  ui_.Key("Down Return");
  ASSERT_TRUE(ui_.WaitText("Drive will show Test storage \xE2\x80\xBA /alpha/2024 (2 folders)"));
  EXPECT_TRUE(rows({"summer", "winter"}));
  ASSERT_TRUE(ui_.Click(kUp, "button"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Test storage \xE2\x80\xBA /alpha (2 folders)"));
  ASSERT_TRUE(ui_.Click(kUp, "button"));
  ASSERT_TRUE(ui_.WaitText("3 buckets. Pick one."));
  ASSERT_TRUE(ui_.WaitState("Next", "disabled", "button"));
  ASSERT_TRUE(ui_.DoubleClick("alpha", "row"));
  ASSERT_TRUE(ui_.WaitText("/alpha (2 folders)"));
  ASSERT_TRUE(ui_.Click("Next", "button"));

  ASSERT_TRUE(ui_.WaitState("Create drive", "enabled", "button"));
  EXPECT_TRUE(ui_.Shows("alpha"));
  shot("s3-3-name");
  // Retype replaces the whole entry. The text is then awaited so the click acts on the new name.
  ASSERT_TRUE(ui_.Retype(kNameEntry, "existing"));
  ASSERT_TRUE(ui_.WaitText("existing"));
  ASSERT_TRUE(ui_.Click("Create drive", "button"));
  // The dialog shows the quotes as they are, unlike the escaped log record.
  ASSERT_TRUE(ui_.WaitText("a drive named \"Existing\" already exists"));
  shot("s3-3-duplicate");
  ASSERT_TRUE(ui_.Click("OK", "button"));
  ASSERT_TRUE(ui_.WaitGone("already exists"));
  ASSERT_TRUE(ui_.Retype(kNameEntry, "Alpha Photos"));
  ASSERT_TRUE(ui_.WaitText("Alpha Photos"));
  ASSERT_TRUE(ui_.Click("Create drive", "button"));

  const std::filesystem::path place = placeOf("Alpha Photos");
  // Creating the drive mounts it at once; the drives page says where.
  ASSERT_TRUE(ui_.WaitText("Mounted at " + PathText(place), 60s));
  shot("s3-4-drives");
  EXPECT_EQ(support::ReadFile(place / "docs" / "readme.txt"), "alpha bucket\n");
  EXPECT_EQ(support::ReadFile(place / "2024" / "summer" / "beach.txt"), "sand and sea\n");
  auto cfg = saved();
  ASSERT_TRUE(cfg && cfg->Profiles && cfg->Profiles->size() == 2);
  const config::Profile& p = cfg->Profiles->back();
  EXPECT_EQ(p.Label, "Alpha Photos");
  EXPECT_EQ(p.Backend, "rclone");
  EXPECT_EQ(p.Remote, "tsr-acct-1");
  EXPECT_EQ(p.Path, "alpha");
  EXPECT_FALSE(p.ReadOnly);
  quit();
}

TEST_P(WizardWindow, GoogleStandInToAWritableDrive) {
  // Gives "Work/2024" a subfolder, so entering 2024 shows one folder.
  std::filesystem::create_directories(gdrive_ / "Work" / "2024" / "Q1");
  ASSERT_TRUE(start(
      R"({"id": "g", "name": "Ada Google", "email": "ada@example.com", "remote": "tsr-acct-4", "kind": "google"})"));
  ASSERT_TRUE(ui_.Click("Ada Google", "row"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Ada Google \xE2\x80\xBA / (2 folders)"));
  EXPECT_TRUE(rows({"Photos", "Work"}));
  // The top level of Google Drive counts as a folder.
  ASSERT_TRUE(ui_.WaitState("Next", "enabled", "button"));
  shot("google-2-top");
  ASSERT_TRUE(ui_.DoubleClick("Work", "row"));
  // "Work" holds one folder, "2024"; the file beside it is not counted.
  ASSERT_TRUE(ui_.WaitText("Drive will show Ada Google \xE2\x80\xBA /Work (1 folders)"));
  ASSERT_TRUE(ui_.DoubleClick("2024", "row"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Ada Google \xE2\x80\xBA /Work/2024 (1 folders)"));
  EXPECT_TRUE(rows({"Q1"}));
  ASSERT_TRUE(ui_.Click(kUp, "button"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Ada Google \xE2\x80\xBA /Work (1 folders)"));
  shot("google-2-work");
  ASSERT_TRUE(ui_.Click("Next", "button"));
  ASSERT_TRUE(ui_.WaitState("Create drive", "enabled", "button"));
  // Back keeps the folder; the name proposed is the folder's.
  ASSERT_TRUE(ui_.Click("Back", "button"));
  ASSERT_TRUE(ui_.WaitText("/Work (1 folders)"));
  ASSERT_TRUE(ui_.Click("Next", "button"));
  ASSERT_TRUE(ui_.WaitState("Create drive", "enabled", "button"));
  shot("google-3-name");
  ASSERT_TRUE(ui_.Click("Create drive", "button"));

  const std::filesystem::path place = placeOf("Work");
  ASSERT_TRUE(ui_.WaitText("Mounted at " + PathText(place), 60s));
  shot("google-4-drives");
  EXPECT_EQ(support::ReadFile(place / "plan.txt"), "the plan\n");
  support::WriteFile(place / "new.txt", "written\n");
  EXPECT_TRUE(support::WaitFor([&] { return support::ReadFile(gdrive_ / "Work" / "new.txt") == "written\n"; }));
  auto cfg = saved();
  ASSERT_TRUE(cfg && cfg->Profiles && cfg->Profiles->size() == 2);
  EXPECT_EQ(cfg->Profiles->back().Path, "Work");
  EXPECT_EQ(cfg->Profiles->back().Source, "Ada Google");
  // The drive keeps the local remote chosen for this account.
  EXPECT_EQ(cfg->Profiles->back().Remote, "tsr-acct-4");
  quit();
}

// In the real window, a Microsoft account's sites get their kind badges, a search narrows them and
// an empty search restores them, a refused site is handled, a library of 2000 folders is drawn
// only as far as it is seen, and a folder of the second library becomes a saved drive.
TEST_P(WizardWindow, MicrosoftSitesLibrariesAndFolders) {
  graph_.AddDrive("d-teams").name = "Documents";
  graph_.AddFolder("d-teams", "General/Reports");
  graph_.AddDrive("d-wiki").name = "Wiki";
  graph_.AddFolder("d-wiki", "Pages/2024");
  graph_.AddDrive("d-sp").name = "Documents";
  graph_.AddFolder("d-sp", "Invoices");
  graph_.AddDrive("d-me").name = "OneDrive - Contoso";
  graph_.SetMyDrive("d-me");
  graph_.AddSite("s-teams", "Project Falcon", {"d-teams", "d-wiki"});
  graph_.AddSite("s-sp", "Accounting", {"d-sp"});
  graph_.AddSite("s-board", "Board", {});
  graph_.FailAlways("/sites/s-board/drives", 403);
  // A library with thousands of folders: listed whole, drawn by sight.
  graph_.page_size = 1000;
  graph_.AddDrive("d-big").name = "Archive";
  for (int i = 0; i < 2000; ++i) graph_.AddFolder("d-big", Sprintf("Box %04d", i));
  graph_.AddSite("s-big", "Archive", {"d-big"});
  ASSERT_TRUE(start(
      R"({"id": "m", "name": "Ada Lovelace", "email": "ada@contoso.com", "remote": "tsr-acct-3", "kind": "microsoft"})"));
  ASSERT_TRUE(ui_.Click("Ada Lovelace", "row"));
  // Four sites plus "My OneDrive". The big library's site is also named "Archive".
  ASSERT_TRUE(ui_.WaitText("5 sites. Pick one."));
  EXPECT_TRUE(rows({"My OneDrive", "Accounting", "Archive", "Board", "Project Falcon"}));
  // The library select stays off until a site with libraries is chosen.
  EXPECT_EQ(ui_.StateOf("Document library", "select"), "disabled");
  EXPECT_EQ(ui_.StateOf("Next", "button"), "disabled");
  // Every site gets its kind's badge as it is classified.
  ASSERT_TRUE(support::WaitFor(
      [&] { return graph_.Count("/sites/s-board/drives") > 0 && graph_.Count("/sites/s-sp/drives") > 0; }));
  std::filesystem::path png;
  const std::pair<const char*, const char*> badges[] = {
      {"My OneDrive", "onedrive"}, {"Accounting", "sharepoint"}, {"Board", "noaccess"}, {"Project Falcon", "teams"}};
  // Badges appear as sites are classified, so the screen is grabbed again until all four match,
  // for up to 60 s. The last grab is kept for the checks below, which name each site that fails.
  ASSERT_TRUE(support::WaitFor(
      [&] {
        png = ui_.Screenshot("wizard-window-ms-2-sites");
        for (const auto& [site, kind] : badges) {
          auto row = ui_.Find(site, "row");
          if (!row) return false;
          const model::Colour got = pixel(png, row->x + row->w - 10 - 19, row->CentreY());
          const model::Colour want = model::BadgeFor(kind).colour;
          if (std::abs(got.r - want.r) >= 24 || std::abs(got.g - want.g) >= 24 || std::abs(got.b - want.b) >= 24) {
            return false;
          }
        }
        return true;
      },
      60s));
  for (const auto& [site, kind] : badges) EXPECT_TRUE(badgeIs(png, site, kind));

  // A search typed and sent with Enter lists what it finds, without "My
  // OneDrive"; an empty search sent with the button lists every site again.
  ASSERT_TRUE(ui_.Type("Search sites by team or site name\xE2\x80\xA6", "Falcon"));
  ui_.Key("Return");
  ASSERT_TRUE(ui_.WaitText("1 sites. Pick one."));
  EXPECT_TRUE(rows({"Project Falcon"}));
  EXPECT_TRUE(support::WaitFor([&] { return !hasRow("Accounting") && !hasRow("My OneDrive"); }))
      << "rows of the earlier list are still drawn";
  shot("ms-2-search");
  // Clears the entry by selecting all and deleting, then sends the empty search with the search
  // button.
  ASSERT_TRUE(ui_.Click("Search sites by team or site name\xE2\x80\xA6", "entry"));
  ui_.Key("ctrl+a BackSpace");
  ASSERT_TRUE(ui_.Click("site-search", "button"));
  ASSERT_TRUE(ui_.WaitText("5 sites. Pick one."));
  EXPECT_TRUE(rows({"My OneDrive", "Accounting", "Archive", "Board", "Project Falcon"}));

  // A site the user may not read.
  ASSERT_TRUE(ui_.Click("Board", "row"));
  ASSERT_TRUE(ui_.WaitText("You do not have access to this site's document libraries."));
  EXPECT_EQ(ui_.StateOf("Document library", "select"), "disabled");
  EXPECT_EQ(ui_.StateOf("Next", "button"), "disabled");
  shot("ms-2-noaccess");

  // 2,000 folders: only the rows in sight are drawn.
  ASSERT_TRUE(ui_.Click("Archive", "row"));
  // Site and library share the name "Archive". Listing all 2000 folders may take up to 180 s.
  ASSERT_TRUE(ui_.WaitText("Drive will show Archive \xE2\x80\xBA Archive \xE2\x80\xBA /", 180s));
  EXPECT_TRUE(rows({"Box 0000", "Box 0001"}));
  EXPECT_FALSE(hasRow("Box 1999"));
  // Fewer than 100 widgets are reported, so only the rows in sight are drawn.
  EXPECT_LT(ui_.Widgets().size(), 100u);
  shot("ms-2-archive");

  ASSERT_TRUE(ui_.Click("Project Falcon", "row"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Project Falcon \xE2\x80\xBA Documents \xE2\x80\xBA /"));
  EXPECT_TRUE(rows({"General"}));
  ASSERT_TRUE(ui_.WaitState("Next", "enabled", "button"));
  // The second library, chosen in the select; then a folder in it.
  ASSERT_TRUE(ui_.Click("Documents", "select"));
  ASSERT_TRUE(ui_.Click("Wiki", "option"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Project Falcon \xE2\x80\xBA Wiki \xE2\x80\xBA /"));
  ASSERT_TRUE(ui_.DoubleClick("Pages", "row"));
  ASSERT_TRUE(ui_.WaitText("Drive will show Project Falcon \xE2\x80\xBA Wiki \xE2\x80\xBA /Pages"));
  EXPECT_TRUE(rows({"2024"}));
  shot("ms-2-folder");
  ASSERT_TRUE(ui_.Click("Next", "button"));
  ASSERT_TRUE(ui_.WaitState("Create drive", "enabled", "button"));
  ASSERT_TRUE(ui_.WaitText("Pages"));
  shot("ms-3-name");
  ASSERT_TRUE(ui_.Click("Create drive", "button"));
  // The drives page shows the new drive's source, site and library.
  ASSERT_TRUE(ui_.WaitText("Project Falcon \xE2\x80\xBA Wiki"));
  shot("ms-4-drives");
  auto cfg = saved();
  ASSERT_TRUE(cfg && cfg->Profiles && cfg->Profiles->size() == 2);
  const config::Profile& p = cfg->Profiles->back();
  EXPECT_EQ(p.Label, "Pages");
  EXPECT_EQ(p.Backend, "graph");
  EXPECT_EQ(p.Account, "m");
  EXPECT_EQ(p.Remote, "");
  EXPECT_EQ(p.DriveID, "d-wiki");
  EXPECT_EQ(p.Source, "Project Falcon \xE2\x80\xBA Wiki");
  EXPECT_EQ(p.Path, "Pages");
  // A Graph drive is saved read-only and mounts automatically, as in the record checked by the
  // Graph browser test.
  EXPECT_TRUE(p.ReadOnly);
  EXPECT_TRUE(p.AutoMount);
  quit();
}

}  // namespace
}  // namespace nimbrel::ui
