// The add-drive wizard: the account step, the Folder step (one of the two
// folder browsers), the name-and-look step, and the drive it creates.
#include "ui/wizard.h"

#include <algorithm>

#include "base/wording.h"
#include "imgui.h"
#include "ui/model/label.h"
#include "ui/model/nav.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui {

namespace {

// The pill labels, indexed by step (0 to 2). Draw reads them for i below 3.
constexpr const char* kStepNames[3] = {"Account", "Folder", "Name and look"};

}  // namespace

// Every browser lambda captures this, so copying is deleted: a copy's browser would still call
// back into the original wizard.
AddWizard::AddWizard(WizardWiring w) : w_(std::move(w)) {
  GraphBrowser::Wiring browse;
  browse.ctx = w_.ctx;
  browse.client = [this](const std::string& account_id) { return w_.graph_client(account_id); };
  browse.go = [this](std::function<void()> fn) { w_.go(std::move(fn)); };
  browse.on_ui = [this](std::function<void()> fn) { w_.on_ui(std::move(fn)); };
  browse.account = [this] { return account_; };
  // A folder shown resets the name entry to the default label for the new location. Next's switch
  // is recomputed either way.
  browse.changed = [this](bool folder_shown) {
    if (folder_shown) label_ = defaultLabel();
    UpdateNext();
  };
  browse.show_error = [this](const Error& err) { w_.show_error(err); };
  browse.redraw = [this] { redraw(); };
  graph_.Wire(std::move(browse));
}

// ---- State ----

config::Account AddWizard::ChosenAccount() const { return w_.account(account_).value_or(config::Account{}); }

// Gathers what the model needs to judge the Folder step and build a default label. It reads both
// browsers, whichever one is shown.
model::BrowserView AddWizard::browserView() const {
  model::BrowserView v;
  v.account = ChosenAccount();
  if (graph_.Site()) v.site_name = graph_.Site()->DisplayName;
  v.has_library = graph_.Library() != nullptr;
  v.cur_path = graph_.Path();
  v.rc_ready = rc_.Ready();
  v.rc_path = rc_.Path();
  return v;
}

// Picks the first icon and the default colour's index in ColourNames, or 0 when it is not listed.
// If kDefaultColour is third, colour_sel_ is 2. built_ is set before RefreshAccounts so its
// ShowStep and UpdateNext run.
void AddWizard::Build() {
  icon_sel_ = 0;
  const std::vector<std::string> colours = model::ColourNames();
  const auto purple = std::find(colours.begin(), colours.end(), model::kDefaultColour);
  colour_sel_ = purple == colours.end() ? 0 : static_cast<int>(purple - colours.begin());
  updatePreview();
  built_ = true;
  RefreshAccounts();
  ShowStep(0);
}

void AddWizard::ShowStep(int step) {
  if (step < 0 || step > 2) return;
  step_ = step;
  if (step == 1) {
    // Any kind but "microsoft" uses the rclone browser, including the empty record returned while
    // no account is chosen.
    rc_card_ = ChosenAccount().KindOf() != "microsoft";
    // After a drive was created the chosen account stays chosen with its
    // browser emptied: showing the Folder step again loads it afresh.
    if (!account_.empty() &&
        (rc_card_ ? !rc_.Ready() && rc_.Loads() == 0 : graph_.Sites().empty() && graph_.Loads() == 0))
      loadStep1();
  }
  // Back shows on steps 1 and 2. Step 2 turns Next into "Create drive" and fills an empty name
  // with the default label, keeping a name already typed.
  back_shown_ = step != 0;
  if (step == 2) {
    next_text_ = "Create drive";
    next_icon_ = "check";
    if (label_.empty()) label_ = defaultLabel();
  } else {
    next_text_ = "Next";
    next_icon_ = "arrow_forward";
  }
  UpdateNext();
}

void AddWizard::NextStep() {
  if (step_ == 2) {
    CreateDrive();
  } else {
    ShowStep(step_ + 1);
  }
}

// exists asks the wiring again, so an account removed from the settings counts as missing even
// while account_ still holds its ID. On step 0 the folder is passed as not done without asking the
// browsers.
void AddWizard::UpdateNext() {
  const bool exists = !account_.empty() && w_.account(account_).has_value();
  next_on_ = model::NextEnabled(step_, exists, step_ == 0 ? false : step1Done(), label_);
  redraw();
}

