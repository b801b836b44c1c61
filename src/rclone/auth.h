// Browser sign-in through `rclone authorize`, the tokens rclone stores, and
// token sources: the one way every part of the program obtains an access
// token, with a per-source cache.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace nimbrel::rclone {

// An OAuth token as rclone stores it (JSON keys "access_token", "token_type",
// "refresh_token", "expiry").
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // An absent expiry reads as the clock's epoch, which is long past.
  std::chrono::system_clock::time_point Expiry{};

  // A token is usable when its access token is not empty.
  bool Usable() const { return !AccessToken.empty(); }
};

// A token as JSON text together with its reading. The text is what rclone is
// given as the "token" parameter of a new remote.
struct TokenText {
  std::string json;
  Token token;
};

// Called with the local sign-in address (http://127.0.0.1:PORT/auth?state=...)
// each time rclone prints it.
using AddressFunc = std::function<void(const std::string& address)>;

// Runs `rclone authorize BACKEND [CLIENT_ID CLIENT_SECRET]` and returns the
// token it printed. `credentials` is empty, or the client ID and secret (used
// only when the ID is not empty). Cancelling the context ends rclone and
// returns the context's error. `log` and `on_address` may be null.
[[nodiscard]] Result<TokenText> AuthorizeBackend(const Context& ctx, const std::string& backend, Logger* log,
                                                 const AddressFunc& on_address,
                                                 const std::vector<std::string>& credentials);

// The token stored for a remote in rclone's configuration.
[[nodiscard]] Result<TokenText> ReadToken(const Context& ctx, const std::string& remote);
// A usable token with more than 2 minutes of life left; rclone refreshes it
// first (`about`) when it is closer to expiry.
[[nodiscard]] Result<TokenText> FreshToken(const Context& ctx, const std::string& remote);

// A function from a context to an access token. A source serves its cached
// token while more than 3 minutes of its life remain; concurrent callers of
// one source start at most one refresh.
using TokenFunc = std::function<Result<std::string>(const Context& ctx)>;

// The token source of one remote. An empty name gives a source that always
// fails with "no account: sign in again".
TokenFunc TokenSourceFor(const std::string& remote);
// The token source of the legacy remote "tsr-auth".
TokenFunc TokenSource();

// Whether an account's sign-in or storage works, within 30 seconds added to
// the caller's context: for kind "s3" a listing of remote:root, for the other
// kinds a fresh token.
[[nodiscard]] Status Check(const Context& ctx, const std::string& remote, const std::string& kind,
                           const std::string& root);

}  // namespace nimbrel::rclone
