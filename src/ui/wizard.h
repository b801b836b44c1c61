// The add-drive wizard: the account step, the Folder step with one of the two
// folder browsers, the name-and-look step, and the drive record it creates.
// It owns its state and both browsers, and reaches the rest of the
// application only through its wiring. UI thread only: listings run on
// tasks and hand their answers back through the wiring's on_ui.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "graph/graph.h"
#include "icons/icons.h"
#include "ui/browsers.h"
#include "ui/model/wizard.h"

namespace nimbrel::ui {

// What the application gives the wizard.
struct WizardWiring {
  std::shared_ptr<Logger> log;
  // The application's context: every listing ends with it.
  Context ctx = Context::Background();
  // Runs `fn` on a background task that the application joins before it ends.
  std::function<void(std::function<void()>)> go;
  // Runs `fn` on the UI thread.
  std::function<void(std::function<void()>)> on_ui;
  // The accounts in the settings' order, and one of them by its ID (none
  // once it is gone); both read the settings under their lock.
  std::function<std::vector<config::Account>()> accounts;
  std::function<std::optional<config::Account>(const std::string& id)> account;
  // No error when `name` may be a new drive's label; otherwise the message
  // to show.
  std::function<Status(std::string_view name)> validate_label;
  // Adds the new drive record to the settings and saves them.
  std::function<Status(const config::Profile& record)> save_drive;
  // UI thread, once the record is saved: the pages that show drives, the
  // drives page shown, and the drive's start.
  std::function<void(const config::Profile& record)> drive_added;
  // A Graph client of the account (the Microsoft browser's listings).
  std::function<Result<graph::Client>(const std::string& account_id)> graph_client;
  // Shows a page of the window ("Go to Accounts").
  std::function<void(std::string_view page)> navigate;
  std::function<void(const Error&)> show_error;
  std::function<void()> redraw;
  // True while the window is drawn in its dark variant.
  std::function<bool()> dark;
};

class AddWizard {
 public:
  explicit AddWizard(WizardWiring w);
  AddWizard(const AddWizard&) = delete;
  AddWizard& operator=(const AddWizard&) = delete;

  // The page exists: the default look, the account list, the first step.
  void Build();
  // The page: the step pills, the step's card, Back and Next.
  void Draw();

  // Shows step 0 (Account), 1 (Folder) or 2 (Name and look); other values
  // change nothing.
  void ShowStep(int step);
  // Next: the following step, or on the last one the drive's creation.
  void NextStep();
  // Next's switch from the step, the chosen account, the folder and the name.
  void UpdateNext();
  // Re-reads the accounts into the account list; called whenever the
  // accounts change.
  void RefreshAccounts();
  // Makes the account with that ID the chosen one; `advance` goes on to the
  // Folder step.
  void ChooseAccount(const std::string& id, bool advance);
  // A click on a row of the account list.
  void SelectAccountRow(int row);
  // The name step's entry and selects, as the user changes them.
  void SetLabel(std::string text);
  void SelectIcon(int index);
  void SelectColour(int index);
  // Stores the drive of the steps, unless something is missing or the name
  // is taken (then the error shows and the step stays).
  void CreateDrive();

  // The rclone browser's listings: a folder of the list entered, one up.
  void EnterRcFolder(int row);
  void RcFolderUp();

  // The chosen account, or an empty record when none is chosen.
  config::Account ChosenAccount() const;
  // The rclone location of the folder the rclone browser shows.
  std::string RcRemotePath() const;

  int Step() const { return step_; }
  // The ID of the chosen account, empty while none.
  const std::string& Account() const { return account_; }
  const std::vector<config::Account>& AccountRows() const { return rows_; }
  int AccountSelection() const { return row_sel_; }
  // Card 0 shows "Sign in first" instead of the list.
  bool NoAccount() const { return no_account_; }
  // Card 1 is the rclone browser (else the Microsoft one).
  bool RcCard() const { return rc_card_; }
  const std::string& Label() const { return label_; }
  bool BackShown() const { return back_shown_; }
  bool NextOn() const { return next_on_; }
  const std::string& NextText() const { return next_text_; }
  const std::string& NextIcon() const { return next_icon_; }
  int IconSelection() const { return icon_sel_; }
  int ColourSelection() const { return colour_sel_; }
  const std::string& PreviewKey() const { return preview_key_; }

  // The Microsoft browser with its sites, libraries, folders and the
  // listings asked for last; the rclone browser with its folders and the
  // listing asked for last.
  GraphBrowser& Graph() { return graph_; }
  RcloneBrowser& Rclone() { return rc_; }

 private:
  void loadStep1();
  void resetBrowser();
  bool step1Done() const;
  std::string defaultLabel() const;
  model::BrowserView browserView() const;
  void updatePreview();
  void loadRcFolders();
  void openRcFolder(const std::string& path);
  void drawAccountCard();
  void drawRcCard();
  void drawNameCard();
  void redraw() {
    if (w_.redraw) w_.redraw();
  }

  WizardWiring w_;
  int step_ = 0;                               // 0 Account, 1 Folder, 2 Name and look
  std::string account_;                        // ID of the chosen account, empty while none
  std::vector<config::Account> rows_;          // the account list's rows, in the settings' order
  int row_sel_ = -1;                           // the account list's selection
  bool no_account_ = true;                     // card 0 shows "Sign in first" instead of the list
  bool built_ = false;                         // the page exists
  bool selecting_ = false;                     // the wizard itself selects an account row
  bool rc_card_ = false;                       // card 1 is the rclone browser
  std::string label_;                          // the name entry
  int icon_sel_ = 0, colour_sel_ = 0;          // indexes into IconNames() and ColourNames()
  std::string preview_key_;                    // names the preview's picture (icon and colour)
  icons::Picture preview_;                     // straight RGBA, 64 x 64
  bool back_shown_ = false, next_on_ = false;  // Back and Next as UpdateNext and ShowStep left them
  std::string next_text_ = "Next", next_icon_ = "arrow_forward";
  GraphBrowser graph_;
  RcloneBrowser rc_;
};

}  // namespace nimbrel::ui
