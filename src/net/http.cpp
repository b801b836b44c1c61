/*
 * Implements the transport-free parts of the HTTP layer: error kinds, reason phrases, header
 * lookup, reading a body into a string, and address checks. Response::ReadUpTo pulls the body
 * through the transport's virtual Read, sizing its buffer from Content-Length. Origin,
 * RedactedUrl, SafeForToken and CheckServiceRoot all parse through SplitUrl into UrlParts, so a
 * change to that parser changes what each of them accepts.
 */
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace nimbrel::http {

const ErrorKind kNameResolution{"no such host"};
const ErrorKind kNetwork{"network error"};
const ErrorKind kTimeout{"i/o timeout"};
const ErrorKind kTls{"TLS handshake failed"};
const ErrorKind kUnexpectedEof{"unexpected EOF"};
const ErrorKind kBadRequest{"bad request"};

// False for kTls, kUnexpectedEof and kBadRequest, and for any other error.
bool IsNetworkError(const Error& err) {
  return Is(err, kNameResolution) || Is(err, kNetwork) || Is(err, kTimeout);
}

// Codes not listed, such as 306 or 599, fall to the empty default, and StatusLine then writes the
// bare number.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct UrlParts {
  std::string scheme;    // lower case
  std::string userinfo;  // before "@", if any
  std::string host;      // lower case; brackets kept for IPv6
  std::string port;      // as written, may be empty
  std::string rest;      // path, query and fragment
};

bool SplitUrl(std::string_view url, UrlParts& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out.scheme = LowerAscii(url.substr(0, sep));
  std::string_view after = url.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  out.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  // The last '@' ends the userinfo, so an '@' inside the credential stays in it; an '@' in the
  // path never counts, since the authority was already cut.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its inner colons; only a ':' right after ']' may start the port, so
  // "[::1]x" fails.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return false;
      port = tail.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  out.host = LowerAscii(host);
  out.port = std::string(port);
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

std::string Response::StatusLine() const {
  // Status 404 with no reason sent gives "404 Not Found"; a reason the server sent wins over the
  // standard one.
  std::string_view reason = reason_.empty() ? ReasonPhrase(status_) : std::string_view(reason_);
  std::string line = std::to_string(status_);
  if (!reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

// A linear scan in stored order: the first matching name wins, and an absent header and an empty
// value both give "".
std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

// The cap becomes the count for ReadUpTo, so bytes past it stay unread in the response.
Result<std::string> Response::ReadAll(const Context& ctx, size_t cap) { return ReadUpTo(ctx, cap); }

Result<std::string> Response::ReadUpTo(const Context& ctx, size_t n) {
  // The body is read straight into the result. A body of announced length
  // gets its room at once; otherwise (or when more comes than announced) the
  // result grows as it fills, from 64 KiB, doubling: a small answer under a
  // large cap costs little.
  size_t announced = 0;
  {
    // A missing header, a sign, trailing text such as "12abc" or a non-number leaves announced at
    // 0; a valid value is held to n, so a huge claim under a 1 MiB cap reserves only 1 MiB.
    const std::string length = Header("Content-Length");
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
    if (ec == std::errc() && end == length.data() + length.size()) announced = static_cast<size_t>(std::min<uint64_t>(v, n));
  }
  std::string out;
  size_t filled = 0;
  // (The new bytes are written by Read; the size is given explicitly, since
  // some standard libraries hand the operation the capacity.)
  auto resize = [&out](size_t size) { out.resize_and_overwrite(size, [size](char*, size_t) { return size; }); };
  if (announced > 0) resize(announced);
  // With n of 0 this loop never runs and the result is empty, with nothing read.
  while (filled < n) {
    if (filled == out.size()) {
      if (filled > 0 && filled == announced) {
        // All that was announced is in: the end of the body is expected
        // next, looked for without growing the result.
        char probe[4096];
        auto got = Read(ctx, probe, std::min(sizeof probe, n - filled));
        if (!got) return Fail(std::move(got).error());
        if (*got == 0) break;
        out.append(probe, *got);
        filled += *got;
        // Past the announced length, growth falls back to doubling from the current size.
        announced = 0;
        continue;
      }
      // Traced with no length and n = 100 KiB: room goes to 64 KiB, then to min(100 KiB, 128 KiB)
      // = 100 KiB, and the loop stops once filled reaches n.
      resize(std::min(n, std::max<size_t>(64 * 1024, out.size() * 2)));
    }
    // A zero read ends the body; an error from Read, including the context's, returns at once and
    // drops what was read.
    auto got = Read(ctx, out.data() + filled, out.size() - filled);
    if (!got) return Fail(std::move(got).error());
    if (*got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  return out;
}

Client::Client() : Client(Options{}) {}

Result<std::unique_ptr<Response>> Client::Get(const Context& ctx, const std::string& url,
                                              std::vector<http::Header> headers) {
  Request req;
  req.url = url;
  req.headers = std::move(headers);
  return Do(ctx, req);
}

std::string Origin(std::string_view url) {
  UrlParts parts;
  if (!SplitUrl(url, parts)) return "";
  std::string port = parts.port;
  if (port.empty()) port = parts.scheme == "https" ? "443" : parts.scheme == "http" ? "80" : "";
  return parts.scheme + "://" + parts.host + (port.empty() ? "" : ":" + port);
}

// Unlike Origin, the port stays as written (absent when none was given), and userinfo, path, query
// and fragment are all dropped.
std::string RedactedUrl(std::string_view url) {
  UrlParts parts;
  if (!SplitUrl(url, parts)) return "(bad address)";
  return parts.scheme + "://" + parts.host + (parts.port.empty() ? "" : ":" + parts.port);
}

// Any userinfo refuses the address, whatever the scheme.
bool SafeForToken(std::string_view url) {
  UrlParts parts;
  if (!SplitUrl(url, parts) || !parts.userinfo.empty()) return false;
  if (parts.scheme == "https") return true;
  return parts.scheme == "http" && IsLoopbackHost(parts.host);
}

Result<std::string> CheckServiceRoot(std::string_view root) {
  std::string text(root);
  while (!text.empty() && text.back() == '/') text.pop_back();
  UrlParts parts;
  if (!SplitUrl(text, parts)) {
    return Fail(Sprintf("service address %s is not an address such as https://host or http://127.0.0.1:8080",
                        text.c_str()));
  }
  // These messages show the address through RedactedUrl, so the userinfo never appears in them.
  if (!parts.userinfo.empty() || !parts.rest.empty()) {
    return Fail(Sprintf("service address %s must hold only a scheme, a host and a port",
                        RedactedUrl(text).c_str()));
  }
  if (parts.scheme != "https" && !(parts.scheme == "http" && IsLoopbackHost(parts.host))) {
    return Fail(Sprintf("service address %s refused: only https, or http on 127.0.0.1, [::1] or localhost",
                        RedactedUrl(text).c_str()));
  }
  return text;
}

}  // namespace nimbrel::http
