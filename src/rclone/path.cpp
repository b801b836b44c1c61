/*
 * Finds the rclone executable and runs it. Path looks afresh on each call and picks the full
 * lookup or the service's lookup by a process-wide flag that UseServiceLookup sets. runRclone
 * starts rclone through Path, and startError and runError shape the errors its callers return.
 */
#include <atomic>
#include <system_error>

#include "base/paths.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

namespace {

// Only UseServiceLookup stores to this, always the platform constant, so on Linux it stays false.
std::atomic<bool> service_lookup{false};

bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  // Symlinks count by their target, and a path whose existence cannot be checked counts as absent.
  return std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
}

}  // namespace

Result<std::filesystem::path> lookup(const std::optional<std::filesystem::path>& exe_dir,
                                     const std::vector<std::filesystem::path>& candidates) {
  if (exe_dir) {
    std::filesystem::path next_to_us = *exe_dir / kExecutableName;
    if (isFile(next_to_us)) return next_to_us;
  }
  // The search path comes after the program's own folder and before the fixed candidates, so an
  // rclone on the search path is preferred over those folders.
  if (auto found = LookPath("rclone")) return *found;
  for (const auto& candidate : candidates) {
    if (isFile(candidate)) return candidate;
  }
  return Fail(kNotInstalled);
}

Result<std::filesystem::path> serviceLookup(const std::optional<std::filesystem::path>& exe_dir) {
  if (exe_dir) {
    std::filesystem::path next_to_us = *exe_dir / kExecutableName;
    if (isFile(next_to_us)) return next_to_us;
  }
  return Fail(kNotInstalled);
}

void UseServiceLookup() { service_lookup.store(kServiceLooksBesideProgramOnly); }

Result<std::filesystem::path> Path() {
  std::optional<std::filesystem::path> exe_dir;
  if (auto exe = ExecutablePath()) exe_dir = exe->parent_path();
  if (service_lookup.load()) return serviceLookup(exe_dir);
  return lookup(exe_dir, candidatePaths());
}

Result<RunOutput> runRclone(const Context& ctx, std::vector<std::string> args, Capture capture) {
  NIMBREL_ASSIGN_OR_RETURN(auto exe, Path());
  Command cmd;
  cmd.program = PathText(exe);
  cmd.args = std::move(args);
  return Run(ctx, std::move(cmd), capture);
}

Error startError(Error err, std::string_view step) {
  // The not-installed error already says what to do, so it goes out without the step's prefix.
  if (Is(err, kNotInstalled)) return err;
  return Wrap(std::move(err), step);
}

Error runError(const Context& ctx, const RunOutput& out) {
  // A run killed because the context ended reports why it ended rather than
  // "signal: killed", so that callers can tell a time limit from a failure.
  if (!out.status.Success()) {
    if (auto err = ctx.Err()) return *err;
  }
  return ExitError(out.status);
}

}  // namespace nimbrel::rclone
