// A fake Google Drive "about" endpoint on a loopback port: answers
// GET /drive/v3/about?fields=user for one bearer token with a settable body,
// status, or a body that never ends.
#pragma once

#include <atomic>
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
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    http_.Start();
  }
  ~FakeGoogle() { http_.Stop(); }

  std::string root() const { return http_.url(); }
  void Reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::string last_fields() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_fields_;
  }

 private:
  LoopbackHttp http_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ =
      R"({"kind":"drive#about","user":{"displayName":"Ada","emailAddress":"ada@example.com","permissionId":"0123"}})";
  int requests_ = 0;
  std::string last_fields_;
};

}  // namespace nimbrel::support
