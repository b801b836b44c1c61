// s3rver (installed by scripts/setup) as an S3 service on a loopback port of
// its own choosing, with a data folder of its own; its keys are "S3RVER"/"S3RVER".
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"

namespace nimbrel::integration {

class S3Server {
 public:
  ~S3Server() {
    if (proc_) proc_->Kill();
  }

  // Starts the service with these buckets and waits until it accepts
  // connections; failures are test failures (call under ASSERT_NO_FATAL_FAILURE).
  // With `any_secret`, requests signed with any secret key are taken (the
  // access key must still be "S3RVER"), so that tests can use a secret that
  // differs from the access key and see where each one goes.
  // With `port`, it listens there (a service started again where it was).
  void Start(const std::filesystem::path& data, const std::vector<std::string>& buckets, bool any_secret = false,
             int port = 0) {
    using namespace std::chrono_literals;
    auto home = HomeDir();
    ASSERT_TRUE(home);
    std::filesystem::path s3rver = *home / ".cache/nimbrel/node/node_modules/.bin/s3rver";
    ASSERT_TRUE(std::filesystem::exists(s3rver)) << "s3rver is missing: run scripts/setup";
    std::filesystem::create_directories(data);
    // Port 0: s3rver takes a port of the system's choosing once it listens
    // and says which ("S3rver listening on 127.0.0.1:PORT"), so no other
    // program can take the port between its choice and its use.
    Command cmd{PathText(s3rver),
                {"--address", "127.0.0.1", "--port", std::to_string(port), "--directory", PathText(data), "--silent"}};
    if (any_secret) cmd.args.push_back("--allow-mismatched-signatures");
    for (const auto& b : buckets) {
      cmd.args.push_back("--configure-bucket");
      cmd.args.push_back(b);
    }
    cmd.stdout_mode = Stream::kPipe;
    auto started = Process::Start(Context::Background(), std::move(cmd));
    ASSERT_TRUE(started) << started.error().Message();
    proc_ = std::move(*started);
    const std::string said = "S3rver listening on 127.0.0.1:";
    port_ = 0;
    while (auto line = proc_->ReadStdoutLine()) {
      if (line->starts_with(said)) {
        port_ = std::atoi(line->c_str() + said.size());
        break;
      }
    }
    ASSERT_GT(port_, 0) << "s3rver did not say where it listens";
    ASSERT_TRUE(DialTcp("127.0.0.1", port_, 5s)) << "s3rver does not accept on port " << port_;
  }

  // Ends the service; its data folder stays.
  void Stop() {
    if (!proc_) return;
    proc_->Kill();
    proc_->Wait();
    proc_.reset();
  }

  int Port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace nimbrel::integration
