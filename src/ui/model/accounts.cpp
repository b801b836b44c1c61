/*
 * Builds the accounts page's texts and account records from plain settings data, and keeps the
 * sign-in card's flags consistent. AccountRows puts each row together from the kind label, the
 * drive count and either a start-up problem or a default state, while the free functions turn
 * dialog input into questions or account records. The SignInCard methods share the flags
 * browser_running, s3_running and rclone_missing: each one first consults them, then sets the
 * buttons, text and visibility. A running browser sign-in keeps the card until EndBrowser, and
 * once RcloneMissing has run the End and Show methods leave the card as it is.
 */
#include "ui/model/accounts.h"

#include "base/context.h"
#include "ui/model/text.h"

namespace nimbrel::ui::model {

std::string_view KindLabel(std::string_view kind) {
  if (kind == "google") return "Google Drive";
  if (kind == "s3") return "S3 storage";
  return "Microsoft 365";
}

std::string DriveCount(int n) { return Sprintf("%d drive%s", n, n == 1 ? "" : "s"); }

std::vector<AccountRow> AccountRows(const config::Config& cfg, const std::map<std::string, std::string>& status) {
  std::vector<AccountRow> rows;
  for (const config::Account& a : cfg.Accounts) {
    AccountRow row;
    row.id = a.ID;
    row.name = a.Name;
    row.subtitle = a.Subtitle();
    const std::string kind = a.KindOf();
    // The count comes from the settings' drives that name this account ID, so an S3 account with
    // two drives starts with the S3 label, a separator and "2 drives".
    row.status = std::string(KindLabel(kind)) + std::string(kSep) + DriveCount(cfg.DrivesFor(a.ID));
    // A problem from the start-up check for this ID takes the place of the default state; without
    // one, S3 accounts read connected and all others signed in.
    if (auto it = status.find(a.ID); it != status.end()) {
      row.status += std::string(kSep) + it->second;
    } else {
      row.status += kind == "s3" ? " \xC2\xB7 connected" : " \xC2\xB7 signed in";
    }
    // The note is added only to Google rows, and only while the settings hold no Google client ID
    // of their own.
    if (kind == "google" && cfg.GoogleClientID.empty()) {
      row.status += " \xC2\xB7 shared Google API key (sign in again to use your own)";
    }
    row.button = kind == "s3" ? "Remove" : "Sign out";
    row.account = a;
    rows.push_back(std::move(row));
  }
  return rows;
}

SignOutQuestion SignOutQuestionFor(const config::Account& account, int drives) {
  SignOutQuestion q;
  if (account.KindOf() == "s3") {
    q.title = "Remove";
    q.text = Sprintf("Remove %s and forget its keys?", account.Name.c_str());
  } else {
    q.title = "Sign out";
    q.text = Sprintf("Sign out %s?", account.Subtitle().c_str());
  }
  // The paragraph about drives is added only for a positive count; zero drives leave the single
  // question.
  if (drives > 0) {
    q.text += Sprintf(
        "\n\n%d drive(s) use this account. They will be unmounted and stay listed until you add the account again "
        "or forget them.",
        drives);
  }
  q.confirm = q.title;
  return q;
}

Result<GoogleClient> GoogleClientFrom(std::string_view id, std::string_view secret) {
  GoogleClient c{std::string(TrimBlanks(id)), std::string(TrimBlanks(secret))};
  // Comparing the two emptiness tests rejects exactly one blank value: both blank passes (no own
  // client) and both given passes; the values are trimmed first, so a blank-only entry counts as
  // empty.
  if (c.id.empty() != c.secret.empty()) {
    return Fail("enter both the client ID and the client secret, or neither");
  }
  return c;
}

config::Account SignedInAccount(std::string_view kind, const SignedInUser& user) {
  config::Account a;
  // Only Google IDs get the prefix; every other kind, unknown ones included, is stored as
  // microsoft with the ID unchanged.
  a.ID = kind == "google" ? "google-" + user.id : user.id;
  a.Name = user.name.empty() ? user.email : user.name;
  a.Email = user.email;
  a.Kind = kind == "google" ? "google" : "microsoft";
  return a;
}

config::Account LegacyAccount(const SignedInUser& user) {
  config::Account a;
  a.ID = user.id;
  a.Name = user.name;
  a.Email = user.email;
  // The record sets no Kind, unlike SignedInAccount; it names a fixed remote instead and keeps an
  // empty name as it is.
  a.Remote = "tsr-auth";
  return a;
}

// The order decides ties: an error with timed_out set counts as a timeout even when it is also a
// cancellation.
SignInEnd ClassifySignIn(const std::optional<Error>& err, bool timed_out) {
  if (!err) return SignInEnd::kSuccess;
  if (timed_out) return SignInEnd::kTimedOut;
  if (Is(*err, kCanceled)) return SignInEnd::kCancelled;
  return SignInEnd::kFailed;
}

void SignInCard::StartBrowser() {
  browser_running = true;
  // The S3 button goes off as well, even when no S3 connection runs; EndBrowser turns it back on.
  microsoft_enabled = google_enabled = s3_enabled = false;
  visible = true;
  reopen_visible = false;
  text = std::string(kWaitingText);
}

void SignInCard::AddressKnown() {
  // Ignored when no browser sign-in runs, so an address that arrives after EndBrowser cannot show
  // Reopen.
  if (browser_running) reopen_visible = true;
}

void SignInCard::EndBrowser() {
  browser_running = false;
  reopen_visible = false;
  // With rclone missing, the buttons stay off and the card keeps its message.
  if (rclone_missing) return;
  microsoft_enabled = google_enabled = true;
  s3_enabled = !s3_running;
  // A still-running S3 connection takes over the card with its own text and keeps its button off;
  // otherwise the card hides.
  if (s3_running) {
    text = "Connecting to " + s3_label + "\xE2\x80\xA6";
  } else {
    visible = false;
  }
}

void SignInCard::ShowEnd(SignInEnd end) {
  // Only cancelled and timed-out ends show the card again; success and failure leave it as
  // EndBrowser set it.
  if (rclone_missing) return;
  if (end == SignInEnd::kCancelled) {
    text = std::string(kCancelledText);
    visible = true;
  } else if (end == SignInEnd::kTimedOut) {
    text = std::string(kTimedOutText);
    visible = true;
  }
}

void SignInCard::StartS3(std::string_view label) {
  s3_running = true;
  s3_label = std::string(label);
  s3_enabled = false;
  // A browser sign-in keeps the card: its Cancel and Reopen stay reachable.
  if (browser_running) return;
  visible = true;
  text = "Connecting to " + s3_label + "\xE2\x80\xA6";
}

void SignInCard::EndS3() {
  s3_running = false;
  if (rclone_missing) return;
  // While a browser sign-in runs, the S3 button stays off and the card stays; EndBrowser later
  // turns S3 on because s3_running is false by then.
  if (browser_running) return;
  s3_enabled = true;
  visible = false;
}

void SignInCard::ShowS3Cancelled() {
  if (rclone_missing || browser_running) return;
  text = std::string(kS3CancelledText);
  visible = true;
}

void SignInCard::RcloneMissing(std::string_view message) {
  rclone_missing = true;
  text = std::string(message);
  visible = true;
  reopen_visible = false;
  // Because rclone_missing is now set, later End and Show calls return early and this text stays.
  microsoft_enabled = google_enabled = s3_enabled = false;
}

}  // namespace nimbrel::ui::model
