// A fixture for the update tests: the settings and log folders in a fresh
// temporary folder, and a loopback server that plays the web site (the feed
// at /download/latest.json and the files below /files/).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/paths.h"
#include "config/config.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "update/update.h"

namespace nimbrel::update {

inline std::string sha256Hex(const std::string& data) { return Hex(Sha256(data)); }

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", PathText(folder_.path() / "config"));
    env_.Set("APPDATA", PathText(folder_.path() / "config"));
    config::SetPathOverride({});

    auto& srv = http_.server();
    srv.Get("/download/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      feed_requests_++;
      feed_headers_ = {{"Cache-Control", req.get_header_value("Cache-Control")},
                       {"User-Agent", req.get_header_value("User-Agent")}};
      res.status = feed_status_;
      res.set_content(feed_body_, "application/json");
    });
    srv.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      file_requests_++;
      file_user_agent_ = req.get_header_value("User-Agent");
      auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      auto body = std::make_shared<std::string>(it->second);
      const size_t announced = body->size();
      const size_t sent = break_after_ ? std::min(*break_after_, announced) : announced;
      // Announces the whole length but may stop early: a transfer that
      // breaks off.
      res.set_content_provider(announced, "application/octet-stream",
                               [body, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= sent) return false;
                                 size_t n = std::min(length, sent - offset);
                                 sink.write(body->data() + offset, n);
                                 return true;
                               });
    });
    http_.Start();
    // The server's stop is lost when it comes before the accept loop runs,
    // and a test may end without a request: wait until it serves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!srv.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(srv.is_running()) << "the loopback server did not start";
    env_.Set("NIMBREL_UPDATE_FEED", http_.url("/download/latest.json"));
  }

  void TearDown() override {
    http_.Stop();
    config::SetPathOverride({});
  }

  void serveFeed(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    feed_status_ = status;
    feed_body_ = std::move(body);
  }
  void serveFile(const std::string& name, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = std::move(data);
  }
  void breakTransferAfter(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    break_after_ = n;
  }
  std::map<std::string, std::string> feedHeaders() {
    std::lock_guard<std::mutex> lock(mu_);
    return feed_headers_;
  }
  int fileRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return file_requests_;
  }
  std::string fileUserAgent() {
    std::lock_guard<std::mutex> lock(mu_);
    return file_user_agent_;
  }

  std::string fileUrl(const std::string& name) const { return http_.url("/files/" + name); }
  std::string host() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  std::filesystem::path Root() const { return folder_.path(); }
  std::filesystem::path SettingsDir() const { return folder_.path() / "config" / "Nimbrel"; }
  std::filesystem::path Downloads() const { return folder_.path() / "downloads" / "nimbrel-updates"; }

  support::TempFolder folder_;
  support::ScopedEnv env_;
  support::LoopbackHttp http_;

 private:
  std::mutex mu_;
  int feed_status_ = 200;
  std::string feed_body_ = "{}";
  int feed_requests_ = 0;
  std::map<std::string, std::string> feed_headers_;
  std::map<std::string, std::string> files_;
  std::optional<size_t> break_after_;
  int file_requests_ = 0;
  std::string file_user_agent_;
};

}  // namespace nimbrel::update
