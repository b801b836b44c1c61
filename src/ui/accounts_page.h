// The accounts page: the account rows with their sign-out buttons, the add
// buttons and the sign-in card, and the page's dialogs (the Google client,
// the S3 form, the sign-out question). It keeps no account state of its own:
// what it draws is the AccountsService's, and every dialog only hands what
// was typed or chosen to the service. It reaches the rest of the application
// through its wiring. UI thread only.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "ui/accounts_service.h"
#include "ui/model/accounts.h"

namespace nimbrel::ui {

// What the application gives the accounts page.
struct AccountsPageWiring {
  // The accounts' flows and what the page draws; outlives the page.
  AccountsService* accounts = nullptr;
  // The number of drives the account has (the sign-out question names
  // them); reads the settings under their lock.
  std::function<int(const std::string& account_id)> drives_of;
  std::function<void(const Error&)> show_error;
};

class AccountsPage {
 public:
  explicit AccountsPage(AccountsPageWiring w) : w_(std::move(w)) {}
  AccountsPage(const AccountsPage&) = delete;
  AccountsPage& operator=(const AccountsPage&) = delete;

  // The page exists: the rows from the settings.
  void Build();
  // The page: the rows, the add buttons, the sign-in card.
  void Draw();

  // "Add Microsoft account" ("microsoft") and "Add Google account"
  // ("google"): nothing while rclone is missing or a browser sign-in runs;
  // a Google sign-in without the user's own client asks for one first.
  void SignIn(const std::string& kind);
  // "Add S3 storage…": the S3 form, whose "Connect" hands it to the
  // service; nothing while rclone is missing or a connection runs.
  void AddS3();
  // The Google client dialog's "Continue" with the values typed: saved,
  // then `next`; an error dialog instead when only one is given.
  void ContinueGoogleClient(const std::string& id, const std::string& secret, const std::function<void()>& next);
  // The card's "Reopen sign-in page": the address rclone gave, in the
  // browser, when it is a web address.
  void ReopenSignIn();
  // A row's sign-out button: the question, then the sign-out on a task.
  void ConfirmSignOut(const config::Account& account);

 private:
  void askGoogleClient(std::function<void()> next);
  void drawRow(const model::AccountRow& row);

  AccountsPageWiring w_;
};

}  // namespace nimbrel::ui
