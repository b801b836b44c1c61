// The `doctor` command: what a drive needs on this computer. It only reads,
// and always succeeds.
#include "cli/cli.h"
#include "mount/service.h"

namespace nimbrel::cli {

Status runDoctor(const std::vector<std::string>&) {
  std::string out = "Nimbrel doctor\n";
  out += "  os: " + mount::SystemLine() + "\n";
  for (const auto& check : mount::platformChecks()) {
    out += Sprintf("  %s %-24s %s\n", check.ok ? "ok" : "!!", check.name.c_str(), check.detail.c_str());
  }
  WriteStdout(out);
  return Ok();
}

}  // namespace nimbrel::cli
