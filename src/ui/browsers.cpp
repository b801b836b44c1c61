// The two folder browsers of the wizard's Folder step: Microsoft sites,
// libraries and folders through Graph, and Google Drive and S3 folders
// through rclone. Every load runs in a background task on values copied when
// it starts; its result comes back to the UI thread, which drops it when the
// user has moved on (another account, site, library, path or generation).
#include "ui/browsers.h"

#include <algorithm>

#include "base/unicode.h"
#include "imgui.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui {

// ---- Drawing helpers ----

void CutLabel(const std::string& text, float width) {
  if (ImGui::CalcTextSize(text.c_str()).x <= width) {
    tk::Label(text);
    return;
  }
  // Keep the end of a path: the folder shown is what matters.
  const std::string ell = "\xE2\x80\xA6";
  // Cuts only at slashes after the first character: "/a/b/c" too wide tries "…/b/c", then "…/c",
  // and ends at a bare "…" when no slash is left.
  size_t start = 0;
  std::string cut;
  do {
    start = text.find('/', start + 1);
    cut = start == std::string::npos ? ell : ell + text.substr(start);
  } while (start != std::string::npos && ImGui::CalcTextSize(cut.c_str()).x > width);
  tk::Label(cut);
}

// ---- The Microsoft browser ----

void GraphBrowser::Reset() {
  sites_.clear();
  libraries_.clear();
  folders_.clear();
  site_.reset();
  drive_.reset();
  path_.clear();
  // Fresh generations make every token still on its way differ from the ones asked now, so their
  // answers are dropped.
  library_ask_ = {.generation = gen_.Next()};
  folder_ask_ = {.generation = gen_.Next()};
  site_sel_ = -1;
  library_sel_ = -1;
  folder_sel_ = -1;
  path_label_ = "/";
  status_ = "Pick a site, a library and a folder.";
}

void GraphBrowser::LoadSites(const std::string& query) {
  const std::string account = w_.account();
  // Each search takes a new generation, so only the answer to the latest query is kept.
  const uint64_t gen = site_gen_.Next();
  ++loads_;
  redraw();
  w_.go([this, account, gen, query] {
    std::vector<graph::Site> found;
    // failed stays Ok unless a step fails, so a true value means success.
    nimbrel::Status failed;
    auto client = w_.client(account);
    if (!client) {
      failed = std::unexpected(client.error());
    } else if (auto listed = client->SearchSites(w_.ctx, query); !listed) {
      failed = std::unexpected(listed.error());
    } else {
      found = std::move(*listed);
      std::stable_sort(found.begin(), found.end(), [](const graph::Site& a, const graph::Site& b) {
        return ToLower(a.DisplayName) < ToLower(b.DisplayName);
      });
      // "My OneDrive" is added only to an empty search, in front of the sorted sites.
      if (model::TrimSpace(query).empty()) {
        graph::Site me;
        me.ID = std::string(model::kMySiteID);
        me.DisplayName = std::string(model::kMySiteName);
        found.insert(found.begin(), me);
      }
    }
    w_.on_ui([this, account, gen, found, failed] {
      --loads_;
      // Another account, or a newer search started meanwhile.
      if (account != w_.account() || !site_gen_.Current(gen)) return;
      if (!failed) {
        w_.show_error(failed.error());
        return;
      }
      sites_ = found;
      // The My OneDrive row is marked at once; the other rows get their kind from classifySites as
      // its answers arrive.
      site_kind_[std::string(model::kMySiteID)] = std::string(model::kKindOneDrive);
      site_sel_ = -1;
      status_ = Sprintf("%d sites. Pick one.", static_cast<int>(sites_.size()));
      redraw();
    });
    // Classification runs only after a successful listing, still on the background task, and posts
    // each site's kind to the UI thread on its own.
    if (failed) classifySites(account, found);
  });
}

void GraphBrowser::classifySites(const std::string& account, const std::vector<graph::Site>& list) {
  auto client = w_.client(account);
  if (!client) return;
  const graph::Client c = *client;
  model::SiteLister lister;
  lister.libraries = [this, &c](const std::string& site) -> Result<std::vector<std::string>> {
    NIMBREL_ASSIGN_OR_RETURN(std::vector<graph::Drive> drives, c.SiteDrives(w_.ctx, site));
    std::vector<std::string> ids;
    for (const graph::Drive& d : drives) ids.push_back(d.ID);
    return ids;
  };
  lister.top_folders = [this, &c](const std::string& drive) -> Result<std::vector<std::string>> {
    NIMBREL_ASSIGN_OR_RETURN(std::vector<graph::Item> items, c.Folders(w_.ctx, drive, ""));
    std::vector<std::string> names;
    for (const graph::Item& i : items) names.push_back(i.Name);
    return names;
  };
  // The status function turns an error into its Graph HTTP status, or 0 when the error is not a
  // Graph error.
  lister.status = [](const Error& e) {
    const graph::Error* g = As<graph::Error>(e);
    return g ? g->Status : 0;
  };
  std::vector<std::string> ids;
  for (const graph::Site& s : list) ids.push_back(s.ID);
  model::ClassifySites(lister, ids, [this](const std::string& site, const std::string& kind) {
    w_.on_ui([this, site, kind] {
      site_kind_[site] = kind;
      redraw();
    });
  });
}

