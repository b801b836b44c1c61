#include "vfs/graphfs/graphfs.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <future>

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

class file : public File {
 public:
  file(std::shared_ptr<FS> fs, std::string drive_id, graph::Item item, Info info)
      : fs_(std::move(fs)), drive_id_(std::move(drive_id)), item_(std::move(item)), info_(std::move(info)) {}

  ~file() override { dropAhead(); }

  Status Close() override { return Ok(); }
  Result<Info> Stat() override { return info_; }
  Status Truncate(int64_t) override { return Fail(ErrPermission); }
  Result<size_t> WriteAt(std::span<const char>, int64_t) override { return Fail(ErrPermission); }

  Result<ReadResult> ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0) return Fail(ErrInvalid);
    std::lock_guard<std::mutex> lock(mu_);
    if (offset >= item_.Size) return ReadResult{0, true};
    ++reads_;
    auto inBlock = [this](int64_t pos) {
      return has_buf_ && pos >= buf_off_ && pos - buf_off_ < static_cast<int64_t>(buf_.size());
    };
    size_t n = 0;
    int64_t filled = -1;  // the block this read fetched last
    while (n < buf.size()) {
      int64_t pos = offset + static_cast<int64_t>(n);
      if (pos >= item_.Size) break;
      if (!inBlock(pos)) {
        if (pos / kBlockSize * kBlockSize == filled) break;
        if (auto st = fill(pos); !st) return Fail(std::move(st).error());
        filled = buf_off_;
      }
      // The block may hold less than the handle expected (the file shrank on
      // the service, or the service sent a short range): the data ends where
      // the block's bytes end.
      if (!inBlock(pos)) break;
      size_t from = static_cast<size_t>(pos - buf_off_);
      size_t take = std::min(buf.size() - n, buf_.size() - from);
      std::memcpy(buf.data() + n, buf_.data() + from, take);
      n += take;
    }
    return ReadResult{n, n < buf.size()};
  }

 private:
  Status fill(int64_t pos) {
    int64_t start = pos / kBlockSize * kBlockSize;
    // The fill has its own time limit: the kernel's request carries none.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kFillTimeout);
    struct Release {
      CancelFunc f;
      ~Release() { f(); }
    } release{cancel};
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
      }
      int64_t length = std::min(kBlockSize, item_.Size - start);
      if (length <= 0) {
        buf_.clear();
        buf_off_ = start;
        has_buf_ = true;
        return Ok();
      }
      Result<std::string> data = takeAhead(start);
      if (!data || data->empty()) data = graph::ReadRange(ctx, item_.DownloadURL, start, length);
      if (!data) {
        if (Is(data.error(), graph::ErrLinkExpired)) {
          item_.DownloadURL.clear();
          continue;
        }
        if (Is(data.error(), graph::ErrEndOfFile)) {
          buf_.clear();
          buf_off_ = start;
          has_buf_ = true;
          return Ok();
        }
        return Fail(mapErr(std::move(data).error()));
      }
      buf_ = std::move(*data);
      buf_off_ = start;
      has_buf_ = true;
      // Reading on sequentially (this block follows the one an earlier read
      // needed): fetch the next one while the caller consumes this one. A
      // single read, such as a file manager sniffing a header, fetches only
      // what it asks for. A handle holds at most these two blocks.
      if (start == last_start_ + kBlockSize && last_read_ != reads_) startAhead(start + kBlockSize);
      last_start_ = start;
      last_read_ = reads_;
      return Ok();
    }
    return Fail(ErrOffline);
  }

  void startAhead(int64_t start) {
    dropAhead();
    int64_t length = std::min(kBlockSize, item_.Size - start);
    if (length <= 0 || item_.DownloadURL.empty()) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), kFillTimeout);
    ahead_cancel_ = cancel;
    ahead_off_ = start;
    ahead_ = std::async(std::launch::async, [ctx = ctx, url = item_.DownloadURL, start, length] {
      return graph::ReadRange(ctx, url, start, length);
    });
  }

  // The block read ahead at `start`, or an empty result when there is none
  // (or it failed: the caller then reads the block itself).
  Result<std::string> takeAhead(int64_t start) {
    if (!ahead_.valid() || ahead_off_ != start) return std::string();
    Result<std::string> r = ahead_.get();
    ahead_cancel_();
    ahead_cancel_ = nullptr;
    if (!r) return std::string();
    return r;
  }

  void dropAhead() {
    if (!ahead_.valid()) return;
    ahead_cancel_();
    ahead_.wait();
    ahead_ = {};
    ahead_cancel_ = nullptr;
  }

  std::shared_ptr<FS> fs_;
  std::string drive_id_;
  graph::Item item_;
  Info info_;
  std::mutex mu_;
  std::string buf_;
  int64_t buf_off_ = 0;
  bool has_buf_ = false;
  // The block of the last fill and the read that made it.
  int64_t last_start_ = -1;
  uint64_t last_read_ = 0;
  uint64_t reads_ = 0;
  std::future<Result<std::string>> ahead_;
  int64_t ahead_off_ = -1;
  CancelFunc ahead_cancel_;
};

}  // namespace

FS::FS(rclone::TokenFunc token, std::string drive_id, std::string root, std::shared_ptr<Logger> log)
    : token_(std::move(token)),
      drive_id_(std::move(drive_id)),
      root_(Clean(root)),
      log_(log ? std::move(log) : DefaultLogger()),
      started_(SystemClock().Now()) {}

std::shared_ptr<FS> New(rclone::TokenFunc token, std::string drive_id, std::string root,
                        std::shared_ptr<Logger> log) {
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
    if (item.Name.empty() || item.Name == "." || item.Name == ".." ||
        item.Name.find('/') != std::string::npos || item.Name.find('\0') != std::string::npos) {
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
