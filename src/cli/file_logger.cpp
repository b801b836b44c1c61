#include "base/paths.h"
#include "cli/cli.h"
#include "config/config.h"

namespace nimbrel::cli {

FileLog fileLogger(const std::string& name, Level level, const std::filesystem::path& folder) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  std::function<void()> close = [] {};
  // Without a log folder or file the command still runs; its records then
  // only reach standard error.
  if (auto dir = folder.empty() ? config::LogDir() : Result<std::filesystem::path>(folder)) {
    if (auto file = FileSink::Open(PathText(*dir / PathFromText(name)))) {
      sinks.push_back(*file);
      close = [file = *file] { file->Close(); };
    }
  }
  sinks.push_back(StderrSink());
  return FileLog{std::make_shared<Logger>(level, std::move(sinks)), std::move(close)};
}

}  // namespace nimbrel::cli
