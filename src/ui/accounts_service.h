// The accounts apart from their page: the flows that add and remove them
// (browser sign-in, S3 connection, sign-out), each with its own cancel, the
// rclone remote names that flows under way have claimed, and the start-up
// check of every account.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "rclone/auth.h"
#include "rclone/rclone.h"
#include "ui/model/accounts.h"
#include "ui/model/s3.h"

namespace nimbrel::ui {

// The names of remotes that sign-ins and S3 connections are about to create.
// rclone lists its remotes with no lock held, so a slow rclone holds up no
// other reservation or release; the name is then taken under the lock
// against that list, the names reserved now and the names released while the
// list was read (their remotes may be too new to be in it), so two adds at
// once never take the same name. A name stays reserved until the flow has
// created its remote (or given up).
class RemoteNames {
 public:
  using ListFunc = std::function<Result<std::vector<std::string>>(const Context&)>;
  // `list` gives the remotes rclone knows (rclone::ListRemotes by default).
  explicit RemoteNames(ListFunc list = {});

  // A reservation; releases its name when it ends.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(RemoteNames* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }
    const std::string& Name() const { return name_; }
    void Release();

   private:
    RemoteNames* owner_ = nullptr;
    std::string name_;
  };

  // prefix + the smallest number from 1 that neither rclone nor a
  // reservation holds.
  [[nodiscard]] Result<Reservation> Reserve(const Context& ctx, const std::string& prefix);
  bool Reserved(const std::string& name);

 private:
  void release(const std::string& name);

  ListFunc list_;
  std::mutex mu_;  // never held while rclone runs
  std::set<std::string> reserved_;
  // Counts releases; a listing notes the count when it begins.
  uint64_t releases_ = 0;
  // Names released while some listing was under way, with the count at their
  // release; kept until no listing that began before it is left.
  std::map<std::string, uint64_t> released_;
  std::multiset<uint64_t> listing_;  // the count at the start of each listing under way
};

// The start-up check of the accounts: each account is checked on a thread of
// its own within `limit`, and `publish` gets each result as soon as that
// check ends (an error, or none when the account works). Returns when every
// check has ended.
void CheckAccountsSideBySide(const Context& ctx, const std::vector<config::Account>& accounts,
                             std::chrono::milliseconds limit,
                             const std::function<Status(const Context&, const config::Account&)>& check,
                             const std::function<void(const config::Account&, const Status&)>& publish);

// What the application gives the accounts: its tasks, its UI thread, its
// settings, its drives, and what it does when the accounts change.
struct AccountsWiring {
  std::shared_ptr<Logger> log;
  // The application's context: every flow ends with it.
  Context ctx = Context::Background();
  // Runs `fn` on a background task that the application joins before it ends.
  std::function<void(std::function<void()>)> go;
  // Runs `fn` on the UI thread.
  std::function<void(std::function<void()>)> on_ui;
  // Runs `fn` with the settings under the application's settings lock.
  std::function<void(const std::function<void(config::Config&)>&)> with_settings;
  // Background task: stops every drive of the account, those still starting
  // included.
  std::function<void(const std::string& account_id)> stop_drives_of;
  // Drops the cached token source of a remote.
  std::function<void(const std::string& remote)> forget_token;
  // UI thread: the error dialog; the account lists elsewhere (the wizard's,
  // the drives page); on to the wizard with a new account chosen; a redraw.
  std::function<void(const Error&)> show_error;
  std::function<void()> accounts_changed;
  std::function<void()> drives_changed;
  std::function<void(const std::string& account_id)> account_added;
  std::function<void()> redraw;
};

// What tests replace: the clocks, limits and peers of the flows.
struct AccountsHooks {
  // Runs the browser sign-in's 10-minute limit.
  Clock* clock = &SystemClock();
  // The steps after the browser (identification, the remote and its proof).
  Context::Clock::duration finish_limit = std::chrono::minutes(2);
  // Where rclone is; the start-up check asks it.
  std::function<Result<std::filesystem::path>()> find_rclone = [] { return rclone::Path(); };
  // The start-up check of one account, and the limit of each check.
  std::function<Status(const Context&, const config::Account&)> check_account =
      [](const Context& c, const config::Account& a) { return rclone::Check(c, a.Remote, a.KindOf(), a.Root); };
  std::chrono::milliseconds check_limit = std::chrono::seconds(20);
  // The listing that proves a new S3 remote.
  std::function<Result<std::vector<rclone::Entry>>(const Context&, const std::string&)> list_bucket =
      [](const Context& c, const std::string& location) { return rclone::ListDirs(c, location); };
};

