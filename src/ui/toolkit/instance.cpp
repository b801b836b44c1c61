// The request line both systems' channels carry: "show <page>" or "quit".
#include "ui/toolkit/instance.h"

namespace nimbrel::ui::tk {

std::optional<InstanceAsked> ParseInstanceRequest(std::string_view line) {
  if (line == "show" || line.starts_with("show ")) {
    return InstanceAsked{InstanceRequest::kShow, std::string(line.size() > 5 ? line.substr(5) : "")};
  }
  if (line == "quit") return InstanceAsked{InstanceRequest::kQuit, ""};
  return std::nullopt;
}

}  // namespace nimbrel::ui::tk
