// The uninstall without a window: the confirmation's checklist, the steps in
// order with their progress texts and failure lines (faults injected into
// each step's work), which remotes are ours, the final dialog's text, and the
// clean-up of the default mount folder on real folders.
#include "ui/model/uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/wording.h"
#include "support/files.h"

namespace nimbrel::ui::model {
namespace {

namespace fs = std::filesystem;

// Each checklist line is the same bullet prefix, two spaces, the text and a newline. The first
// line comes from the wording's uninstall_remove_drives, then three fixed lines follow. The last
// line is the uninstaller wording when the argument is true and "Quit" otherwise.
TEST(UninstallTextTest, ChecklistEndsWithTheUninstallerOrQuit) {
  const Wording& w = Words();
  const std::string middle =
      "\xE2\x80\xA2  Sign out of all accounts (the saved sign-ins and keys are deleted; nothing in the cloud "
      "changes)\n"
      "\xE2\x80\xA2  Delete Nimbrel settings and logs\n"
      "\xE2\x80\xA2  Stop opening at login and remove the background service\n";
  const std::string first = "\xE2\x80\xA2  " + std::string(w.uninstall_remove_drives) + "\n";
  EXPECT_EQ(UninstallChecklist(true),
            first + middle + "\xE2\x80\xA2  " + std::string(w.uninstall_run_uninstaller) + "\n");
  EXPECT_EQ(UninstallChecklist(false), first + middle + "\xE2\x80\xA2  Quit\n");
}

// With no failures and an empty note, only the thanks line is shown. Failures follow after a blank
// line and a header, in the given order. A non-empty note is added after one more blank line.
TEST(UninstallTextTest, FinalNoteListsFailuresInOrderAndWhereTheProgramStays) {
  const std::string thanks = "Nimbrel has been removed from this computer. Thanks for trying it.";
  EXPECT_EQ(UninstalledText({}, ""), thanks);
  EXPECT_EQ(UninstalledText({"run at login: denied", "logs: busy"}, ""),
            thanks + "\n\nSome steps did not complete:\nrun at login: denied\nlogs: busy");
  EXPECT_EQ(UninstalledText({"logs: busy"}, "Its files stay in /opt/nimbrel."),
            thanks + "\n\nSome steps did not complete:\nlogs: busy\n\nIts files stay in /opt/nimbrel.");
}

// A remote is ours only if its name starts with the exact lower-case "tsr-". "tsr-" alone counts,
// but "tsr", an upper-case prefix, the prefix in the middle of a name and the empty name do not.
TEST(UninstallTextTest, OnlyOurRemotes) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {{"tsr-auth", true},    {"tsr-acct-1", true}, {"tsr-", true}, {"tsr", false},
               {"TSR-acct-1", false}, {"my-tsr-x", false},  {"src", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOurRemote(c.name), c.ours);
  }
}

// Every step's work recorded in one list, with a fault to inject per step.
struct Recorder {
  // The calls of every work hook in the order RunUninstall makes them. The tests compare the whole
  // list.
  std::vector<std::string> calls;
  std::vector<std::string> progress;
  // One "step / message" entry for each call of the failed hook.
  std::vector<std::string> warned;
  std::map<std::string, std::string> fail;  // call -> error text
  // What service_installed reports. When it is false, no elevated step runs.
  bool service = false;
  bool list_fails = false;
  // A mix of remotes: "tsr-auth" and "tsr-acct-7" are ours, while "src" and "backup" are not.
  std::vector<std::string> remotes = {"tsr-auth", "src", "tsr-acct-7", "backup"};
  // One account with a remote of ours, one signed out with an empty remote, and one whose remote
  // "backup" is not ours. Only the first leads to a sign-out deletion.
  std::vector<config::Account> accounts = {{.ID = "1", .Email = "ada@example.com", .Remote = "tsr-acct-1"},
                                           {.ID = "2", .Email = "bo@example.com", .Remote = ""},
                                           {.ID = "3", .Email = "cy@example.com", .Remote = "backup"}};

  // Records the call, then returns the injected error when the exact call text is a key of fail,
  // and Ok otherwise.
  Status result(const std::string& call) {
    calls.push_back(call);
    if (auto it = fail.find(call); it != fail.end()) return Fail(it->second);
    return Ok();
  }

