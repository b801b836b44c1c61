/*
 * Implements the remote-name reservations, the side-by-side start-up check and the accounts'
 * flows: browser sign-in, S3 connection, sign-out and adoption of a legacy sign-in. Each flow does
 * its work on a task from `w_.go` and hands every change of the card, the address, the rows or its
 * own cancel back through `w_.on_ui`. Settings are read or changed only inside `w_.with_settings`,
 * with `problems_mu_` taken inside it. A flow that creates a remote first reserves its name from
 * `names_`, and `discardRemote` removes any remote that did not become an account's.
 */
#include "ui/accounts_service.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "gdrive/gdrive.h"
#include "graph/graph.h"
#include "rclone/rclone.h"

namespace nimbrel::ui {

namespace {

// A browser sign-in that has not finished after this long is ended.
constexpr auto kSignInLimit = std::chrono::minutes(10);

// The status of an account whose start-up check failed.
std::string CheckProblem(const std::string& kind, const Error& err) {
  // S3 accounts keep the error's message; every other kind gets the fixed sign-in text and the
  // error itself is dropped.
  return kind == "s3" ? "cannot reach the storage: " + err.Message() : "sign-in expired, add the account again";
}

}  // namespace

RemoteNames::RemoteNames(ListFunc list) : list_(std::move(list)) {
  // With no listing given, the real rclone listing is used, so `list_` is never empty.
  if (!list_) list_ = [](const Context& ctx) { return rclone::ListRemotes(ctx); };
}

// The moved-from reservation is left with no owner, so its destructor releases nothing.
RemoteNames::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}

RemoteNames::Reservation& RemoteNames::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The name this reservation held is released first; otherwise it would stay in `reserved_` for
    // good.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

void RemoteNames::Reservation::Release() {
  if (owner_) owner_->release(name_);
  // Clearing the owner makes a second `Release` and the destructor do nothing, so a name is
  // released at most once.
  owner_ = nullptr;
}

Result<RemoteNames::Reservation> RemoteNames::Reserve(const Context& ctx, const std::string& prefix) {
  uint64_t began = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The release count at the start of this listing; a name whose release count is above it was
    // released while rclone was being read.
    began = releases_;
    listing_.insert(began);
  }
  // rclone runs with no lock held.
  Result<std::vector<std::string>> listed = list_(ctx);
  std::lock_guard<std::mutex> lock(mu_);
  struct Done {
    RemoteNames* self;
    uint64_t began;
    // This listing has ended: a name released before every listing still
    // under way began is in their lists if its remote was created.
    ~Done() {
      // `find` then erase removes one entry only: two listings that began at the same count each
      // keep their own.
      self->listing_.erase(self->listing_.find(began));
      // `oldest` is the earliest start count among the listings still running, or the current
      // count when none is left. An entry whose count is at most that was released before every
      // remaining listing began. Example: "x" is released at count 4 during listing A (began 3),
      // and listing B begins at 4. When A ends, oldest is 4, so "x" is dropped because B's list
      // reflects it.
      const uint64_t oldest = self->listing_.empty() ? self->releases_ : *self->listing_.begin();
      std::erase_if(self->released_, [oldest](const auto& entry) { return entry.second <= oldest; });
    }
  } done{this, began};
  if (!listed) return Fail(listed.error());
  const std::vector<std::string>& names = *listed;
  // Tries P1, P2, and so on, where P is the prefix. Example: if rclone lists P1 and P3 and P2 is
  // reserved, the result is P4.
  for (size_t n = 1;; ++n) {
    std::string candidate = prefix + std::to_string(n);
    if (std::find(names.begin(), names.end(), candidate) != names.end()) continue;
    if (reserved_.count(candidate)) continue;
    // Released after this listing began: its remote may exist and be missing
    // from the list.
    if (auto it = released_.find(candidate); it != released_.end() && it->second > began) continue;
    reserved_.insert(candidate);
    return Reservation(this, std::move(candidate));
  }
}

bool RemoteNames::Reserved(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return reserved_.count(name) > 0;
}

void RemoteNames::release(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  reserved_.erase(name);
  ++releases_;
  // Only a running listing can have missed this remote; any listing that begins later notes a
  // count of at least this one and reads rclone afterwards.
  if (!listing_.empty()) released_[name] = releases_;
}

