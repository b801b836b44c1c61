/*
 * Passes calls on to an inner file system only while a readiness check succeeds. Changes and
 * opening a file are refused with the readiness error when it fails. Listings, stat and usage go
 * through metadata, which, when AllowMetadata is set, still asks the inner system, but under a
 * time limit.
 */
#include "vfs/vfs.h"

namespace nimbrel::vfs {

Gate::Gate(std::shared_ptr<FS> inner, std::function<Status()> ready, bool allow_metadata,
           std::chrono::nanoseconds metadata_timeout)
    : Inner(std::move(inner)),
      Ready(std::move(ready)),
      AllowMetadata(allow_metadata),
      MetadataTimeout(metadata_timeout) {}

namespace {

// No readiness function counts as always ready.
Status readiness(const std::function<Status()>& ready) { return ready ? ready() : Ok(); }

}  // namespace

template <class Fn>
auto Gate::metadata(const Context& ctx, Fn&& fn) -> decltype(fn(ctx)) {
  Status ready = readiness(Ready);
  if (ready) return fn(ctx);
  // Metadata not allowed: the caller gets the readiness failure itself.
  if (!AllowMetadata) return Fail(std::move(ready).error());
  // Not ready but metadata allowed: answer if the backend manages it quickly,
  // so that a file manager listing an unreachable drive is not held up.
  const auto timeout = MetadataTimeout > std::chrono::nanoseconds(0)
                           ? MetadataTimeout
                           : std::chrono::nanoseconds(kDefaultMetadataTimeout);
  // The limit derives from the caller's context, so the caller's own end still applies; a
  // MetadataTimeout of zero or less means kDefaultMetadataTimeout.
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(timeout));
  auto result = fn(bounded);
  // Releases the timer once fn has returned; a time-out comes back as fn's own error.
  cancel();
  return result;
}

Status Gate::Mkdir(const Context& ctx, const std::string& path) {
  NIMBREL_RETURN_IF_ERROR(readiness(Ready));
  return Inner->Mkdir(ctx, path);
}

Result<std::unique_ptr<File>> Gate::OpenFile(const Context& ctx, const std::string& path, int flags) {
  NIMBREL_RETURN_IF_ERROR(readiness(Ready));
  return Inner->OpenFile(ctx, path, flags);
}

Status Gate::Remove(const Context& ctx, const std::string& path) {
  NIMBREL_RETURN_IF_ERROR(readiness(Ready));
  return Inner->Remove(ctx, path);
}

Status Gate::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  NIMBREL_RETURN_IF_ERROR(readiness(Ready));
  return Inner->Rename(ctx, from, to);
}

Result<std::vector<Info>> Gate::ReadDir(const Context& ctx, const std::string& path) {
  return metadata(ctx, [&](const Context& c) { return Inner->ReadDir(c, path); });
}

Result<Info> Gate::Stat(const Context& ctx, const std::string& path) {
  return metadata(ctx, [&](const Context& c) { return Inner->Stat(c, path); });
}

Result<vfs::Usage> Gate::Usage(const Context& ctx) {
  return metadata(ctx, [&](const Context& c) { return Inner->Usage(c); });
}

}  // namespace nimbrel::vfs
