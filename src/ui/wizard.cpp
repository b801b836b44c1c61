// The add-drive wizard: the account step, the Folder step (one of the two
// folder browsers), the name-and-look step, and the drive it creates.
#include <algorithm>

#include "ui/app.h"
#include "ui/model/label.h"

namespace nimbrel::ui {

Status App::validateLabel(std::string_view name, std::string_view current) {
  std::vector<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cfg.Profiles) {
      for (const config::Profile& p : *cfg.Profiles) labels.push_back(p.Label);
    }
  }
  return model::ValidateLabel(name, current, labels);
}

void App::refreshAddAccounts() {
  {
    std::lock_guard<std::mutex> lock(mu);
    acctRows = cfg.Accounts;
  }
  const bool known =
      std::any_of(acctRows.begin(), acctRows.end(), [&](const config::Account& a) { return a.ID == addAccount; });
  if (!known) {
    addAccount.clear();
    acctSel = -1;
  }
  if (addAccount.empty() && acctRows.size() == 1) chooseAccount(acctRows.front().ID, false);
  if (fy) fy->Redraw();
}

void App::chooseAccount(const std::string& id, bool advance) {
  addAccount = id;
  selecting = true;
  acctSel = -1;
  for (size_t i = 0; i < acctRows.size(); ++i) {
    if (acctRows[i].ID == id) acctSel = static_cast<int>(i);
  }
  selecting = false;
  if (advance) addStep = 1;
  if (fy) fy->Redraw();
}

}  // namespace nimbrel::ui
