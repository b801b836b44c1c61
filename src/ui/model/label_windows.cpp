/*
 * Windows builds add the Windows character, ending and device-name checks.
 */
#include "ui/model/label.h"

namespace nimbrel::ui::model {

LabelSystem HostLabelSystem() { return LabelSystem::kWindows; }

}  // namespace nimbrel::ui::model
