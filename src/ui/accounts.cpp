// The accounts page: the account list, the browser sign-ins of Microsoft 365
// and Google Drive, sign-out, the start-up check of every account and the
// adoption of an earlier version's single sign-in.
#include <algorithm>
#include <atomic>

#include "gdrive/gdrive.h"
#include "graph/graph.h"
#include "imgui.h"
#include "ui/app.h"
#include "ui/form_line.h"

namespace nimbrel::ui {

namespace {

// A browser sign-in that has not finished after this long is ended.
constexpr auto kSignInLimit = std::chrono::minutes(10);
// The steps after the browser (identification, the remote and its proof)
// have this long of their own, inside the sign-in's limit.
constexpr auto kFinishLimit = std::chrono::minutes(2);

// The status of an account whose start-up check failed.
std::string CheckProblem(const std::string& kind, const Error& err) {
  return kind == "s3" ? "cannot reach the storage: " + err.Message() : "sign-in expired, add the account again";
}

}  // namespace

void App::buildAccountsPage() {
  pages[std::string(model::kAccounts)] = {[this] { drawAccounts(); }};
  refreshAccounts();
}

void App::refreshAccounts() {
  std::vector<model::AccountRow> rows;
  {
    std::lock_guard<std::mutex> lock(mu);
    rows = model::AccountRows(cfg, acctStatus);
  }
  acctBox = std::move(rows);
  if (fy) fy->Redraw();
}

void App::storeAccount(bool replace, const config::Account& account) {
  std::lock_guard<std::mutex> lock(mu);
  bool replaced = false;
  if (replace) {
    for (config::Account& a : cfg.Accounts) {
      if (a.ID == account.ID) {
        a = account;
        replaced = true;
      }
    }
  }
  if (!replaced) cfg.Accounts.push_back(account);
  acctStatus.erase(account.ID);
  if (auto st = config::Save(cfg); !st) log->Warn("save account", {{"err", st.error()}});
}

// ---- Start-up check ----

void App::loadAccounts() {
  if (auto path = findRclone(); !path) {
    log->Warn("rclone not found", {{"err", path.error()}});
    onUi([this] {
      signCard.RcloneMissing(model::MissingRcloneText());
      if (fy) fy->Redraw();
    });
    return;
  }
  migrateLegacyAccount();
  std::vector<config::Account> accounts;
  {
    std::lock_guard<std::mutex> lock(mu);
    accounts = cfg.Accounts;
  }
  // Side by side, each within its own limit, each shown as soon as it is
  // known: an account that cannot be reached delays no other.
  CheckAccountsSideBySide(ctx, accounts, accountCheckLimit, checkAccount,
                          [this](const config::Account& a, const Status& st) {
                            {
                              std::lock_guard<std::mutex> lock(mu);
                              // Signed out, or signed in again, meanwhile.
                              auto now = cfg.Account(a.ID);
                              if (!now || now->Remote != a.Remote) return;
                              if (!st) {
                                acctStatus[a.ID] = CheckProblem(a.KindOf(), st.error());
                              } else {
                                acctStatus.erase(a.ID);
                              }
                            }
                            onUi([this] {
                              refreshAccounts();
                              refreshAddAccounts();
                            });
                          });
  onUi([this] {
    refreshAccounts();
    refreshAddAccounts();
  });
}

void App::migrateLegacyAccount() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!cfg.Accounts.empty()) return;
  }
  const std::string legacy(rclone::kLegacyRemote);
  if (!rclone::HasRemote(ctx, legacy)) return;
  auto tok = rclone::FreshToken(ctx, legacy);
  if (!tok) {
    log->Warn("legacy sign-in unusable", {{"err", tok.error()}});
    return;
  }
  auto root = graph::ServiceRoot();
  if (!root) {
    log->Warn("legacy sign-in: who am I", {{"err", root.error()}});
    return;
  }
  const graph::Client client(tok->token.AccessToken, *root);
  auto user = client.Whoami(ctx);
  if (!user) {
    log->Warn("legacy sign-in: who am I", {{"err", user.error()}});
    return;
  }
  const config::Account account = model::LegacyAccount({user->ID, user->DisplayName, user->Email()});
  {
    std::lock_guard<std::mutex> lock(mu);
    // A sign-in may have finished while Graph was asked.
    if (!cfg.Accounts.empty()) return;
    cfg.Accounts = {account};
    if (cfg.Profiles) {
      for (config::Profile& p : *cfg.Profiles) {
        if (p.Backend == "graph" && p.Account.empty()) p.Account = account.ID;
      }
    }
    if (auto st = config::Save(cfg); !st) log->Warn("save after migration", {{"err", st.error()}});
  }
  log->Info("adopted existing sign-in as account", {{"email", account.Email}});
}

