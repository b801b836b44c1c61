#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/paths.h"
#include "vfs/fuse/fuse.h"
#include "vfs/fuse/internal.h"

namespace nimbrel::vfs::fuse {

int Errno(const Error& err) {
  struct Mapping {
    const ErrorKind* kind;
    int code;
  };
  static const Mapping kTable[] = {
      {&ErrNotExist, ENOENT}, {&ErrExist, EEXIST},    {&ErrPermission, EACCES},  {&ErrInvalid, EINVAL},
      {&ErrNotDir, ENOTDIR},  {&ErrIsDir, EISDIR},    {&ErrNotEmpty, ENOTEMPTY}, {&ErrNoSpace, ENOSPC},
      {&ErrTooLarge, EFBIG},  {&ErrNoMemory, ENOMEM},
  };
  for (const Mapping& m : kTable) {
    if (Is(err, *m.kind)) return m.code;
  }
  return EIO;  // the offline error, time-outs and every other failure
}

namespace {

constexpr int kOpenMask = O_ACCMODE | O_TRUNC | O_APPEND;

// One open file, kept in fuse_file_info::fh.
struct Handle {
  std::unique_ptr<vfs::File> file;
};

// Handles still open when serving ends: a connection that was cut never
// delivers their release.
template <class T>
class Open {
 public:
  uint64_t add(std::unique_ptr<T> item) {
    std::lock_guard<std::mutex> lock(mu_);
    T* raw = item.get();
    items_.emplace(raw, std::move(item));
    return reinterpret_cast<uint64_t>(raw);
  }
  std::unique_ptr<T> take(uint64_t fh) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find(reinterpret_cast<T*>(fh));
    if (it == items_.end()) return nullptr;
    std::unique_ptr<T> item = std::move(it->second);
    items_.erase(it);
    return item;
  }
  std::vector<std::unique_ptr<T>> takeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::unique_ptr<T>> out;
    for (auto& [raw, item] : items_) out.push_back(std::move(item));
    items_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::map<T*, std::unique_ptr<T>> items_;
};

class Server {
 public:
  Server(std::shared_ptr<vfs::FS> fs, const Options& options)
      : fs_(std::move(fs)), options_(options), log_(options.Log ? options.Log : DefaultLogger()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Server() {
    cancel_();
    for (auto& h : files_.takeAll()) (void)h->file->Close();
  }

  static Server& self() { return *static_cast<Server*>(fuse_get_context()->private_data); }

  // A libfuse path ("/a/b") as a path of the file system ("a/b").
  static std::string rel(const char* path) {
    if (path == nullptr) return "";
    while (*path == '/') ++path;
    return path;
  }

  int fail(std::string_view op, const char* path, const Error& err) {
    const int code = Errno(err);
    if (code != ENOENT) log_->Debug("file system call failed", {{"op", op}, {"path", rel(path)}, {"err", err}});
    return -code;
  }

  void fillStat(const Info& info, struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    uint32_t perm = info.Mode & kModePerm;
    if (options_.ReadOnly) perm &= ~0222u;
    st->st_mode = static_cast<mode_t>((info.IsDir() ? S_IFDIR : S_IFREG) | perm);
    st->st_nlink = info.IsDir() ? 2 : 1;
    st->st_size = info.IsDir() ? 0 : info.Size;
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info.ModTime.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1'000'000'000;
      ts.tv_sec -= 1;
    }
    st->st_mtim = ts;
    st->st_ctim = ts;
    st->st_atim = ts;
  }

  bool refuseWrites() const { return options_.ReadOnly; }

  // ---- operations -----------------------------------------------------------

  static void* init(fuse_conn_info* conn, fuse_config* cfg) {
    Server& s = self();
    const double ttl = std::chrono::duration<double>(s.options_.CacheTimeout).count();
    cfg->entry_timeout = ttl;
    cfg->attr_timeout = ttl;
    cfg->negative_timeout = 0;
    // The file system keeps an open file usable after its name is removed,
    // so no hidden renames are needed and calls on such files come without a
    // path.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    if (s.options_.ChangesOnlyHere) {
      cfg->kernel_cache = 1;
    } else {
      cfg->auto_cache = 1;
    }
    // Bigger requests: fewer round trips through the kernel for large files.
    conn->max_write = 1u << 20;
    conn->max_readahead = 1u << 20;
    // A write's data is read into the thread's request buffer and handed to
    // the file system from there. (Spliced through a pipe, libfuse would copy
    // it once more into a buffer it allocates per write.)
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    conn->want |= (conn->capable & FUSE_CAP_READDIRPLUS);
    return &s;
  }