void CheckAccountsSideBySide(const Context& ctx, const std::vector<config::Account>& accounts,
                             std::chrono::milliseconds limit,
                             const std::function<Status(const Context&, const config::Account&)>& check,
                             const std::function<void(const config::Account&, const Status&)>& publish) {
  std::vector<std::thread> checks;
  checks.reserve(accounts.size());
  for (const config::Account& a : accounts) {
    // The captured references stay valid because every thread is joined before the function
    // returns.
    checks.emplace_back([&ctx, &a, limit, &check, &publish] {
      auto [check_ctx, cancel] = WithTimeout(ctx, limit);
      Status st = check(check_ctx, a);
      // This is computed before `cancel()`, which would mark `check_ctx` as done in every case.
      // `over` is true only when this check's own limit ended it and the parent did not.
      const bool over = !ctx.Done() && check_ctx.Done();
      cancel();
      // Once the application's context has ended, nothing is published.
      if (ctx.Done()) return;
      // The limit is given in whole seconds, rounded up: 1500 ms reads "no answer within 2 s".
      if (!st && over) {
        st = Fail(Error::Wrapped(
            Sprintf("no answer within %d s", static_cast<int>(std::chrono::ceil<std::chrono::seconds>(limit).count())),
            st.error()));
      }
      // `publish` runs on each check's own thread, so calls for different accounts may overlap.
      publish(a, st);
    });
  }
  for (std::thread& t : checks) t.join();
}

// ---- AccountsService ----

AccountsService::AccountsService(AccountsWiring wiring) : w_(std::move(wiring)) {
  // A default logger, so every `w_.log->` call below has a logger.
  if (!w_.log) w_.log = DefaultLogger();
}

void AccountsService::redraw() {
  if (w_.redraw) w_.redraw();
}

config::Config AccountsService::settingsCopy() {
  config::Config copy;
  // The copy is made under the settings lock, so the caller can read it without holding the lock.
  w_.with_settings([&](config::Config& cfg) { copy = cfg; });
  return copy;
}

void AccountsService::RefreshRows() {
  std::vector<model::AccountRow> rows;
  w_.with_settings([&](config::Config& cfg) {
    // The problems lock is taken inside the settings lock, in the same order as everywhere else in
    // this class.
    std::lock_guard<std::mutex> lock(problems_mu_);
    rows = model::AccountRows(cfg, problems_);
  });
  rows_ = std::move(rows);
  redraw();
}

void AccountsService::NoteProblem(const std::string& account_id, std::string text) {
  std::lock_guard<std::mutex> lock(problems_mu_);
  problems_[account_id] = std::move(text);
}

std::optional<std::string> AccountsService::Problem(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(problems_mu_);
  auto it = problems_.find(account_id);
  if (it == problems_.end()) return std::nullopt;
  return it->second;
}

void AccountsService::Store(bool replace, const config::Account& account) {
  w_.with_settings([&](config::Config& cfg) {
    bool replaced = false;
    if (replace) {
      // Every account with the ID is replaced; when `replace` is false or no ID matches, the
      // account is appended.
      for (config::Account& a : cfg.Accounts) {
        if (a.ID == account.ID) {
          a = account;
          replaced = true;
        }
      }
    }
    if (!replaced) cfg.Accounts.push_back(account);
    {
      std::lock_guard<std::mutex> lock(problems_mu_);
      problems_.erase(account.ID);
    }
    // A failed save is only logged; the account stays in the in-memory settings.
    if (auto st = config::Save(cfg); !st) w_.log->Warn("save account", {{"err", st.error()}});
  });
}

void AccountsService::discardRemote(const std::string& name, const char* what) {
  // A fresh background context with its own 20 s limit, so the cleanup still runs after the flow
  // or the application has been cancelled.
  auto [c, cancel_cleanup] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  // The existence check first means a remote that was never created causes no warning.
  if (rclone::HasRemote(c, name)) {
    if (auto st = rclone::DeleteRemote(c, name); !st) w_.log->Warn(what, {{"remote", name}, {"err", st.error()}});
  }
  cancel_cleanup();
}

// ---- Start-up check ----

