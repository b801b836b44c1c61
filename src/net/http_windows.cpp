// The client on WinHTTP, in its synchronous form. One session per Client
// keeps connections alive between requests to the same host. A context's end,
// or the request's time limit, closes the request handle from the context's
// thread, which makes the blocked WinHTTP call return at once.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <mutex>

#include "base/win_text.h"
#include "net/http.h"

namespace nimbrel::http {

struct Client::Impl {
  HINTERNET session = nullptr;
  ~Impl() {
    if (session) WinHttpCloseHandle(session);
  }
};

namespace {

// A request handle that may be closed by a context's callback while the
// owning thread is inside a WinHTTP call.
struct RequestHandle {
  std::mutex mu;
  HINTERNET request = nullptr;
  HINTERNET connect = nullptr;
  bool aborted = false;

  void Abort() {
    std::lock_guard<std::mutex> lock(mu);
    aborted = true;
    if (request) WinHttpCloseHandle(request);
    request = nullptr;
  }
  ~RequestHandle() {
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
  }
};

class Watch {
 public:
  // Closes the request when the context ends or the deadline passes.
  Watch(const Context& ctx, std::optional<Context::Clock::time_point> deadline,
        std::shared_ptr<RequestHandle> handle)
      : handle_(std::move(handle)) {
    if (deadline) {
      auto [timed, cancel] = WithDeadline(Context::Background(), *deadline);
      timer_ = timed;
      cancel_timer_ = cancel;
      timer_cb_ = timer_.OnDone([this] {
        timed_out_ = true;
        handle_->Abort();
      });
    }
    ctx_cb_ = ctx.OnDone([this] { handle_->Abort(); });
  }
  ~Watch() {
    ctx_cb_.Reset();
    timer_cb_.Reset();
    if (cancel_timer_) cancel_timer_();
  }
  bool timed_out() const { return timed_out_; }

 private:
  std::shared_ptr<RequestHandle> handle_;
  Context timer_ = Context::Background();
  CancelFunc cancel_timer_;
  std::atomic<bool> timed_out_{false};
  DoneCallback timer_cb_;
  DoneCallback ctx_cb_;
};

std::string Where(const std::string& method, const std::string& url) {
  return method + " " + RedactedUrl(url) + ": ";
}

Error MapError(DWORD code, const std::string& where) {
  std::string text = win::SystemMessage(code);
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error(kNameResolution, where + "lookup: no such host (" + text + ")");
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Error(kNetwork, where + "dial tcp: connection refused (" + text + ")");
    case ERROR_WINHTTP_TIMEOUT:
      return Error(kTimeout, where + "i/o timeout");
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return Error(kTls, where + "TLS handshake: " + text);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return Error(kUnexpectedEof, where + "unexpected EOF (" + text + ")");
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return Error(kBadRequest, where + text);
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return Error(kBadRequest, where + "redirect refused (" + text + ")");
    default:
      return Error(kNetwork, where + text);
  }
}

class WinResponse : public Response {
 public:
  WinResponse(std::shared_ptr<RequestHandle> handle, std::string method, std::string url,
              std::optional<Context::Clock::time_point> deadline)
      : handle_(std::move(handle)), method_(std::move(method)), url_(std::move(url)), deadline_(deadline) {}

