// `rclone serve nfs` on a free loopback port.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"

namespace nimbrel::rclone {

// One running NFS server.
class Server {
 public:
  ~Server();  // stops the server and waits for its reader
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port = 0;            // the loopback port
  std::string RemotePath;  // the connection string served

  // Ends rclone. Acts on the first call only, which returns the outcome: an
  // exit caused by the stop is success, any other exit is the error. Every
  // other call, later or at the same time, returns success at once.
  [[nodiscard]] Status Stop();

 private:
  friend Result<std::unique_ptr<Server>> Serve(const Context&, const std::string&, bool, Logger*);
  Server() = default;
  void readOutput();
  std::vector<std::string> lastLines();

  std::unique_ptr<Process> cmd_;
  Queue<ExitStatus> done_{1};
  Logger* log_ = nullptr;
  std::shared_ptr<Logger> default_log_;  // keeps the default logger alive when none was given
  std::atomic<bool> stop_called_{false};
  std::mutex stop_mu_;  // held by the first Stop while it works
  std::mutex mu_;                   // guards lines_
  std::vector<std::string> lines_;  // the last 5 lines of standard error
  std::thread reader_;
};

// Starts `rclone serve nfs` for the connection string on a free loopback port
// and waits (at most 15 seconds) until it accepts connections. The process is
// not tied to the context; only the wait is. `log` may be null (the default
// logger is used) and must outlive the server.
[[nodiscard]] Result<std::unique_ptr<Server>> Serve(const Context& ctx, const std::string& remote_path, bool read_only,
                                                    Logger* log);

}  // namespace nimbrel::rclone