  static int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    Server& s = self();
    Result<Info> info = (fi != nullptr && fi->fh != 0) ? reinterpret_cast<Handle*>(fi->fh)->file->Stat()
                                                       : s.fs_->Stat(s.ctx_, rel(path));
    if (!info) return s.fail("stat", path, info.error());
    s.fillStat(*info, st);
    return 0;
  }

  // An open folder keeps its path: libfuse may list it without one.
  static int opendir(const char* path, fuse_file_info* fi) {
    fi->fh = self().dirs_.add(std::make_unique<std::string>(rel(path)));
    return 0;
  }

  static int releasedir(const char*, fuse_file_info* fi) {
    self().dirs_.take(fi->fh);
    fi->fh = 0;
    return 0;
  }

  static int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
                     fuse_readdir_flags) {
    Server& s = self();
    const std::string dir = path != nullptr ? rel(path) : *reinterpret_cast<std::string*>(fi->fh);
    auto entries = s.fs_->ReadDir(s.ctx_, dir);
    if (!entries) return s.fail("readdir", path, entries.error());
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    struct stat st;
    for (const Info& e : *entries) {
      s.fillStat(e, &st);
      if (filler(buf, e.Name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS) != 0) break;
    }
    return 0;
  }

  static int open(const char* path, fuse_file_info* fi) {
    Server& s = self();
    const int flags = fi->flags & kOpenMask;
    if (s.refuseWrites() && (flags & kWriteIntent) != 0) return -EROFS;
    auto file = s.fs_->OpenFile(s.ctx_, rel(path), flags);
    if (!file) return s.fail("open", path, file.error());
    fi->fh = s.files_.add(std::make_unique<Handle>(Handle{std::move(*file)}));
    return 0;
  }

  static int create(const char* path, mode_t, fuse_file_info* fi) {
    Server& s = self();
    if (s.refuseWrites()) return -EROFS;
    int flags = (fi->flags & kOpenMask) | kCreate;
    if ((fi->flags & O_EXCL) != 0) flags |= kExclusive;
    auto file = s.fs_->OpenFile(s.ctx_, rel(path), flags);
    if (!file) return s.fail("create", path, file.error());
    fi->fh = s.files_.add(std::make_unique<Handle>(Handle{std::move(*file)}));
    return 0;
  }

  static int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Server& s = self();
    auto got = reinterpret_cast<Handle*>(fi->fh)->file->ReadAt(std::span<char>(buf, size), offset);
    if (!got) return s.fail("read", path, got.error());
    return static_cast<int>(got->N);
  }

  static int write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Server& s = self();
    if (s.refuseWrites()) return -EROFS;
    auto put = reinterpret_cast<Handle*>(fi->fh)->file->WriteAt(std::span<const char>(buf, size), offset);
    if (!put) return s.fail("write", path, put.error());
    return static_cast<int>(*put);
  }

  static int release(const char* path, fuse_file_info* fi) {
    Server& s = self();
    std::unique_ptr<Handle> h = s.files_.take(fi->fh);
    fi->fh = 0;
    if (!h) return 0;
    if (Status st = h->file->Close(); !st) return s.fail("close", path, st.error());
    return 0;
  }

  static int truncate(const char* path, off_t size, fuse_file_info* fi) {
    Server& s = self();
    if (s.refuseWrites()) return -EROFS;
    if (fi != nullptr && fi->fh != 0) {
      Status st = reinterpret_cast<Handle*>(fi->fh)->file->Truncate(size);
      if (!st) return s.fail("truncate", path, st.error());
      return 0;
    }
    auto file = s.fs_->OpenFile(s.ctx_, rel(path), kWriteOnly);
    if (!file) return s.fail("truncate", path, file.error());
    Status st = (*file)->Truncate(size);
    Status closed = (*file)->Close();
    if (!st) return s.fail("truncate", path, st.error());
    if (!closed) return s.fail("truncate", path, closed.error());
    return 0;
  }

  static int mkdir(const char* path, mode_t) {
    Server& s = self();
    if (s.refuseWrites()) return -EROFS;
    if (Status st = s.fs_->Mkdir(s.ctx_, rel(path)); !st) return s.fail("mkdir", path, st.error());
    return 0;
  }

  static int remove(const char* path) {
    Server& s = self();
    if (s.refuseWrites()) return -EROFS;
    if (Status st = s.fs_->Remove(s.ctx_, rel(path)); !st) return s.fail("remove", path, st.error());
    return 0;
  }

  static int rename(const char* from, const char* to, unsigned int flags) {
    Server& s = self();
    if (s.refuseWrites()) return -EROFS;
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    if ((flags & RENAME_NOREPLACE) != 0 && s.fs_->Stat(s.ctx_, rel(to))) return -EEXIST;
    if (Status st = s.fs_->Rename(s.ctx_, rel(from), rel(to)); !st) return s.fail("rename", from, st.error());
    return 0;
  }

  static int statfs(const char* path, struct statvfs* sv) {
    Server& s = self();
    auto usage = s.fs_->Usage(s.ctx_);
    if (!usage) return s.fail("statfs", path, usage.error());
    constexpr int64_t kBlock = 4096;
    std::memset(sv, 0, sizeof *sv);
    sv->f_bsize = kBlock;
    sv->f_frsize = kBlock;
    sv->f_blocks = static_cast<fsblkcnt_t>(std::max<int64_t>(usage->Total, 0) / kBlock);
    sv->f_bfree = static_cast<fsblkcnt_t>(std::max<int64_t>(usage->Free, 0) / kBlock);
    sv->f_bavail = sv->f_bfree;
    // The tree has no fixed number of entries.
    sv->f_files = 1u << 30;
    sv->f_ffree = 1u << 30;
    sv->f_favail = 1u << 30;
    sv->f_namemax = 255;
    return 0;
  }

  // The contract has no owners, permissions or settable times: such changes
  // are accepted and have no effect, so that cp -p, touch and tar work.
  static int chmod(const char*, mode_t, fuse_file_info*) { return self().refuseWrites() ? -EROFS : 0; }
  static int chown(const char*, uid_t, gid_t, fuse_file_info*) { return self().refuseWrites() ? -EROFS : 0; }
  static int utimens(const char*, const timespec[2], fuse_file_info*) {
    return self().refuseWrites() ? -EROFS : 0;
  }
  static int flush(const char*, fuse_file_info*) { return 0; }
  static int fsync(const char*, int, fuse_file_info*) { return 0; }

  // An exception must never leave a callback: libfuse is C code, and one
  // that crossed it would end the process and leave the mount dead
  // ("transport endpoint is not connected"). It becomes the call's error.
  template <auto Op>
  struct Guard;
  template <class... A, int (*Op)(A...)>
  struct Guard<Op> {
    static int call(A... a) noexcept {
      try {
        return Op(a...);
      } catch (const std::bad_alloc&) {
        failed("out of memory");
        return -ENOMEM;
      } catch (const std::exception& e) {
        failed(e.what());
        return -EIO;
      } catch (...) {
        failed("unknown exception");
        return -EIO;
      }
    }
  };
  static void failed(const char* what) noexcept {
    try {
      self().log_->Warn("file system call failed", {{"err", what}});
    } catch (...) {
    }
  }

  static fuse_operations operations() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = Guard<getattr>::call;
    ops.opendir = Guard<opendir>::call;
    ops.readdir = Guard<readdir>::call;
    ops.releasedir = Guard<releasedir>::call;
    ops.open = Guard<open>::call;
    ops.create = Guard<create>::call;
    ops.read = Guard<read>::call;
    ops.write = Guard<write>::call;
    ops.release = Guard<release>::call;
    ops.truncate = Guard<truncate>::call;
    ops.mkdir = Guard<mkdir>::call;
    ops.unlink = Guard<remove>::call;
    ops.rmdir = Guard<remove>::call;
    ops.rename = Guard<rename>::call;
    ops.statfs = Guard<statfs>::call;
    ops.chmod = Guard<chmod>::call;
    ops.chown = Guard<chown>::call;
    ops.utimens = Guard<utimens>::call;
    ops.flush = Guard<flush>::call;
    ops.fsync = Guard<fsync>::call;
    return ops;
  }

  std::shared_ptr<vfs::FS> fs_;
  Options options_;
  std::shared_ptr<Logger> log_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Open<Handle> files_;
  Open<std::string> dirs_;
};

