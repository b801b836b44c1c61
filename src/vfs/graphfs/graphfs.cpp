#include "vfs/graphfs/graphfs.h"

#include <utf8proc.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

namespace nimbrel::vfs::graphfs {

namespace {

std::string Nfc(const std::string& s) {
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (out == nullptr) return s;  // not valid UTF-8: kept as the service sent it
  std::string r(reinterpret_cast<char*>(out));
  std::free(out);
  return r;
}

// Runs fn under a context derived from `parent` that ends after `limit`.
template <class Fn>
auto WithLimit(const Context& parent, std::chrono::seconds limit, Fn fn) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  auto r = fn(ctx);
  cancel();
  return r;
}

}  // namespace

bool isTransient(const ::nimbrel::Error& err) {
  if (http::IsNetworkError(err) || Is(err, kDeadlineExceeded) || Is(err, http::kUnexpectedEof)) return true;
  const graph::Error* g = As<graph::Error>(err);
  return g != nullptr && g->Status >= 500;
}

::nimbrel::Error mapErr(::nimbrel::Error err) {
  if (const graph::Error* g = As<graph::Error>(err)) {
    if (g->Status == 401 || g->Status == 403) return ::nimbrel::Error(ErrPermission);
    if (g->Status == 404) return ::nimbrel::Error(ErrNotExist);
    return err;
  }
  if (isTransient(err)) return ::nimbrel::Error(ErrOffline);
  return err;
}

namespace {

// Blocks a handle is done with, kept to be filled again, so that a long
// read touches the same few MiB of memory instead of fresh pages for every
// block (a fresh page costs a fault; a block is 256 of them). One is enough:
// a block comes back each time the handle takes a new one.
class spares {
 public:
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (list_.empty()) return {};
    std::string data = std::move(list_.back());
    list_.pop_back();
    return data;
  }
  void Give(std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (list_.size() < kMax && data.capacity() >= static_cast<size_t>(kBlockSize)) list_.push_back(std::move(data));
  }

 private:
  static constexpr size_t kMax = 1;
  std::mutex mu_;
  std::vector<std::string> list_;
};

// Reads the next `length` bytes of the body into `data` (whose memory is
// reused), fewer when the body ends first.
Status fill(const Context& ctx, http::Response& resp, std::string& data, size_t length) {
  // (The bytes are written by the client; the size is given explicitly,
  // since some standard libraries hand the operation the capacity.)
  data.resize_and_overwrite(length, [length](char*, size_t) { return length; });
  size_t filled = 0;
  while (filled < length) {
    auto got = resp.Read(ctx, data.data() + filled, length - filled);
    if (!got) {
      data.clear();
      return Fail(std::move(got).error());
    }
    if (*got == 0) break;
    filled += *got;
  }
  data.resize(filled);
  return Ok();
}

// The rest of a file from one offset, read by a thread of its own into a
// few blocks ahead of the reader, so that the transfer goes on while the
// reader copies what it has. The reader takes the blocks in order. The
// thread waits while kAhead blocks are ready, which pauses the transfer: a
// stream never holds more than those blocks and the client's one buffer.
// The body goes straight from the client into blocks the handle gave back.
class stream {
 public:
  static constexpr size_t kAhead = 2;

  stream(std::unique_ptr<http::Response> resp, int64_t start, int64_t size, std::shared_ptr<spares> spare)
      : resp_(std::move(resp)), spare_(std::move(spare)), next_(start) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this, size] { run(size); });
  }
  ~stream() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cancel_();
    cv_.notify_all();
    thread_.join();
  }
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // The offset of the block the reader takes next.
  int64_t Next() const { return taken_; }

  // The next block in order, waiting for it until the context ends; nothing
  // when the stream failed or ended (the caller then drops it).
  std::optional<std::string> Take(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    ctx.Wait(lock, cv_, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) return std::nullopt;
    std::string data = std::move(ready_.front());
    ready_.pop_front();
    taken_ += static_cast<int64_t>(data.size());
    cv_.notify_all();
    return data;
  }

  // The error that ended the stream early, if any.
  std::optional<::nimbrel::Error> Failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  void run(int64_t size) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
        if (stop_ || next_ >= size) break;
      }
      const auto length = static_cast<size_t>(std::min(kBlockSize, size - next_));
      std::string data = spare_->Take();
      Status filled = fill(ctx_, *resp_, data, length);
      std::lock_guard<std::mutex> lock(mu_);
      if (!filled || data.size() != length) {
        if (!filled && !stop_) failure_ = std::move(filled).error();
        break;
      }
      next_ += static_cast<int64_t>(length);
      ready_.push_back(std::move(data));
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<http::Response> resp_;
  std::shared_ptr<spares> spare_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ready_;
  int64_t next_;  // the offset of the block the thread reads next
  int64_t taken_ = next_;
  bool stop_ = false;
  bool ended_ = false;
  std::optional<::nimbrel::Error> failure_;
  std::thread thread_;
};