void AccountsService::CheckAll() {
  if (auto path = hooks.find_rclone(); !path) {
    w_.log->Warn("rclone not found", {{"err", path.error()}});
    // Without rclone there is no migration and no check; only the card changes, on the UI thread.
    w_.on_ui([this] {
      card_.RcloneMissing(model::MissingRcloneText());
      redraw();
    });
    return;
  }
  // Migration runs before the copy, so an adopted legacy account is checked as well.
  migrateLegacyAccount();
  const std::vector<config::Account> accounts = settingsCopy().Accounts;
  auto publish = [this] {
    w_.on_ui([this] {
      RefreshRows();
      w_.accounts_changed();
    });
  };
  // Side by side, each within its own limit, each shown as soon as it is
  // known: an account that cannot be reached delays no other.
  CheckAccountsSideBySide(w_.ctx, accounts, hooks.check_limit, hooks.check_account,
                          [this, &publish](const config::Account& a, const Status& st) {
                            // The result counts only if the account still exists with the same
                            // remote. A sign-out or a new sign-in during the check drops it.
                            bool current = false;
                            w_.with_settings([&](config::Config& cfg) {
                              // Signed out, or signed in again, meanwhile.
                              auto now = cfg.Account(a.ID);
                              if (!now || now->Remote != a.Remote) return;
                              current = true;
                              std::lock_guard<std::mutex> lock(problems_mu_);
                              if (!st) {
                                problems_[a.ID] = CheckProblem(a.KindOf(), st.error());
                              } else {
                                problems_.erase(a.ID);
                              }
                            });
                            if (current) publish();
                          });
  // This final publish runs after every check has been joined, and it also covers an empty account
  // list.
  publish();
}

void AccountsService::migrateLegacyAccount() {
  // Adoption happens only when no account exists yet and the legacy remote is there. Every failure
  // below is only logged and changes nothing.
  if (!settingsCopy().Accounts.empty()) return;
  const Context& ctx = w_.ctx;
  const std::string legacy(rclone::kLegacyRemote);
  if (!rclone::HasRemote(ctx, legacy)) return;
  auto tok = rclone::FreshToken(ctx, legacy);
  if (!tok) {
    w_.log->Warn("legacy sign-in unusable", {{"err", tok.error()}});
    return;
  }
  auto root = graph::ServiceRoot();
  if (!root) {
    w_.log->Warn("legacy sign-in: who am I", {{"err", root.error()}});
    return;
  }
  const graph::Client client(tok->token.AccessToken, *root);
  auto user = client.Whoami(ctx);
  if (!user) {
    w_.log->Warn("legacy sign-in: who am I", {{"err", user.error()}});
    return;
  }
  const config::Account account = model::LegacyAccount({user->ID, user->DisplayName, user->Email()});
  bool adopted = false;
  w_.with_settings([&](config::Config& cfg) {
    // A sign-in may have finished while Graph was asked.
    if (!cfg.Accounts.empty()) return;
    cfg.Accounts = {account};
    if (cfg.Profiles) {
      for (config::Profile& p : *cfg.Profiles) {
        // Graph profiles with no account set are tied to the adopted account.
        if (p.Backend == "graph" && p.Account.empty()) p.Account = account.ID;
      }
    }
    if (auto st = config::Save(cfg); !st) w_.log->Warn("save after migration", {{"err", st.error()}});
    adopted = true;
  });
  if (adopted) w_.log->Info("adopted existing sign-in as account", {{"email", account.Email}});
}

// ---- Browser sign-in ----

bool AccountsService::NeedsGoogleClient() { return settingsCopy().GoogleClientID.empty(); }

Status AccountsService::SetGoogleClient(const std::string& id, const std::string& secret) {
  // An unusable pair returns its error before the settings are touched.
  NIMBREL_ASSIGN_OR_RETURN(model::GoogleClient client, model::GoogleClientFrom(id, secret));
  Status saved = Ok();
  w_.with_settings([&](config::Config& cfg) {
    cfg.GoogleClientID = client.id;
    cfg.GoogleClientSecret = client.secret;
    // A failed save is returned, but the new values remain in the in-memory settings.
    if (auto st = config::Save(cfg); !st) saved = Fail(Wrap(st.error(), "save settings"));
  });
  return saved;
}

