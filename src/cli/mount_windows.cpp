/*
 * Windows side of the mount command. Console Ctrl+C or close events cancel the signal context
 * through a handler and a mutex-guarded global. serveVolume always fails with kMacOnlyMessage.
 * serveRemote starts rclone serve, stops it at once and then fails the same way.
 */
#include <windows.h>

#include <mutex>

#include "cli/mount_command.h"
#include "rclone/serve.h"

namespace nimbrel::cli {
namespace {

std::mutex g_signal_mu;
// Holds at most one cancel; a later signalContext call replaces an earlier one's.
CancelFunc g_signal_cancel;

BOOL WINAPI onConsoleSignal(DWORD) {
  std::lock_guard<std::mutex> lock(g_signal_mu);
  if (g_signal_cancel) g_signal_cancel();
  return TRUE;
}

}  // namespace

std::pair<Context, CancelFunc> signalContext() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard<std::mutex> lock(g_signal_mu);
    g_signal_cancel = cancel;
  }
  SetConsoleCtrlHandler(onConsoleSignal, TRUE);
  CancelFunc release = [cancel] {
    SetConsoleCtrlHandler(onConsoleSignal, FALSE);
    {
      std::lock_guard<std::mutex> lock(g_signal_mu);
      g_signal_cancel = nullptr;
    }
    cancel();
  };
  return {ctx, release};
}

Status serveVolume(const Context&, std::shared_ptr<vfs::FS>, const MountOptions&, bool, std::shared_ptr<Logger>) {
  return Fail(kMacOnlyMessage);
}

Status serveRemote(const Context& ctx, const MountOptions& opts, std::shared_ptr<Logger> log) {
  NIMBREL_ASSIGN_OR_RETURN(auto server, rclone::Serve(ctx, opts.rclone, opts.ro, log.get()));
  if (Status st = server->Stop(); !st) log->Warn("stop rclone serve", {{"err", st.error()}});
  return Fail(kMacOnlyMessage);
}

}  // namespace nimbrel::cli
