// The accounts page: the account list, the add buttons and the sign-in card,
// the Google client and sign-out questions, and the App's wiring of the
// AccountsService that runs the flows.
#include <algorithm>

#include "imgui.h"
#include "ui/app.h"
#include "ui/form_line.h"

namespace nimbrel::ui {

void App::wireAccounts() {
  // The wiring gives AccountsService its only ways to reach the App. The service is held by App in
  // a unique_ptr and every callback captures this, so accounts must be created here before
  // buildAccountsPage, whose refresh calls into it.
  AccountsWiring w;
  w.log = log;
  w.ctx = ctx;
  w.go = [this](std::function<void()> fn) { go(std::move(fn)); };
  w.on_ui = [this](std::function<void()> fn) { onUi(std::move(fn)); };
  // Settings edits made by the service run on cfg while mu is held, the same lock confirmSignOut
  // takes to read drive counts.
  w.with_settings = [this](const std::function<void(config::Config&)>& fn) {
    std::lock_guard<std::mutex> lock(mu);
    fn(cfg);
  };
  w.stop_drives_of = [this](const std::string& id) { stopSessionsFor(id); };
  w.forget_token = [this](const std::string& remote) { forgetToken(remote); };
  w.show_error = [this](const Error& err) { showError(err); };
  w.accounts_changed = [this] { wizard->RefreshAccounts(); };
  w.drives_changed = [this] { refreshDrives(); };
  // A newly added account takes the user straight to the add page with that account chosen.
  w.account_added = [this](const std::string& id) { goOnWithAccount(id); };
  w.redraw = [this] {
    // Nothing is redrawn while fy is null.
    if (fy) fy->Redraw();
  };
  accounts = std::make_unique<AccountsService>(std::move(w));
}

void App::buildAccountsPage() {
  // The drawer is registered under the accounts page key, and the rows are then filled once so the
  // first frame has them.
  pages[std::string(model::kAccounts)] = {[this] { drawAccounts(); }};
  refreshAccounts();
}

void App::refreshAccounts() { accounts->RefreshRows(); }

void App::loadAccounts() { accounts->CheckAll(); }

// ---- Browser sign-in ----

void App::signInKind(const std::string& kind) {
  // Without rclone the card already says what to do; while a browser
  // sign-in runs its buttons are off.
  const model::SignInCard& card = accounts->Card();
  if (card.rclone_missing || card.browser_running) return;
  // Only a Google sign-in with no client set asks first. In that case the sign-in starts from the
  // dialog's Continue through next, and every other kind starts right away.
  if (kind == "google" && accounts->NeedsGoogleClient()) {
    askGoogleClient([this, kind] { accounts->StartSignIn(kind); });
  } else {
    accounts->StartSignIn(kind);
  }
}

void App::askGoogleClient(std::function<void()> next) {
  struct Form {
    std::string id;
    std::string secret;
  };
  // The form lives in a shared_ptr captured by the dialog's draw function. That function runs once
  // per frame, and the shared_ptr keeps the typed text across frames after this call has returned.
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
    // The entry lambdas capture by reference, which holds up because FormLine runs them during
    // this frame's call.
    FormLine("Client ID", "", [&] {
      tk::Entry("##google-client-id", &form->id, "123456789012-abcdefghijklmnop.apps.googleusercontent.com");
    });
    FormLine("Client secret", "",
             [&] { tk::PasswordEntry("##google-client-secret", &form->secret, "GOCSPX-\xE2\x80\xA6"); });
    tk::WrappedLabel("Leave both blank to continue with the shared key. You can switch later by signing in again.",
                     tk::kCaption);
    tk::VSpace(8);
    const float w = ImGui::GetContentRegionAvail().x;
    // The cursor moves right so that Continue and Cancel end at the dialog's edge, leaving 230
    // units for the two buttons.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + w - tk::U(230));
    if (tk::Button("Continue", {}, model::Importance::kHigh)) {
      // Only one of the two: the error shows over the dialog, which stays
      // open with what was typed.
      if (auto client = model::GoogleClientFrom(form->id, form->secret); !client) {
        tk::RunOnUi([this, err = client.error()] { showError(err); });
        // Returning true keeps the dialog open. The error is shown through RunOnUi instead of in
        // the middle of drawing the dialog.
        return true;
      }
      // A copy is taken because returning false closes the dialog, and continueGoogleClient runs
      // later from RunOnUi with the copied values.
      const Form typed = *form;
      tk::RunOnUi([this, typed, next] { continueGoogleClient(typed.id, typed.secret, next); });
      return false;
    }
    ImGui::SameLine(0, tk::U(10));
    // Cancel returns false and closes the dialog without ever calling next.
    return !tk::Button("Cancel");
  });
}

