#include "ui/model/accounts.h"

namespace nimbrel::ui::model {

// rclone comes from the distribution's package on Linux.
std::string_view MissingRcloneText() { return "rclone is not installed (apt install rclone)"; }

}  // namespace nimbrel::ui::model
