// The client on WinHTTP in its asynchronous form: each step (send, headers,
// read) is started and then awaited together with the context and the
// request's time limit, so that either ends the step at once by closing the
// request handle. WinHTTP's completions arrive on its own threads and only
// touch the request's shared state, which lives until WinHTTP reports the
// handle closed; reads land in a buffer of that state, never in the caller's.
// One session per Client keeps connections alive between requests.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/win_text.h"
#include "net/http.h"

namespace nimbrel::http {

// Holds the client's single WinHTTP session, closed when the last owner lets go; each WinResponse
// keeps a shared_ptr to it, so the session outlives every response made from it.
struct Client::Impl {
  HINTERNET session = nullptr;
  ~Impl() {
    if (session) WinHttpCloseHandle(session);
  }
};

namespace {

// Upper bound on one read: Read lowers the caller's size to this and the State's buffer has this
// size, so a 1 MiB Read returns at most 256 KiB.
constexpr DWORD kReadChunk = 256 * 1024;

// Shared by the calling thread and WinHTTP's callback threads; every field is read and written
// under `mu`, and only one step is in flight at a time.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  HINTERNET request = nullptr;  // null once closed by us
  bool pending = false;         // a step was started and has not completed
  bool failed = false;
  // `error` is the WinHTTP code of a failed step; `bytes` is the count reported by the last read
  // completion and is 0 at the end of the body.
  DWORD error = 0;
  DWORD bytes = 0;
  bool closed = false;  // WinHTTP has let go of the handle
  std::string body;     // the request body, kept until the send completes
  std::vector<char> buf = std::vector<char>(kReadChunk);
  std::shared_ptr<State> self;  // held for WinHTTP until the handle closes

  // Called from OnStatus on a WinHTTP thread: records the step's outcome, clears `pending` and
  // wakes every waiter in Await.
  void Complete(bool ok, DWORD err, DWORD n) {
    std::lock_guard<std::mutex> lock(mu);
    pending = false;
    failed = !ok;
    error = err;
    bytes = n;
    cv.notify_all();
  }

  // Closes the request once; WinHTTP then completes any step with an error
  // and reports the handle closing, possibly on this very thread, so the
  // lock must not be held.
  void Close() {
    HINTERNET r;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The exchange makes the close happen once: a second caller, such as the destructor after
      // Remember, finds null and does nothing.
      r = std::exchange(request, nullptr);
    }
    if (r) WinHttpCloseHandle(r);
  }
};

// `context` is the raw State pointer that Do stores as the request's context value before setting
// this callback. Send and header completions carry no count; a read completion's `length` is the
// number of bytes placed in the State's buffer.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* s = reinterpret_cast<State*>(context);
  if (s == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      s->Complete(true, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      s->Complete(true, 0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      s->Complete(false, r ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    // The last callback for the handle: moving `self` out drops the reference held for WinHTTP. If
    // the WinResponse is already gone, `keep` is the last reference and the State is destroyed
    // when the case ends.
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      std::shared_ptr<State> keep;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->closed = true;
        s->pending = false;
        keep = std::move(s->self);
        s->cv.notify_all();
      }
      break;  // `keep` lets the state go after the lock is released
    }
    default:
      break;
  }
}

std::string Where(const std::string& method, const std::string& url) {
  return method + " " + RedactedUrl(url) + ": ";
}

// Maps WinHTTP error codes to error kinds, with texts such as "no such host", "dial tcp", "i/o
// timeout" and "TLS handshake" that opener's isNetwork also looks for in messages. Unlisted codes
// become kNetwork with the system's text.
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

// Send runs once, from Do, before any Read. The connect handle is owned here, the request handle
// through the shared State. `remaining_` counts down the bytes promised by Content-Length.
class WinResponse : public Response {
 public:
  WinResponse(std::shared_ptr<Client::Impl> impl, HINTERNET connect, std::shared_ptr<State> state, std::string method,
              std::string url, std::optional<Context::Clock::time_point> deadline)
      : impl_(std::move(impl)),
        connect_(connect),
        state_(std::move(state)),
        method_(std::move(method)),
        url_(std::move(url)),
        deadline_(deadline) {}

  // The State can outlive this object: WinHTTP may still report the request's close later, and the
  // State's self-reference keeps it alive until then.
  ~WinResponse() override {
    state_->Close();
    WinHttpCloseHandle(connect_);
  }