// ---- Browser sign-in ----

void App::signInKind(const std::string& kind) {
  // Without rclone the card already says what to do; while a browser
  // sign-in runs its buttons are off.
  if (signCard.rclone_missing || signCard.browser_running) return;
  bool ask;
  {
    std::lock_guard<std::mutex> lock(mu);
    ask = kind == "google" && cfg.GoogleClientID.empty();
  }
  if (ask) {
    askGoogleClient([this, kind] { startSignIn(kind); });
  } else {
    startSignIn(kind);
  }
}

void App::askGoogleClient(std::function<void()> next) {
  struct Form {
    std::string id;
    std::string secret;
  };
  auto form = std::make_shared<Form>();
  tk::ShowCustom("Google Drive access", 640, [this, form, next = std::move(next)] {
    ImGui::PushTextWrapPos(0);
    tk::WrappedLabel(
        "Google limits how often an app may call Google Drive, and Nimbrel's built-in key is shared with every "
        "rclone user worldwide, so listings can stall when that shared quota runs out. With your own, free Google API "
        "client the limit is yours alone.",
        tk::kCaption);
    ImGui::PopTextWrapPos();
    tk::Hyperlink("How to create a Google client ID (about five minutes)",
                  "https://rclone.org/drive/#making-your-own-client-id");
    tk::VSpace(4);
    FormLine("Client ID", "", [&] {
      tk::Entry("##google-client-id", &form->id, "123456789012-abcdefghijklmnop.apps.googleusercontent.com");
    });
    FormLine("Client secret", "",
             [&] { tk::PasswordEntry("##google-client-secret", &form->secret, "GOCSPX-\xE2\x80\xA6"); });
    tk::WrappedLabel("Leave both blank to continue with the shared key. You can switch later by signing in again.",
                     tk::kCaption);
    tk::VSpace(8);
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + w - tk::U(230));
    if (tk::Button("Continue", {}, model::Importance::kHigh)) {
      // Only one of the two: the error shows over the dialog, which stays
      // open with what was typed.
      if (auto client = model::GoogleClientFrom(form->id, form->secret); !client) {
        tk::RunOnUi([this, err = client.error()] { showError(err); });
        return true;
      }
      const Form typed = *form;
      tk::RunOnUi([this, typed, next] { continueGoogleClient(typed.id, typed.secret, next); });
      return false;
    }
    ImGui::SameLine(0, tk::U(10));
    return !tk::Button("Cancel");
  });
}

void App::continueGoogleClient(const std::string& id, const std::string& secret, const std::function<void()>& next) {
  auto client = model::GoogleClientFrom(id, secret);
  if (!client) {
    showError(client.error());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    cfg.GoogleClientID = client->id;
    cfg.GoogleClientSecret = client->secret;
    if (auto st = config::Save(cfg); !st) {
      showError(Wrap(st.error(), "save settings"));
      return;
    }
  }
  if (next) next();
}