// One open file. Content moves in aligned blocks of kBlockSize, and the
// handle keeps the last kKeptBlocks of them, so that the kernel's reads of a
// block in any order (it sends several at once) find it here.
//
// A single read, such as a file manager sniffing a header or a reader
// jumping about, fetches just the block it needs by a ranged request. A
// reader that reads on (a block that follows the one an earlier read needed)
// gets the rest of the file as one streamed response instead, read a few
// blocks ahead: the service sends without a round trip per block. A read a
// little ahead of the stream takes the stream's blocks up to it; a seek
// elsewhere leaves the stream for the ranged request and, when the reader
// goes on from there, a new stream. A stream that fails is dropped and the
// block fetched by range.
class file : public File {
 public:
  file(std::shared_ptr<FS> fs, std::string drive_id, graph::Item item, Info info)
      : fs_(std::move(fs)), drive_id_(std::move(drive_id)), item_(std::move(item)), info_(std::move(info)) {}

  Status Close() override { return Ok(); }
  Result<Info> Stat() override { return info_; }
  Status Truncate(int64_t) override { return Fail(ErrPermission); }
  Result<size_t> WriteAt(std::span<const char>, int64_t) override { return Fail(ErrPermission); }

  Result<ReadResult> ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0) return Fail(ErrInvalid);
    std::lock_guard<std::mutex> lock(mu_);
    if (offset >= item_.Size) return ReadResult{0, true};
    ++reads_;
    size_t n = 0;
    while (n < buf.size()) {
      const int64_t pos = offset + static_cast<int64_t>(n);
      if (pos >= item_.Size) break;
      const int64_t start = pos / kBlockSize * kBlockSize;
      const std::string* block = kept(start);
      if (block == nullptr) {
        auto loaded = load(start);
        if (!loaded) return Fail(std::move(loaded).error());
        block = *loaded;
      }
      // The block may hold less than the handle expected (the file shrank on
      // the service, or the service sent a short range): the data ends where
      // the block's bytes end.
      const auto from = static_cast<size_t>(pos - start);
      if (from >= block->size()) break;
      const size_t take = std::min(buf.size() - n, block->size() - from);
      std::memcpy(buf.data() + n, block->data() + from, take);
      n += take;
    }
    return ReadResult{n, n < buf.size()};
  }

 private:
  static constexpr size_t kKeptBlocks = 2;
  // How far ahead of the stream a read may be and still be served by taking
  // the stream's blocks up to it (and how far behind it a read counts as one
  // the kernel sent late rather than a seek).
  static constexpr int64_t kStreamSkip = 2 * kBlockSize;

  struct block {
    int64_t start;
    std::string data;
  };

  const std::string* kept(int64_t start) const {
    for (const block& b : blocks_) {
      if (b.start == start) return &b.data;
    }
    return nullptr;
  }

  const std::string* keep(int64_t start, std::string data) {
    if (blocks_.size() >= kKeptBlocks) {
      spare_->Give(std::move(blocks_.front().data));
      blocks_.erase(blocks_.begin());
    }
    blocks_.push_back(block{start, std::move(data)});
    return &blocks_.back().data;
  }

  // Fetches the block at `start` and keeps it.
  Result<const std::string*> load(int64_t start) {
    const bool sequential = start == last_start_ + kBlockSize && last_read_ != reads_;
    last_start_ = start;
    last_read_ = reads_;
    // The fill has its own time limit: the kernel's request carries none.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kFillTimeout);
    struct Release {
      CancelFunc f;
      ~Release() { f(); }
    } release{cancel};

    const int64_t at = stream_ ? stream_->Next() : 0;
    if (stream_ && start >= at && start - at <= kStreamSkip) {
      // Blocks skipped on the way are kept: the kernel asks for them next.
      while (stream_ && stream_->Next() < start) {
        const int64_t skipped = stream_->Next();
        if (auto data = fromStream(ctx)) keep(skipped, std::move(*data));
      }
      if (stream_) {
        if (auto data = fromStream(ctx)) return keep(start, std::move(*data));
      }
    } else if (sequential && !no_stream_ && !(stream_ && start < at && at - start <= kStreamSkip)) {
      // (A block just behind the stream is one the kernel asked for late:
      // the stream stays for the reads after it.)
      stream_.reset();
      if (openStream(ctx, start)) {
        if (auto data = fromStream(ctx)) return keep(start, std::move(*data));
      }
    }
    NIMBREL_ASSIGN_OR_RETURN(std::string data, fetch(ctx, start));
    return keep(start, std::move(data));
  }

  // The stream's next block; nothing (and the stream dropped) when it failed
  // or ended.
  std::optional<std::string> fromStream(const Context& ctx) {
    auto data = stream_->Take(ctx);
    if (!data) {
      if (auto err = stream_->Failure()) fs_->logger().Debug("download stream ended", {{"err", *err}});
      stream_.reset();
      return std::nullopt;
    }
    if (stream_->Next() >= item_.Size) stream_.reset();
    return data;
  }

  // Asks for the rest of the file from `start`; false when the service will
  // not stream it (the ranged request then serves the block).
  bool openStream(const Context& ctx, int64_t start) {
    if (item_.DownloadURL.empty() || start >= item_.Size) return false;
    const std::string range =
        Sprintf("bytes=%lld-%lld", static_cast<long long>(start), static_cast<long long>(item_.Size - 1));
    auto resp = streamClient().Get(ctx, item_.DownloadURL, {{"Range", range}});
    if (!resp) return false;
    if ((*resp)->Status() != 206) {
      // A service that ignores ranges would send the file from its start
      // every time: this handle reads by blocks only.
      if ((*resp)->Status() == 200) no_stream_ = true;
      return false;
    }
    stream_ = std::make_unique<stream>(std::move(*resp), start, item_.Size, spare_);
    return true;
  }

  // Streams have no overall time limit (a large file may take long); each
  // block taken from one has the fill's limit.
  static http::Client& streamClient() {
    static http::Client client(http::Client::Options{.follow_redirects = true});
    return client;
  }

  // The bytes [start, start+length) by a ranged request, into a block given
  // back earlier: ErrLinkExpired when the address is refused, ErrEndOfFile
  // when the range starts past the end; fewer bytes when the content ends
  // first.
  Result<std::string> readRange(const Context& ctx, int64_t start, int64_t length) {
    // One client for every ranged read, so that block after block reuses the
    // connection to the content host.
    static http::Client client(
        http::Client::Options{.timeout = std::chrono::seconds(60), .follow_redirects = true});
    auto resp = client.Get(ctx, item_.DownloadURL,
                           {{"Range", Sprintf("bytes=%lld-%lld", static_cast<long long>(start),
                                              static_cast<long long>(start + length - 1))}});
    if (!resp) return Fail(std::move(resp).error());
    http::Response& r = **resp;
    std::string data = spare_->Take();
    switch (r.Status()) {
      case 206:
        break;
      case 200:
        // A service that ignores ranges sends the file from its start.
        for (int64_t skip = start; skip > 0;) {
          const auto n = static_cast<size_t>(std::min(skip, kBlockSize));
          NIMBREL_RETURN_IF_ERROR(fill(ctx, r, data, n));
          if (data.size() != n) return Fail(::nimbrel::Error(http::kUnexpectedEof, "graph: download: unexpected EOF"));
          skip -= static_cast<int64_t>(n);
        }
        break;
      case 401:
      case 403:
      case 404:
        return Fail(graph::ErrLinkExpired);
      case 416:
        return Fail(graph::ErrEndOfFile);
      default:
        return Fail(graph::MakeError(r.Status(), "download", r.StatusLine()));
    }
    NIMBREL_RETURN_IF_ERROR(fill(ctx, r, data, static_cast<size_t>(length)));
    return data;
  }

  // One block by a ranged request, with the download address refreshed once
  // when it has expired.
  Result<std::string> fetch(const Context& ctx, int64_t start) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (item_.DownloadURL.empty()) {
        auto c = fs_->client(ctx);
        if (!c) return Fail(std::move(c).error());
        auto fresh = c->GetItemByID(ctx, drive_id_, item_.ID);
        if (!fresh) return Fail(mapErr(std::move(fresh).error()));
        item_.DownloadURL = fresh->DownloadURL;
        item_.Size = fresh->Size;
        // Stat reports what the service has now; the name stays the one the
        // file was opened by.
        info_.Size = fresh->Size;
        info_.ModTime = fresh->LastModified;
        info_.ETag = fresh->ETag;
        stream_.reset();
      }
      const int64_t length = std::min(kBlockSize, item_.Size - start);
      if (length <= 0) return std::string();
      Result<std::string> data = readRange(ctx, start, length);
      if (!data) {
        if (Is(data.error(), graph::ErrLinkExpired)) {
          item_.DownloadURL.clear();
          continue;
        }
        if (Is(data.error(), graph::ErrEndOfFile)) return std::string();
        return Fail(mapErr(std::move(data).error()));
      }
      return data;
    }
    return Fail(ErrOffline);
  }

  std::shared_ptr<FS> fs_;
  std::string drive_id_;
  graph::Item item_;
  Info info_;
  std::mutex mu_;
  std::vector<block> blocks_;  // oldest first
  std::shared_ptr<spares> spare_ = std::make_shared<spares>();
  // The block of the last load and the read that made it.
  int64_t last_start_ = -1;
  uint64_t last_read_ = 0;
  uint64_t reads_ = 0;
  std::unique_ptr<stream> stream_;
  bool no_stream_ = false;
};

}  // namespace