void App::continueGoogleClient(const std::string& id, const std::string& secret, const std::function<void()>& next) {
  // If the client cannot be stored, next is never called, so no sign-in starts with the wrong key.
  if (auto st = accounts->SetGoogleClient(id, secret); !st) {
    showError(st.error());
    return;
  }
  if (next) next();
}

void App::reopenSignIn() {
  const std::string address = accounts->Address();
  // When no sign-in address exists yet, the button does nothing.
  if (address.empty()) return;
  // Only http and https addresses are handed to OpenURL. Anything else is shown as an error and
  // not opened.
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    showError(Error("the sign-in address is not a web address: " + address));
    return;
  }
  if (auto st = tk::OpenURL(address); !st) showError(Wrap(st.error(), "open the sign-in page"));
}

void App::goOnWithAccount(const std::string& id) {
  // The wizard's list is refreshed before ChooseAccount so that the new id is already in it.
  wizard->RefreshAccounts();
  navigate(model::kAdd);
  wizard->ChooseAccount(id, true);
}

// ---- Sign-out ----

void App::confirmSignOut(const config::Account& account) {
  int drives;
  {
    // The drive count is read under mu because cfg is also changed through the with_settings
    // callback.
    std::lock_guard<std::mutex> lock(mu);
    drives = cfg.DrivesFor(account.ID);
  }
  const model::SignOutQuestion q = model::SignOutQuestionFor(account, drives);
  tk::ShowConfirm(
      q.title, q.text, q.confirm, "Cancel",
      [this, account](bool yes) {
        // The account is captured by copy, so sign-out gets the row's account even after the list
        // has been redrawn. It starts only if the user confirms.
        if (yes) accounts->BeginSignOut(account);
      },
      true);
}

// ---- Drawing ----

void App::drawAccountRow(const model::AccountRow& row) {
  // The row id scopes the widget ids, so rows with the same button label stay distinct.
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
    // Moving up 6 units tightens the gap between the three lines.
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
    // The cursor goes back to the bottom of the text, so the card's height follows the three lines
    // and not the button.
    ImGui::SetCursorPosY(end_y);
  });
  ImGui::PopID();
  tk::VSpace(6);
}

void App::drawAccounts() {
  tk::Page(
      [] { tk::PageHeader("Accounts", "Accounts and storage Nimbrel can mount drives from."); },
      [this] {
        // The empty notice is drawn above the add card only when there are no rows at all.
        if (accounts->Rows().empty()) {
          tk::Card([] {
            tk::Label("No accounts yet", tk::kSubHeading);
            tk::WrappedLabel("Add a Microsoft or Google account, or S3 storage, to start creating drives.",
                             tk::kCaption);
          });
          tk::VSpace(6);
        }
        // A copy: a button may change the list while it is drawn.
        const std::vector<model::AccountRow> rows = accounts->Rows();
        for (const model::AccountRow& row : rows) drawAccountRow(row);
        tk::Card([this] {
          const model::SignInCard& card = accounts->Card();
          tk::Label("Add an account", tk::kSubHeading);
          tk::WrappedLabel(
              "Microsoft and Google accounts sign in through a browser window; work, school and personal "
              "accounts from different organisations can sit side by side. S3 storage (Amazon S3, Wasabi, "
              "Cloudflare R2, MinIO and other S3-compatible services) takes an access key.",
              tk::kCaption);
          tk::VSpace(6);
          // Each add button is enabled or disabled from the card state that AccountsService keeps.
          if (tk::Button("Add Microsoft account", "login", model::Importance::kHigh, 0, card.microsoft_enabled)) {
            signInKind("microsoft");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add Google account", "login", model::Importance::kMedium, 0, card.google_enabled)) {
            signInKind("google");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add S3 storage\xE2\x80\xA6", "storage", model::Importance::kMedium, 0, card.s3_enabled)) {
            addS3();
          }
          // The inner card shows only while the service marks it visible.
          if (card.visible) {
            tk::VSpace(8);
            tk::Card([this, &card] {
              tk::WrappedLabel(card.text, tk::kCaption);
              tk::VSpace(4);
              // The sign-in's Cancel while it runs (the card shows it), else
              // the S3 connection's.
              if (tk::Button("Cancel", "cancel", model::Importance::kMedium, 0, accounts->CanCancelCard())) {
                accounts->CancelCard();
              }
              if (card.reopen_visible) {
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