void GraphBrowser::SelectSite(int row) {
  if (row < 0 || row >= static_cast<int>(sites_.size())) return;
  const graph::Site site = sites_[static_cast<size_t>(row)];
  site_ = site;
  // The previous site's libraries_ and folders_ go at once: none of them can
  // be picked for this site while its own are on their way.
  drive_.reset();
  path_.clear();
  libraries_.clear();
  library_sel_ = -1;
  folders_.clear();
  folder_sel_ = -1;
  path_label_ = "/";
  // A new folder generation drops any listing of the previous site's folders still on its way.
  folder_ask_ = {.generation = gen_.Next()};
  // The token holds the account and the site, so an answer counts only for the same account, site
  // and request.
  const model::ListingToken ask{.account = w_.account(), .site = site.ID, .generation = gen_.Next()};
  library_ask_ = ask;
  changed(false);
  ++loads_;
  w_.go([this, ask, site] {
    Result<std::vector<graph::Drive>> libs = std::vector<graph::Drive>{};
    auto client = w_.client(ask.account);
    if (!client) {
      libs = std::unexpected(client.error());
    } else if (site.ID == model::kMySiteID) {
      // The My OneDrive row has no site id to list: the account's own drive stands in as its only
      // library, renamed "OneDrive".
      auto mine = client->MyDrive(w_.ctx);
      if (!mine) {
        libs = std::unexpected(mine.error());
      } else {
        mine->Name = "OneDrive";
        libs = std::vector<graph::Drive>{*mine};
      }
    } else {
      libs = client->SiteDrives(w_.ctx, site.ID);
    }
    w_.on_ui([this, ask, site, libs = std::move(libs)] {
      --loads_;
      // Another account, site or request since: "My OneDrive" of one
      // account is not that of another.
      if (library_ask_ != ask) return;
      if (!libs) {
        const graph::Error* g = As<graph::Error>(libs.error());
        // A refused site is marked "No access" in the list without an error dialog; any other
        // failure is also shown as a dialog.
        if (g && (g->Status == 401 || g->Status == 403)) {
          site_kind_[site.ID] = std::string(model::kKindNoAccess);
          status_ = "You do not have access to this site's document libraries.";
        } else {
          status_ = "Could not list this site's libraries: " + libs.error().Message();
          w_.show_error(libs.error());
        }
        changed(false);
        redraw();
        return;
      }
      libraries_ = *libs;
      library_sel_ = -1;
      // The first library is chosen at once, which starts the listing of its top folders.
      if (!libraries_.empty()) {
        library_sel_ = 0;
        SelectLibrary(libraries_.front().Name);
      } else {
        status_ = "This site has no document libraries.";
      }
      redraw();
    });
  });
}

void GraphBrowser::SelectLibrary(const std::string& name) {
  auto it = std::find_if(libraries_.begin(), libraries_.end(), [&](const graph::Drive& d) { return d.Name == name; });
  if (it == libraries_.end()) return;
  // The library is copied into a shared pointer, so a task started later keeps its own drive even
  // when drive_ changes.
  drive_ = std::make_shared<const graph::Drive>(*it);
  path_.clear();
  folders_.clear();
  folder_sel_ = -1;
  path_label_ = "/";
  OpenFolder("");
}

void GraphBrowser::LoadFolders() { OpenFolder(path_); }

