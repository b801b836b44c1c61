#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/paths.h"
#include "net/http.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr char kNoFileName[] = "the download has no file name";
constexpr char kChecksumMismatch[] = "the download's checksum does not match latest.json; not installing it";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Computes the SHA-256 of the chunks on a thread of its own while the next
// chunk is received, so that the checksum adds no time to the transfer. A few
// chunk buffers circulate between the two threads: memory stays the same
// whatever the size of the download.
class BackgroundHasher {
 public:
  BackgroundHasher() : buffers_(kBuffers, std::vector<char>(kChunk)) {
    for (int i = 0; i < kBuffers; ++i) free_.push_back(i);
    thread_ = std::thread([this] { run(); });
  }
  ~BackgroundHasher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // A buffer of kChunk bytes to fill, once the hasher has let go of one.
  // When none is free and the next chunk is still waiting for the hashing
  // thread (on a busy machine it may wait long to be given a processor), this
  // thread hashes it instead of waiting.
  int Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!free_.empty()) {
        int i = free_.front();
        free_.pop_front();
        return i;
      }
      if (!hashNext(lock)) cv_.wait(lock);
    }
  }
  char* Data(int i) { return buffers_[size_t(i)].data(); }
  // Hands the first `n` bytes of the buffer over for hashing.
  void Submit(int i, size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.emplace_back(i, n);
    }
    cv_.notify_all();
  }
  // Returns a buffer that was not submitted.
  void Release(int i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(i);
    }
    cv_.notify_all();
  }
  // The digest of everything submitted.
  Sha256Digest Finish() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!pending_.empty() || busy_) {
      if (!hashNext(lock)) cv_.wait(lock);
    }
    return hasher_.Final();
  }

 private:
  static constexpr int kBuffers = 3;

  // Hashes the next submitted chunk, in order, unless another thread is at
  // one (the checksum goes one chunk after the other); false when there was
  // nothing this thread could do. Called and returns with `lock` held.
  bool hashNext(std::unique_lock<std::mutex>& lock) {
    if (busy_ || pending_.empty()) return false;
    auto [i, n] = pending_.front();
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    hasher_.Update(buffers_[size_t(i)].data(), n);
    lock.lock();
    busy_ = false;
    free_.push_back(i);
    cv_.notify_all();
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (!hashNext(lock)) cv_.wait(lock);
    }
  }

  std::vector<std::vector<char>> buffers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> free_;
  std::deque<std::pair<int, size_t>> pending_;
  bool busy_ = false;
  bool stop_ = false;
  Sha256Hasher hasher_;
  std::thread thread_;
};

}  // namespace

Result<std::string> downloadFileName(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view path = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  path = path.substr(0, path.find_first_of("?#"));
  if (scheme != std::string_view::npos) {
    size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);

  std::string name;
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '%' && i + 2 < last.size() && hexValue(last[i + 1]) >= 0 && hexValue(last[i + 2]) >= 0) {
      name.push_back(static_cast<char>(hexValue(last[i + 1]) * 16 + hexValue(last[i + 2])));
      i += 2;
    } else {
      name.push_back(last[i]);
    }
  }
  // The name is the web site's: it must stay one plain element of the
  // download folder on either system.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) {
    return Fail(kNoFileName);
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Fail(kNoFileName);
  }
  return name;
}

Result<std::filesystem::path> Download(const Context& ctx, const Release& release, const std::filesystem::path& folder,
                                       const Progress& progress) {
  const Asset& asset = release.asset;
  NIMBREL_RETURN_IF_ERROR(prepareDownloadFolder(folder));
  NIMBREL_ASSIGN_OR_RETURN(std::string name, downloadFileName(asset.url));
  // The installer runs with the user's rights: it never comes in the clear
  // from another computer, whatever the feed says.
  if (!http::SafeForToken(asset.url)) {
    return Fail(
        Sprintf("download: refusing %s: only https, or http on this computer", http::RedactedUrl(asset.url).c_str()));
  }

  http::Client client(http::Client::Options{.follow_redirects = asset.url.starts_with("https://")});
  auto resp = client.Get(ctx, asset.url, {{"User-Agent", "Nimbrel-update"}});
  if (!resp) return Fail(Wrap(std::move(resp).error(), "download"));
  if ((*resp)->Status() != 200) {
    return Fail(Error(Sprintf("download: %s", (*resp)->StatusLine().c_str())).WithPayload((*resp)->Status()));
  }

  std::filesystem::path file = folder / PathFromText(name);
  NIMBREL_ASSIGN_OR_RETURN(auto out, OutFile::Create(file));
  BackgroundHasher hasher;
  int64_t done = 0;
  for (;;) {
    const int chunk = hasher.Acquire();
    char* buf = hasher.Data(chunk);
    // The client hands over what the socket had; a chunk is filled from
    // several of those, so that writes and hashing go in whole chunks.
    size_t n = 0;
    std::optional<Error> read_error;
    while (n < kChunk) {
      auto got = (*resp)->Read(ctx, buf + n, kChunk - n);
      if (!got) {
        read_error = std::move(got).error();
        break;
      }
      if (*got == 0) break;
      n += *got;
    }
    if (n == 0) {
      hasher.Release(chunk);
    } else if (auto written = out->Write(buf, n); !written) {
      hasher.Release(chunk);
      (void)out->Close();
      return Fail(std::move(written).error());
    } else {
      hasher.Submit(chunk, n);
      done += static_cast<int64_t>(n);
      if (progress) progress(done, asset.size);
    }
    if (read_error) {
      (void)out->Close();
      return Fail(std::move(*read_error));
    }
    if (n < kChunk) break;  // the body has ended
  }
  NIMBREL_RETURN_IF_ERROR(out->Close());

  if (asset.size >= 1 && done != asset.size) {
    return Fail(Sprintf("download is %lld bytes, expected %lld", static_cast<long long>(done),
                        static_cast<long long>(asset.size)));
  }
  if (asset.sha256.empty() || !equalFoldAscii(Hex(hasher.Finish()), asset.sha256)) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return Fail(kChecksumMismatch);
  }
  return file;
}

}  // namespace nimbrel::update
