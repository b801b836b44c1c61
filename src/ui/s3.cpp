// S3-compatible storage: the form of keys, and the connection that writes an
// rclone remote, proves it by a listing and stores the account.
#include "imgui.h"
#include "ui/app.h"
#include "ui/form_line.h"

namespace nimbrel::ui {

void App::addS3() {
  if (signCard.rclone_missing || signCard.s3_running) return;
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
      tk::RunOnUi([this, typed] { connectS3(typed); });
      return false;
    }
    ImGui::SameLine(0, tk::U(10));
    return !tk::Button("Cancel");
  });
}

void App::connectS3(const model::S3Form& form) {
  auto req = model::S3RequestFrom(form);
  if (!req) {
    showError(req.error());
    return;
  }
  // One connection at a time: the card is marked here, on the UI thread,
  // before a second "Connect" can be pressed.
  if (signCard.s3_running) return;
  signCard.StartS3(req->label);
  if (fy) fy->Redraw();
  go([this, r = *req] { completeS3(r); });
}

void App::completeS3(const model::S3Request& req) {
  auto connected = [&]() -> Result<config::Account> {
    // The name stays claimed until the account is stored, so that a sign-in
    // finishing meanwhile takes another.
    auto reserved = remoteNames.Reserve(ctx, std::string(rclone::kAccountRemotePrefix));
    if (!reserved) return Fail(std::move(reserved).error());
    const std::string* remote = &reserved->Name();
    // A failed remote is removed on a context of its own, so that a quit
    // under way does not leave it behind with the keys in it.
    auto cleanup = [this, name = *remote] {
      auto [c, cancel_cleanup] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      if (rclone::HasRemote(c, name)) {
        if (auto st = rclone::DeleteRemote(c, name); !st)
          log->Warn("delete failed remote", {{"remote", name}, {"err", st.error()}});
      }
      cancel_cleanup();
    };
    if (auto st = rclone::CreateS3Remote(ctx, *remote, req.options); !st) {
      cleanup();
      return Fail(std::move(st).error());
    }
    auto listed = rclone::ListDirs(ctx, rclone::ConnectionString(*remote, {}, req.bucket));
    if (!listed) {
      cleanup();
      return Fail(model::S3ListError(req.bucket, listed.error()));
    }
    config::Account account = model::S3Account(req, *remote);
    storeAccount(false, account);
    log->Info("s3 storage added", {{"name", req.name}, {"remote", *remote}, {"provider", req.options.Provider}});
    return account;
  }();
  onUi([this, connected] {
    signCard.EndS3();
    if (!connected) {
      showError(connected.error());
    } else {
      refreshAccounts();
      goOnWithAccount(connected->ID);
    }
    if (fy) fy->Redraw();
  });
}

}  // namespace nimbrel::ui