// A chosen account that has vanished clears the choice, the selection and both browsers; otherwise
// its row index is found again. With exactly one account and none chosen, that one is chosen
// without advancing.
void AddWizard::RefreshAccounts() {
  rows_ = w_.accounts();
  if (!rows_.empty()) {
    no_account_ = false;
    const bool known =
        std::any_of(rows_.begin(), rows_.end(), [&](const config::Account& a) { return a.ID == account_; });
    if (!known) {
      account_.clear();
      row_sel_ = -1;
      resetBrowser();
    } else {
      // The rows may have moved: keep the chosen account's row selected.
      for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].ID == account_) row_sel_ = static_cast<int>(i);
      }
    }
    if (account_.empty() && rows_.size() == 1) ChooseAccount(rows_.front().ID, false);
    // Step 0 is redrawn only when the user is on it, so a refresh with accounts left does not pull
    // them off a later step.
    if (built_ && step_ == 0) ShowStep(0);
  } else {
    no_account_ = true;
    account_.clear();
    row_sel_ = -1;
    resetBrowser();
    // With no accounts left, the wizard returns to step 0 from whatever step it was on.
    if (built_) ShowStep(0);
  }
  redraw();
}

// Choosing the same account again keeps its browsers and listings. A different one empties both
// browsers and the name, then starts its Folder listing at once, before that step is shown. Before
// Build only the state changes.
void AddWizard::ChooseAccount(const std::string& id, bool advance) {
  if (id != account_) {
    account_ = id;
    resetBrowser();
    loadStep1();
  }
  // While selecting_ is set, SelectAccountRow ignores calls, so setting the row here cannot
  // re-enter ChooseAccount.
  selecting_ = true;
  row_sel_ = -1;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].ID == id) row_sel_ = static_cast<int>(i);
  }
  selecting_ = false;
  if (built_) {
    if (advance) {
      ShowStep(1);
    } else {
      UpdateNext();
    }
  }
}

void AddWizard::SelectAccountRow(int row) {
  // Ignores rows outside the list and calls made while ChooseAccount is selecting a row. Otherwise
  // it chooses that account and moves on to the Folder step.
  if (row < 0 || row >= static_cast<int>(rows_.size()) || selecting_) return;
  ChooseAccount(rows_[static_cast<size_t>(row)].ID, true);
}

void AddWizard::SetLabel(std::string text) {
  label_ = std::move(text);
  UpdateNext();
}

void AddWizard::SelectIcon(int index) {
  icon_sel_ = index;
  updatePreview();
}

void AddWizard::SelectColour(int index) {
  colour_sel_ = index;
  updatePreview();
}

// The icon index is clamped into IconNames: with five names, 7 gives the last. A colour out of
// range falls back to the default colour. The key holds both names, so it changes whenever the
// look changes.
void AddWizard::updatePreview() {
  const std::vector<std::string>& kinds = model::IconNames();
  const std::vector<std::string> colours = model::ColourNames();
  const std::string kind = kinds[static_cast<size_t>(std::clamp(icon_sel_, 0, static_cast<int>(kinds.size()) - 1))];
  std::string colour = colour_sel_ >= 0 && colour_sel_ < static_cast<int>(colours.size())
                           ? colours[static_cast<size_t>(colour_sel_)]
                           : std::string(model::kDefaultColour);
  const icons::Colour c = icons::ColourNamed(colour);
  preview_ = icons::Image(kind, c, 0, 64).Straight();
  preview_key_ = "wizard-preview-" + kind + "-" + colour;
  redraw();
}

