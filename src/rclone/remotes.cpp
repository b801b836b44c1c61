#include <algorithm>

#include "base/quote.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

Result<std::vector<std::string>> ListRemotes(const Context& ctx) {
  auto run = runRclone(ctx, {"listremotes"});
  if (!run) return Fail(startError(std::move(run).error(), "rclone listremotes"));
  RunOutput& out = *run;
  if (!out.status.Success()) return Fail(Wrap(runError(ctx, out), "rclone listremotes"));
  std::vector<std::string> names;
  std::string_view rest = out.out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line.back() == ':') line.remove_suffix(1);
    names.emplace_back(line);
  }
  return names;
}

bool HasRemote(const Context& ctx, const std::string& name) {
  auto names = ListRemotes(ctx);
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

Result<std::string> FreeRemoteName(const Context& ctx, const std::string& prefix) {
  NIMBREL_ASSIGN_OR_RETURN(auto names, ListRemotes(ctx));
  for (size_t n = 1;; ++n) {
    std::string candidate = prefix + std::to_string(n);
    if (std::find(names.begin(), names.end(), candidate) == names.end()) return candidate;
  }
}

Status createRemote(const Context& ctx, const std::string& name, const std::string& type,
                    const std::vector<std::string>& params) {
  std::vector<std::string> args = {"config", "create", name, type};
  args.insert(args.end(), params.begin(), params.end());
  args.push_back("--non-interactive");
  // The parameters carry tokens and keys: errors quote rclone's last output
  // line, never the command line.
  auto run = runRclone(ctx, std::move(args), Capture::kCombined);
  if (!run) return Fail(startError(std::move(run).error(), "rclone config create"));
  RunOutput& out = *run;
  if (!out.status.Success()) {
    Error cause = runError(ctx, out);
    return Fail(Error::Wrapped(
        Sprintf("rclone config create: %s: %s", cause.Message().c_str(), lastLine(out.out).c_str()), cause));
  }
  if (!HasRemote(ctx, name))
    return Fail(Sprintf("rclone config create: remote %s was not saved", GoQuote(name).c_str()));
  return Ok();
}

Status CreateRemote(const Context& ctx, const std::string& name, const std::string& token, const std::string& drive_id,
                    const std::string& drive_type) {
  return createRemote(ctx, name, "onedrive", {"token=" + token, "drive_id=" + drive_id, "drive_type=" + drive_type});
}

Status CreateDriveRemote(const Context& ctx, const std::string& name, const std::string& token,
                         const std::string& client_id, const std::string& client_secret) {
  std::vector<std::string> params = {"token=" + token, "scope=drive"};
  if (!client_id.empty()) {
    params.push_back("client_id=" + client_id);
    params.push_back("client_secret=" + client_secret);
  }
  return createRemote(ctx, name, "drive", params);
}

Status CreateS3Remote(const Context& ctx, const std::string& name, const S3Options& options) {
  std::vector<std::string> params = {"provider=" + options.Provider, "env_auth=false",
                                     "access_key_id=" + options.AccessKey, "secret_access_key=" + options.SecretKey};
  if (!options.Region.empty()) params.push_back("region=" + options.Region);
  if (!options.Endpoint.empty()) params.push_back("endpoint=" + options.Endpoint);
  return createRemote(ctx, name, "s3", params);
}

Status DeleteRemote(const Context& ctx, const std::string& name) {
  auto run = runRclone(ctx, {"config", "delete", name}, Capture::kCombined);
  if (!run) return Fail(startError(std::move(run).error(), "rclone config delete"));
  RunOutput& out = *run;
  if (!out.status.Success()) {
    Error cause = runError(ctx, out);
    return Fail(Error::Wrapped(
        Sprintf("rclone config delete: %s: %s", cause.Message().c_str(), lastLine(out.out).c_str()), cause));
  }
  return Ok();
}

}  // namespace nimbrel::rclone
