// The add-drive wizard: the account step, the Folder step (one of the two
// folder browsers), the name-and-look step, and the drive it creates.
#include <algorithm>

#include "base/wording.h"
#include "imgui.h"
#include "ui/app.h"
#include "ui/model/label.h"

namespace nimbrel::ui {

namespace {

constexpr const char* kStepNames[3] = {"Account", "Folder", "Name and look"};

}  // namespace

// ---- State ----

config::Account App::chosenAccount() {
  std::lock_guard<std::mutex> lock(mu);
  return cfg.Account(addAccount).value_or(config::Account{});
}

model::BrowserView App::browserView() {
  model::BrowserView v;
  v.account = chosenAccount();
  if (graphBrowser.Site()) v.site_name = graphBrowser.Site()->DisplayName;
  v.has_library = graphBrowser.Library() != nullptr;
  v.cur_path = graphBrowser.Path();
  v.rc_ready = rcBrowser.Ready();
  v.rc_path = rcBrowser.Path();
  return v;
}

Status App::validateLabel(std::string_view name, std::string_view current) {
  std::vector<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cfg.Profiles) {
      for (const config::Profile& p : *cfg.Profiles) labels.push_back(p.Label);
    }
  }
  return model::ValidateLabel(name, current, labels);
}

void App::buildAddPage() {
  pages["add"] = {[this] { drawAdd(); }};
  iconSel = 0;
  const std::vector<std::string> colours = model::ColourNames();
  const auto purple = std::find(colours.begin(), colours.end(), model::kDefaultColour);
  colourSel = purple == colours.end() ? 0 : static_cast<int>(purple - colours.begin());
  updatePreview();
  addBuilt = true;
  refreshAddAccounts();
  showStep(0);
}

void App::showStep(int step) {
  if (step < 0 || step > 2) return;
  addStep = step;
  if (step == 1) {
    rcCard = chosenAccount().KindOf() != "microsoft";
    // After a drive was created the chosen account stays chosen with its
    // browser emptied: showing the Folder step again loads it afresh.
    if (!addAccount.empty() && (rcCard ? !rcBrowser.Ready() && rcBrowser.Loads() == 0
                                       : graphBrowser.Sites().empty() && graphBrowser.Loads() == 0))
      loadStep1();
  }
  backShown = step != 0;
  if (step == 2) {
    nextText = "Create drive";
    nextIcon = "check";
    if (labelText.empty()) labelText = defaultLabel();
  } else {
    nextText = "Next";
    nextIcon = "arrow_forward";
  }
  updateNext();
}

void App::nextStep() {
  if (addStep == 2) {
    createDrive();
  } else {
    showStep(addStep + 1);
  }
}

void App::updateNext() {
  bool exists;
  {
    std::lock_guard<std::mutex> lock(mu);
    exists = !addAccount.empty() && cfg.Account(addAccount).has_value();
  }
  nextOn = model::NextEnabled(addStep, exists, addStep == 0 ? false : step1Done(), labelText);
  if (fy) fy->Redraw();
}

void App::refreshAddAccounts() {
  {
    std::lock_guard<std::mutex> lock(mu);
    acctRows = cfg.Accounts;
  }
  if (!acctRows.empty()) {
    noAccount = false;
    const bool known =
        std::any_of(acctRows.begin(), acctRows.end(), [&](const config::Account& a) { return a.ID == addAccount; });
    if (!known) {
      addAccount.clear();
      acctSel = -1;
      resetBrowser();
    } else {
      // The rows may have moved: keep the chosen account's row selected.
      for (size_t i = 0; i < acctRows.size(); ++i) {
        if (acctRows[i].ID == addAccount) acctSel = static_cast<int>(i);
      }
    }
    if (addAccount.empty() && acctRows.size() == 1) chooseAccount(acctRows.front().ID, false);
    if (addBuilt && addStep == 0) showStep(0);
  } else {
    noAccount = true;
    addAccount.clear();
    acctSel = -1;
    resetBrowser();
    if (addBuilt) showStep(0);
  }
  if (fy) fy->Redraw();
}

void App::chooseAccount(const std::string& id, bool advance) {
  if (id != addAccount) {
    addAccount = id;
    resetBrowser();
    loadStep1();
  }
  selecting = true;
  acctSel = -1;
  for (size_t i = 0; i < acctRows.size(); ++i) {
    if (acctRows[i].ID == id) acctSel = static_cast<int>(i);
  }
  selecting = false;
  if (addBuilt) {
    if (advance) {
      showStep(1);
    } else {
      updateNext();
    }
  }
}