void GraphBrowser::OpenFolder(const std::string& path) {
  if (!drive_) return;
  // The task captures this copy rather than drive_, which a later click may replace.
  const std::shared_ptr<const graph::Drive> drive = drive_;
  // The token carries the library and the path too, so an answer counts only for the exact folder
  // last asked for.
  const model::ListingToken ask{.account = w_.account(),
                                .site = site_ ? site_->ID : std::string(),
                                .library = drive->ID,
                                .path = path,
                                .generation = gen_.Next()};
  folder_ask_ = ask;
  ++loads_;
  redraw();
  w_.go([this, ask, drive] {
    Result<std::vector<graph::Item>> listed = std::vector<graph::Item>{};
    auto client = w_.client(ask.account);
    if (!client) {
      listed = std::unexpected(client.error());
    } else {
      listed = client->Folders(w_.ctx, drive->ID, ask.path);
    }
    w_.on_ui([this, ask, drive, listed = std::move(listed)] {
      --loads_;
      if (folder_ask_ != ask) return;
      // A failure leaves the folder shown; the path, the list and what a
      // click builds stay those of that folder.
      if (!listed) {
        // Nothing is on its way any more: "up" starts from the folder shown.
        folder_ask_.path = path_;
        // The new generation drops nothing still valid: only this failed request was on its way.
        folder_ask_.generation = gen_.Next();
        status_ = Sprintf("Could not open /%s: %s", ask.path.c_str(), listed.error().Message().c_str());
        w_.show_error(listed.error());
        redraw();
        return;
      }
      // The path, the list and the label change only on success, all together.
      path_ = ask.path;
      folders_ = *listed;
      folder_sel_ = -1;
      path_label_ = "/" + ask.path;
      changed(true);
      status_ = Sprintf("Drive will show %s \xE2\x80\xBA %s \xE2\x80\xBA /%s", site_ ? site_->DisplayName.c_str() : "",
                        drive->Name.c_str(), ask.path.c_str());
      redraw();
    });
  });
}

void GraphBrowser::EnterFolder(int row) {
  if (row < 0 || row >= static_cast<int>(folders_.size())) return;
  OpenFolder(model::SlashJoin(path_, folders_[static_cast<size_t>(row)].Name));
}

void GraphBrowser::FolderUp() {
  // Up from the folder last asked for, so that two quick clicks go up two
  // levels; at the top a listing on its way down is dropped.
  const std::string from = drive_ && folder_ask_.library == drive_->ID ? folder_ask_.path : path_;
  if (from.empty()) return;
  OpenFolder(model::SlashParent(from));
}

void GraphBrowser::Draw() {
  tk::Card([this] {
    // The heading with the legend at the trailing edge.
    const float y = ImGui::GetCursorPosY();
    tk::Label("Which folder?", tk::kSubHeading);
    // Four legend items each take 30 units of marker and gap, plus 24 units of slack, plus the
    // width of the four names.
    const float legend_w = tk::U(4 * 30 + 24) + ImGui::CalcTextSize("TeamsSharePointOneDriveNo access").x;
    ImGui::SameLine();
    // The legend is placed against the right edge, but never over the heading when the window is
    // narrow.
    ImGui::SetCursorPos(
        ImVec2(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - legend_w), y + tk::U(2)));
    static constexpr std::pair<std::string_view, std::string_view> kLegend[] = {{model::kKindTeams, "Teams"},
                                                                                {model::kKindSharePoint, "SharePoint"},
                                                                                {model::kKindOneDrive, "OneDrive"},
                                                                                {model::kKindNoAccess, "No access"}};
    for (size_t i = 0; i < 4; ++i) {
      if (i) ImGui::SameLine(0, tk::U(10));
      tk::LegendItem(kLegend[i].first, kLegend[i].second);
    }
    tk::WrappedLabel(
        "Pick a site, a document library and the folder the drive should show. Click a folder to enter it, the arrow "
        "to go up.",
        tk::kCaption);
    tk::VSpace(6);

    tk::SplitPane(
        "##split", &split_, 330, [this] { drawSitesPane(); }, [this] { drawFoldersPane(); });
    if (loads_ > 0) {
      tk::VSpace(2);
      tk::EndlessProgress();
      // A redraw is asked for on every frame while a load runs, so the progress bar keeps moving.
      redraw();
    }
    tk::WrappedLabel(status_, tk::kCaption);
  });
}

void GraphBrowser::drawSitesPane() {
  bool submitted = false;
  const float search_w = tk::U(44);
  tk::Entry("##siteSearch", &site_query_, "Search sites by team or site name\xE2\x80\xA6",
            (ImGui::GetContentRegionAvail().x - search_w - tk::U(6)) / tk::U(1), &submitted);
  ImGui::SameLine(0, tk::U(6));
  const bool search = tk::Button("", "search", model::Importance::kMedium, search_w / tk::U(1));
  tk::RecordWidget("button", "site-search", "");
  // A search starts either from the button or from Enter in the entry.
  if (search || submitted) LoadSites(site_query_);
  tk::VSpace(4);
  tk::ListOptions opts;
  opts.height = std::max(60.f, ImGui::GetContentRegionAvail().y / tk::U(1) - 2);
  // No empty-list text shows while a load runs, so "No sites listed." does not flash before the
  // results.
  opts.empty = loads_ > 0 ? "" : "No sites listed.";
  const tk::ListAction act = tk::ListView(
      "sites", static_cast<int>(sites_.size()),
      [this](int i) {
        const graph::Site& s = sites_[static_cast<size_t>(i)];
        auto kind = site_kind_.find(s.ID);
        // A site not classified yet shows no kind badge.
        return tk::ListRow{{}, s.DisplayName, {}, kind == site_kind_.end() ? std::string_view{} : kind->second};
      },
      &site_sel_, opts);
  // Any action on a row, a click or an open, selects that site and loads its libraries.
  if (act != tk::ListAction::kNone) SelectSite(site_sel_);
}