void AccountsService::StartSignIn(const std::string& kind) {
  // Without rclone the card already says what to do; one browser sign-in at
  // a time.
  if (card_.rclone_missing || sign_in_cancel_) return;
  card_.StartBrowser();
  // Cleared so that the card never offers the previous sign-in's address.
  address_.clear();
  auto [sign_ctx, sign_cancel] = WithCancel(w_.ctx);
  sign_in_cancel_ = sign_cancel;
  // The limit runs on the injectable clock; it ends the sign-in the way
  // "Cancel" does and leaves a mark that tells the two apart.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the cancel, so the flow reads it as true once the cancel has ended
  // `completeSignIn`.
  w_.go([clock = hooks.clock, sign_ctx, sign_cancel, timed_out] {
    if (clock->Sleep(sign_ctx, kSignInLimit)) {
      timed_out->store(true);
      sign_cancel();
    }
  });
  w_.go([this, kind, sign_ctx, sign_cancel, timed_out] {
    // rclone reports the address on a task; the hop to the UI thread keeps `address_` and the card
    // on the UI thread.
    auto on_address = [this](const std::string& address) {
      w_.on_ui([this, address] {
        address_ = address;
        card_.AddressKnown();
        redraw();
      });
    };
    auto account = completeSignIn(sign_ctx, kind, on_address);
    std::optional<Error> err;
    if (!account) err = account.error();
    const model::SignInEnd end = model::ClassifySignIn(err, timed_out->load());
    // Releases the timer.
    sign_cancel();
    w_.on_ui([this, end, err, account] {
      // Clearing the cancel on the UI thread is what allows the next sign-in.
      sign_in_cancel_ = nullptr;
      card_.EndBrowser();
      switch (end) {
        case model::SignInEnd::kCancelled:
        case model::SignInEnd::kTimedOut:
          card_.ShowEnd(end);
          break;
        case model::SignInEnd::kFailed:
          w_.show_error(*err);
          break;
        case model::SignInEnd::kSuccess:
          RefreshRows();
          w_.account_added(account->ID);
          break;
      }
      redraw();
    });
  });
  redraw();
}

void AccountsService::CancelSignIn() {
  if (sign_in_cancel_) sign_in_cancel_();
}

void AccountsService::CancelCard() {
  // The browser sign-in takes precedence; the S3 connection is cancelled only when no sign-in is
  // running.
  if (sign_in_cancel_) {
    sign_in_cancel_();
  } else if (s3_cancel_) {
    s3_cancel_();
  }
}