// The one owner of the accounts' flows and of what the accounts page draws.
//
// Threads: the card, the sign-in address, the rows and the two flows' cancels
// are the UI thread's alone; the flows run on the application's tasks and
// hand every change of them back through `on_ui`. The problems the start-up
// check found have a lock of their own, taken inside the settings lock.
//
// A browser sign-in and an S3 connection may run at once, at most one of
// each; each has its own context under the application's and its own
// cancel, and each ends with its own result.
class AccountsService {
 public:
  explicit AccountsService(AccountsWiring wiring);
  AccountsService(const AccountsService&) = delete;
  AccountsService& operator=(const AccountsService&) = delete;

  AccountsHooks hooks;

  // ---- What the page draws (UI thread) ----
  const model::SignInCard& Card() const { return card_; }
  // Where rclone sent the browser for the latest sign-in; empty until known.
  const std::string& Address() const { return address_; }
  const std::vector<model::AccountRow>& Rows() const { return rows_; }
  bool SignInRunning() const { return static_cast<bool>(sign_in_cancel_); }
  bool S3Running() const { return static_cast<bool>(s3_cancel_); }
  // Rebuilds the rows from the settings and the problems found.
  void RefreshRows();

  // ---- The flows (UI thread; the work runs on tasks) ----
  // A browser sign-in of "microsoft" or "google"; nothing while rclone is
  // missing or another browser sign-in runs. It ends with the first of: its
  // end, CancelSignIn, the 10-minute limit, the application's end.
  void StartSignIn(const std::string& kind);
  void CancelSignIn();
  // "Connect" of the S3 form: an error dialog for a form that cannot be
  // used; nothing while rclone is missing or another connection runs.
  void ConnectS3(const model::S3Form& form);
  // Ends the S3 connection under way: its remote is deleted and no account
  // is stored, unless the account was already stored.
  void CancelS3();
  // The card's Cancel: the browser sign-in while one runs (the card shows
  // it then), else the S3 connection.
  void CancelCard();
  bool CanCancelCard() const { return SignInRunning() || S3Running(); }
  // True when a Google sign-in asks for the user's own client first.
  bool NeedsGoogleClient();
  // The Google client dialog's values, both trimmed, both or neither; saved.
  [[nodiscard]] Status SetGoogleClient(const std::string& id, const std::string& secret);

  // ---- Background tasks ----
  // Stops the account's drives, deletes its remote, removes the account. A
  // remote that cannot be deleted keeps the account, so that signing out
  // again can remove the keys.
  void SignOut(const config::Account& account);
  // Starts SignOut on a task (UI thread).
  void BeginSignOut(const config::Account& account);
  // The start-up check: rclone must be there; an earlier version's single
  // sign-in is adopted; then every account is checked side by side, each
  // shown as soon as its check ends.
  void CheckAll();

  // ---- Any thread ----
  // Stores the account (replacing the one with its ID when `replace`) and
  // clears its problem.
  void Store(bool replace, const config::Account& account);
  // The problem the start-up check found for an account.
  void NoteProblem(const std::string& account_id, std::string text);
  std::optional<std::string> Problem(const std::string& account_id);

 private:
  [[nodiscard]] Result<config::Account> completeSignIn(const Context& sign_ctx, const std::string& kind,
                                                       const rclone::AddressFunc& on_address);
  [[nodiscard]] Result<config::Account> completeS3(const Context& s3_ctx, const model::S3Request& req);
  void migrateLegacyAccount();
  // Removes a remote that did not become an account's, on a context of its
  // own, so that a cancel or a quit does not leave its keys behind.
  void discardRemote(const std::string& name, const char* what);
  config::Config settingsCopy();
  void redraw();

  AccountsWiring w_;
  RemoteNames names_;

  // UI thread only.
  model::SignInCard card_;
  std::string address_;
  std::vector<model::AccountRow> rows_;
  CancelFunc sign_in_cancel_;
  CancelFunc s3_cancel_;

  std::mutex problems_mu_;
  std::map<std::string, std::string> problems_;  // account ID -> problem found at start
};

}  // namespace nimbrel::ui
