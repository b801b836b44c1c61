// The `open` command, the target of the "Open live in Office" verb: a file on
// a Microsoft 365 drive opens on its SharePoint address in Office; any other
// file, or one SharePoint does not know, opens locally.
#include <map>

#include "base/log.h"
#include "cli/cli.h"
#include "config/config.h"
#include "graph/graph.h"
#include "opener/opener.h"
#include "rclone/auth.h"

namespace nimbrel::cli {

Status runOpen(const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail("usage: nimbrel open FILE");
  const std::string& path = args[0];
  FileLog file_log = fileLogger("opener.log", Level::kInfo);
  struct Closer {
    std::function<void()> close;
    ~Closer() {
      if (close) close();
    }
  } closer{file_log.close};
  std::shared_ptr<Logger> log = file_log.logger;
  log->Info("open", {{"path", path}, {"pid", opener::processID()}});

  // From a terminal the error is printed as it is; started by the file
  // manager, the user sees the explained sentence in a message box.
  const bool console = opener::stderrIsConsole();
  auto failure = [&](Error err) -> Status {
    log->Error("open failed", {{"path", path}, {"err", err}});
    if (console) return Fail(std::move(err));
    std::string text = opener::Explain(err);
    if (auto shown = opener::Alert("Nimbrel", text); !shown) {
      log->Warn("cannot show the message", {{"err", shown.error()}});
    }
    return Fail(std::move(text));
  };
  auto local = [&]() -> Status {
    if (auto st = opener::LaunchLocal(path); !st) return failure(std::move(st).error());
    return Ok();
  };

  auto cfg = config::Load();
  if (!cfg) return failure(std::move(cfg).error());

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  std::map<std::string, rclone::TokenFunc> sources;
  opener::TokenFunc token = [&sources](const Context& c, const std::string& remote) -> Result<std::string> {
    auto it = sources.find(remote);
    if (it == sources.end()) it = sources.emplace(remote, rclone::TokenSourceFor(remote)).first;
    return it->second(c);
  };

  auto target = opener::Resolve(ctx, *cfg, token, path);
  if (!target) {
    const Error& err = target.error();
    if (Is(err, opener::ErrNotOnDrive)) {
      log->Info("not on a drive; opening locally", {{"path", path}});
      return local();
    }
    if (const graph::Error* g = As<graph::Error>(err); g && g->Status == 404) {
      log->Warn("not found in SharePoint; opening the drive copy", {{"path", path}, {"err", err}});
      return local();
    }
    return failure(std::move(target).error());
  }
  log->Info("resolved", {{"url", target->URL}, {"app", target->App}});
  WriteStdout("Opening " + target->URL + "\n  in " + target->App + "\n");
  if (auto st = opener::Launch(*target); !st) {
    std::string msg = "launching " + target->App + ": " + st.error().Message();
    return failure(Error::Wrapped(std::move(msg), std::move(st).error()));
  }
  log->Info("launched", {{"app", target->App}});
  return Ok();
}

}  // namespace nimbrel::cli