Result<config::Account> AccountsService::completeSignIn(const Context& sign_ctx, const std::string& kind,
                                                        const rclone::AddressFunc& on_address) {
  std::string client_id, client_secret;
  {
    const config::Config cfg = settingsCopy();
    client_id = cfg.GoogleClientID;
    client_secret = cfg.GoogleClientSecret;
  }
  const bool google = kind == "google";
  std::vector<std::string> credentials;
  // The user's own client is passed only for Google and only when an ID is saved; otherwise
  // `credentials` stays empty.
  if (google && !client_id.empty()) credentials = {client_id, client_secret};
  // Any kind other than "google" is authorized as onedrive.
  auto tok = rclone::AuthorizeBackend(sign_ctx, google ? "drive" : "onedrive", w_.log.get(), on_address, credentials);
  if (!tok) return Fail(std::move(tok).error());

  // The steps after the browser stay under the sign-in's Cancel and limit,
  // and have a limit of their own.
  const auto finish_limit = hooks.finish_limit;
  // `finish_ctx` is a child of `sign_ctx`, and `release_finish` cancels it on every return path.
  auto [finish_ctx, finish_cancel] = WithTimeout(sign_ctx, finish_limit);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release_finish{finish_cancel};
  auto finishFailed = [&](Error err) -> Error {
    // The wrapper is added only when the finish limit itself expired. A cancel or the 10-minute
    // limit leaves the error as it is. Example: a 90 s limit gives "the sign-in's last steps took
    // longer than 90 s".
    if (!sign_ctx.Done() && finish_ctx.Done()) {
      return Error::Wrapped(Sprintf("the sign-in's last steps took longer than %d s",
                                    static_cast<int>(std::chrono::ceil<std::chrono::seconds>(finish_limit).count())),
                            std::move(err));
    }
    return err;
  };

  // Who signed in.
  model::SignedInUser user;
  std::string drive_id, drive_type;
  if (google) {
    auto who = gdrive::Whoami(finish_ctx, tok->token.AccessToken);
    if (!who) return Fail(finishFailed(Wrap(std::move(who).error(), "who am I")));
    user = {who->PermissionID, who->DisplayName, who->Email};
  } else {
    auto root = graph::ServiceRoot();
    if (!root) return Fail(std::move(root).error());
    const graph::Client client(tok->token.AccessToken, *root);
    auto who = client.Whoami(finish_ctx);
    if (!who) return Fail(finishFailed(Wrap(std::move(who).error(), "who am I")));
    auto drive = client.MyDrive(finish_ctx);
    if (!drive) return Fail(finishFailed(Wrap(std::move(drive).error(), "my drive")));
    user = {who->ID, graph::CleanName(who->DisplayName), who->Email()};
    // The drive's ID and type are kept only for the Microsoft remote that `create` builds.
    drive_id = drive->ID;
    drive_type = drive->DriveType;
  }
  config::Account account = model::SignedInAccount(kind, user);

  // A match by the user-derived ID means the same user is signing in again.
  const std::optional<config::Account> existing = settingsCopy().Account(account.ID);
  auto create = [&](const std::string& name) -> Status {
    if (google) return rclone::CreateDriveRemote(finish_ctx, name, tok->json, client_id, client_secret);
    return rclone::CreateRemote(finish_ctx, name, tok->json, drive_id, drive_type);
  };

  // The new token goes into a remote of a reserved name and is proved there
  // before anything the account uses is touched: a failure leaves the
  // account as it was.
  auto reserved = names_.Reserve(finish_ctx, std::string(rclone::kAccountRemotePrefix));
  if (!reserved) return Fail(finishFailed(std::move(reserved).error()));
  const std::string fresh = reserved->Name();
  if (auto st = create(fresh); !st) {
    // The remote is discarded even after a failed create, because a partly made remote may exist.
    discardRemote(fresh, "delete unused remote");
    return Fail(finishFailed(std::move(st).error()));
  }
  if (auto st = rclone::Check(finish_ctx, fresh, kind, ""); !st) {
    discardRemote(fresh, "delete unused remote");
    return Fail(finishFailed(Wrap(std::move(st).error(), "check the new sign-in")));
  }
  std::string remote = fresh;
  // The old remote is deleted first, then made again under its own name with the new token. The
  // proved remote is kept only when that second create fails; by then the old remote is already
  // gone.
  if (existing && !existing->Remote.empty() && existing->Remote != fresh) {
    // The same user again: the remote keeps its name, so that its drives
    // (and running mounts that read it) keep working with the new token.
    const std::string old = existing->Remote;
    if (auto st = rclone::DeleteRemote(finish_ctx, old); !st) {
      discardRemote(fresh, "delete unused remote");
      // When deleting fails, the old remote is still in place, so only the fresh one is discarded.
      return Fail(finishFailed(Wrap(std::move(st).error(), "replace the old sign-in")));
    }
    if (auto st = create(old); st) {
      discardRemote(fresh, "delete unused remote");
      remote = old;
    } else {
      // The old name could not be made again: the account and its drives
      // move to the proved remote.
      w_.log->Warn("sign-in: keep the new remote", {{"remote", fresh}, {"err", st.error()}});
      w_.with_settings([&](config::Config& cfg) {
        if (!cfg.Profiles) return;
        for (config::Profile& p : *cfg.Profiles) {
          if (p.Account == account.ID && p.Remote == old) p.Remote = fresh;
        }
      });
    }
    // Whichever remote is kept, the old name's cached token is dropped.
    w_.forget_token(old);
  }
  reserved->Release();
  account.Remote = remote;
  w_.forget_token(remote);
  // The stored account replaces the existing one when the same user signed in again.
  Store(existing.has_value(), account);
  w_.log->Info("account signed in", {{"kind", account.Kind}, {"email", account.Email}, {"remote", remote}});
  return account;
}

// ---- S3 storage ----

