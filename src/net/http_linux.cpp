// The client on libcurl. Each request runs on a multi handle driven by the
// calling thread: Do pumps it until the headers are in, Read until body bytes
// have arrived. While a Read waits, the body goes straight into the caller's
// buffer; only what does not fit is kept for the next Read. A full keep
// buffer pauses the transfer, so a slow reader holds at most one buffer of
// the body. A context's end wakes the pump at once.
// Idle multi handles (with their connection caches) are kept for the next
// request, which is how connections to the same host are reused.
#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/http.h"

namespace nimbrel::http {

namespace {

constexpr size_t kBufferLimit = 512 * 1024;
// What libcurl takes from the socket in one go (its default is 16 KiB): large
// bodies then cost a few system calls per 256 KiB instead of per 16.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr size_t kIdleHandles = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

}  // namespace

struct Client::Impl {
  std::mutex mu;
  std::vector<Handles> idle;

  Handles Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        // A fresh transfer handle each time (connections stay in the multi
        // handle's cache): a reset one kept state of a malformed answer
        // that libcurl read again, freed, in the next transfer.
        curl_easy_cleanup(h.easy);
        h.easy = curl_easy_init();
        return h;
      }
    }
    return Handles{curl_multi_init(), curl_easy_init()};
  }

  void Give(Handles h) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  ~Impl() {
    for (Handles& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }
};

namespace {

class CurlResponse : public Response {
 public:
  CurlResponse(std::shared_ptr<Client::Impl> pool, Handles h, std::string method, std::string url,
               bool follow_redirects, bool direct, std::optional<Context::Clock::time_point> deadline)
      : pool_(std::move(pool)),
        h_(h),
        method_(std::move(method)),
        url_(std::move(url)),
        follow_redirects_(follow_redirects),
        direct_(direct),
        deadline_(deadline) {
    errbuf_[0] = 0;
  }

  ~CurlResponse() override {
    if (headers_list_) curl_slist_free_all(headers_list_);
    curl_multi_remove_handle(h_.multi, h_.easy);
    pool_->Give(h_);
  }

