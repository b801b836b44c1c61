// A file system that records what reached it, for the wrappers' tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vfs/vfs.h"

namespace nimbrel::vfs::test {

class RecordingFS : public FS {
 public:
  struct Call {
    std::string op;
    std::string path;
    std::optional<Context::Clock::time_point> deadline;
  };

  std::vector<Info> root_entries;

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  Status Mkdir(const Context& ctx, const std::string& path) override {
    record("Mkdir", path, ctx);
    return Ok();
  }
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, const std::string& path, int) override {
    record("OpenFile", path, ctx);
    Info info;
    info.Name = "inner";
    return bytesFile(info, "inner");
  }
  Result<std::vector<Info>> ReadDir(const Context& ctx, const std::string& path) override {
    record("ReadDir", path, ctx);
    if (path == "missing") return Fail(ErrNotExist);
    return root_entries;
  }
  Status Remove(const Context& ctx, const std::string& path) override {
    record("Remove", path, ctx);
    return Ok();
  }
  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override {
    record("Rename", from + "->" + to, ctx);
    return Ok();
  }
  Result<Info> Stat(const Context& ctx, const std::string& path) override {
    record("Stat", path, ctx);
    Info info;
    info.Name = path;
    info.ID = "inner:" + path;
    return info;
  }
  Result<vfs::Usage> Usage(const Context& ctx) override {
    record("Usage", "", ctx);
    return vfs::Usage{100, 40, 60};
  }

 private:
  void record(std::string op, std::string path, const Context& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({std::move(op), std::move(path), ctx.Deadline()});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace nimbrel::vfs::test
