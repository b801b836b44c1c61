/*
 * Linux builds apply only the common label rules plus the dot names.
 */
#include "ui/model/label.h"

namespace nimbrel::ui::model {

LabelSystem HostLabelSystem() { return LabelSystem::kLinux; }

}  // namespace nimbrel::ui::model
