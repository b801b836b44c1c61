// The accounts page: the account rows, the add buttons and the sign-in card,
// and the Google client, S3 and sign-out dialogs, which hand what was typed
// or chosen to the AccountsService.
#include "ui/accounts_page.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "imgui.h"
#include "ui/form_line.h"
#include "ui/model/s3.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui {

// Build only refreshes the rows. The rest of the page is drawn from the service's state on each
// frame.
void AccountsPage::Build() { w_.accounts->RefreshRows(); }

// ---- Browser sign-in ----

void AccountsPage::SignIn(const std::string& kind) {
  // Without rclone the card already says what to do; while a browser
  // sign-in runs its buttons are off.
  const model::SignInCard& card = w_.accounts->Card();
  // Returning here is silent, because the card or the disabled buttons already show why nothing
  // happens.
  if (card.rclone_missing || card.browser_running) return;
  // A Google sign-in with no client set runs StartSignIn only through the dialog's Continue. Every
  // other kind starts at once.
  if (kind == "google" && w_.accounts->NeedsGoogleClient()) {
    askGoogleClient([this, kind] { w_.accounts->StartSignIn(kind); });
  } else {
    w_.accounts->StartSignIn(kind);
  }
}

void AccountsPage::askGoogleClient(std::function<void()> next) {
  struct Form {
    std::string id;
    std::string secret;
  };
  // Shared ownership keeps the typed ID and secret alive across the frames of the dialog's draw
  // function, which outlives this call.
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
    // FormLine runs each lambda during this frame, so capturing by reference is enough here.
    FormLine("Client ID", "", [&] {
      tk::Entry("##google-client-id", &form->id, "123456789012-abcdefghijklmnop.apps.googleusercontent.com");
    });
    FormLine("Client secret", "",
             [&] { tk::PasswordEntry("##google-client-secret", &form->secret, "GOCSPX-\xE2\x80\xA6"); });
    tk::WrappedLabel("Leave both blank to continue with the shared key. You can switch later by signing in again.",
                     tk::kCaption);
    tk::VSpace(8);
    const float w = ImGui::GetContentRegionAvail().x;
    // The buttons are pushed right, leaving 230 units for Continue and Cancel.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + w - tk::U(230));
    if (tk::Button("Continue", {}, model::Importance::kHigh)) {
      // Only one of the two: the error shows over the dialog, which stays
      // open with what was typed.
      if (auto client = model::GoogleClientFrom(form->id, form->secret); !client) {
        tk::RunOnUi([this, err = client.error()] { w_.show_error(err); });
        // Returning true keeps the dialog open, and RunOnUi defers the error until after this
        // frame.
        return true;
      }
      // Returning false closes the dialog, so the values are copied into the deferred call before
      // the form is dropped.
      const Form typed = *form;
      tk::RunOnUi([this, typed, next] { ContinueGoogleClient(typed.id, typed.secret, next); });
      return false;
    }
    ImGui::SameLine(0, tk::U(10));
    // Cancel closes the dialog without calling next, so no sign-in starts.
    return !tk::Button("Cancel");
  });
}

void AccountsPage::ContinueGoogleClient(const std::string& id, const std::string& secret,
                                        const std::function<void()>& next) {
  // When the client cannot be stored, the error is shown and next is skipped.
  if (auto st = w_.accounts->SetGoogleClient(id, secret); !st) {
    w_.show_error(st.error());
    return;
  }
  if (next) next();
}

void AccountsPage::ReopenSignIn() {
  const std::string address = w_.accounts->Address();
  // An empty address means no sign-in page exists yet, so the button does nothing.
  if (address.empty()) return;
  // Only http and https addresses are opened. Anything else is reported with the address included.
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    w_.show_error(Error("the sign-in address is not a web address: " + address));
    return;
  }
  if (auto st = tk::OpenURL(address); !st) w_.show_error(Wrap(st.error(), "open the sign-in page"));
}

// ---- S3 storage ----