void App::startSignIn(const std::string& kind) {
  // One browser sign-in at a time.
  if (authCancel) return;
  signCard.StartBrowser();
  authURL.clear();
  auto [sign_ctx, sign_cancel] = WithCancel(ctx);
  authCancel = sign_cancel;
  // The limit runs on the injectable clock; it ends the sign-in the way
  // "Cancel" does and leaves a mark that tells the two apart.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  go([this, sign_ctx, sign_cancel, timed_out] {
    if (signInClock->Sleep(sign_ctx, kSignInLimit)) {
      timed_out->store(true);
      sign_cancel();
    }
  });
  go([this, kind, sign_ctx, sign_cancel, timed_out] {
    auto on_address = [this](const std::string& address) {
      onUi([this, address] {
        authURL = address;
        signCard.AddressKnown();
        if (fy) fy->Redraw();
      });
    };
    auto account = completeSignIn(sign_ctx, kind, on_address);
    std::optional<Error> err;
    if (!account) err = account.error();
    const model::SignInEnd end = model::ClassifySignIn(err, timed_out->load());
    // Releases the timer.
    sign_cancel();
    onUi([this, end, err, account] {
      endSignIn();
      switch (end) {
        case model::SignInEnd::kCancelled:
        case model::SignInEnd::kTimedOut:
          signCard.ShowEnd(end);
          break;
        case model::SignInEnd::kFailed:
          showError(*err);
          break;
        case model::SignInEnd::kSuccess:
          refreshAccounts();
          goOnWithAccount(account->ID);
          break;
      }
      if (fy) fy->Redraw();
    });
  });
  if (fy) fy->Redraw();
}

