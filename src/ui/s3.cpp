// S3-compatible storage: the form of keys. The connection that writes an
// rclone remote, proves it by a listing and stores the account is the
// AccountsService's.
#include "imgui.h"
#include "ui/app.h"
#include "ui/form_line.h"

namespace nimbrel::ui {

void App::addS3() {
  if (accounts->Card().rclone_missing || accounts->S3Running()) return;
  auto form = std::make_shared<model::S3Form>();
  std::vector<std::string> labels;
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
        tk::RunOnUi([this, err = req.error()] { showError(err); });
        return true;
      }
      const model::S3Form typed = *form;
      tk::RunOnUi([this, typed] { accounts->ConnectS3(typed); });
      return false;
    }
    ImGui::SameLine(0, tk::U(10));
    return !tk::Button("Cancel");
  });
}

}  // namespace nimbrel::ui
