#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "base/quote.h"
#include "net/http.h"
#include "rclone/internal.h"
#include "rclone/json_util.h"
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
    if (!line.empty() && line.back() == ':') line.remove_suffix(1);
    // A line with nothing but the colon names no remote.
    if (line.empty()) continue;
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

namespace {

using namespace std::chrono_literals;

// What rcd prints once it listens: "... Serving remote control on http://127.0.0.1:PORT/".
constexpr std::string_view kServing = "Serving remote control on ";

// rcd settings a user's environment could carry that would change who may
// call it or how; the command line and RCLONE_RC_PASS set what matters, the
// rest is dropped.
const std::vector<std::string> kRcEnvironment = {
    "RCLONE_RC_ADDR",  "RCLONE_RC_USER",      "RCLONE_RC_HTPASSWD", "RCLONE_RC_NO_AUTH",
    "RCLONE_RC_SERVE", "RCLONE_RC_FILES",     "RCLONE_RC_WEB_GUI",  "RCLONE_RC_CERT",
    "RCLONE_RC_KEY",   "RCLONE_RC_CLIENT_CA", "RCLONE_RC_BASEURL",  "RCLONE_RC_REALM",
};

// A password for one rcd run: 256 bits from the system's random source.
std::string onePassword() {
  std::random_device random;
  std::string bytes;
  for (int i = 0; i < 8; ++i) {
    uint32_t v = random();
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return Hex(bytes);
}

// The address rcd serves on, from one of its log lines.
std::optional<std::string> servingAddress(std::string_view line) {
  size_t at = line.find(kServing);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view url = trimSpace(line.substr(at + kServing.size()));
  if (!url.starts_with("http://127.0.0.1:")) return std::nullopt;
  if (!url.ends_with("/")) return std::string(url) + "/";
  return std::string(url);
}

std::string joinLines(const std::deque<std::string>& lines) {
  std::string joined;
  for (const auto& l : lines) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  return joined;
}

}  // namespace

// The secrets never appear on a command line, where every local user (Linux)
// or any process auditing tool (Windows) can read them. rclone's own remote
// control server writes the remote by its own rules (obscuring, quoting,
// reloading a configuration file that a mount has just rewritten): it listens
// on loopback only, for this run only, and answers only to a password that
// reaches it through its environment, which only this user can read.
Status createRemote(const Context& ctx, const std::string& name, const std::string& type, const Params& params) {
  constexpr std::string_view kStep = "rclone config create";
  auto exe = Path();
  if (!exe) return Fail(startError(std::move(exe).error(), kStep));
  auto [run_ctx, cancel] = WithTimeout(ctx, 60s);
  struct CancelAtEnd {
    CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel};

  const std::string user = "nimbrel";
  const std::string password = onePassword();
  Command cmd;
  cmd.program = PathText(*exe);
  cmd.args = {"rcd", "--rc-addr", "127.0.0.1:0", "--rc-user", user};
  cmd.unset_env = kRcEnvironment;
  cmd.set_env["RCLONE_RC_PASS"] = password;
  cmd.stdout_mode = Stream::kNull;
  cmd.stderr_mode = Stream::kPipe;
  auto started = Process::Start(run_ctx, std::move(cmd));
  if (!started) return Fail(Wrap(std::move(started).error(), kStep));
  std::unique_ptr<Process> proc = std::move(*started);

  std::deque<std::string> last;
  std::optional<std::string> address;
  while (auto line = proc->ReadStderrLine()) {
    if ((address = servingAddress(*line))) break;
    last.push_back(std::move(*line));
    if (last.size() > 5) last.pop_front();
  }
  if (!address) {
    ExitStatus status = proc->Wait();
    if (auto err = ctx.Err()) return Fail(Wrap(*err, kStep));
    if (auto err = run_ctx.Err()) return Fail(Wrap(*err, Sprintf("%s: rclone rcd did not start", kStep.data())));
    Error cause = ExitError(status);
    return Fail(Error::Wrapped(
        Sprintf("%s: %s: %s", kStep.data(), cause.Message().c_str(), lastLine(joinLines(last)).c_str()), cause));
  }
  // rcd goes on logging; its pipe is drained so that it never blocks.
  std::thread drain([&proc] {
    while (proc->ReadStderrLine()) {
    }
  });
  struct StopServer {
    std::unique_ptr<Process>& proc;
    std::thread& drain;
    ~StopServer() {
      proc->Kill();
      proc->Wait();
      drain.join();
    }
  } stop_server{proc, drain};

  // The settings go in the order given, as they would on a command line.
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
  for (const auto& [key, value] : params) parameters[key] = value;
  const nlohmann::ordered_json body = {
      {"name", name}, {"type", type}, {"parameters", parameters}, {"opt", {{"nonInteractive", true}}}};
  http::Client client(http::Client::Options{.timeout = 30s, .follow_redirects = false, .direct = true});
  http::Request request;
  request.method = "POST";
  request.url = *address + "config/create";
  request.headers = {{"Authorization", "Basic " + base64::Encode(user + ":" + password)},
                     {"Content-Type", "application/json"}};
  request.body = body.dump();
  auto response = client.Do(run_ctx, request);
  if (!response) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, kStep));
    return Fail(Wrap(std::move(response).error(), kStep));
  }
  auto answer = (*response)->ReadAll(run_ctx, 1 << 20);
  if (!answer) return Fail(Wrap(std::move(answer).error(), kStep));
  if ((*response)->Status() != 200) {
    // rclone's error answer repeats the input, secrets included: only its
    // error text is taken.
    std::string why = (*response)->StatusLine();
    auto doc = parseJson(*answer);
    if (doc && doc->is_object()) {
      if (auto it = doc->find("error"); it != doc->end() && it->is_string() && !it->get<std::string>().empty())
        why = it->get<std::string>();
    }
    return Fail(Sprintf("%s: %s", kStep.data(), lastLine(why).c_str()));
  }
  if (!HasRemote(ctx, name)) return Fail(Sprintf("%s: remote %s was not saved", kStep.data(), GoQuote(name).c_str()));
  return Ok();
}

Status CreateRemote(const Context& ctx, const std::string& name, const std::string& token, const std::string& drive_id,
                    const std::string& drive_type) {
  return createRemote(ctx, name, "onedrive", {{"token", token}, {"drive_id", drive_id}, {"drive_type", drive_type}});
}

Status CreateDriveRemote(const Context& ctx, const std::string& name, const std::string& token,
                         const std::string& client_id, const std::string& client_secret) {
  Params params = {{"token", token}, {"scope", "drive"}};
  if (!client_id.empty()) {
    params.emplace_back("client_id", client_id);
    params.emplace_back("client_secret", client_secret);
  }
  return createRemote(ctx, name, "drive", params);
}

Status CreateS3Remote(const Context& ctx, const std::string& name, const S3Options& options) {
  Params params = {{"provider", options.Provider},
                   {"env_auth", "false"},
                   {"access_key_id", options.AccessKey},
                   {"secret_access_key", options.SecretKey}};
  if (!options.Region.empty()) params.emplace_back("region", options.Region);
  if (!options.Endpoint.empty()) params.emplace_back("endpoint", options.Endpoint);
  return createRemote(ctx, name, "s3", params);
}

Status DeleteRemote(const Context& ctx, const std::string& name) {
  auto run = runRclone(ctx, {"config", "delete", "--", name}, Capture::kCombined);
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