void App::selectAccountRow(int row) {
  if (row < 0 || row >= static_cast<int>(acctRows.size()) || selecting) return;
  chooseAccount(acctRows[static_cast<size_t>(row)].ID, true);
}

void App::updatePreview() {
  const std::vector<std::string>& kinds = model::IconNames();
  const std::vector<std::string> colours = model::ColourNames();
  const std::string kind = kinds[static_cast<size_t>(std::clamp(iconSel, 0, static_cast<int>(kinds.size()) - 1))];
  std::string colour = colourSel >= 0 && colourSel < static_cast<int>(colours.size())
                           ? colours[static_cast<size_t>(colourSel)]
                           : std::string(model::kDefaultColour);
  const icons::Colour c = icons::ColourNamed(colour);
  preview = icons::Image(kind, c, 0, 64).Straight();
  previewKey = "wizard-preview-" + kind + "-" + colour;
  if (fy) fy->Redraw();
}

void App::createDrive() {
  const std::string name = model::TrimSpace(labelText);
  if (auto st = validateLabel(name, ""); !st) {
    showError(st.error());
    return;
  }
  const config::Account acct = chosenAccount();
  const std::vector<std::string> colours = model::ColourNames();
  const std::vector<std::string>& kinds = model::IconNames();
  const std::string icon = iconSel >= 0 && iconSel < static_cast<int>(kinds.size())
                               ? kinds[static_cast<size_t>(iconSel)]
                               : std::string(model::kDefaultIcon);
  const std::string colour = colourSel >= 0 && colourSel < static_cast<int>(colours.size())
                                 ? colours[static_cast<size_t>(colourSel)]
                                 : std::string(model::kDefaultColour);
  config::Profile record;
  if (acct.KindOf() == "microsoft") {
    const std::shared_ptr<const graph::Drive> library = graphBrowser.Library();
    const std::optional<graph::Site>& site = graphBrowser.Site();
    if (!library || !site) {
      showError(Error("pick a site and a library first"));
      return;
    }
    record = model::NewGraphDrive(name, addAccount, library->ID, site->DisplayName, library->Name, graphBrowser.Path(),
                                  icon, colour);
  } else {
    if (!step1Done()) {
      showError(Error("pick a folder first"));
      return;
    }
    record = model::NewRcloneDrive(name, acct, rcBrowser.Path(), icon, colour);
  }
  Status saved;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!cfg.Profiles) cfg.Profiles = std::vector<config::Profile>{};
    cfg.Profiles->push_back(record);
    saved = config::Save(cfg);
  }
  if (!saved) {
    showError(saved.error());
    return;
  }
  log->Info("drive added", {{"label", record.Label}, {"kind", acct.KindOf()}});
  resetBrowser();
  showStep(0);
  refreshDrives();
  refreshAccounts();
  refreshWelcomeNav();
  navigate(model::kDrives);
  ensureProviderReady([this, record] { go([this, record] { startSession(false, record); }); });
}

// ---- Drawing ----

void App::drawAdd() {
  tk::Page(
      [] { tk::PageHeader("Add drive", Words().add_subtitle); },
      [this] {
        // The step pills, centred.
        const bool dark = fy && fy->CurrentVariant() == model::Variant::kDark;
        const model::Colour grey = dark ? model::Colour{94, 94, 99, 255} : model::Colour{201, 201, 206, 255};
        const float pills_w = tk::U(3 * 24 + 3 * 8 + 2 * 36) + ImGui::CalcTextSize("AccountFolderName and look").x;
        const float avail = ImGui::GetContentRegionAvail().x;
        if (avail > pills_w) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - pills_w) / 2);
        for (int i = 0; i < 3; ++i) {
          if (i) {
            ImGui::SameLine(0, tk::U(4));
            tk::StepGap(i <= addStep ? tk::Pal().primary : grey);
            ImGui::SameLine(0, tk::U(4));
          }
          tk::StepPill(i + 1, kStepNames[i], i <= addStep ? tk::Pal().primary : grey, i == addStep);
        }
        tk::VSpace(8);
        switch (addStep) {
          case 0:
            drawAccountCard();
            break;
          case 1:
            if (rcCard) {
              drawRcCard();
            } else {
              graphBrowser.Draw();
            }
            break;
          default:
            drawNameCard();
            break;
        }
      },
      [this] {
        if (backShown) {
          if (tk::Button("Back", "arrow_back")) {
            showStep(addStep - 1);
            return;
          }
          ImGui::SameLine();
        }
        const float w = tk::U(36) + ImGui::CalcTextSize(nextText.c_str()).x + tk::U(16 * 2 + 24);
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - tk::U(32) - w));
        if (tk::Button(nextText, nextIcon, model::Importance::kHigh, 0, nextOn)) nextStep();
      });
}

