// The two folder browsers of the wizard's Folder step: Microsoft sites,
// libraries and folders through Graph, and Google Drive and S3 folders
// through rclone. Every load runs in a background task on values copied when
// it starts; its result comes back to the UI thread, which drops it when the
// user has moved on (another account, site, library, path or generation).
#include "ui/browsers.h"

#include <algorithm>

#include "base/unicode.h"
#include "imgui.h"
#include "ui/app.h"

namespace nimbrel::ui {

namespace {

ImU32 imCol(const model::Colour& c) { return IM_COL32(c.r, c.g, c.b, c.a); }

}  // namespace

// ---- Drawing helpers ----

bool BrowserList(std::string_view id, int count, const std::function<BrowserRow(int)>& row, int* selected,
                 float height) {
  const model::Palette& p = tk::Pal();
  const float row_h = tk::U(34);
  const float w = ImGui::GetContentRegionAvail().x;
  const float h = tk::U(height);
  ImGui::PushID(id.data(), id.data() + id.size());
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImDrawList* outer = ImGui::GetWindowDrawList();
  outer->AddRectFilled(min, ImVec2(min.x + w, min.y + h), imCol(p.input), tk::U(model::kInputRadius));
  outer->AddRect(min, ImVec2(min.x + w, min.y + h), imCol(p.input_stroke), tk::U(model::kInputRadius));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(tk::U(4), tk::U(4)));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  bool clicked = false;
  if (ImGui::BeginChild("##rows", ImVec2(w, h), false, ImGuiWindowFlags_AlwaysUseWindowPadding)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    ImGuiListClipper clipper;
    clipper.Begin(count, row_h);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const BrowserRow r = row(i);
        ImGui::PushID(i);
        const ImVec2 rmin = ImGui::GetCursorScreenPos();
        const float rw = ImGui::GetContentRegionAvail().x;
        const ImVec2 rmax(rmin.x + rw, rmin.y + row_h);
        if (ImGui::InvisibleButton("##row", ImVec2(rw, row_h))) {
          *selected = i;
          clicked = true;
        }
        if (i == *selected) {
          dl->AddRectFilled(rmin, rmax, imCol(p.selection), tk::U(model::kSelectionRadius));
        } else if (ImGui::IsItemHovered()) {
          dl->AddRectFilled(rmin, rmax, imCol(p.hover), tk::U(model::kSelectionRadius));
        }
        float x = rmin.x + tk::U(10);
        const float ty = rmin.y + (row_h - font->FontSize) / 2;
        if (r.has_badge) {
          const ImVec2 after = ImGui::GetCursorScreenPos();
          ImGui::SetCursorScreenPos(ImVec2(x, rmin.y + (row_h - tk::U(22)) / 2));
          tk::SiteBadge(r.badge);
          ImGui::SetCursorScreenPos(after);
          x += tk::U(22 + 10);
        }
        if (!r.icon.empty()) {
          const std::string_view g = tk::Icon(r.icon);
          dl->AddText(font, font->FontSize, ImVec2(x, ty), imCol(i == *selected ? p.primary : p.muted), g.data(),
                      g.data() + g.size());
          x += font->FontSize * 1.3f + tk::U(8);
        }
        dl->AddText(font, font->FontSize, ImVec2(x, ty), imCol(p.foreground), r.text.data(),
                    r.text.data() + r.text.size());
        tk::RecordText(r.text);
        ImGui::PopID();
      }
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopID();
  return clicked;
}

void CutLabel(const std::string& text, float width) {
  if (ImGui::CalcTextSize(text.c_str()).x <= width) {
    tk::Label(text);
    return;
  }
  // Keep the end of a path: the folder shown is what matters.
  const std::string ell = "\xE2\x80\xA6";
  size_t start = 0;
  std::string cut;
  do {
    start = text.find('/', start + 1);
    cut = start == std::string::npos ? ell : ell + text.substr(start);
  } while (start != std::string::npos && ImGui::CalcTextSize(cut.c_str()).x > width);
  tk::Label(cut);
}

// ---- Shared state ----

void App::loadStep1() {
  if (chosenAccount().KindOf() == "microsoft") {
    loadSites("");
  } else {
    loadRcFolders();
  }
}