// A mount option value with the characters libfuse's option parser treats
// specially escaped.
std::string escapeOption(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Frees libfuse's argument list on every way out.
struct Args {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  ~Args() { fuse_opt_free_args(&args); }
  void add(const std::string& a) { fuse_opt_add_arg(&args, a.c_str()); }
};

// Makes the mount folder ready; true when it had to be created.
Result<bool> prepareDir(const std::string& dir) {
  NIMBREL_RETURN_IF_ERROR(DetachStale(dir));
  std::error_code ec;
  const auto path = PathFromText(dir);
  if (!std::filesystem::exists(path, ec)) {
    if (!std::filesystem::create_directories(path, ec)) {
      return Fail(Sprintf("create mount folder %s: %s", dir.c_str(), ec.message().c_str()));
    }
    return true;
  }
  if (!std::filesystem::is_directory(path, ec)) return Fail(Sprintf("%s is not a folder", dir.c_str()));
  if (!std::filesystem::is_empty(path, ec)) {
    return Fail(Sprintf("%s is not empty; a drive is only mounted on an empty folder", dir.c_str()));
  }
  return false;
}

// Ends the connection of a mount that still has users after it was
// detached, so that the serving threads stop. The control file system is
// mounted first when it is not (as root; systemd normally does it).
bool abortConnection(int minor, Logger& log) {
  const std::string root = "/sys/fs/fuse/connections";
  const std::string control = Sprintf("%s/%d/abort", root.c_str(), minor);
  std::error_code ec;
  if (!std::filesystem::exists(control, ec) && std::filesystem::is_directory(root, ec)) {
    if (::mount("fusectl", root.c_str(), "fusectl", 0, nullptr) != 0) {
      log.Debug("cannot mount the FUSE control file system", {{"err", std::strerror(errno)}});
    }
  }
  std::ofstream out(control);
  out << "1";
  out.flush();
  if (!out) {
    log.Warn("cannot end the file-system connection", {{"file", control}});
    return false;
  }
  return true;
}

}  // namespace

