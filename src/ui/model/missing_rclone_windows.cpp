#include "ui/model/accounts.h"

namespace nimbrel::ui::model {

// The installer puts rclone.exe next to the program.
std::string_view MissingRcloneText() { return "rclone.exe is missing from the Nimbrel folder; reinstall Nimbrel"; }

}  // namespace nimbrel::ui::model