void App::resetBrowser() {
  sites.clear();
  libraries.clear();
  folders.clear();
  curSite.reset();
  curDrive.reset();
  curPath.clear();
  rcFolders.clear();
  rcPath.clear();
  rcReady = false;
  rcGen.Next();
  rcSel = -1;
  rcPathLabel = "/";
  rcStatus.clear();
  siteSel = -1;
  librarySel = -1;
  folderSel = -1;
  pathLabel = "/";
  labelText.clear();
  addStatus = "Pick a site, a library and a folder.";
  if (addBuilt) updateNext();
  if (fy) fy->Redraw();
}

bool App::step1Done() { return model::Step1Done(browserView()); }

std::string App::defaultLabel() { return model::DefaultLabel(browserView()); }

std::string App::rcRemotePath() { return model::RcRemotePath(chosenAccount(), rcPath); }

// ---- The Microsoft browser ----

void App::loadSites(const std::string& query) {
  const std::string account = addAccount;
  ++graphLoads;
  if (fy) fy->Redraw();
  go([this, account, query] {
    std::vector<graph::Site> found;
    Status failed;
    auto client = clientFor(account);
    if (!client) {
      failed = std::unexpected(client.error());
    } else if (auto listed = client->SearchSites(ctx, query); !listed) {
      failed = std::unexpected(listed.error());
    } else {
      found = std::move(*listed);
      std::stable_sort(found.begin(), found.end(), [](const graph::Site& a, const graph::Site& b) {
        return ToLower(a.DisplayName) < ToLower(b.DisplayName);
      });
      if (model::TrimSpace(query).empty()) {
        graph::Site me;
        me.ID = std::string(model::kMySiteID);
        me.DisplayName = std::string(model::kMySiteName);
        found.insert(found.begin(), me);
      }
    }
    onUi([this, account, found, failed] {
      --graphLoads;
      if (account != addAccount) return;
      if (!failed) {
        showError(failed.error());
        return;
      }
      sites = found;
      siteKind[std::string(model::kMySiteID)] = std::string(model::kKindOneDrive);
      siteSel = -1;
      addStatus = Sprintf("%d sites. Pick one.", static_cast<int>(sites.size()));
      if (fy) fy->Redraw();
    });
    if (failed) classifySites(account, found);
  });
}

void App::classifySites(const std::string& account, const std::vector<graph::Site>& list) {
  auto client = clientFor(account);
  if (!client) return;
  const graph::Client c = *client;
  model::SiteLister lister;
  lister.libraries = [this, &c](const std::string& site) -> Result<std::vector<std::string>> {
    NIMBREL_ASSIGN_OR_RETURN(std::vector<graph::Drive> drives, c.SiteDrives(ctx, site));
    std::vector<std::string> ids;
    for (const graph::Drive& d : drives) ids.push_back(d.ID);
    return ids;
  };
  lister.top_folders = [this, &c](const std::string& drive) -> Result<std::vector<std::string>> {
    NIMBREL_ASSIGN_OR_RETURN(std::vector<graph::Item> items, c.Folders(ctx, drive, ""));
    std::vector<std::string> names;
    for (const graph::Item& i : items) names.push_back(i.Name);
    return names;
  };
  lister.status = [](const Error& e) {
    const graph::Error* g = As<graph::Error>(e);
    return g ? g->Status : 0;
  };
  std::vector<std::string> ids;
  for (const graph::Site& s : list) ids.push_back(s.ID);
  model::ClassifySites(lister, ids, [this](const std::string& site, const std::string& kind) {
    onUi([this, site, kind] {
      siteKind[site] = kind;
      if (fy) fy->Redraw();
    });
  });
}

void App::selectSite(int row) {
  if (row < 0 || row >= static_cast<int>(sites.size())) return;
  const graph::Site site = sites[static_cast<size_t>(row)];
  curSite = site;
  curDrive.reset();
  curPath.clear();
  folders.clear();
  folderSel = -1;
  updateNext();
  const std::string account = addAccount;
  ++graphLoads;
  go([this, account, site] {
    Result<std::vector<graph::Drive>> libs = std::vector<graph::Drive>{};
    auto client = clientFor(account);
    if (!client) {
      libs = std::unexpected(client.error());
    } else if (site.ID == model::kMySiteID) {
      auto mine = client->MyDrive(ctx);
      if (!mine) {
        libs = std::unexpected(mine.error());
      } else {
        mine->Name = "OneDrive";
        libs = std::vector<graph::Drive>{*mine};
      }
    } else {
      libs = client->SiteDrives(ctx, site.ID);
    }
    onUi([this, site, libs = std::move(libs)] {
      --graphLoads;
      if (!curSite || curSite->ID != site.ID) return;
      if (!libs) {
        const graph::Error* g = As<graph::Error>(libs.error());
        if (g && (g->Status == 401 || g->Status == 403)) {
          siteKind[site.ID] = std::string(model::kKindNoAccess);
          libraries.clear();
          librarySel = -1;
          addStatus = "You do not have access to this site's document libraries.";
          if (fy) fy->Redraw();
          return;
        }
        showError(libs.error());
        return;
      }
      libraries = *libs;
      librarySel = -1;
      if (!libraries.empty()) {
        librarySel = 0;
        selectLibrary(libraries.front().Name);
      } else {
        addStatus = "This site has no document libraries.";
      }
      if (fy) fy->Redraw();
    });
  });
}

