// The welcome page: what Nimbrel does, the three steps from account to
// drive, and the three ways to add the first account. It keeps no state of
// its own: its buttons follow the sign-in card and hand the user to the
// accounts page through its wiring. UI thread only.
#pragma once

#include <functional>
#include <string_view>

#include "ui/model/accounts.h"

namespace nimbrel::ui {

// What the application gives the welcome page.
struct WelcomeWiring {
  // The sign-in card, whose switches say which add buttons are on: no
  // second flow of a kind while one runs.
  std::function<const model::SignInCard&()> card;
  // Shows a page of the window.
  std::function<void(std::string_view page)> navigate;
  // Starts a browser sign-in of that kind ("microsoft" or "google"), as the
  // accounts page's buttons do.
  std::function<void(std::string_view kind)> sign_in;
  // Opens the S3 connection's form.
  std::function<void()> add_s3;
};

class WelcomePage {
 public:
  explicit WelcomePage(WelcomeWiring w) : w_(std::move(w)) {}

  void Draw();
  // "Add Microsoft account" and "Add Google account": the accounts page,
  // with the sign-in started unless one runs or rclone is missing.
  void StartFirstAccount(std::string_view kind);
  // "Add S3 storage…": the accounts page with the S3 form.
  void AddS3();

 private:
  WelcomeWiring w_;
};

}  // namespace nimbrel::ui
