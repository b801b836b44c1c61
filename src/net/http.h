// The HTTP client: libcurl on Linux, WinHTTP on Windows.
//
// A Client sends one request at a time per call and may be shared between
// threads. Do returns once the status line and headers have arrived; the body
// is then pulled from the Response, in pieces (Read) or whole up to a cap
// (ReadAll). Every call is bound to a Context: when it ends, a request or a
// body read returns at once with the context's error. The client's own
// per-request time limit (Options::timeout) covers the whole exchange, body
// included, and ends it with kTimeout. TLS certificates are always verified.
// Connections are kept and reused between requests to the same host.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::http {

// Transport failures, each an identity of the Error returned. Their texts
// follow the usual socket wording ("connection refused", "no such host",
// "i/o timeout", "TLS handshake", "unexpected EOF"), so that a sentence for
// the user can be chosen from either.
extern const ErrorKind kNameResolution;  // the host name does not resolve
extern const ErrorKind kNetwork;         // refused, unreachable, reset: the socket layer failed
extern const ErrorKind kTimeout;         // the request's own time limit passed
extern const ErrorKind kTls;             // handshake or certificate failure
extern const ErrorKind kUnexpectedEof;   // the peer closed before the message was complete
extern const ErrorKind kBadRequest;      // the request itself cannot be sent (bad address, ...)

// True for a failure of the socket layer: name resolution, connection or
// reset, or the request's time limit (kNameResolution, kNetwork, kTimeout).
bool IsNetworkError(const Error& err);

// The standard reason phrase of a status ("Not Found" for 404), or "" when
// the code has none.
std::string_view ReasonPhrase(int status);

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent as is when not empty
};

class Response {
 public:
  virtual ~Response() = default;

  int Status() const { return status_; }
  // The code and its reason phrase, "500 Internal Server Error" (the
  // standard phrase when the server sent none).
  std::string StatusLine() const;
  // The first value of the header, compared without regard to case; "" when
  // absent.
  std::string Header(std::string_view name) const;
  const std::vector<http::Header>& Headers() const { return headers_; }

  // Reads up to `n` bytes of the body; 0 means the body has ended. A body
  // that ends before its announced length is kUnexpectedEof.
  [[nodiscard]] virtual Result<size_t> Read(const Context& ctx, char* buf, size_t n) = 0;

  // Reads the body up to `cap` bytes; whatever lies beyond the cap is left
  // unread (the result is cut at the cap).
  [[nodiscard]] Result<std::string> ReadAll(const Context& ctx, size_t cap);

  // Reads `n` bytes, or fewer when the body ends first.
  [[nodiscard]] Result<std::string> ReadUpTo(const Context& ctx, size_t n);

 protected:
  int status_ = 0;
  std::string reason_;
  std::vector<http::Header> headers_;
};

class Client {
 public:
  struct Options {
    // Overall limit of one request, from sending to the end of the body;
    // zero for none.
    std::chrono::milliseconds timeout{0};
    // Whether redirects are followed (never to a scheme other than http or
    // https; an https request is never followed to http).
    bool follow_redirects = false;
    // Whether requests go straight to the host, never through a proxy taken
    // from the environment or the system (loopback peers that receive
    // secrets).
    bool direct = false;
  };

  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Sends the request and returns once the headers have arrived.
  [[nodiscard]] Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& request);

  // A GET with these headers.
  [[nodiscard]] Result<std::unique_ptr<Response>> Get(const Context& ctx, const std::string& url,
                                                      std::vector<http::Header> headers = {});

  struct Impl;

 private:
  Options options_;
  std::shared_ptr<Impl> impl_;
};

// The scheme, host and port of an address, "https://host:port", without
// path, query or credentials: safe to show in messages and logs (download
// addresses carry their credential in the query).
std::string RedactedUrl(std::string_view url);

// A service root given from outside (an environment variable): accepted when
// it is https, or http on 127.0.0.1, [::1] or localhost only, so that a token
// is never sent in the clear to another host; and when it holds a scheme,
// host and optional port only. Returns the root without a trailing "/".
[[nodiscard]] Result<std::string> CheckServiceRoot(std::string_view root);

// True when the address may carry a bearer token: https, or http on a
// loopback host (127.0.0.1, [::1], localhost).
bool SafeForToken(std::string_view url);

// The scheme://host:port part of an address, lower-cased scheme and host, the
// port made explicit; "" when the address has no scheme or host.
std::string Origin(std::string_view url);

}  // namespace nimbrel::http