  ::nimbrel::Status Start(const Request& req, bool https) {
    CURL* e = h_.easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L);
    // Handles are reused: the proxy choice is set on every request.
    curl_easy_setopt(e, CURLOPT_NOPROXY, direct_ ? "*" : nullptr);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (!req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    for (const auto& [k, v] : req.headers) {
      std::string line = k + ": " + v;
      if (v.empty()) line = k + ";";
      headers_list_ = curl_slist_append(headers_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip for bodies.
    headers_list_ = curl_slist_append(headers_list_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_list_);
    if (curl_multi_add_handle(h_.multi, e) != CURLM_OK) {
      return Fail(Error(kBadRequest, method_ + " " + RedactedUrl(url_) + ": cannot start request"));
    }
    return Ok();
  }

  // Drives the transfer until the headers are complete.
  ::nimbrel::Status AwaitHeaders(const Context& ctx) {
    NIMBREL_RETURN_IF_ERROR(Pump(ctx, [this] { return headers_done_; }));
    if (!headers_done_) return TransferError();
    return Ok();
  }

  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override {
    if (n == 0) return 0;
    if (pos_ == body_.size()) {
      body_.clear();
      pos_ = 0;
      // The transfer writes into `buf` while this call waits.
      dst_ = buf;
      dst_cap_ = n;
      dst_len_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(h_.easy, CURLPAUSE_CONT);
      }
      ::nimbrel::Status pumped = Pump(ctx, [this] { return dst_len_ > 0 || pos_ < body_.size(); });
      const size_t direct = dst_len_;
      dst_ = nullptr;
      dst_cap_ = dst_len_ = 0;
      if (!pumped) return Fail(std::move(pumped).error());
      if (direct > 0) return direct;
      if (pos_ == body_.size()) {
        if (result_ != CURLE_OK) return TransferError();
        return 0;
      }
    }
    size_t take = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  template <class Pred>
  ::nimbrel::Status Pump(const Context& ctx, Pred ready) {
    if (failed_) return Fail(*failed_);
    DoneCallback wake = ctx.OnDone([multi = h_.multi] { curl_multi_wakeup(multi); });
    while (!ready() && !finished_) {
      if (ctx.Done()) return Stop(*ctx.Err());
      auto now = Context::Clock::now();
      if (deadline_ && now >= *deadline_) {
        return Stop(Error(kTimeout, method_ + " " + RedactedUrl(url_) +
                                        ": i/o timeout (the request's time limit passed)"));
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(h_.multi, &running);
      if (mc != CURLM_OK) {
        return Stop(Error(kNetwork, method_ + " " + RedactedUrl(url_) + ": " + curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h_.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_.easy) {
          finished_ = true;
          result_ = msg->data.result;
          if (result_ == CURLE_OK) headers_done_ = true;
        }
      }
      if (ready() || finished_) break;
      long wait_ms = 1000;
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count() + 1;
        wait_ms = std::min<long>(wait_ms, std::max<long>(left, 1));
      }
      curl_multi_poll(h_.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    return Ok();
  }

  // Ends the transfer for good with this error; later reads repeat it.
  std::unexpected<Error> Stop(Error err) {
    curl_multi_remove_handle(h_.multi, h_.easy);
    failed_ = err;
    finished_ = true;
    return Fail(std::move(err));
  }

  std::unexpected<Error> TransferError() {
    std::string where = method_ + " " + RedactedUrl(url_) + ": ";
    std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    long os_errno = 0;
    curl_easy_getinfo(h_.easy, CURLINFO_OS_ERRNO, &os_errno);
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Stop(Error(kNameResolution, where + "lookup: no such host (" + detail + ")"));
      case CURLE_COULDNT_CONNECT:
        if (os_errno == ECONNREFUSED) return Stop(Error(kNetwork, where + "dial tcp: connection refused"));
        if (os_errno == ENETUNREACH) return Stop(Error(kNetwork, where + "dial tcp: network is unreachable"));
        if (os_errno == EHOSTUNREACH) return Stop(Error(kNetwork, where + "dial tcp: no route to host"));
        return Stop(Error(kNetwork, where + "dial tcp: " + detail));
      case CURLE_OPERATION_TIMEDOUT:
        return Stop(Error(kTimeout, where + "i/o timeout (" + detail + ")"));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
        return Stop(Error(kTls, where + "TLS handshake: " + detail));
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
        return Stop(Error(kUnexpectedEof, where + "unexpected EOF"));
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (os_errno == ECONNRESET || os_errno == 0) {
          return Stop(Error(kUnexpectedEof, where + "unexpected EOF (connection reset by peer)"));
        }
        return Stop(Error(kNetwork, where + detail));
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return Stop(Error(kBadRequest, where + detail));
      case CURLE_TOO_MANY_REDIRECTS:
        return Stop(Error(kBadRequest, where + "stopped after 10 redirects"));
      default:
        return Stop(Error(kNetwork, where + detail));
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 100 Continue or a followed redirect).
      self->headers_.clear();
      self->reason_.clear();
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        self->status_ = std::atoi(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) self->reason_ = std::string(rest.substr(sp2 + 1));
      }
      return size * count;
    }
    if (line.empty()) {
      bool interim = self->status_ >= 100 && self->status_ < 200;
      bool redirected = self->follow_redirects_ && self->status_ >= 300 && self->status_ < 400 &&
                        !self->Header("Location").empty();
      if (!interim && !redirected) self->headers_done_ = true;
      return size * count;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      self->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    size_t n = size * count;
    self->headers_done_ = true;
    size_t direct = 0;
    if (self->dst_ != nullptr && self->pos_ == self->body_.size()) {
      direct = std::min(n, self->dst_cap_ - self->dst_len_);
      std::memcpy(self->dst_ + self->dst_len_, data, direct);
      self->dst_len_ += direct;
    }
    if (direct == n) return n;
    // Pausing takes none of the piece, so it is only done when none of it
    // went to the reader. A reader whose buffer is full returns with what it
    // has: the transfer pauses at once instead of reading on into the keep
    // buffer (libcurl goes on reading while the socket has data, and each
    // byte kept is copied once more).
    const bool reader_full = self->dst_ != nullptr && self->dst_len_ == self->dst_cap_;
    if (direct == 0 && (reader_full || self->body_.size() - self->pos_ >= kBufferLimit)) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->body_.append(data + direct, n - direct);
    return n;
  }

  std::shared_ptr<Client::Impl> pool_;
  Handles h_;
  std::string method_;
  std::string url_;
  bool follow_redirects_;
  bool direct_;
  std::optional<Context::Clock::time_point> deadline_;
  curl_slist* headers_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool headers_done_ = false;
  bool finished_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failed_;
  std::string body_;
  size_t pos_ = 0;
  // The buffer of the Read that is waiting, and how much of it is filled.
  char* dst_ = nullptr;
  size_t dst_cap_ = 0;
  size_t dst_len_ = 0;
};

}  // namespace

Client::Client(Options options) : options_(options), impl_(std::make_shared<Impl>()) { GlobalInit(); }

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::Do(const Context& ctx, const Request& request) {
  if (ctx.Done()) return Fail(*ctx.Err());
  std::string origin = Origin(request.url);
  if (origin.empty() || !(origin.starts_with("http://") || origin.starts_with("https://"))) {
    return Fail(Error(kBadRequest, request.method + " " + RedactedUrl(request.url) +
                                       ": only http and https addresses are supported"));
  }
  std::optional<Context::Clock::time_point> deadline;
  if (options_.timeout.count() > 0) deadline = Context::Clock::now() + options_.timeout;
  auto resp = std::make_unique<CurlResponse>(impl_, impl_->Take(), request.method, request.url,
                                             options_.follow_redirects, options_.direct, deadline);
  NIMBREL_RETURN_IF_ERROR(resp->Start(request, origin.starts_with("https://")));
  NIMBREL_RETURN_IF_ERROR(resp->AwaitHeaders(ctx));
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace nimbrel::http