void AccountsService::ConnectS3(const model::S3Form& form) {
  // The form is checked first, so an unusable form gets its error dialog even while a connection
  // is running.
  auto req = model::S3RequestFrom(form);
  if (!req) {
    w_.show_error(req.error());
    return;
  }
  // One connection at a time: the card is marked here, on the UI thread,
  // before a second "Connect" can be pressed.
  if (card_.rclone_missing || s3_cancel_) return;
  card_.StartS3(req->label);
  auto [s3_ctx, s3_cancel] = WithCancel(w_.ctx);
  s3_cancel_ = s3_cancel;
  redraw();
  w_.go([this, s3_ctx, s3_cancel, r = *req] {
    auto connected = completeS3(s3_ctx, r);
    // Its own cancel, not the application's end.
    const bool cancelled = !connected && s3_ctx.Done() && !w_.ctx.Done();
    s3_cancel();
    w_.on_ui([this, connected, cancelled] {
      s3_cancel_ = nullptr;
      card_.EndS3();
      if (cancelled) {
        card_.ShowS3Cancelled();
      } else if (!connected) {
        w_.show_error(connected.error());
      } else {
        RefreshRows();
        w_.account_added(connected->ID);
      }
      redraw();
    });
  });
}

void AccountsService::CancelS3() {
  if (s3_cancel_) s3_cancel_();
}

Result<config::Account> AccountsService::completeS3(const Context& s3_ctx, const model::S3Request& req) {
  // The name stays claimed until the account is stored, so that a sign-in
  // finishing meanwhile takes another.
  auto reserved = names_.Reserve(s3_ctx, std::string(rclone::kAccountRemotePrefix));
  if (!reserved) return Fail(std::move(reserved).error());
  const std::string remote = reserved->Name();
  if (auto st = rclone::CreateS3Remote(s3_ctx, remote, req.options); !st) {
    discardRemote(remote, "delete failed remote");
    return Fail(std::move(st).error());
  }
  // Listing the bucket proves both the credentials and the bucket before any account is stored.
  auto listed = hooks.list_bucket(s3_ctx, rclone::ConnectionString(remote, {}, req.bucket));
  if (!listed) {
    discardRemote(remote, "delete failed remote");
    return Fail(model::S3ListError(req.bucket, listed.error()));
  }
  // Cancelled after the listing: the remote goes, no account is stored.
  if (auto err = s3_ctx.Err()) {
    discardRemote(remote, "delete failed remote");
    return Fail(*err);
  }
  config::Account account = model::S3Account(req, remote);
  // A connection always adds a new account; nothing is replaced.
  Store(false, account);
  w_.log->Info("s3 storage added", {{"name", req.name}, {"remote", remote}, {"provider", req.options.Provider}});
  return account;
}

// ---- Sign-out ----

void AccountsService::BeginSignOut(const config::Account& account) {
  w_.go([this, account] { SignOut(account); });
}

void AccountsService::SignOut(const config::Account& account) {
  // The account's drives are stopped before its remote goes away.
  w_.stop_drives_of(account.ID);
  const Context& ctx = w_.ctx;
  if (!account.Remote.empty()) {
    // A failed delete counts only while the remote still exists; if it is gone anyway, the
    // sign-out goes on.
    if (auto st = rclone::DeleteRemote(ctx, account.Remote); !st && rclone::HasRemote(ctx, account.Remote)) {
      // The keys are still in the remote: the account stays, so that
      // signing out again can remove them.
      w_.log->Warn("sign out: remote kept", {{"remote", account.Remote}, {"err", st.error()}});
      w_.on_ui([this, err = Wrap(st.error(), "sign out")] {
        w_.show_error(err);
        RefreshRows();
        w_.drives_changed();
      });
      return;
    }
  }
  // The cached token is dropped before the account leaves the settings, and this also runs when
  // the account has no remote.
  w_.forget_token(account.Remote);
  std::optional<Error> err;
  w_.with_settings([&](config::Config& cfg) {
    // Every account with the ID is removed. A failed save is reported on the UI thread after the
    // lists are refreshed.
    std::erase_if(cfg.Accounts, [&](const config::Account& a) { return a.ID == account.ID; });
    {
      std::lock_guard<std::mutex> lock(problems_mu_);
      problems_.erase(account.ID);
    }
    if (auto st = config::Save(cfg); !st) err = st.error();
  });
  w_.log->Info("account removed", {{"kind", account.KindOf()}, {"name", account.Name}});
  w_.on_ui([this, err] {
    if (err) w_.show_error(*err);
    RefreshRows();
    w_.accounts_changed();
    w_.drives_changed();
  });
}

}  // namespace nimbrel::ui
