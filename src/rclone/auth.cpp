/*
 * Runs rclone to sign in, reads the tokens it stores, and serves access tokens from a cache.
 * AuthorizeBackend starts `rclone authorize` and reads its standard error line by line, passing
 * each sign-in address it finds to the caller. When rclone ends, it takes the token text between
 * the paste markers on standard output and decodes it through findTokenText and
 * decodeAuthorizeOutput. ReadToken pulls a remote's token out of `rclone config dump`. freshToken
 * runs `rclone about` first when the token is near expiry, so that rclone stores a refreshed one.
 * newTokenSource puts a mutex-guarded cache in front of a fetch function, and TokenSourceFor
 * builds such a source on freshToken.
 */
#include "rclone/auth.h"

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "rclone/internal.h"
#include "rclone/json_util.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

namespace {

using namespace std::chrono_literals;

// The characters of \s in the patterns rclone's output is matched with.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Both ends are trimmed, so an all-space view becomes empty.
std::string_view trimPatternSpace(std::string_view s) {
  while (!s.empty() && isPatternSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isPatternSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A token read from text that must be usable.
std::optional<Token> usableToken(std::string_view json) {
  // A parse failure and a token with an empty access token both give nullopt, so callers cannot
  // tell the two apart.
  auto token = parseToken(json);
  if (!token || !token->Usable()) return std::nullopt;
  return *token;
}

}  // namespace

// Only ASCII lower-case letters are upper-cased and "-" becomes "_"; every other character is
// kept. For example, "my-backend" gives "RCLONE_MY_BACKEND_".
std::string backendEnvironmentPrefix(std::string_view backend) {
  std::string prefix = "RCLONE_";
  for (char c : backend) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
    prefix += c;
  }
  return prefix + "_";
}

Result<Token> parseToken(std::string_view json) {
  NIMBREL_ASSIGN_OR_RETURN(auto doc, parseJson(json));
  Token token;
  // A JSON null reads as an empty Token rather than an error. Its access token is empty, so
  // Usable() is false.
  if (doc.is_null()) return token;
  if (!doc.is_object()) return Fail("json: a token is an object");
  NIMBREL_RETURN_IF_ERROR(readString(doc, "access_token", token.AccessToken));
  NIMBREL_RETURN_IF_ERROR(readString(doc, "token_type", token.TokenType));
  NIMBREL_RETURN_IF_ERROR(readString(doc, "refresh_token", token.RefreshToken));
  std::string expiry;
  NIMBREL_RETURN_IF_ERROR(readString(doc, "expiry", expiry));
  // With no expiry text, Expiry keeps its epoch default, which every freshness check treats as
  // long past.
  if (!expiry.empty()) {
    auto t = ParseRfc3339(expiry);
    if (!t) return Fail("json: expiry is not an RFC 3339 time");
    token.Expiry = *t;
  }
  return token;
}

std::optional<std::string> findTokenText(std::string_view output) {
  constexpr std::string_view kStart = "--->";
  constexpr std::string_view kEnd = "<---End paste";
  // Only the first "--->" is used, together with the first "<---End paste" after it. For example,
  // "--->\n {…} \n<---End paste" gives "{…}".
  size_t start = output.find(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = output.find(kEnd, start + kStart.size());
  if (end == std::string_view::npos) return std::nullopt;
  size_t from = start + kStart.size();
  return std::string(trimPatternSpace(output.substr(from, end - from)));
}

std::optional<std::string> findAuthAddress(std::string_view line) {
  // Each "http" in the line is tried in turn; the search restarts one character later, so a failed
  // candidate never hides a later one.
  for (size_t at = line.find("http"); at != std::string_view::npos; at = line.find("http", at + 1)) {
    size_t pos = at + 4;
    if (pos < line.size() && line[pos] == 's') ++pos;
    constexpr std::string_view kHost = "://127.0.0.1:";
    if (line.substr(pos, kHost.size()) != kHost) continue;
    pos += kHost.size();
    size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    if (pos == digits) continue;
    constexpr std::string_view kPath = "/auth?state=";
    if (line.substr(pos, kPath.size()) != kPath) continue;
    pos += kPath.size();
    size_t value = pos;
    while (pos < line.size() && !isPatternSpace(line[pos])) ++pos;
    if (pos == value) continue;
    return std::string(line.substr(at, pos - at));
  }
  return std::nullopt;
}

Result<TokenText> decodeAuthorizeOutput(std::string_view text) {
  // Plain JSON is accepted only when it starts with "{" and holds a usable token. Otherwise the
  // text is read as base64.
  if (text.starts_with("{")) {
    if (auto token = usableToken(text)) return TokenText{std::string(text), *token};
  }
  static constexpr std::array<std::pair<base64::Alphabet, base64::Padding>, 4> kForms = {{
      {base64::Alphabet::kStandard, base64::Padding::kPadded},
      {base64::Alphabet::kStandard, base64::Padding::kRaw},
      {base64::Alphabet::kUrl, base64::Padding::kPadded},
      {base64::Alphabet::kUrl, base64::Padding::kRaw},
  }};
  std::optional<std::string> decoded;
  // The first form that decodes wins, in the order listed. If its bytes are not valid JSON, no
  // other form is tried.
  for (const auto& [alphabet, padding] : kForms) {
    if (auto bytes = base64::Decode(text, alphabet, padding)) {
      decoded = std::move(*bytes);
      break;
    }
  }
  if (!decoded) return Fail("rclone authorize: unrecognised token format");
  auto doc = parseJson(*decoded);
  if (!doc) return Fail(Wrap(std::move(doc).error(), "rclone authorize: decode blob"));
  if (!doc->is_object()) return Fail("rclone authorize: decode blob: json: the blob is not an object");
  // The blob either wraps the token under "token" or is the token itself.
  if (auto it = doc->find("token"); it != doc->end()) {
    // The "token" value may be JSON text held in a string, or a nested object that is written back
    // out as JSON.
    std::string inner = it->is_string() ? it->get<std::string>() : it->dump();
    auto token = usableToken(inner);
    if (!token) return Fail("rclone authorize: token JSON invalid");
    return TokenText{std::move(inner), *token};
  }
  auto token = usableToken(*decoded);
  if (!token) return Fail("rclone authorize: blob has no token");
  return TokenText{std::move(*decoded), *token};
}

Result<TokenText> AuthorizeBackend(const Context& ctx, const std::string& backend, Logger* log,
                                   const AddressFunc& on_address, const std::vector<std::string>& credentials) {
  NIMBREL_ASSIGN_OR_RETURN(auto exe, Path());
  Command cmd;
  cmd.program = PathText(exe);
  cmd.args = {"authorize", backend};
  // The client's secret stays off the command line (which every local user
  // can read): rclone takes a backend's options from RCLONE_<BACKEND>_<OPTION>
  // in its environment, which only this user can read.
  if (credentials.size() == 2 && !credentials[0].empty()) {
    const std::string prefix = backendEnvironmentPrefix(backend);
    cmd.set_env[prefix + "CLIENT_ID"] = credentials[0];
    cmd.set_env[prefix + "CLIENT_SECRET"] = credentials[1];
  }
  cmd.stdout_mode = Stream::kPipe;
  cmd.stderr_mode = Stream::kPipe;
  auto started = Process::Start(ctx, std::move(cmd));
  if (!started) return Fail(Wrap(std::move(started).error(), "rclone authorize"));
  std::unique_ptr<Process> proc = std::move(*started);

  // Standard output is collected on its own thread so that neither pipe can
  // fill up while the other is being read.
  std::string out;
  // The thread captures proc and out by reference, which is why it is joined before either goes
  // out of scope.
  std::thread stdout_reader([&] { out = proc->ReadAllStdout(); });

  // Only the last five lines of standard error are kept, for the failure message.
  std::deque<std::string> last;
  while (auto line = proc->ReadStderrLine()) {
    if (log) log->Debug("rclone authorize", {{"msg", *line}});
    if (on_address) {
      if (auto address = findAuthAddress(*line)) on_address(*address);
    }
    last.push_back(std::move(*line));
    if (last.size() > 5) last.pop_front();
  }
  // The stderr loop ends when the pipe closes, and only then does Wait reap rclone. The reader
  // thread is joined afterwards.
  ExitStatus status = proc->Wait();
  stdout_reader.join();

  if (!status.Success()) {
    // When the context has been cancelled or has run out, its error is returned instead of
    // rclone's exit text.
    if (auto err = ctx.Err()) return Fail(*err);
    std::string joined;
    for (const auto& l : last) {
      if (!joined.empty()) joined += '\n';
      joined += l;
    }
    Error cause = ExitError(status);
    return Fail(
        Error::Wrapped(Sprintf("rclone authorize: %s: %s", cause.Message().c_str(), lastLine(joined).c_str()), cause));
  }
  auto found = findTokenText(out);
  if (!found) return Fail("rclone authorize: no token in output");
  // The found text is trimmed again before decoding, and a decode failure is returned as it is.
  NIMBREL_ASSIGN_OR_RETURN(auto result, decodeAuthorizeOutput(trimSpace(*found)));
  if (log) log->Info("sign-in complete", {{"backend", backend}, {"expires", result.token.Expiry}});
  return result;
}

Result<TokenText> ReadToken(const Context& ctx, const std::string& remote) {
  auto run = runRclone(ctx, {"config", "dump"});
  if (!run) return Fail(startError(std::move(run).error(), "rclone config dump"));
  RunOutput& out = *run;
  if (!out.status.Success()) return Fail(Wrap(runError(ctx, out), "rclone config dump"));
  auto doc = parseJson(out.out);
  if (!doc) return Fail(Wrap(std::move(doc).error(), "rclone config dump"));
  if (!doc->is_object()) return Fail("rclone config dump: json: the configuration is not an object");
  // A missing remote gives "not found". A remote whose entry is not an object, or whose "token" is
  // absent or not a string, leaves the text empty; usableToken then rejects it, giving "no usable
  // token".
  auto it = doc->find(remote);
  if (it == doc->end()) return Fail(Sprintf("remote %s not found", GoQuote(remote).c_str()));
  std::string text;
  if (it->is_object()) {
    if (auto t = it->find("token"); t != it->end() && t->is_string()) text = t->get<std::string>();
  }
  auto token = usableToken(text);
  if (!token) return Fail(Sprintf("remote %s has no usable token", GoQuote(remote).c_str()));
  return TokenText{std::move(text), *token};
}

Result<TokenText> freshToken(const Context& ctx, const std::string& remote, Clock& clock) {
  NIMBREL_ASSIGN_OR_RETURN(auto current, ReadToken(ctx, remote));
  // A 2-minute margin applies. With an expiry of 10:05 at 10:02, the token is returned as it is
  // because 10:05 > 10:04; at 10:04 rclone is asked to refresh it. An epoch expiry always leads to
  // a refresh.
  if (current.token.Expiry > clock.Now() + 2min) return current;
  // rclone refreshes the token as it uses the remote, and stores the new one.
  auto run = runRclone(ctx, {"about", "--", remote + ":"}, Capture::kCombined);
  if (!run) return Fail(startError(std::move(run).error(), "token refresh failed"));
  RunOutput& out = *run;
  if (!out.status.Success()) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, "token refresh failed"));
    return Fail(Error::Wrapped(Sprintf("token refresh failed: %s", lastLine(out.out).c_str()), ExitError(out.status)));
  }
  // The token is read again after `about`, and its expiry is not checked a second time.
  return ReadToken(ctx, remote);
}