void App::selectLibrary(const std::string& name) {
  auto it = std::find_if(libraries.begin(), libraries.end(), [&](const graph::Drive& d) { return d.Name == name; });
  if (it == libraries.end()) return;
  curDrive = std::make_shared<const graph::Drive>(*it);
  curPath.clear();
  loadFolders();
}

void App::loadFolders() {
  if (!curDrive) return;
  const std::string account = addAccount;
  const std::shared_ptr<const graph::Drive> drive = curDrive;
  const std::string path = curPath;
  ++graphLoads;
  if (fy) fy->Redraw();
  go([this, account, drive, path] {
    Result<std::vector<graph::Item>> listed = std::vector<graph::Item>{};
    auto client = clientFor(account);
    if (!client) {
      listed = std::unexpected(client.error());
    } else {
      listed = client->Folders(ctx, drive->ID, path);
    }
    onUi([this, drive, path, listed = std::move(listed)] {
      --graphLoads;
      // A failure is shown even when the user has moved on: the folder
      // named by curPath may be the one that failed.
      if (!listed) {
        showError(listed.error());
        return;
      }
      if (curDrive != drive || curPath != path) return;
      folders = *listed;
      folderSel = -1;
      pathLabel = "/" + path;
      labelText = defaultLabel();
      updateNext();
      addStatus = Sprintf("Drive will show %s \xE2\x80\xBA %s \xE2\x80\xBA /%s",
                          curSite ? curSite->DisplayName.c_str() : "", drive->Name.c_str(), path.c_str());
      if (fy) fy->Redraw();
    });
  });
}

void App::enterFolder(int row) {
  if (row < 0 || row >= static_cast<int>(folders.size())) return;
  curPath = model::SlashJoin(curPath, folders[static_cast<size_t>(row)].Name);
  loadFolders();
}

void App::folderUp() {
  if (curPath.empty()) return;
  curPath = model::SlashParent(curPath);
  loadFolders();
}

void App::drawGraphCard() {
  tk::Card([this] {
    // The heading with the legend at the trailing edge.
    const float y = ImGui::GetCursorPosY();
    tk::Label("Which folder?", tk::kSubHeading);
    const float legend_w = tk::U(4 * 30 + 24) + ImGui::CalcTextSize("TeamsSharePointOneDriveNo access").x;
    ImGui::SameLine();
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

    const float total = ImGui::GetContentRegionAvail().x;
    const float left_w = total * 0.45f;
    const float pane_h = tk::U(330);
    ImGui::BeginChild("##sitesPane", ImVec2(left_w - tk::U(6), pane_h), false, ImGuiWindowFlags_NoScrollbar);
    {
      bool submitted = false;
      const float search_w = tk::U(44);
      tk::Entry("##siteSearch", &siteQuery, "Search sites by team or site name\xE2\x80\xA6",
                ImGui::GetContentRegionAvail().x - search_w - tk::U(6), &submitted);
      ImGui::SameLine(0, tk::U(6));
      if (tk::Button("", "search", model::Importance::kMedium, search_w) || submitted) loadSites(siteQuery);
      tk::VSpace(4);
      int sel = siteSel;
      if (BrowserList(
              "sites", static_cast<int>(sites.size()),
              [this](int i) {
                const graph::Site& s = sites[static_cast<size_t>(i)];
                auto kind = siteKind.find(s.ID);
                return BrowserRow{s.DisplayName, {}, kind == siteKind.end() ? std::string_view{} : kind->second, true};
              },
              &sel, ImGui::GetContentRegionAvail().y / tk::U(1))) {
        siteSel = sel;
        selectSite(sel);
      }
    }
    ImGui::EndChild();
    ImGui::SameLine(0, tk::U(12));
    ImGui::BeginChild("##foldersPane", ImVec2(0, pane_h), false, ImGuiWindowFlags_NoScrollbar);
    {
      std::vector<std::string> names;
      for (const graph::Drive& d : libraries) names.push_back(d.Name);
      int lib = librarySel;
      if (librarySel < 0) tk::RecordText("Document library");
      if (tk::Select("##library", names, &lib) && lib >= 0) {
        librarySel = lib;
        selectLibrary(names[static_cast<size_t>(lib)]);
      }
      if (tk::Button("", "arrow_back", model::Importance::kLow)) folderUp();
      ImGui::SameLine(0, tk::U(8));
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + tk::U(8));
      CutLabel(pathLabel, ImGui::GetContentRegionAvail().x);
      int sel = folderSel;
      if (BrowserList(
              "folders", static_cast<int>(folders.size()),
              [this](int i) {
                return BrowserRow{folders[static_cast<size_t>(i)].Name, "folder", {}, false};
              },
              &sel, ImGui::GetContentRegionAvail().y / tk::U(1))) {
        folderSel = sel;
        enterFolder(sel);
      }
    }
    ImGui::EndChild();
    if (graphLoads > 0) {
      tk::VSpace(2);
      tk::EndlessProgress();
      if (fy) fy->Redraw();
    }
    tk::WrappedLabel(addStatus, tk::kCaption);
  });
}

