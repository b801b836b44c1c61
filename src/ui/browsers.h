// The folder browsers of the wizard's Folder step: the Microsoft browser and
// the rclone browser, each with its own state and decisions, and the drawing
// helper both use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "graph/graph.h"
#include "rclone/rclone.h"
#include "ui/model/wizard.h"

namespace nimbrel::ui {

// A path cut with "…" at its start to fit `width` pixels, drawn as a label:
// the folder shown is what matters.
void CutLabel(const std::string& text, float width);

// The rclone browser (Google Drive and S3): the folders at one place of the
// chosen account's remote and the listing asked for last. UI thread only:
// listings run on tasks with the token Ask gave, and their answers come back
// through Take, which drops every answer but the latest asked for.
class RcloneBrowser {
 public:
  using ListFunc = std::function<Result<std::vector<rclone::Entry>>(const Context&, const std::string&)>;
  // Lists the folders at an rclone location (tests hold answers here).
  ListFunc list = [](const Context& c, const std::string& location) { return rclone::ListDirs(c, location); };

  const std::vector<rclone::Entry>& Folders() const { return folders_; }
  int* Selection() { return &selection_; }
  // The folder shown ("" is the top), once a listing has arrived.
  const std::string& Path() const { return path_; }
  bool Ready() const { return ready_; }
  const std::string& PathLabel() const { return path_label_; }
  const std::string& Status() const { return status_; }
  // Listings under way (the listing indicator).
  int Loads() const { return loads_; }

  // Nothing shown; answers of listings under way are dropped.
  void Reset();
  // A listing of `path` of the account starts: its token.
  model::ListingToken Ask(const std::string& account_id, const std::string& path);
  enum class Answer { kDropped, kFailed, kShown };
  // The answer of the listing `ask`. A failure leaves the folder shown as it
  // was, with the reason in the status line; a success shows the folders.
  Answer Take(const model::ListingToken& ask, const Result<std::vector<rclone::Entry>>& listed,
              const config::Account& account);
  // Where "up" starts: the folder last asked for, so that two quick clicks go
  // up two levels.
  std::string UpFrom(const std::string& account_id) const;

 private:
  std::vector<rclone::Entry> folders_;
  int selection_ = -1;
  std::string path_;
  bool ready_ = false;
  model::Generation generation_;
  std::string path_label_ = "/";
  std::string status_;
  int loads_ = 0;
  model::ListingToken asked_;
};

// The Microsoft browser: sites, a site's document libraries and a library's
// folders through Graph, for the account the wizard has chosen. UI thread
// only: every listing runs on a task with its request token (account, site,
// library, path, generation) and its answer is dropped on the UI thread
// unless that token is still the one asked for last; the path shown changes
// only when its listing arrives.
class GraphBrowser {
 public:
  // What the browser runs on, given by the wizard.
  struct Wiring {
    Context ctx = Context::Background();  // every listing ends with it
    // A Graph client of the account.
    std::function<Result<graph::Client>(const std::string& account_id)> client;
    // Runs a task in the background; hands work back to the UI thread.
    std::function<void(std::function<void()>)> go, on_ui;
    // The account the wizard has chosen now.
    std::function<std::string()> account;
    // The choice changed (site, library or folder); `folder_shown` when a
    // folder's listing arrived and the drive's default name may follow.
    std::function<void(bool folder_shown)> changed;
    std::function<void(const Error&)> show_error;
    std::function<void()> redraw;
  };
  void Wire(Wiring w) { w_ = std::move(w); }

  // Nothing shown; answers of listings under way are dropped.
  void Reset();
  // Searches the account's sites; an empty query lists them all with "My
  // OneDrive" first. A slower, older search is dropped.
  void LoadSites(const std::string& query);
  // Chooses a site: the previous site's libraries and folders go at once and
  // its libraries are listed; the first library is opened.
  void SelectSite(int row);
  void SelectLibrary(const std::string& name);
  // Lists the folder shown again.
  void LoadFolders();
  // Lists `path` of the chosen library; the path shown changes only when
  // its listing arrives, and a failure leaves the folder shown as it was
  // with the reason in the status line.
  void OpenFolder(const std::string& path);
  void EnterFolder(int row);
  void FolderUp();
  // The card: the legend, the sites and folders panes, the listing
  // indicator and the status line.
  void Draw();

  // Tests: `library` of `site` chosen and shown at its top, as after its
  // listings arrived, without asking Graph.
  void ChooseForTest(graph::Site site, graph::Drive library) {
    site_ = std::move(site);
    drive_ = std::make_shared<const graph::Drive>(std::move(library));
    path_.clear();
  }

  const std::vector<graph::Site>& Sites() const { return sites_; }
  // Site ID -> kind, learned in the background; never emptied.
  const std::map<std::string, std::string>& SiteKind() const { return site_kind_; }
  const std::vector<graph::Drive>& Libraries() const { return libraries_; }
  int LibrarySelection() const { return library_sel_; }
  const std::vector<graph::Item>& Folders() const { return folders_; }
  const std::optional<graph::Site>& Site() const { return site_; }
  // Compared by identity: a listing for another record is dropped.
  const std::shared_ptr<const graph::Drive>& Library() const { return drive_; }
  // The folder shown, once its listing arrived ("" is the top).
  const std::string& Path() const { return path_; }
  const std::string& PathLabel() const { return path_label_; }
  const std::string& Status() const { return status_; }
  // Listings under way (the listing indicator).
  int Loads() const { return loads_; }

 private:
  // Learns the kind of every site (background task; returns when done).
  void classifySites(const std::string& account, const std::vector<graph::Site>& list);
  void drawSitesPane();
  void drawFoldersPane();
  void redraw() {
    if (w_.redraw) w_.redraw();
  }
  void changed(bool folder_shown) {
    if (w_.changed) w_.changed(folder_shown);
  }

  Wiring w_;
  std::string site_query_;
  std::vector<graph::Site> sites_;
  model::Generation site_gen_;  // site searches
  float split_ = 0.45f;         // where the divider between sites and folders sits
  int site_sel_ = -1;
  std::map<std::string, std::string> site_kind_;
  std::vector<graph::Drive> libraries_;
  int library_sel_ = -1;
  std::vector<graph::Item> folders_;
  int folder_sel_ = -1;
  std::optional<graph::Site> site_;
  std::shared_ptr<const graph::Drive> drive_;
  std::string path_;
  std::string path_label_ = "/";
  std::string status_ = "Pick a site, a library and a folder.";
  int loads_ = 0;
  // The latest library and folder requests; other answers are dropped.
  model::Generation gen_;
  model::ListingToken library_ask_, folder_ask_;
};

}  // namespace nimbrel::ui