FS::FS(rclone::TokenFunc token, std::string drive_id, std::string root, std::shared_ptr<Logger> log)
    : token_(std::move(token)),
      drive_id_(std::move(drive_id)),
      root_(Clean(root)),
      log_(log ? std::move(log) : DefaultLogger()),
      started_(SystemClock().Now()) {}

std::shared_ptr<FS> New(rclone::TokenFunc token, std::string drive_id, std::string root, std::shared_ptr<Logger> log) {
  return std::make_shared<FS>(std::move(token), std::move(drive_id), std::move(root), std::move(log));
}

Result<graph::Client> FS::client(const Context& ctx) {
  NIMBREL_ASSIGN_OR_RETURN(std::string token, token_(ctx));
  std::string root = GraphRoot;
  if (root.empty()) {
    NIMBREL_ASSIGN_OR_RETURN(root, graph::ServiceRoot());
  }
  return graph::Client(std::move(token), std::move(root));
}

Info FS::infoOf(const graph::Item& item) const {
  Info info;
  info.Name = item.Name;
  info.Size = item.IsDir() ? 0 : item.Size;
  info.Mode = item.IsDir() ? (kModeDir | 0555) : 0444;
  info.ModTime = item.LastModified;
  info.ID = item.ID;
  info.ETag = item.ETag;
  return info;
}