// ---- The rclone browser ----

void App::loadRcFolders() {
  const uint64_t gen = rcGen.Next();
  const std::string account = addAccount;
  const std::string path = rcPath;
  rcStatus = "Loading\xE2\x80\xA6";
  const std::string location = rcRemotePath();
  ++rcLoads;
  if (fy) fy->Redraw();
  go([this, gen, account, path, location] {
    auto listed = rclone::ListDirs(ctx, location);
    onUi([this, gen, account, path, listed = std::move(listed)] {
      --rcLoads;
      if (account != addAccount || !rcGen.Current(gen)) return;
      if (!listed) {
        showError(listed.error());
        rcStatus = listed.error().Message();
        if (fy) fy->Redraw();
        return;
      }
      rcFolders = *listed;
      rcReady = true;
      rcSel = -1;
      rcPathLabel = "/" + path;
      labelText = defaultLabel();
      updateNext();
      const config::Account a = chosenAccount();
      if (a.KindOf() == "s3" && a.Root.empty() && path.empty()) {
        rcStatus = Sprintf("%d buckets. Pick one.", static_cast<int>(rcFolders.size()));
      } else {
        rcStatus = Sprintf("Drive will show %s \xE2\x80\xBA %s (%d folders)", a.Name.c_str(), ("/" + path).c_str(),
                           static_cast<int>(rcFolders.size()));
      }
      if (fy) fy->Redraw();
    });
  });
}

void App::enterRcFolder(int row) {
  if (row < 0 || row >= static_cast<int>(rcFolders.size())) return;
  rcPath = model::SlashJoin(rcPath, rcFolders[static_cast<size_t>(row)].Name);
  loadRcFolders();
}

void App::rcFolderUp() {
  if (rcPath.empty()) return;
  rcPath = model::SlashParent(rcPath);
  loadRcFolders();
}

void App::drawRcCard() {
  tk::Card([this] {
    tk::Label("Which folder?", tk::kSubHeading);
    tk::WrappedLabel(
        "Click a folder to enter it, the arrow to go up. The drive shows the folder you stop at; the top level mounts "
        "everything the account can see.",
        tk::kCaption);
    tk::VSpace(6);
    if (tk::Button("", "arrow_back", model::Importance::kLow)) rcFolderUp();
    ImGui::SameLine(0, tk::U(8));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + tk::U(8));
    CutLabel(rcPathLabel, ImGui::GetContentRegionAvail().x);
    const float list_h = std::max(330.0f, ImGui::GetContentRegionAvail().y / tk::U(1) - 70);
    int sel = rcSel;
    if (BrowserList(
            "rc", static_cast<int>(rcFolders.size()),
            [this](int i) {
              return BrowserRow{rcFolders[static_cast<size_t>(i)].Name, "folder", {}, false};
            },
            &sel, list_h)) {
      rcSel = sel;
      enterRcFolder(sel);
    }
    if (rcLoads > 0) {
      tk::VSpace(2);
      tk::EndlessProgress();
      if (fy) fy->Redraw();
    }
    tk::WrappedLabel(rcStatus, tk::kCaption);
  });
}

}  // namespace nimbrel::ui
