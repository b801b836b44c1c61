// Tests against Debian's rclone with its own configuration file in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include "base/process.h"
#include "rclone/rclone.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone::testing {

class RealRcloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = Path();
    ASSERT_TRUE(exe) << "rclone is needed for these tests (run scripts/setup): " << exe.error().Message();
    ASSERT_EQ(exe->filename(), "rclone");
    auto version = nimbrel::Run(Context::Background(), Command{PathText(*exe), {"version"}});
    ASSERT_TRUE(version && version->status.Success()) << "rclone does not run";
  }

  // Runs rclone directly, for setting up what a test needs.
  RunOutput Rclone(std::vector<std::string> args) {
    Command cmd{PathText(*Path()), std::move(args)};
    auto out = nimbrel::Run(Context::Background(), std::move(cmd), Capture::kCombined);
    EXPECT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->status.Success()) << out->out;
    return *out;
  }

  TempFolder tmp_;
  ScopedEnv config_{"RCLONE_CONFIG", PathText(tmp_.path() / "rclone.conf")};
  // rclone's cache (a mount's file cache among it) in the test's folder, not
  // in the home folder that tests running at the same time share.
  ScopedEnv cache_{"RCLONE_CACHE_DIR", PathText(tmp_.path() / "rclone-cache")};
  // The machine's CA settings break rclone's S3 client ("LoadCustomCABundleError");
  // rclone inherits this process's environment.
  ScopedEnv aws_ca_{"AWS_CA_BUNDLE", std::nullopt};
  ScopedEnv ssl_file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv ssl_dir_{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv curl_ca_{"CURL_CA_BUNDLE", std::nullopt};
  ScopedEnv requests_ca_{"REQUESTS_CA_BUNDLE", std::nullopt};
};

// Storage that cannot be reached fails at its first refused connection
// instead of after rclone's retries (an S3 listing of a closed port takes
// 90 s): for the tests of unreachable storage. rclone and the program, which
// inherit this process's environment, read it.
struct RcloneFailsFast {
  ScopedEnv low_level_retries{"RCLONE_LOW_LEVEL_RETRIES", "1"};
  ScopedEnv retries{"RCLONE_RETRIES", "1"};
};

}  // namespace nimbrel::rclone::testing