Info FS::rootInfo() const {
  Info info;
  info.Mode = kModeDir | 0555;
  info.ModTime = started_;
  info.ID = "root";
  return info;
}

Result<std::vector<graph::Item>> FS::list(const Context& ctx, const std::string& path) {
  std::optional<std::vector<graph::Item>> stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = dirs_.find(path); it != dirs_.end()) {
      if (clock->Now() - it->second.at < kListingLifetime) return it->second.items;
      stale = it->second.items;
    }
  }
  NIMBREL_ASSIGN_OR_RETURN(graph::Client c, client(ctx));
  auto items = WithLimit(ctx, kRequestTimeout,
                         [&](const Context& limited) { return c.ListChildren(limited, drive_id_, Join({root_, path})); });
  if (!items) {
    if (stale && isTransient(items.error())) {
      log_->Debug("serving a stale listing", {{"dir", path}, {"err", items.error()}});
      return *stale;
    }
    return Fail(mapErr(std::move(items).error()));
  }
  std::vector<graph::Item> kept;
  kept.reserve(items->size());
  for (graph::Item& item : *items) {
    // A name the kernel cannot represent is left out rather than served.
    if (item.Name.empty() || item.Name == "." || item.Name == ".." || item.Name.find('/') != std::string::npos ||
        item.Name.find('\0') != std::string::npos) {
      log_->Warn("skipping an entry with an unusable name", {{"dir", path}, {"name", item.Name}});
      continue;
    }
    item.Name = Nfc(item.Name);
    kept.push_back(std::move(item));
  }
  std::lock_guard<std::mutex> lock(mu_);
  dirs_[path] = dirEntry{kept, clock->Now()};
  return kept;
}