void AccountsPage::AddS3() {
  // A second S3 dialog cannot open while a connection runs, and nothing opens when rclone is
  // missing. Both cases return silently.
  if (w_.accounts->Card().rclone_missing || w_.accounts->S3Running()) return;
  auto form = std::make_shared<model::S3Form>();
  std::vector<std::string> labels;
  // The labels are copied once when the dialog opens, in the order S3Services returns them. The
  // dialog's draw function holds this copy for every frame.
  for (const model::S3Service& s : model::S3Services()) labels.emplace_back(s.label);
  tk::ShowCustom("Add S3 storage", 620, [this, form, labels] {
    tk::WrappedLabel(
        "Keys are stored in rclone's configuration on this computer and sent only to the service. Leave the keys "
        "blank for a public bucket.",
        tk::kCaption);
    tk::VSpace(4);
    FormLine("Name", "", [&] { tk::Entry("##s3-name", &form->name, "Shown in Nimbrel, e.g. Company backups"); });
    FormLine("Service", "", [&] { tk::Select("##s3-service", labels, &form->service); });
    FormLine("Access key", "", [&] { tk::Entry("##s3-access", &form->access_key, "Access key ID"); });
    FormLine("Secret key", "", [&] { tk::PasswordEntry("##s3-secret", &form->secret_key, "Secret access key"); });
    FormLine("Region", "", [&] { tk::Entry("##s3-region", &form->region, "us-east-1"); });
    // The hint follows the service chosen, drawn from it each frame.
    FormLine("Endpoint", model::EndpointHint(form->service),
             [&] { tk::Entry("##s3-endpoint", &form->endpoint, "https://s3.eu-central-1.wasabisys.com"); });
    FormLine("Bucket", "", [&] { tk::Entry("##s3-bucket", &form->bucket, "Optional: only this bucket"); });
    tk::VSpace(8);
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + w - tk::U(220));
    if (tk::Button("Connect", {}, model::Importance::kHigh)) {
      // A service without its endpoint: the error shows over the form, which
      // stays open with the keys typed.
      if (auto req = model::S3RequestFrom(*form); !req) {
        tk::RunOnUi([this, err = req.error()] { w_.show_error(err); });
        // Returning true keeps the form and its typed keys on screen while the error shows.
        return true;
      }
      const model::S3Form typed = *form;
      // The connection starts after this frame, once the dialog has closed by returning false.
      tk::RunOnUi([this, typed] { w_.accounts->ConnectS3(typed); });
      return false;
    }
    ImGui::SameLine(0, tk::U(10));
    // Cancel closes the form and discards whatever was typed.
    return !tk::Button("Cancel");
  });
}

// ---- Sign-out ----

void AccountsPage::ConfirmSignOut(const config::Account& account) {
  // The drive count comes from the drives_of callback, and the question's wording is built from
  // the account and that count.
  const int drives = w_.drives_of(account.ID);
  const model::SignOutQuestion q = model::SignOutQuestionFor(account, drives);
  tk::ShowConfirm(
      q.title, q.text, q.confirm, "Cancel",
      [this, account](bool yes) {
        // Sign-out begins only on confirmation, using the copy of the account captured when the
        // question opened.
        if (yes) w_.accounts->BeginSignOut(account);
      },
      true);
}

// ---- Drawing ----