  ::nimbrel::Status Send(const Context& ctx, const Request& req) {
    Watch watch(ctx, deadline_, handle_);
    std::wstring headers;
    for (const auto& [k, v] : req.headers) headers += win::Widen(k + ": " + v + "\r\n");
    HINTERNET r = handle_->request;
    BOOL ok = WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                 headers.empty() ? 0 : static_cast<DWORD>(-1L),
                                 req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()),
                                 static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0);
    if (ok) ok = WinHttpReceiveResponse(r, nullptr);
    if (!ok) return Failed(ctx, watch, GetLastError());
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    status_ = static_cast<int>(status);
    reason_ = Query(WINHTTP_QUERY_STATUS_TEXT);
    std::string raw = Query(WINHTTP_QUERY_RAW_HEADERS_CRLF);
    size_t pos = raw.find("\r\n");  // skip the status line
    while (pos != std::string::npos && pos + 2 < raw.size()) {
      size_t start = pos + 2;
      size_t end = raw.find("\r\n", start);
      std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        headers_.emplace_back(line.substr(0, colon), line.substr(v));
      }
      pos = end;
    }
    std::string length = Header("Content-Length");
    if (!length.empty() && req.method != "HEAD" && status_ != 204 && status_ != 304) {
      remaining_ = std::strtoll(length.c_str(), nullptr, 10);
    }
    return Ok();
  }

  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override {
    if (failed_) return Fail(*failed_);
    if (n == 0 || ended_) return 0;
    if (ctx.Done()) return Remember(*ctx.Err());
    Watch watch(ctx, deadline_, handle_);
    DWORD got = 0;
    HINTERNET r;
    {
      std::lock_guard<std::mutex> lock(handle_->mu);
      r = handle_->request;
    }
    if (r == nullptr) return Failed(ctx, watch, ERROR_WINHTTP_OPERATION_CANCELLED);
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
    if (!WinHttpReadData(r, buf, want, &got)) return Failed(ctx, watch, GetLastError());
    if (got == 0) {
      ended_ = true;
      if (remaining_ > 0) return Remember(Error(kUnexpectedEof, Where(method_, url_) + "unexpected EOF"));
      return 0;
    }
    if (remaining_ >= 0) remaining_ -= got;
    return static_cast<size_t>(got);
  }

 private:
  std::string Query(DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(handle_->request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return "";
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(handle_->request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return "";
    }
    text.resize(size / sizeof(wchar_t));
    return win::Narrow(text);
  }

  std::unexpected<Error> Failed(const Context& ctx, const Watch& watch, DWORD code) {
    if (ctx.Done()) return Remember(*ctx.Err());
    if (watch.timed_out()) {
      return Remember(Error(kTimeout, Where(method_, url_) + "i/o timeout (the request's time limit passed)"));
    }
    return Remember(MapError(code, Where(method_, url_)));
  }

  std::unexpected<Error> Remember(Error err) {
    failed_ = err;
    handle_->Abort();
    return Fail(std::move(err));
  }

  std::shared_ptr<RequestHandle> handle_;
  std::string method_;
  std::string url_;
  std::optional<Context::Clock::time_point> deadline_;
  long long remaining_ = -1;
  bool ended_ = false;
  std::optional<Error> failed_;
};

}  // namespace

Client::Client(Options options) : options_(options), impl_(std::make_shared<Impl>()) {
  impl_->session = WinHttpOpen(L"Nimbrel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, const Request& request) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string where = Where(request.method, request.url);
  std::string origin = Origin(request.url);
  if (origin.empty() || !(origin.starts_with("http://") || origin.starts_with("https://"))) {
    return Fail(Error(kBadRequest, where + "only http and https addresses are supported"));
  }
  if (!impl_->session) return Fail(MapError(GetLastError(), where));
  std::wstring wurl = win::Widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
    return Fail(MapError(GetLastError(), where));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

  auto handle = std::make_shared<RequestHandle>();
  handle->connect = WinHttpConnect(impl_->session, host.c_str(), parts.nPort, 0);
  if (!handle->connect) return Fail(MapError(GetLastError(), where));
  handle->request = WinHttpOpenRequest(handle->connect, win::Widen(request.method).c_str(), path.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                           WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (!handle->request) return Fail(MapError(GetLastError(), where));
  if (options_.follow_redirects) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(handle->request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  } else {
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(handle->request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
  }
  if (options_.timeout.count() > 0) {
    int ms = static_cast<int>(options_.timeout.count());
    WinHttpSetTimeouts(handle->request, ms, ms, ms, ms);
  }
  std::optional<Context::Clock::time_point> deadline;
  if (options_.timeout.count() > 0) deadline = Context::Clock::now() + options_.timeout;
  auto resp = std::make_unique<WinResponse>(handle, request.method, request.url, deadline);
  NIMBREL_RETURN_IF_ERROR(resp->Send(ctx, request));
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace nimbrel::http
