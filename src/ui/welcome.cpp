// The welcome page: what Nimbrel does, the three steps from account to drive,
// and the three ways to add the first account.
#include "ui/welcome.h"

#include <string>

#include "base/wording.h"
#include "imgui.h"
#include "ui/model/nav.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui {

namespace {

// Draws one numbered step: a 28-unit circle with the number, and to its right the bold title over
// the caption text. The outer group makes the whole step a single item, so the caller's VSpace
// lands below both.
void welcomeStep(int number, std::string_view title, std::string_view text) {
  ImGui::BeginGroup();
  const ImVec2 start = ImGui::GetCursorPos();
  tk::NumberCircle(number, 28);
  // Moves right past the circle plus a 14-unit gap (28 + 14 = 42 units) and one unit up, so the
  // title's line sits level with the circle.
  ImGui::SetCursorPos(ImVec2(start.x + tk::U(28 + 14), start.y - tk::U(1)));
  ImGui::BeginGroup();
  tk::DrawRichText({{{std::string(title), tk::kBold}}});
  // Pulls the caption 8 units up under the title, closing the gap the rich text leaves after its
  // line.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(8));
  tk::DrawRichText({{{std::string(text), tk::kCaption}}});
  ImGui::EndGroup();
  ImGui::EndGroup();
}

}  // namespace

// Shows the accounts page first, then hands the kind to the wiring's sign_in, so the page is
// already up while the sign-in runs.
void WelcomePage::StartFirstAccount(std::string_view kind) {
  w_.navigate(model::kAccounts);
  w_.sign_in(kind);
}

void WelcomePage::AddS3() {
  w_.navigate(model::kAccounts);
  w_.add_s3();
}

void WelcomePage::Draw() {
  tk::Page(
      [] { tk::PageHeader("Get started", "Set up your first account and drive."); },
      [this] {
        // The intro card: the three steps separated by small gaps. Step 3's text comes from
        // Words() like the intro.
        tk::Card([] {
          tk::Label("Welcome to Nimbrel", tk::kSubHeading);
          tk::DrawRichText({{{std::string(Words().welcome_intro), tk::kCaption}}});
          tk::VSpace(6);
          welcomeStep(1, "Add an account",
                      "Microsoft 365 (SharePoint, Teams and OneDrive), Google Drive, or S3 storage with an "
                      "access key. Several accounts can sit side by side.");
          tk::VSpace(4);
          welcomeStep(2, "Pick a folder",
                      "Browse the sites, libraries and folders the account can see. The folder you stop at "
                      "becomes the drive.");
          tk::VSpace(4);
          welcomeStep(3, "Name it", Words().welcome_step_name);
        });
        tk::VSpace(6);
        tk::Card([this] {
          const model::SignInCard& card = w_.card();
          tk::Label("Start with your first account", tk::kSubHeading);
          tk::DrawRichText(
              {{{"Microsoft and Google sign in through a browser window; come back here when it "
                 "is done and the folder picker opens by itself.",
                 tk::kCaption}}});
          tk::VSpace(6);
          // The same switches as the accounts page: no second flow of a
          // kind while one runs.
          if (tk::Button("Add Microsoft account", "login", model::Importance::kHigh, 0, card.microsoft_enabled)) {
            StartFirstAccount("microsoft");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add Google account", "login", model::Importance::kMedium, 0, card.google_enabled)) {
            StartFirstAccount("google");
          }
          ImGui::SameLine(0, tk::U(10));
          if (tk::Button("Add S3 storage\xE2\x80\xA6", "storage", model::Importance::kMedium, 0, card.s3_enabled)) {
            AddS3();
          }
        });
      });
}

}  // namespace nimbrel::ui