Status Serve(const Context& ctx, std::shared_ptr<vfs::FS> fs, const Options& options) {
  if (options.Dir.empty()) return Fail("mount: no mount folder");
  NIMBREL_ASSIGN_OR_RETURN(const bool created, prepareDir(options.Dir));
  // A folder made for the mount goes with it (only while empty).
  auto removeCreated = [&] {
    std::error_code ec;
    if (created) std::filesystem::remove(PathFromText(options.Dir), ec);
  };

  auto server = std::make_unique<Server>(std::move(fs), options);
  Logger& log = *server->log_;
  Args args;
  args.add("nimbrel");
  args.add("-o");
  std::string opts = "fsname=" + escapeOption(options.VolumeName.empty() ? "nimbrel" : options.VolumeName) +
                     ",subtype=nimbrel";
  if (options.ReadOnly) opts += ",ro";
  args.add(opts);

  const fuse_operations ops = Server::operations();
  ::fuse* f = fuse_new(&args.args, &ops, sizeof ops, server.get());
  if (f == nullptr) {
    removeCreated();
    return Fail("mount: the FUSE library refused the options");
  }
  if (fuse_mount(f, options.Dir.c_str()) != 0) {
    fuse_destroy(f);
    removeCreated();
    return Fail(Sprintf("mount %s: FUSE mount failed (is /dev/fuse usable and fusermount3 installed?)",
                        options.Dir.c_str()));
  }
  const std::optional<MountEntry> entry = findMount(options.Dir);

  // Shared with the serving thread, which may outlive this call when it
  // cannot be stopped.
  struct LoopState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
  };
  auto state = std::make_shared<LoopState>();
  std::thread loop([state, f] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_max_threads(cfg, 10);
    const int rc = fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->result = rc;
    state->cv.notify_all();
  });
  std::mutex& mu = state->mu;
  std::condition_variable& cv = state->cv;
  const bool& loop_done = state->done;
  const int& loop_result = state->result;

  log.Info("mounted", {{"dir", options.Dir}, {"label", options.VolumeName}, {"ro", options.ReadOnly}});
  if (options.OnReady) options.OnReady();

  bool outside = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    ctx.Wait(lock, cv, [&] { return loop_done; });
    outside = loop_done;
  }

  if (!outside) {
    // Detaching the mount ends the connection once nobody uses the file
    // system any more; the serving threads then see it end. Files still open
    // are served a little longer, then the connection is cut.
    if (Status st = detach(options.Dir); !st) log.Warn("unmount failed", {{"dir", options.Dir}, {"err", st.error()}});
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return loop_done; })) {
      lock.unlock();
      log.Info("files are still open on the drive; ending its connection", {{"dir", options.Dir}});
      if (entry) abortConnection(entry->minor, log);
      fuse_exit(f);
      lock.lock();
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return loop_done; })) {
        // The mount is gone from the file tree; the serving threads cannot
        // be reached, and the end of the process closes the device, which
        // ends the connection for the files still open.
        lock.unlock();
        loop.detach();
        (void)server.release();
        log.Warn("the file-system connection ends with the process", {{"dir", options.Dir}});
        return Ok();
      }
    }
  } else {
    log.Info("unmounted from outside", {{"dir", options.Dir}});
  }
  loop.join();
  fuse_unmount(f);
  fuse_destroy(f);
  removeCreated();
  log.Info("unmounted", {{"dir", options.Dir}, {"label", options.VolumeName}});
  if (outside && loop_result != 0) return Fail(Sprintf("serve %s: the FUSE loop failed", options.Dir.c_str()));
  return Ok();
}

}  // namespace nimbrel::vfs::fuse