void AddWizard::CreateDrive() {
  // The name is trimmed before validation, and the trimmed text is what the record gets.
  const std::string name = model::TrimSpace(label_);
  if (auto st = w_.validate_label(name); !st) {
    w_.show_error(st.error());
    return;
  }
  const config::Account acct = ChosenAccount();
  const std::vector<std::string> colours = model::ColourNames();
  const std::vector<std::string>& kinds = model::IconNames();
  const std::string icon = icon_sel_ >= 0 && icon_sel_ < static_cast<int>(kinds.size())
                               ? kinds[static_cast<size_t>(icon_sel_)]
                               : std::string(model::kDefaultIcon);
  const std::string colour = colour_sel_ >= 0 && colour_sel_ < static_cast<int>(colours.size())
                                 ? colours[static_cast<size_t>(colour_sel_)]
                                 : std::string(model::kDefaultColour);
  config::Profile record;
  // Microsoft drives need a site and a library from the Graph browser. Other kinds need the Folder
  // step done. Each failure shows its error and leaves the wizard on its step.
  if (acct.KindOf() == "microsoft") {
    const std::shared_ptr<const graph::Drive> library = graph_.Library();
    const std::optional<graph::Site>& site = graph_.Site();
    if (!library || !site) {
      w_.show_error(Error("pick a site and a library first"));
      return;
    }
    record = model::NewGraphDrive(name, account_, library->ID, site->DisplayName, library->Name, graph_.Path(), icon,
                                  colour);
  } else {
    if (!step1Done()) {
      w_.show_error(Error("pick a folder first"));
      return;
    }
    record = model::NewRcloneDrive(name, acct, rc_.Path(), icon, colour);
  }
  if (Status saved = w_.save_drive(record); !saved) {
    w_.show_error(saved.error());
    return;
  }
  w_.log->Info("drive added", {{"label", record.Label}, {"kind", acct.KindOf()}});
  // The account stays chosen with its browsers and name emptied, so the next drive starts fresh.
  // drive_added runs last, once the wizard is back on step 0.
  resetBrowser();
  ShowStep(0);
  w_.drive_added(record);
}

// ---- The Folder step ----

void AddWizard::loadStep1() {
  // Microsoft lists its sites from the top (empty argument). Other kinds list the rclone browser's
  // current path.
  if (ChosenAccount().KindOf() == "microsoft") {
    graph_.LoadSites("");
  } else {
    loadRcFolders();
  }
}

// Also clears the name, since a default label belongs to the old location. UpdateNext waits until
// the page is built.
void AddWizard::resetBrowser() {
  graph_.Reset();
  rc_.Reset();
  label_.clear();
  if (built_) UpdateNext();
  redraw();
}

bool AddWizard::step1Done() const { return model::Step1Done(browserView()); }

std::string AddWizard::defaultLabel() const { return model::DefaultLabel(browserView()); }

std::string AddWizard::RcRemotePath() const { return model::RcRemotePath(ChosenAccount(), rc_.Path()); }

void AddWizard::loadRcFolders() { openRcFolder(rc_.Path()); }

// Ask records the request and returns a token. The listing runs on a task, and its answer comes
// back on the UI thread, where Take sorts it. kDropped returns without a redraw, kFailed shows the
// listing's error, and kShown resets the name to the new folder's default label.
void AddWizard::openRcFolder(const std::string& path) {
  const model::ListingToken ask = rc_.Ask(account_, path);
  const std::string location = model::RcRemotePath(ChosenAccount(), path);
  redraw();
  // The token, location and rc_.list are copied into the task, so it never reads rc_ off the UI
  // thread.
  w_.go([this, ask, location, list = rc_.list] {
    auto listed = list(w_.ctx, location);
    w_.on_ui([this, ask, listed = std::move(listed)] {
      switch (rc_.Take(ask, listed, ChosenAccount())) {
        case RcloneBrowser::Answer::kDropped:
          return;
        case RcloneBrowser::Answer::kFailed:
          w_.show_error(listed.error());
          break;
        case RcloneBrowser::Answer::kShown:
          label_ = defaultLabel();
          UpdateNext();
          break;
      }
      redraw();
    });
  });
}

void AddWizard::EnterRcFolder(int row) {
  const std::vector<rclone::Entry>& shown = rc_.Folders();
  // Ignores rows outside the shown folders. Otherwise the folder's name is joined onto the current
  // path, e.g. "Docs" and "Reports" give SlashJoin("Docs", "Reports").
  if (row < 0 || row >= static_cast<int>(shown.size())) return;
  openRcFolder(model::SlashJoin(rc_.Path(), shown[static_cast<size_t>(row)].Name));
}

void AddWizard::RcFolderUp() {
  // At the top a listing on its way down is dropped.
  const std::string from = rc_.UpFrom(account_);
  // An empty answer from UpFrom leaves nothing to go up to. Otherwise the parent of the returned
  // path is listed.
  if (from.empty()) return;
  openRcFolder(model::SlashParent(from));
}