void GraphBrowser::drawFoldersPane() {
  std::vector<std::string> names;
  for (const graph::Drive& d : libraries_) names.push_back(d.Name);
  // The choice goes to a local first and is taken only when the Select reports a change to a real
  // row.
  int lib = library_sel_;
  if (tk::Select("##library", names, &lib, -1, "Document library", !libraries_.empty()) && lib >= 0) {
    library_sel_ = lib;
    SelectLibrary(names[static_cast<size_t>(lib)]);
  }
  tk::VSpace(2);
  // Up is offered only inside a folder of a chosen library, not at its top.
  const bool can_go_up = drive_ != nullptr && !path_.empty();
  const bool up = tk::Button("", "arrow_back", model::Importance::kLow, 0, can_go_up);
  tk::RecordWidget("button", "folder-up", "", can_go_up);
  if (up) FolderUp();
  ImGui::SameLine(0, tk::U(8));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + tk::U(8));
  CutLabel(path_label_, ImGui::GetContentRegionAvail().x);
  tk::ListOptions opts;
  opts.height = std::max(60.f, ImGui::GetContentRegionAvail().y / tk::U(1) - 2);
  opts.empty = drive_ && loads_ == 0 ? "No folders here." : "";
  const tk::ListAction act = tk::ListView(
      "folders", static_cast<int>(folders_.size()),
      [this](int i) {
        return tk::ListRow{"folder", folders_[static_cast<size_t>(i)].Name, {}, {}};
      },
      &folder_sel_, opts);
  // Only opening a row enters the folder; a single click just highlights it.
  if (act == tk::ListAction::kOpened) EnterFolder(folder_sel_);
}

// ---- The rclone browser ----

void RcloneBrowser::Reset() {
  folders_.clear();
  path_.clear();
  ready_ = false;
  // The new generation drops any listing still on its way for the previous account or path.
  asked_ = {.generation = generation_.Next()};
  selection_ = -1;
  path_label_ = "/";
  status_.clear();
}

// The caller runs the listing with the returned token and hands the token back to Take with the
// result, on the UI thread.
model::ListingToken RcloneBrowser::Ask(const std::string& account_id, const std::string& path) {
  const model::ListingToken ask{.account = account_id, .path = path, .generation = generation_.Next()};
  asked_ = ask;
  status_ = "Loading\xE2\x80\xA6";
  ++loads_;
  return ask;
}

RcloneBrowser::Answer RcloneBrowser::Take(const model::ListingToken& ask,
                                          const Result<std::vector<rclone::Entry>>& listed,
                                          const config::Account& account) {
  // The load count falls before the check, so dropped answers still end their load.
  --loads_;
  if (asked_ != ask) return Answer::kDropped;
  const std::string& path = ask.path;
  if (!listed) {
    // The asked path goes back to the folder shown with a fresh generation, so UpFrom starts from
    // what is on screen.
    asked_.path = path_;
    asked_.generation = generation_.Next();
    // The folder shown stays, and says why the other one did not open.
    status_ = ready_ ? Sprintf("Could not open /%s: %s", path.c_str(), listed.error().Message().c_str())
                     : listed.error().Message();
    return Answer::kFailed;
  }
  path_ = path;
  folders_ = *listed;
  ready_ = true;
  selection_ = -1;
  path_label_ = "/" + path;
  // At the top of an S3 account without a root, the entries are buckets rather than folders.
  if (account.KindOf() == "s3" && account.Root.empty() && path.empty()) {
    status_ = Sprintf("%d buckets. Pick one.", static_cast<int>(folders_.size()));
  } else {
    status_ = Sprintf("Drive will show %s \xE2\x80\xBA %s (%d folders)", account.Name.c_str(), ("/" + path).c_str(),
                      static_cast<int>(folders_.size()));
  }
  return Answer::kShown;
}

std::string RcloneBrowser::UpFrom(const std::string& account_id) const {
  // This is the path last asked for on the same account, so quick "up" clicks go up step by step;
  // for another account it is the folder shown.
  return asked_.account == account_id ? asked_.path : path_;
}

}  // namespace nimbrel::ui