  // Each hook records its call. The uninstaller path defaults to empty, and with it the run step
  // never happens.
  UninstallWork Work(const fs::path& uninstaller = {}) {
    UninstallWork w;
    w.stop_drives = [this](const Context&) {
      calls.push_back("stop drives");
      return accounts;
    };
    w.remove_sidebar_entries = [this] { return result("sidebar"); };
    w.unregister_open_live = [this] { return result("open live"); };
    w.delete_remote = [this](const Context&, const std::string& name) { return result("delete " + name); };
    // The listing is recorded even when it fails, before the error is returned.
    w.list_remotes = [this](const Context&) -> Result<std::vector<std::string>> {
      calls.push_back("list remotes");
      if (list_fails) return Fail("rclone is missing");
      return remotes;
    };
    w.set_run_at_login = [this](bool on) { return result(on ? "login on" : "login off"); };
    w.service_installed = [this] { return service; };
    w.elevate = [this](const std::vector<std::string>& args) { return result("elevate " + args[0] + " " + args[1]); };
    w.settings_file = [this]() -> Result<fs::path> {
      calls.push_back("find settings");
      return fs::path("/home/ada/.config/Nimbrel/config.json");
    };
    w.log_dir = [this]() -> Result<fs::path> {
      calls.push_back("find logs");
      return fs::path("/home/ada/.config/Nimbrel/logs");
    };
    // generic_string gives forward slashes, so the expected texts hold on every platform.
    w.remove_tree = [this](const fs::path& p) { return result("remove " + p.generic_string()); };
    w.clean_mount_folder = [this] { calls.push_back("clean mount folder"); };
    w.uninstaller = uninstaller;
    w.start_uninstaller = [this](const Context&, const fs::path& p) { return result("run " + p.generic_string()); };
    w.progress = [this](const std::string& t) { progress.push_back(t); };
    w.failed = [this](const std::string& step, const Error& e) { warned.push_back(step + " / " + e.Message()); };
    return w;
  }
};

// In the expected order, the account's remote tsr-acct-1 is deleted during sign-out, before the
// listing. The listing then deletes only the ours remotes it names. The settings step removes the
// folder that holds config.json, not the file itself.
TEST(RunUninstallTest, EveryStepInOrderOnlyOurRemotes) {
  const Wording& words = Words();
  Recorder r;
  r.service = true;
  const auto failures = RunUninstall(Context::Background(), r.Work("/opt/Nimbrel/Uninstall.exe"));
  EXPECT_TRUE(failures.empty());
  const std::vector<std::string> want = {"stop drives", "sidebar", "open live",
                                         // The signed-out account has no remote and "backup" is not ours,
                                         // though the settings name it.
                                         "delete tsr-acct-1", "list remotes", "delete tsr-auth", "delete tsr-acct-7",
                                         "login off", "elevate service uninstall", "find settings", "find logs",
                                         "remove /home/ada/.config/Nimbrel", "remove /home/ada/.config/Nimbrel/logs",
                                         "clean mount folder", "run /opt/Nimbrel/Uninstall.exe"};
  EXPECT_EQ(r.calls, want);
  const std::vector<std::string> progress = {"Removing drives\xE2\x80\xA6",
                                             std::string(words.removing_entries),
                                             "Signing out\xE2\x80\xA6",
                                             "Removing the login item\xE2\x80\xA6",
                                             std::string(words.removing_service),
                                             "Deleting settings and logs\xE2\x80\xA6",
                                             std::string(words.starting_uninstaller)};
  // There are seven progress texts for fifteen calls, so several calls run under one text.
  EXPECT_EQ(r.progress, progress);
}

// With no service and an empty uninstaller path, both steps are left out. The mount folder
// clean-up is then the last call, and it shows no progress text of its own.
TEST(RunUninstallTest, NoServiceNoUninstallerSkipsTheirSteps) {
  Recorder r;
  RunUninstall(Context::Background(), r.Work());
  for (const std::string& c : r.calls) {
    EXPECT_FALSE(c.starts_with("elevate")) << "no administrator prompt without the service";
    EXPECT_FALSE(c.starts_with("run ")) << c;
  }
  EXPECT_EQ(r.calls.back(), "clean mount folder");
  EXPECT_EQ(r.progress.back(), "Deleting settings and logs\xE2\x80\xA6");
}

// Each failure becomes "label: message". The sign-out line names the account's email and the
// remote line names the remote. The settings removal succeeds here while the logs removal fails,
// so only "logs" is listed.
TEST(RunUninstallTest, FailuresAreListedInOrderAndTheRestStillRuns) {
  const Wording& words = Words();
  Recorder r;
  r.service = true;
  r.fail = {{"sidebar", "bookmarks are read-only"},
            {"delete tsr-acct-1", "rclone: exit status 1"},
            {"delete tsr-auth", "rclone: exit status 1"},
            {"elevate service uninstall", "administrator approval was not given"},
            {"remove /home/ada/.config/Nimbrel/logs", "busy"},
            {"run /u", "not found"}};
  const auto failures = RunUninstall(Context::Background(), r.Work("/u"));
  const std::vector<std::string> want = {
      "sidebar entries: bookmarks are read-only",
      "sign out ada@example.com: rclone: exit status 1",
      "remove remote tsr-auth: rclone: exit status 1",
      std::string(words.service_step) + ": administrator approval was not given",
      "logs: busy",
      "uninstaller: not found",
  };
  EXPECT_EQ(failures, want);
  // Every listed failure also reaches the failed hook, in the form "step / message".
  EXPECT_EQ(r.warned.size(), want.size());
  EXPECT_EQ(r.warned.front(), "sidebar entries / bookmarks are read-only");
  // Nothing was skipped for the failures.
  EXPECT_EQ(r.calls.back(), "run /u");
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "login off"), r.calls.end());
}