// ---- Drawing ----

void AddWizard::Draw() {
  tk::Page(
      [] { tk::PageHeader("Add drive", Words().add_subtitle); },
      [this] {
        // The step pills, centred.
        const bool dark = w_.dark && w_.dark();
        const model::Colour grey = dark ? model::Colour{94, 94, 99, 255} : model::Colour{201, 201, 206, 255};
        // Width estimate for centring: three 24-unit circles, three 8-unit gaps and two 36-unit
        // joins, plus the three names' text. When it does not fit, the row starts at the left.
        const float pills_w = tk::U(3 * 24 + 3 * 8 + 2 * 36) + ImGui::CalcTextSize("AccountFolderName and look").x;
        const float avail = ImGui::GetContentRegionAvail().x;
        if (avail > pills_w) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - pills_w) / 2);
        for (int i = 0; i < 3; ++i) {
          if (i) {
            ImGui::SameLine(0, tk::U(4));
            // Gaps and pills up to the current step take the primary colour.
            tk::StepGap(i <= step_ ? tk::Pal().primary : grey);
            ImGui::SameLine(0, tk::U(4));
          }
          tk::StepPill(i + 1, kStepNames[i], i <= step_ ? tk::Pal().primary : grey, i == step_);
        }
        tk::VSpace(8);
        switch (step_) {
          case 0:
            drawAccountCard();
            break;
          case 1:
            if (rc_card_) {
              drawRcCard();
            } else {
              graph_.Draw();
            }
            break;
          default:
            drawNameCard();
            break;
        }
      },
      [this] {
        if (back_shown_) {
          if (tk::Button("Back", "arrow_back")) {
            ShowStep(step_ - 1);
            // Returns so this frame does not draw Next, since ShowStep has already changed the
            // step and Next's text.
            return;
          }
          ImGui::SameLine();
        }
        const float w = tk::U(36) + ImGui::CalcTextSize(next_text_.c_str()).x + tk::U(16 * 2 + 24);
        // Pushes Next against the right edge, 32 units in, but never left of where the cursor
        // already stands after Back.
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - tk::U(32) - w));
        if (tk::Button(next_text_, next_icon_, model::Importance::kHigh, 0, next_on_)) NextStep();
      });
}

void AddWizard::drawAccountCard() {
  tk::Card([this] {
    if (no_account_) {
      tk::Label("Sign in first", tk::kSubHeading);
      tk::WrappedLabel("Add a Microsoft or Google account, or S3 storage, then come back here to pick a folder.",
                       tk::kCaption);
      tk::VSpace(6);
      if (tk::Button("Go to Accounts", "account")) w_.navigate(model::kAccounts);
      return;
    }
    tk::Label("Which account?", tk::kSubHeading);
    tk::WrappedLabel("Drives show what this account can see. Click an account to continue.", tk::kCaption);
    tk::VSpace(6);
    const float row_h = tk::U(52);
    // At least 220 units, else 52 per row plus 8. With five rows that is 260 + 8 = 268.
    const float list_h = std::max(tk::U(220), row_h * static_cast<float>(rows_.size()) + tk::U(8));
    const model::Palette& p = tk::Pal();
    ImGui::BeginChild("##accounts", ImVec2(ImGui::GetContentRegionAvail().x, list_h), false);
    int clicked = -1;
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
      const config::Account& a = rows_[static_cast<size_t>(i)];
      ImGui::PushID(i);
      const ImVec2 min = ImGui::GetCursorScreenPos();
      const float w = ImGui::GetContentRegionAvail().x;
      // The click is only noted here and acted on after EndChild, so every row in this frame is
      // drawn from the same state.
      if (ImGui::InvisibleButton("##row", ImVec2(w, row_h))) clicked = i;
      tk::RecordWidget("row", "accounts", a.Name);
      const bool hovered = ImGui::IsItemHovered();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const ImVec2 max(min.x + w, min.y + row_h);
      if (i == row_sel_) {
        dl->AddRectFilled(min, max, IM_COL32(p.selection.r, p.selection.g, p.selection.b, p.selection.a),
                          tk::U(model::kSelectionRadius));
      } else if (hovered) {
        dl->AddRectFilled(min, max, IM_COL32(p.hover.r, p.hover.g, p.hover.b, p.hover.a),
                          tk::U(model::kSelectionRadius));
      }
      const ImVec2 after = ImGui::GetCursorScreenPos();
      // Centres the 36-unit avatar in the 52-unit row, 8 units from its top.
      ImGui::SetCursorScreenPos(ImVec2(min.x + tk::U(8), min.y + (row_h - tk::U(36)) / 2));
      tk::Avatar(a.Name, 36);
      ImGui::SetCursorScreenPos(ImVec2(min.x + tk::U(8 + 36 + 12), min.y + tk::U(6)));
      ImGui::BeginGroup();
      tk::Label(a.Name, tk::kBold);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(6));
      tk::Label(model::AccountDetail(a), tk::kCaption);
      ImGui::EndGroup();
      // Returns the cursor to just below the row's invisible button, so the next row starts after
      // this one.
      ImGui::SetCursorScreenPos(after);
      ImGui::PopID();
    }
    ImGui::EndChild();
    if (clicked >= 0) {
      row_sel_ = clicked;
      SelectAccountRow(clicked);
    }
  });
}