void AccountsPage::drawRow(const model::AccountRow& row) {
  // Scoping the widget ids by row id keeps buttons with the same label on different rows apart.
  ImGui::PushID(row.id.c_str());
  tk::Card([&] {
    const ImVec2 start = ImGui::GetCursorPos();
    // The content region reaches the page's edge; the card keeps its own
    // padding of 20 units inside it, and the button ends there.
    const float inner_w = ImGui::GetContentRegionAvail().x - tk::U(20);
    const float button_w = tk::U(130);
    // Long names and details end in "…" before the button.
    const float text_w = std::max(tk::U(80), inner_w - tk::U(44 + 14 + 16) - button_w);
    // Dividing by U(1) turns the pixel width back into units for FitLabel.
    const float text_units = text_w / tk::U(1);
    tk::Avatar(row.name, 44);
    ImGui::SameLine(0, tk::U(14));
    ImGui::BeginGroup();
    tk::FitLabel(row.name, tk::kBold, text_units);
    // Stepping up 6 units pulls the next line closer to the previous one.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(6));
    tk::FitLabel(row.subtitle, tk::kCaption, text_units);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(6));
    tk::FitLabel(row.status, tk::kCaption, text_units);
    ImGui::EndGroup();
    const float end_y = ImGui::GetCursorPosY();
    // The button centred on the three lines (36 units high).
    ImGui::SetCursorPos(ImVec2(start.x + inner_w - button_w, start.y + (end_y - start.y - tk::U(36)) / 2 - tk::U(4)));
    // The width is passed in units, so it is divided back by U(1).
    if (tk::Button(row.button, "sign-out", model::Importance::kMedium, button_w / tk::U(1))) {
      const config::Account account = row.account;
      // The question opens after this frame's drawing of the list.
      tk::RunOnUi([this, account] { ConfirmSignOut(account); });
    }
    // The cursor returns to the end of the text, so the card ends below the text no matter where
    // the button was placed.
    ImGui::SetCursorPosY(end_y);
  });
  ImGui::PopID();
  tk::VSpace(6);
}

void AccountsPage::Draw() {
  tk::Page(
      [] { tk::PageHeader("Accounts", "Accounts and storage Nimbrel can mount drives from."); },
      [this] {
        // The notice appears only while the service reports no rows.
        if (w_.accounts->Rows().empty()) {
          tk::Card([] {
            tk::Label("No accounts yet", tk::kSubHeading);
            tk::WrappedLabel("Add a Microsoft or Google account, or S3 storage, to start creating drives.",
                             tk::kCaption);
          });
          tk::VSpace(6);
        }
        // A copy: a button may change the list while it is drawn.
        const std::vector<model::AccountRow> rows = w_.accounts->Rows();
        for (const model::AccountRow& row : rows) drawRow(row);
        tk::Card([this] {
          const model::SignInCard& card = w_.accounts->Card();
          tk::Label("Add an account", tk::kSubHeading);
          tk::WrappedLabel(
              "Microsoft and Google accounts sign in through a browser window; work, school and personal "
              "accounts from different organisations can sit side by side. S3 storage (Amazon S3, Wasabi, "
              "Cloudflare R2, MinIO and other S3-compatible services) takes an access key.",
              tk::kCaption);
          tk::VSpace(6);
          // Whether each button is enabled comes from the card, so a running sign-in or a missing
          // rclone turns them off.
          if (tk::Button("Add Microsoft account", "login", model::Importance::kHigh, 0, card.microsoft_enabled)) {
            SignIn("microsoft");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add Google account", "login", model::Importance::kMedium, 0, card.google_enabled)) {
            SignIn("google");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add S3 storage\xE2\x80\xA6", "storage", model::Importance::kMedium, 0, card.s3_enabled)) {
            AddS3();
          }
          // The status card shows only while the service marks it visible, and its text comes from
          // the service.
          if (card.visible) {
            tk::VSpace(8);
            tk::Card([this, &card] {
              tk::WrappedLabel(card.text, tk::kCaption);
              tk::VSpace(4);
              // The sign-in's Cancel while it runs (the card shows it), else
              // the S3 connection's.
              if (tk::Button("Cancel", "cancel", model::Importance::kMedium, 0, w_.accounts->CanCancelCard())) {
                w_.accounts->CancelCard();
              }
              // The reopen button shows only when the card allows it, and it opens the service's
              // current sign-in address.
              if (card.reopen_visible) {
                ImGui::SameLine(0, tk::U(10));
                if (tk::Button("Reopen sign-in page")) ReopenSignIn();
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
