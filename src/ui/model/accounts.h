// The accounts page without a window: the text of each account row, the
// sign-out question, the Google client rule, the records a sign-in fills, and
// the sign-in card with the three add buttons.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace nimbrel::ui::model {

// "Microsoft 365" for "microsoft" and any unknown kind, "Google Drive",
// "S3 storage".
std::string_view KindLabel(std::string_view kind);

// "1 drive", "0 drives", "2 drives".
std::string DriveCount(int n);

// One row of the account list.
struct AccountRow {
  std::string id;
  std::string name;      // bold
  std::string subtitle;  // e-mail, else detail
  std::string status;    // kind · drives · state
  std::string button;    // "Remove" for S3, "Sign out" otherwise
  config::Account account;
};

// The rows of the list, in settings order. `status` maps an account ID to
// the problem found by the start-up check.
std::vector<AccountRow> AccountRows(const config::Config& cfg, const std::map<std::string, std::string>& status);

// The question asked before an account is removed.
struct SignOutQuestion {
  std::string title;  // "Sign out" or "Remove"
  std::string text;
  std::string confirm;  // the confirm button: the title again
};
SignOutQuestion SignOutQuestionFor(const config::Account& account, int drives);

// The Google client dialog's "Continue": both values trimmed, and both or
// neither given.
struct GoogleClient {
  std::string id;
  std::string secret;
  bool operator==(const GoogleClient&) const = default;
};
[[nodiscard]] Result<GoogleClient> GoogleClientFrom(std::string_view id, std::string_view secret);

// A signed-in user as the service named it.
struct SignedInUser {
  std::string id;
  std::string name;  // display name (already cleaned for Microsoft)
  std::string email;
};
// The account record of a sign-in (remote filled in later): Microsoft ID as
// given, Google "google-" + permission id; an empty name becomes the e-mail.
config::Account SignedInAccount(std::string_view kind, const SignedInUser& user);
// The account adopted from an earlier version's single sign-in.
config::Account LegacyAccount(const SignedInUser& user);

// How a browser sign-in ended. Only the sign-in's own 10-minute limit
// (`timed_out`) counts as timed out: a step with a limit of its own that ran
// out (Google's identification, the steps after the browser) is a failure
// with its own message.
enum class SignInEnd { kSuccess, kCancelled, kTimedOut, kFailed };
SignInEnd ClassifySignIn(const std::optional<Error>& err, bool timed_out);

inline constexpr std::string_view kWaitingText =
    "Waiting for the browser sign-in\xE2\x80\xA6 finish it in the browser, then come back here.";
inline constexpr std::string_view kCancelledText = "Sign-in cancelled.";
inline constexpr std::string_view kTimedOutText = "Sign-in timed out after 10 minutes. Try again.";
inline constexpr std::string_view kS3CancelledText = "Connection cancelled.";

// The sign-in card and the add buttons it governs. A browser sign-in and an
// S3 connection may run at once; the card shows the browser sign-in while it
// runs (its Cancel and Reopen belong to it), else the S3 connection, and
// each add button stays off while a flow of its kind runs.
struct SignInCard {
  bool visible = false;
  std::string text;
  bool reopen_visible = false;
  bool microsoft_enabled = true;
  bool google_enabled = true;
  bool s3_enabled = true;
  // rclone could not be found at start: nothing can be added, and the card
  // keeps saying why.
  bool rclone_missing = false;
  bool browser_running = false;
  bool s3_running = false;
  std::string s3_label;  // the service being connected

  // A browser sign-in starts: buttons off, card on, waiting text.
  void StartBrowser();
  // rclone gave the sign-in address.
  void AddressKnown();
  // A browser sign-in ended (any way): buttons on, card and reopen hidden.
  void EndBrowser();
  // After EndBrowser: the card again with the text of a cancelled or
  // timed-out sign-in.
  void ShowEnd(SignInEnd end);
  // An S3 connection runs: "Add S3 storage…" goes off.
  void StartS3(std::string_view label);
  void EndS3();
  // After EndS3 of a connection the user cancelled: the card says so, unless
  // a browser sign-in holds the card.
  void ShowS3Cancelled();
  // rclone is missing: the card stays with the text, every add button off.
  void RcloneMissing(std::string_view text);
};

// The sign-in card's text when rclone cannot be found.
std::string_view MissingRcloneText();

}  // namespace nimbrel::ui::model