void AddWizard::drawNameCard() {
  tk::Card([this] {
    tk::Label("Name and look", tk::kSubHeading);
    tk::WrappedLabel(Words().name_note, tk::kCaption);
    tk::VSpace(6);
    // The entry writes straight into label_ and recomputes Next. The selects write into icon_sel_
    // and colour_sel_ and redraw the preview.
    tk::FormRow("Name", "", [this] {
      if (tk::Entry("##label", &label_, Words().name_placeholder)) UpdateNext();
    });
    tk::FormRow("Icon", "", [this] {
      if (tk::Select("##icon", model::IconNames(), &icon_sel_, 240)) updatePreview();
    });
    tk::FormRow("Colour", "", [this] {
      const std::vector<std::string> colours = model::ColourNames();
      const float y = ImGui::GetCursorPosY();
      if (tk::Select("##colour", colours, &colour_sel_, 240)) updatePreview();
      ImGui::SameLine(0, tk::U(16));
      ImGui::SetCursorPosY(y - tk::U(4));
      tk::Picture(preview_key_, preview_.width, preview_.height, preview_.pixels.data(), 44);
    });
  });
}

void AddWizard::drawRcCard() {
  tk::Card([this] {
    tk::Label("Which folder?", tk::kSubHeading);
    tk::WrappedLabel(
        "Click a folder to enter it, the arrow to go up. The drive shows the folder you stop at; the top level mounts "
        "everything the account can see.",
        tk::kCaption);
    tk::VSpace(6);
    const bool at_top = rc_.Path().empty();
    // At the top level (empty path) the up arrow is disabled.
    const bool up = tk::Button("", "arrow_back", model::Importance::kLow, 0, !at_top);
    tk::RecordWidget("button", "folder-up", "", !at_top);
    if (up) RcFolderUp();
    ImGui::SameLine(0, tk::U(8));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + tk::U(8));
    CutLabel(rc_.PathLabel(), ImGui::GetContentRegionAvail().x);
    tk::ListOptions opts;
    // At least 330, else the available height divided by U(1), less 70.
    opts.height = std::max(330.0f, ImGui::GetContentRegionAvail().y / tk::U(1) - 70);
    // "No folders here." shows only for a finished listing with none in flight. While a listing
    // runs, the empty text is blank.
    opts.empty = rc_.Ready() && rc_.Loads() == 0 ? "No folders here." : "";
    // A copy: a click may start a listing whose answer changes the list.
    const std::vector<rclone::Entry> shown = rc_.Folders();
    const tk::ListAction act = tk::ListView(
        "rc", static_cast<int>(shown.size()),
        [&shown](int i) {
          return tk::ListRow{"folder", shown[static_cast<size_t>(i)].Name, {}, {}};
        },
        rc_.Selection(), opts);
    // The list view sets the browser's selection, so the opened row is read back from it.
    if (act == tk::ListAction::kOpened) EnterRcFolder(*rc_.Selection());
    // While a listing is in flight, the endless bar shows and a redraw is asked each frame to keep
    // it moving.
    if (rc_.Loads() > 0) {
      tk::VSpace(2);
      tk::EndlessProgress();
      redraw();
    }
    tk::WrappedLabel(rc_.Status(), tk::kCaption);
  });
}

}  // namespace nimbrel::ui