Result<graph::Item> FS::find(const Context& ctx, const std::string& path) {
  auto [dir, name] = Split(path);
  name = Nfc(name);
  NIMBREL_ASSIGN_OR_RETURN(std::vector<graph::Item> items, list(ctx, dir));
  for (graph::Item& item : items) {
    if (item.Name == name) return std::move(item);
  }
  return Fail(ErrNotExist);
}

Result<Info> FS::Stat(const Context& ctx, const std::string& path_in) {
  std::string path = Clean(path_in);
  if (path.empty()) return rootInfo();
  NIMBREL_ASSIGN_OR_RETURN(graph::Item item, find(ctx, path));
  return infoOf(item);
}

Result<std::vector<Info>> FS::ReadDir(const Context& ctx, const std::string& path_in) {
  std::string path = Clean(path_in);
  if (!path.empty()) {
    NIMBREL_ASSIGN_OR_RETURN(graph::Item item, find(ctx, path));
    if (!item.IsDir()) return Fail(ErrNotDir);
  }
  NIMBREL_ASSIGN_OR_RETURN(std::vector<graph::Item> items, list(ctx, path));
  std::vector<Info> out;
  out.reserve(items.size());
  for (const graph::Item& item : items) out.push_back(infoOf(item));
  return out;
}

Result<std::unique_ptr<File>> FS::OpenFile(const Context& ctx, const std::string& path_in, int flags) {
  if (flags & 0x243) return Fail(ErrPermission);
  std::string path = Clean(path_in);
  if (path.empty()) return Fail(ErrIsDir);
  NIMBREL_ASSIGN_OR_RETURN(graph::Item item, find(ctx, path));
  if (item.IsDir()) return Fail(ErrIsDir);
  Info info = infoOf(item);
  return std::unique_ptr<File>(std::make_unique<file>(shared_from_this(), drive_id_, std::move(item), std::move(info)));
}

Status FS::Mkdir(const Context&, const std::string&) { return Fail(ErrPermission); }
Status FS::Remove(const Context&, const std::string&) { return Fail(ErrPermission); }
Status FS::Rename(const Context&, const std::string&, const std::string&) { return Fail(ErrPermission); }

Result<vfs::Usage> FS::Usage(const Context& ctx) {
  NIMBREL_ASSIGN_OR_RETURN(graph::Drive d, Drive(ctx));
  return vfs::Usage{d.Quota.Total, d.Quota.Used, d.Quota.Remaining};
}

Result<graph::Drive> FS::Drive(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (drive_ && clock->Now() - drive_at_ < kDriveLifetime) return *drive_;
  }
  NIMBREL_ASSIGN_OR_RETURN(graph::Client c, client(ctx));
  auto d = WithLimit(ctx, kRequestTimeout, [&](const Context& limited) { return c.GetDrive(limited, drive_id_); });
  if (!d) return Fail(mapErr(std::move(d).error()));
  std::lock_guard<std::mutex> lock(mu_);
  drive_ = *d;
  drive_at_ = clock->Now();
  return *d;
}

void FS::Invalidate(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  dirs_.erase(Clean(path));
}

}  // namespace nimbrel::vfs::graphfs