// A failed listing and failed path lookups add no failure lines. The account's own remote is still
// deleted exactly once, because it comes from the accounts and not from the listing.
TEST(RunUninstallTest, AFailedListingOrMissingPathsSkipWithoutALine) {
  Recorder r;
  r.list_fails = true;
  UninstallWork w = r.Work();
  w.settings_file = []() -> Result<fs::path> { return Fail("no home folder"); };
  w.log_dir = []() -> Result<fs::path> { return Fail("no home folder"); };
  EXPECT_TRUE(RunUninstall(Context::Background(), w).empty());
  // Without paths, neither the settings removal nor the logs removal is attempted.
  for (const std::string& c : r.calls) EXPECT_FALSE(c.starts_with("remove")) << c;
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "delete tsr-acct-1"), 1);
}

// The default mount folder: files and empty folders directly in it go; a
// folder with content, a mount and whatever a link points at stay.
TEST(CleanMountFolderTest, OnlyFilesAndEmptyFoldersDirectlyInside) {
  support::TempFolder tmp;
  const fs::path dir = tmp.path() / "Nimbrel";
  // The target of the file link. It must survive the link's removal.
  const fs::path outside = tmp.path() / "outside.txt";
  support::WriteFile(outside, "keep me");
  fs::create_directories(dir / "Empty");
  support::WriteFile(dir / "stray.txt", "x");
  // A folder with content that is not a mount. It must stay.
  support::WriteFile(dir / "Team" / "notes.txt", "the user's");
  fs::create_directories(dir / "Mounted");
  support::WriteFile(dir / "Mounted" / "cloud.txt", "in the cloud");
  // An empty folder that is a mount. The mount check must win over the empty-folder rule.
  fs::create_directories(dir / "MountedEmpty");
  // Links where the system lets us make them (Wine may not).
  std::error_code lec;
  fs::create_symlink(outside, dir / "link", lec);
  // The link assertions run only when the system allowed the links to be made.
  const bool links = !lec;
  // This link points at the folder that contains dir. Removing the link must not follow it.
  if (links) fs::create_directory_symlink(tmp.path(), dir / "dirlink", lec);
  const std::set<fs::path> mounts = {dir / "Mounted", dir / "MountedEmpty"};
  // Matches only exact paths, so it answers true only for children given as dir / name.
  auto is_mount = [&](const fs::path& p) { return mounts.contains(p); };

  CleanMountFolder(dir, is_mount);
  EXPECT_FALSE(fs::exists(dir / "Empty"));
  EXPECT_FALSE(fs::exists(dir / "stray.txt"));
  if (links) {
    // symlink_status tests the link itself rather than its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dirlink")));
  }
  EXPECT_EQ(support::ReadFile(outside), "keep me");
  EXPECT_TRUE(fs::exists(tmp.path() / "outside.txt"));
  EXPECT_EQ(support::ReadFile(dir / "Team" / "notes.txt"), "the user's");
  EXPECT_EQ(support::ReadFile(dir / "Mounted" / "cloud.txt"), "in the cloud");
  EXPECT_TRUE(fs::exists(dir / "MountedEmpty")) << "a mount is never removed, even an empty one";

  // Once only removable things are left, the folder goes too.
  fs::remove_all(dir / "Team");
  // Nothing is treated as a mount now, but Mounted still holds cloud.txt, so both it and dir stay.
  CleanMountFolder(dir, [](const fs::path&) { return false; });
  EXPECT_TRUE(fs::exists(dir / "Mounted"));
  fs::remove_all(dir / "Mounted");
  // Only the empty MountedEmpty is left. It is removed, and the now empty dir goes too.
  CleanMountFolder(dir, [](const fs::path&) { return false; });
  EXPECT_FALSE(fs::exists(dir));

  // A folder that is itself a mount is left whole.
  support::WriteFile(dir / "a.txt", "a");
  // Since dir itself counts as a mount, nothing inside it is touched.
  CleanMountFolder(dir, [&](const fs::path& p) { return p == dir; });
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  // A missing folder is nothing to do.
  CleanMountFolder(tmp.path() / "missing", [](const fs::path&) { return false; });
}

}  // namespace
}  // namespace nimbrel::ui::model