Result<TokenText> FreshToken(const Context& ctx, const std::string& remote) {
  return freshToken(ctx, remote, SystemClock());
}

TokenFunc newTokenSource(const std::string& remote, Clock& clock, FetchFunc fetch) {
  struct State {
    std::mutex mu;
    Token cached;
  };
  // The shared State makes every copy of the returned function use one cache and one mutex. clock
  // is held by reference and has to outlive the source.
  auto state = std::make_shared<State>();
  return [state, remote, &clock, fetch = std::move(fetch)](const Context& ctx) -> Result<std::string> {
    // An empty remote fails on every call, before the lock is taken.
    if (remote.empty()) return Fail("no account: sign in again");
    // The lock is held across fetch, so concurrent callers wait for one refresh instead of
    // starting their own.
    std::lock_guard<std::mutex> lock(state->mu);
    // A 3-minute margin applies here. A failed fetch returns early and leaves the previous cached
    // token in place.
    if (state->cached.Usable() && state->cached.Expiry > clock.Now() + 3min) return state->cached.AccessToken;
    NIMBREL_ASSIGN_OR_RETURN(auto token, fetch(ctx));
    state->cached = std::move(token);
    return state->cached.AccessToken;
  };
}

TokenFunc TokenSourceFor(const std::string& remote) {
  // Only the Token part of freshToken's result is kept; its JSON text is dropped.
  return newTokenSource(remote, SystemClock(), [remote](const Context& ctx) -> Result<Token> {
    NIMBREL_ASSIGN_OR_RETURN(auto fresh, freshToken(ctx, remote, SystemClock()));
    return fresh.token;
  });
}

TokenFunc TokenSource() { return TokenSourceFor(std::string(kLegacyRemote)); }

Status Check(const Context& ctx, const std::string& remote, const std::string& kind, const std::string& root) {
  // Both kinds of check run under the derived context, and cancel() is called on every path before
  // the result is returned.
  auto [check_ctx, cancel] = WithTimeout(ctx, 30s);
  Status result;
  if (kind == "s3") {
    auto dirs = ListDirs(check_ctx, remote + ":" + root);
    if (!dirs) result = Fail(std::move(dirs).error());
  } else {
    auto token = FreshToken(check_ctx, remote);
    if (!token) result = Fail(std::move(token).error());
  }
  cancel();
  return result;
}

}  // namespace nimbrel::rclone
