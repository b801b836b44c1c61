/*
 * Installs or removes a Debian package by running apt-get, directly when running as root and
 * otherwise under pkexec. The combined output is captured so that a failure can quote apt's last
 * line.
 */
#include "ui/apt_linux.h"

#include <unistd.h>

#include "base/paths.h"
#include "base/process.h"

namespace nimbrel::ui::os {

Status RunAptGet(const Context& ctx, const std::string& verb, const std::string& package, const std::string& no_apt) {
  // Root means an effective user id of 0, so a setuid or sudo run counts as root.
  return RunAptGetAs(ctx, verb, package, no_apt, ::geteuid() == 0);
}

Status RunAptGetAs(const Context& ctx, const std::string& verb, const std::string& package, const std::string& no_apt,
                   bool root) {
  auto apt = LookPath("apt-get");
  if (!apt) return Fail(no_apt);
  Command cmd;
  if (root) {
    cmd.program = PathText(*apt);
  } else {
    auto pkexec = LookPath("pkexec");
    if (!pkexec) return Fail("administrator approval was not given: pkexec is not installed");
    // pkexec clears the environment: what apt-get needs is set inside the
    // privileged command.
    cmd.program = PathText(*pkexec);
    cmd.args = {"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", PathText(*apt)};
  }
  // These are appended after any pkexec prefix; not as root with verb install this gives pkexec
  // /usr/bin/env DEBIAN_FRONTEND=noninteractive <apt-get> install -y <package>.
  for (const std::string& a : {verb, std::string("-y"), package}) cmd.args.push_back(a);
  // This covers the root case, where the child keeps the environment it is given.
  cmd.set_env["DEBIAN_FRONTEND"] = "noninteractive";
  NIMBREL_ASSIGN_OR_RETURN(RunOutput out, Run(ctx, std::move(cmd), Capture::kCombined));
  if (out.status.Success()) return Ok();
  // pkexec exits 126 when the user dismisses the prompt, 127 when not
  // authorised.
  if (!root && out.status.exited && (out.status.code == 126 || out.status.code == 127)) {
    return Fail(Error::Wrapped("administrator approval was not given", ExitError(out.status)));
  }
  // Trailing line breaks are dropped first, then only the text after the last newline is kept:
  // "a\nE: locked\n" becomes "E: locked".
  std::string last = out.out;
  while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
  if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
  return Fail(
      Error::Wrapped("apt-get " + verb + " " + package + ": " + out.status.Text() + (last.empty() ? "" : ": " + last),
                     ExitError(out.status)));
}

}  // namespace nimbrel::ui::os