void App::drawAccountCard() {
  tk::Card([this] {
    if (noAccount) {
      tk::Label("Sign in first", tk::kSubHeading);
      tk::WrappedLabel("Add a Microsoft or Google account, or S3 storage, then come back here to pick a folder.",
                       tk::kCaption);
      tk::VSpace(6);
      if (tk::Button("Go to Accounts", "account")) navigate(model::kAccounts);
      return;
    }
    tk::Label("Which account?", tk::kSubHeading);
    tk::WrappedLabel("Drives show what this account can see. Click an account to continue.", tk::kCaption);
    tk::VSpace(6);
    const float row_h = tk::U(52);
    const float list_h = std::max(tk::U(220), row_h * static_cast<float>(acctRows.size()) + tk::U(8));
    const model::Palette& p = tk::Pal();
    ImGui::BeginChild("##accounts", ImVec2(ImGui::GetContentRegionAvail().x, list_h), false);
    int clicked = -1;
    for (int i = 0; i < static_cast<int>(acctRows.size()); ++i) {
      const config::Account& a = acctRows[static_cast<size_t>(i)];
      ImGui::PushID(i);
      const ImVec2 min = ImGui::GetCursorScreenPos();
      const float w = ImGui::GetContentRegionAvail().x;
      if (ImGui::InvisibleButton("##row", ImVec2(w, row_h))) clicked = i;
      tk::RecordWidget("row", "accounts", a.Name);
      const bool hovered = ImGui::IsItemHovered();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const ImVec2 max(min.x + w, min.y + row_h);
      if (i == acctSel) {
        dl->AddRectFilled(min, max, IM_COL32(p.selection.r, p.selection.g, p.selection.b, p.selection.a),
                          tk::U(model::kSelectionRadius));
      } else if (hovered) {
        dl->AddRectFilled(min, max, IM_COL32(p.hover.r, p.hover.g, p.hover.b, p.hover.a),
                          tk::U(model::kSelectionRadius));
      }
      const ImVec2 after = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(min.x + tk::U(8), min.y + (row_h - tk::U(36)) / 2));
      tk::Avatar(a.Name, 36);
      ImGui::SetCursorScreenPos(ImVec2(min.x + tk::U(8 + 36 + 12), min.y + tk::U(6)));
      ImGui::BeginGroup();
      tk::Label(a.Name, tk::kBold);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(6));
      tk::Label(model::AccountDetail(a), tk::kCaption);
      ImGui::EndGroup();
      ImGui::SetCursorScreenPos(after);
      ImGui::PopID();
    }
    ImGui::EndChild();
    if (clicked >= 0) {
      acctSel = clicked;
      selectAccountRow(clicked);
    }
  });
}

void App::drawNameCard() {
  tk::Card([this] {
    tk::Label("Name and look", tk::kSubHeading);
    tk::WrappedLabel(Words().name_note, tk::kCaption);
    tk::VSpace(6);
    tk::FormRow("Name", "", [this] {
      if (tk::Entry("##label", &labelText, Words().name_placeholder)) updateNext();
    });
    tk::FormRow("Icon", "", [this] {
      if (tk::Select("##icon", model::IconNames(), &iconSel, 240)) updatePreview();
    });
    tk::FormRow("Colour", "", [this] {
      const std::vector<std::string> colours = model::ColourNames();
      const float y = ImGui::GetCursorPosY();
      if (tk::Select("##colour", colours, &colourSel, 240)) updatePreview();
      ImGui::SameLine(0, tk::U(16));
      ImGui::SetCursorPosY(y - tk::U(4));
      tk::Picture(previewKey, preview.width, preview.height, preview.pixels.data(), 44);
    });
  });
}

}  // namespace nimbrel::ui