Result<config::Account> App::completeSignIn(const Context& sign_ctx, const std::string& kind,
                                            const rclone::AddressFunc& on_address) {
  std::string client_id, client_secret;
  {
    std::lock_guard<std::mutex> lock(mu);
    client_id = cfg.GoogleClientID;
    client_secret = cfg.GoogleClientSecret;
  }
  const bool google = kind == "google";
  std::vector<std::string> credentials;
  if (google && !client_id.empty()) credentials = {client_id, client_secret};
  auto tok = rclone::AuthorizeBackend(sign_ctx, google ? "drive" : "onedrive", log.get(), on_address, credentials);
  if (!tok) return Fail(std::move(tok).error());

  // The steps after the browser stay under the sign-in's Cancel and limit,
  // and have a limit of their own.
  auto [finish_ctx, finish_cancel] = WithTimeout(sign_ctx, finishLimit);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release_finish{finish_cancel};
  auto finishFailed = [&](Error err) -> Error {
    if (!sign_ctx.Done() && finish_ctx.Done()) {
      return Error::Wrapped(Sprintf("the sign-in's last steps took longer than %d s",
                                    static_cast<int>(std::chrono::ceil<std::chrono::seconds>(finishLimit).count())),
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
    drive_id = drive->ID;
    drive_type = drive->DriveType;
  }
  config::Account account = model::SignedInAccount(kind, user);

  std::optional<config::Account> existing;
  {
    std::lock_guard<std::mutex> lock(mu);
    existing = cfg.Account(account.ID);
  }
  auto create = [&](const std::string& name) -> Status {
    if (google) return rclone::CreateDriveRemote(finish_ctx, name, tok->json, client_id, client_secret);
    return rclone::CreateRemote(finish_ctx, name, tok->json, drive_id, drive_type);
  };
  // A remote that did not become the account's is removed on a context of
  // its own, so that a cancel or a quit does not leave its token behind.
  auto discard = [this](const std::string& name) {
    auto [c, cancel_cleanup] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    if (rclone::HasRemote(c, name)) {
      if (auto st = rclone::DeleteRemote(c, name); !st) {
        log->Warn("delete unused remote", {{"remote", name}, {"err", st.error()}});
      }
    }
    cancel_cleanup();
  };

  // The new token goes into a remote of a reserved name and is proved there
  // before anything the account uses is touched: a failure leaves the
  // account as it was.
  auto reserved = remoteNames.Reserve(finish_ctx, std::string(rclone::kAccountRemotePrefix));
  if (!reserved) return Fail(finishFailed(std::move(reserved).error()));
  const std::string fresh = reserved->Name();
  if (auto st = create(fresh); !st) {
    discard(fresh);
    return Fail(finishFailed(std::move(st).error()));
  }
  if (auto st = rclone::Check(finish_ctx, fresh, kind, ""); !st) {
    discard(fresh);
    return Fail(finishFailed(Wrap(std::move(st).error(), "check the new sign-in")));
  }
  std::string remote = fresh;
  if (existing && !existing->Remote.empty() && existing->Remote != fresh) {
    // The same user again: the remote keeps its name, so that its drives
    // (and running mounts that read it) keep working with the new token.
    const std::string old = existing->Remote;
    if (auto st = rclone::DeleteRemote(finish_ctx, old); !st) {
      discard(fresh);
      return Fail(finishFailed(Wrap(std::move(st).error(), "replace the old sign-in")));
    }
    if (auto st = create(old); st) {
      discard(fresh);
      remote = old;
    } else {
      // The old name could not be made again: the account and its drives
      // move to the proved remote.
      log->Warn("sign-in: keep the new remote", {{"remote", fresh}, {"err", st.error()}});
      std::lock_guard<std::mutex> lock(mu);
      if (cfg.Profiles) {
        for (config::Profile& p : *cfg.Profiles) {
          if (p.Account == account.ID && p.Remote == old) p.Remote = fresh;
        }
      }
    }
    forgetToken(old);
  }
  reserved->Release();
  account.Remote = remote;
  forgetToken(remote);
  storeAccount(existing.has_value(), account);
  log->Info("account signed in", {{"kind", account.Kind}, {"email", account.Email}, {"remote", remote}});
  return account;
}

void App::endSignIn() {
  authCancel = nullptr;
  signCard.EndBrowser();
  if (fy) fy->Redraw();
}

void App::reopenSignIn() {
  if (authURL.empty()) return;
  if (!authURL.starts_with("http://") && !authURL.starts_with("https://")) {
    showError(Error("the sign-in address is not a web address: " + authURL));
    return;
  }
  if (auto st = tk::OpenURL(authURL); !st) showError(Wrap(st.error(), "open the sign-in page"));
}

void App::cancelSignIn() {
  if (authCancel) authCancel();
}

void App::goOnWithAccount(const std::string& id) {
  refreshAddAccounts();
  navigate(model::kAdd);
  chooseAccount(id, true);
}

// ---- Sign-out ----

void App::confirmSignOut(const config::Account& account) {
  int drives;
  {
    std::lock_guard<std::mutex> lock(mu);
    drives = cfg.DrivesFor(account.ID);
  }
  const model::SignOutQuestion q = model::SignOutQuestionFor(account, drives);
  tk::ShowConfirm(
      q.title, q.text, q.confirm, "Cancel",
      [this, account](bool yes) {
        if (yes) go([this, account] { signOut(account); });
      },
      true);
}

void App::signOut(const config::Account& account) {
  stopSessionsFor(account.ID);
  if (!account.Remote.empty()) {
    if (auto st = rclone::DeleteRemote(ctx, account.Remote); !st && rclone::HasRemote(ctx, account.Remote)) {
      // The keys are still in the remote: the account stays, so that
      // signing out again can remove them.
      log->Warn("sign out: remote kept", {{"remote", account.Remote}, {"err", st.error()}});
      onUi([this, err = Wrap(st.error(), "sign out")] {
        showError(err);
        refreshAccounts();
        refreshDrives();
      });
      return;
    }
  }
  forgetToken(account.Remote);
  std::optional<Error> err;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(cfg.Accounts, [&](const config::Account& a) { return a.ID == account.ID; });
    acctStatus.erase(account.ID);
    if (auto st = config::Save(cfg); !st) err = st.error();
  }
  log->Info("account removed", {{"kind", account.KindOf()}, {"name", account.Name}});
  onUi([this, err] {
    if (err) showError(*err);
    refreshAccounts();
    refreshAddAccounts();
    refreshDrives();
  });
}

// ---- Drawing ----

void App::drawAccountRow(const model::AccountRow& row) {
  ImGui::PushID(row.id.c_str());
  tk::Card([&] {
    const ImVec2 start = ImGui::GetCursorPos();
    // The content region reaches the page's edge; the card keeps its own
    // padding of 20 units inside it, and the button ends there.
    const float inner_w = ImGui::GetContentRegionAvail().x - tk::U(20);
    const float button_w = tk::U(130);
    // Long names and details end in "…" before the button.
    const float text_w = std::max(tk::U(80), inner_w - tk::U(44 + 14 + 16) - button_w);
    const float text_units = text_w / tk::U(1);
    tk::Avatar(row.name, 44);
    ImGui::SameLine(0, tk::U(14));
    ImGui::BeginGroup();
    tk::FitLabel(row.name, tk::kBold, text_units);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(6));
    tk::FitLabel(row.subtitle, tk::kCaption, text_units);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(6));
    tk::FitLabel(row.status, tk::kCaption, text_units);
    ImGui::EndGroup();
    const float end_y = ImGui::GetCursorPosY();
    // The button centred on the three lines (36 units high).
    ImGui::SetCursorPos(ImVec2(start.x + inner_w - button_w, start.y + (end_y - start.y - tk::U(36)) / 2 - tk::U(4)));
    if (tk::Button(row.button, "sign-out", model::Importance::kMedium, button_w / tk::U(1))) {
      const config::Account account = row.account;
      // The question opens after this frame's drawing of the list.
      tk::RunOnUi([this, account] { confirmSignOut(account); });
    }
    ImGui::SetCursorPosY(end_y);
  });
  ImGui::PopID();
  tk::VSpace(6);
}