  ::nimbrel::Status Send(const Context& ctx, const Request& req) {
    // Each header line ends in CRLF; passing length -1 tells WinHTTP the string is
    // null-terminated.
    std::wstring headers;
    for (const auto& [k, v] : req.headers) headers += win::Widen(k + ": " + v + "\r\n");
    HINTERNET r;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->body = req.body;
      // `pending` is set before the call because the completion can arrive on another thread
      // before WinHttpSendRequest returns; setting it afterwards could erase Complete's result and
      // leave Await waiting.
      state_->pending = true;
      r = state_->request;
    }
    // Total length equals the data length, so the whole body goes out with this single call.
    void* data = state_->body.empty() ? WINHTTP_NO_REQUEST_DATA : state_->body.data();
    DWORD size = static_cast<DWORD>(state_->body.size());
    if (!WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), data, size, size, 0)) {
      return Failed(ctx, GetLastError());
    }
    NIMBREL_RETURN_IF_ERROR(Await(ctx));
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Set again, before the call, for the same reason as the send step.
      state_->pending = true;
    }
    if (!WinHttpReceiveResponse(r, nullptr)) return Failed(ctx, GetLastError());
    NIMBREL_RETURN_IF_ERROR(Await(ctx));

    std::lock_guard<std::mutex> lock(state_->mu);
    // A null handle means the request was closed by Close; the lock is held so the handle cannot
    // be closed during the header queries below.
    if (!state_->request) return Remember(Error(kNetwork, Where(method_, url_) + "request closed"));
    DWORD status = 0;
    DWORD len = sizeof(status);
    // If the query fails, `status` stays 0.
    WinHttpQueryHeaders(state_->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX);
    status_ = static_cast<int>(status);
    reason_ = QueryLocked(WINHTTP_QUERY_STATUS_TEXT);
    std::string raw = QueryLocked(WINHTTP_QUERY_RAW_HEADERS_CRLF);
    // The raw block starts with the status line; each pass takes the text after one CRLF up to the
    // next. For "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n" (25 bytes): pos 15 gives "A: 1" stored as ("A",
    // "1"); pos 21 gives an empty line; pos 23 stops, since 25 is not below 25.
    size_t pos = raw.find("\r\n");  // past the status line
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
    // HEAD, 204 and 304 carry no body, so their Content-Length is not counted; `remaining_` then
    // stays -1, meaning the length is unknown.
    if (!length.empty() && req.method != "HEAD" && status_ != 204 && status_ != 304) {
      remaining_ = std::strtoll(length.c_str(), nullptr, 10);
    }
    return Ok();
  }

  // One WinHttpReadData per call. A count of 0 ends the body, and an error is returned if
  // Content-Length promised more: with Content-Length 10, reads of 6 and then 0 leave 4 and give
  // unexpected EOF. A stored error repeats on every later call.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override {
    if (failed_) return Fail(*failed_);
    if (n == 0 || ended_) return 0;
    if (ctx.Done()) return Remember(*ctx.Err());
    // Capped so the read fits the State's buffer.
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, kReadChunk));
    HINTERNET r;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      r = state_->request;
      state_->pending = true;
    }
    // A closed request or a start that fails at once goes through Failed, which reports the
    // context's end or the time limit before any WinHTTP code.
    if (!r || !WinHttpReadData(r, state_->buf.data(), want, nullptr)) return Failed(ctx, GetLastError());
    NIMBREL_RETURN_IF_ERROR(Await(ctx));
    DWORD got;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      got = state_->bytes;
      // Copied while holding the lock, since `bytes` and the buffer belong to the shared State.
      std::memcpy(buf, state_->buf.data(), got);
    }
    if (got == 0) {
      ended_ = true;
      if (remaining_ > 0) return Remember(Error(kUnexpectedEof, Where(method_, url_) + "unexpected EOF"));
      return 0;
    }
    // A negative `remaining_` means the length is unknown, so nothing is counted.
    if (remaining_ >= 0) remaining_ -= got;
    return static_cast<size_t>(got);
  }

 private:
  // Waits for the started step; the context's end or the time limit closes
  // the request instead.
  ::nimbrel::Status Await(const Context& ctx) {
    // The wake-up callback takes `mu` itself, so `mu` is released while registering it and taken
    // again before the wait loop checks `pending`.
    std::unique_lock<std::mutex> lock(state_->mu);
    lock.unlock();
    DoneCallback wake = ctx.OnDone([s = state_] {
      std::lock_guard<std::mutex> guard(s->mu);
      s->cv.notify_all();
    });
    lock.lock();
    while (state_->pending && !ctx.Done()) {
      if (deadline_) {
        // The deadline passed with the step still running: Remember closes the request, so WinHTTP
        // ends the step with an error that no later call waits for.
        if (state_->cv.wait_until(lock, *deadline_) == std::cv_status::timeout && state_->pending) {
          lock.unlock();
          return Remember(Error(kTimeout, Where(method_, url_) + "i/o timeout (the request's time limit passed)"));
        }
      } else {
        state_->cv.wait(lock);
      }
    }
    // Still pending after the loop means the context ended; its error is returned and the request
    // is closed.
    if (state_->pending) {
      lock.unlock();
      return Remember(*ctx.Err());
    }
    if (state_->failed) {
      DWORD err = state_->error;
      lock.unlock();
      return Failed(ctx, err);
    }
    // Released before the wake-up is unregistered: a cancel running it at
    // this moment waits for the lock.
    lock.unlock();
    return Ok();
  }

  // The caller must hold state_->mu. The first call only reports the size needed in bytes; the
  // second fills the buffer and sets `size` to the text's length in bytes, so the resize drops the
  // spare wide characters.
  std::string QueryLocked(DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(state_->request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return "";
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(state_->request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return "";
    }
    text.resize(size / sizeof(wchar_t));
    return win::Narrow(text);
  }

  // A step failing because the context ended or the time limit passed reports that cause, not the
  // WinHTTP code produced by closing the request.
  std::unexpected<Error> Failed(const Context& ctx, DWORD code) {
    if (ctx.Done()) return Remember(*ctx.Err());
    if (deadline_ && Context::Clock::now() >= *deadline_) {
      return Remember(Error(kTimeout, Where(method_, url_) + "i/o timeout (the request's time limit passed)"));
    }
    return Remember(MapError(code, Where(method_, url_)));
  }

  // Keeps the error so that later Reads repeat it, and closes the request so that any step in
  // flight ends.
  std::unexpected<Error> Remember(Error err) {
    failed_ = err;
    state_->Close();
    return Fail(std::move(err));
  }

  std::shared_ptr<Client::Impl> impl_;
  HINTERNET connect_;
  std::shared_ptr<State> state_;
  std::string method_;
  std::string url_;
  std::optional<Context::Clock::time_point> deadline_;
  // -1 means unknown length; otherwise the bytes still promised by Content-Length.
  long long remaining_ = -1;
  bool ended_ = false;
  std::optional<Error> failed_;
};

}  // namespace

