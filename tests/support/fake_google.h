// A fake Google Drive "about" endpoint on a loopback port: answers
// GET /drive/v3/about?fields=user for one bearer token with a settable body,
// status, or a body that never ends (Endless).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/loopback_http.h"

namespace nimbrel::support {

class FakeGoogle {
 public:
  std::string token = "google-token";

  FakeGoogle() {
    http_.server().Get("/drive/v3/about", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      last_fields_ = req.get_param_value("fields");
      if (req.get_header_value("Authorization") != "Bearer " + token) {
        res.status = 401;
        res.set_content(R"({"error":{"code":401,"message":"Invalid Credentials"}})", "application/json");
        return;
      }
      if (endless_) {
        // The start of a reply, then nothing more until the fake is
        // destroyed (or the client goes away).
        res.status = 200;
        res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> lock(mu_);
          if (offset == 0) {
            static constexpr char kStart[] = R"({"kind":"drive#about","user":{"displayName":)";
            const bool wrote = sink.write(kStart, sizeof kStart - 1);
            ++replying_;
            cv_.notify_all();
            return wrote;
          }
          while (!stopping_ && sink.is_writable()) cv_.wait_for(lock, std::chrono::milliseconds(50));
          return false;
        });
      } else {
        res.status = status_;
        res.set_content(body_, "application/json");
      }
    });
    http_.Start();
  }
  ~FakeGoogle() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    http_.Stop();
  }

  std::string root() const { return http_.url(); }
  void Reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Replies from now on with a body that never ends.
  void Endless() {
    std::lock_guard<std::mutex> lock(mu_);
    endless_ = true;
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Waits until a reply that never ends has sent its start; false after
  // `limit`.
  bool WaitUntilReplying(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return replying_ > 0; });
  }
  std::string last_fields() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_fields_;
  }

 private:
  LoopbackHttp http_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool endless_ = false;
  int replying_ = 0;
  int status_ = 200;
  std::string body_ =
      R"({"kind":"drive#about","user":{"displayName":"Ada","emailAddress":"ada@example.com","permissionId":"0123"}})";
  int requests_ = 0;
  std::string last_fields_;
};

}  // namespace nimbrel::support