void App::drawAccounts() {
  tk::Page(
      [] { tk::PageHeader("Accounts", "Accounts and storage Nimbrel can mount drives from."); },
      [this] {
        if (acctBox.empty()) {
          tk::Card([] {
            tk::Label("No accounts yet", tk::kSubHeading);
            tk::WrappedLabel("Add a Microsoft or Google account, or S3 storage, to start creating drives.",
                             tk::kCaption);
          });
          tk::VSpace(6);
        }
        // A copy: a button may change the list while it is drawn.
        const std::vector<model::AccountRow> rows = acctBox;
        for (const model::AccountRow& row : rows) drawAccountRow(row);
        tk::Card([this] {
          tk::Label("Add an account", tk::kSubHeading);
          tk::WrappedLabel(
              "Microsoft and Google accounts sign in through a browser window; work, school and personal "
              "accounts from different organisations can sit side by side. S3 storage (Amazon S3, Wasabi, "
              "Cloudflare R2, MinIO and other S3-compatible services) takes an access key.",
              tk::kCaption);
          tk::VSpace(6);
          if (tk::Button("Add Microsoft account", "login", model::Importance::kHigh, 0, signCard.microsoft_enabled)) {
            signInKind("microsoft");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add Google account", "login", model::Importance::kMedium, 0, signCard.google_enabled)) {
            signInKind("google");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add S3 storage\xE2\x80\xA6", "storage", model::Importance::kMedium, 0, signCard.s3_enabled)) {
            addS3();
          }
          if (signCard.visible) {
            tk::VSpace(8);
            tk::Card([this] {
              tk::WrappedLabel(signCard.text, tk::kCaption);
              tk::VSpace(4);
              if (tk::Button("Cancel", "cancel", model::Importance::kMedium, 0, static_cast<bool>(authCancel))) {
                cancelSignIn();
              }
              if (signCard.reopen_visible) {
                ImGui::SameLine(0, tk::U(10));
                if (tk::Button("Reopen sign-in page")) reopenSignIn();
              }
            });
          }
        });
        tk::VSpace(6);
        tk::WrappedLabel(
            "Sign-ins are handled by rclone, which ships inside Nimbrel. Nothing is synced: drives show the live "
            "contents of your storage and go offline when the network does.",
            tk::kCaption);
      });
}

}  // namespace nimbrel::ui