Client::Client(Options options) : options_(options), impl_(std::make_shared<Impl>()) {
  const DWORD access = options.direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  // The session is asynchronous, which the callback-driven steps in WinResponse rely on. If
  // opening fails, the session stays null and Do reports the failure.
  impl_->session = WinHttpOpen(L"Nimbrel", access, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

Client::~Client() = default;

// Steps: check the context and scheme, split the URL, connect, open the request, attach the State
// and callback before any asynchronous step starts, set the redirect policy and time limits, then
// Send.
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
  // A length of -1 asks WinHttpCrackUrl to return pointers into `wurl` for these parts instead of
  // copying them.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
    return Fail(MapError(GetLastError(), where));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query string follows the path, so it is sent as part of the request target.
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

  HINTERNET connect = WinHttpConnect(impl_->session, host.c_str(), parts.nPort, 0);
  if (!connect) return Fail(MapError(GetLastError(), where));
  HINTERNET req = WinHttpOpenRequest(connect, win::Widen(request.method).c_str(), path.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                         WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (!req) {
    DWORD err = GetLastError();
    WinHttpCloseHandle(connect);
    return Fail(MapError(err, where));
  }
  // Each request gets a fresh State; its self-reference keeps it alive until WinHTTP reports the
  // handle closed, even if Send fails and the WinResponse is destroyed first.
  auto state = std::make_shared<State>();
  state->request = req;
  state->self = state;
  DWORD_PTR ctx_value = reinterpret_cast<DWORD_PTR>(state.get());
  // The context value is set before the callback is installed, so every callback finds the State
  // pointer.
  WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &ctx_value, sizeof(ctx_value));
  WinHttpSetStatusCallback(req, OnStatus,
                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
  if (options_.follow_redirects) {
    // Redirects are followed, except from https to http.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  } else {
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
  }
  std::optional<Context::Clock::time_point> deadline;
  if (options_.timeout.count() > 0) {
    int ms = static_cast<int>(options_.timeout.count());
    // The same limit applies to each of WinHTTP's resolve, connect, send and receive phases, and
    // `deadline` bounds the whole request across all its steps.
    WinHttpSetTimeouts(req, ms, ms, ms, ms);
    deadline = Context::Clock::now() + options_.timeout;
  }
  auto resp = std::make_unique<WinResponse>(impl_, connect, state, request.method, request.url, deadline);
  NIMBREL_RETURN_IF_ERROR(resp->Send(ctx, request));
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace nimbrel::http
