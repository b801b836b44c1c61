#include <windows.h>

#include "base/log.h"
#include "base/log_internal.h"
#include "base/win_text.h"

namespace nimbrel {
namespace {

// Standard error as it is at the moment of the write, since attaching to the
// parent's console replaces it.
class QuietStderr : public LogSink {
 public:
  void Write(std::string_view record) override { win::WriteText(::GetStdHandle(STD_ERROR_HANDLE), record); }
};

}  // namespace

namespace logimpl {

LocalTime ToLocal(std::time_t t) {
  LocalTime local;
  // The C runtime honours TZ and otherwise asks Windows for the zone.
  _tzset();
  if (localtime_s(&local.fields, &t) != 0) {
    gmtime_s(&local.fields, &t);
    return local;
  }
  std::tm copy = local.fields;
  local.offset_s = static_cast<long>(_mkgmtime(&copy) - t);
  return local;
}

}  // namespace logimpl

std::shared_ptr<LogSink> StderrSink() {
  static const auto sink = std::make_shared<QuietStderr>();
  return sink;
}

struct FileSink::Impl {
  std::mutex mu;  // keeps Close from pulling the handle out from under a write
  HANDLE h = INVALID_HANDLE_VALUE;
};

FileSink::FileSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileSink::~FileSink() { Close(); }

Result<std::shared_ptr<FileSink>> FileSink::Open(const std::string& path) {
  // Append access without write access makes every WriteFile an append at
  // the end, whoever else has the file open. LockFileEx in Write needs read
  // or write access on the handle; read access keeps the appends.
  const HANDLE h =
      ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    return Fail(Sprintf("open %s: %s", path.c_str(), win::SystemMessage(code).c_str()));
  }
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  return std::shared_ptr<FileSink>(new FileSink(std::move(impl)));
}

void FileSink::Write(std::string_view record) {
  std::lock_guard lock(impl_->mu);
  if (impl_->h == INVALID_HANDLE_VALUE) return;
  // On Windows an append-only handle makes each WriteFile an atomic append.
  // Wine writes such a record at the file size it has just read, which two
  // processes can read alike, so writers also take turns through a lock on a
  // byte far beyond any data (which keeps no reader or writer from the
  // contents). Without the lock the record is written anyway.
  OVERLAPPED where{};
  where.Offset = 0xFFFFFFFF;
  where.OffsetHigh = 0x7FFFFFFF;
  const bool locked = ::LockFileEx(impl_->h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where);
  win::WriteText(impl_->h, record);
  if (locked) ::UnlockFileEx(impl_->h, 0, 1, 0, &where);
}

void FileSink::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(impl_->h);
    impl_->h = INVALID_HANDLE_VALUE;
  }
}

}  // namespace nimbrel
