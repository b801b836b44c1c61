// A fake Microsoft Graph service on a loopback port: an in-memory tree of
// drives, sites and items; paged listings with "@odata.nextLink"; throttling
// with Retry-After; per-path error injection; pre-authenticated download
// addresses that can be expired; Range support that can be switched off.
// Every request is recorded (target and Authorization header).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_http.h"

namespace nimbrel::support {

class FakeGraph {
 public:
  struct Node {
    std::string id;
    std::string name;
    bool folder = false;
    std::string content;
    std::string modified = "2026-01-02T03:04:05Z";
  };
  struct DriveRec {
    std::string id;
    std::string name = "Documents";
    std::string web_url;
    std::string owner = "Ada Lovelace";
    int64_t total = 1000, used = 400, remaining = 600;
    // Items by path ("" is the root folder), children in insertion order.
    std::map<std::string, Node> items;
    std::map<std::string, std::vector<std::string>> children;
  };
  struct Logged {
    std::string method;
    std::string target;  // path and query as sent
    std::string auth;
    std::string range;
  };

  std::string token = "good-token";
  int page_size = 200;     // records per listing page
  bool ranges = true;      // answer Range requests with 206
  bool redirect_downloads = false;

  FakeGraph() {
    auto& s = http_.server();
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    http_.Start();
    root_ = http_.url();
  }
  // A test that fails while requests are held must not hang in stopping the
  // server: whatever still waits is answered, while the tree it reads from is
  // still there.
  ~FakeGraph() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.clear();
    }
    released_.notify_all();
    http_.Stop();
  }
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  const std::string& root() const { return root_; }

  // A drive with a root folder.
  DriveRec& AddDrive(const std::string& id, const std::string& web_url = "") {
    std::lock_guard<std::mutex> lock(mu_);
    DriveRec& d = drives_[id];
    d.id = id;
    d.web_url = web_url.empty() ? "https://contoso.sharepoint.com/sites/team/" + id : web_url;
    d.items[""] = Node{"root-" + id, "root", true, ""};
    return d;
  }
  // A folder (and the folders above it) at a "/"-separated path.
  void AddFolder(const std::string& drive, const std::string& path) { Add(drive, path, true, ""); }
  void AddFile(const std::string& drive, const std::string& path, const std::string& content) {
    Add(drive, path, false, content);
  }
  std::string IdOf(const std::string& drive, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return drives_[drive].items[path].id;
  }
  void SetContent(const std::string& drive, const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> lock(mu_);
    drives_[drive].items[path].content = content;
  }

  void AddSite(const std::string& id, const std::string& name, std::vector<std::string> drive_ids) {
    std::lock_guard<std::mutex> lock(mu_);
    sites_.push_back({id, name, std::move(drive_ids)});
  }
  void SetMe(nlohmann::json me) {
    std::lock_guard<std::mutex> lock(mu_);
    me_ = std::move(me);
  }
  void SetMyDrive(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    my_drive_ = id;
  }
  // Another user: requests with this token are accepted too, and their own
  // drive is `drive_id`.
  void AddUser(const std::string& user_token, const std::string& drive_id) {
    std::lock_guard<std::mutex> lock(mu_);
    user_drives_[user_token] = drive_id;
  }

  // The next answers to requests whose path contains `part`: a status
  // (-1 drops the connection mid-body), with an optional JSON body.
  void Fail(const std::string& part, int status, std::string body = "", int times = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < times; ++i) failures_.push_back({part, status, body, ""});
  }
  void FailAlways(const std::string& part, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    always_[part] = status;
  }
  void ClearFailures() {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.clear();
    always_.clear();
  }
  // The next answer to a request whose path contains `part` is 429 with this
  // Retry-After (none when empty).
  void Throttle(const std::string& part, const std::string& retry_after, int status = 429) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back({part, status, "", retry_after.empty() ? "-" : retry_after});
  }
  // Requests whose target contains `part` (or, for "token:T", that carry
  // token T) wait until Release(part): a slow answer that a newer request
  // can overtake.
  void Hold(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(part);
  }
  void Release(const std::string& part) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.erase(part);
    }
    released_.notify_all();
  }
  // The number of requests waiting in Hold.
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }
  // Every download address handed out so far stops working.
  void ExpireLinks() {
    std::lock_guard<std::mutex> lock(mu_);
    ++link_generation_;
  }

  std::vector<Logged> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
  }
  // Requests whose target contains `part`.
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : log_) n += l.target.find(part) != std::string::npos;
    return n;
  }

 private:
  struct Injected {
    std::string part;
    int status;
    std::string body;
    std::string retry_after;  // "" for a plain failure, "-" for a 429 without the header
  };
  struct SiteRec {
    std::string id;
    std::string name;
    std::vector<std::string> drives;
  };

  void Add(const std::string& drive, const std::string& path, bool folder, const std::string& content) {
    std::lock_guard<std::mutex> lock(mu_);
    DriveRec& d = drives_[drive];
    std::string parent;
    size_t start = 0;
    for (;;) {
      size_t slash = path.find('/', start);
      std::string here = path.substr(0, slash);
      bool last = slash == std::string::npos;
      if (!d.items.count(here)) {
        Node n;
        n.id = "item" + std::to_string(++next_id_);
        n.name = here.substr(here.rfind('/') == std::string::npos ? 0 : here.rfind('/') + 1);
        n.folder = last ? folder : true;
        n.content = last ? content : "";
        d.items[here] = n;
        d.children[parent].push_back(here);
      }
      if (last) break;
      parent = here;
      start = slash + 1;
    }
  }

  static std::string Decode(const std::string& s) { return httplib::detail::decode_url(s, false); }

  static void JsonError(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", {{"code", code}, {"message", msg}}}}.dump(), "application/json");
  }

  nlohmann::json ItemJson(const DriveRec& d, const std::string& path, const Node& n) {
    nlohmann::json j = {{"id", n.id},
                        {"name", n.name},
                        {"size", n.folder ? 0 : static_cast<int64_t>(n.content.size())},
                        {"eTag", "\"" + n.id + ",1\""},
                        {"lastModifiedDateTime", n.modified},
                        {"webUrl", d.web_url + "/" + path}};
    if (n.folder) {
      j["folder"] = {{"childCount", d.children.count(path) ? d.children.at(path).size() : 0}};
    } else {
      j["file"] = {{"mimeType", "application/octet-stream"}};
      j["@microsoft.graph.downloadUrl"] = root_ + "/download/" + d.id + "/" + n.id +
                                          "?sig=" + std::to_string(link_generation_);
    }
    return j;
  }

  nlohmann::json DriveJson(const DriveRec& d) {
    return {{"id", d.id},
            {"name", d.name},
            {"driveType", "documentLibrary"},
            {"webUrl", d.web_url},
            {"owner", {{"user", {{"displayName", d.owner}}}}},
            {"quota", {{"total", d.total}, {"used", d.used}, {"remaining", d.remaining}}}};
  }

  // A page of `records`, starting at the "$skiptoken" of the request.
  void Page(const httplib::Request& req, httplib::Response& res, const nlohmann::json& records) {
    size_t skip = req.has_param("$skiptoken") ? std::stoul(req.get_param_value("$skiptoken")) : 0;
    nlohmann::json value = nlohmann::json::array();
    for (size_t i = skip; i < records.size() && i < skip + static_cast<size_t>(page_size); ++i) {
      value.push_back(records[i]);
    }
    nlohmann::json page = {{"value", value}};
    if (skip + page_size < records.size()) {
      std::string target = req.target;
      if (size_t at = target.find("&$skiptoken="); at != std::string::npos) target.resize(at);
      page["@odata.nextLink"] = root_ + target + "&$skiptoken=" + std::to_string(skip + page_size);
    }
    res.set_content(page.dump(), "application/json");
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    log_.push_back({req.method, req.target, req.get_header_value("Authorization"), req.get_header_value("Range")});
    auto isHeld = [&] {
      for (const std::string& part : held_) {
        // "token:T" holds the requests of the user with token T.
        if (part.starts_with("token:") && req.get_header_value("Authorization") == "Bearer " + part.substr(6)) {
          return true;
        }
        if (req.target.find(part) != std::string::npos) return true;
      }
      return false;
    };
    if (isHeld()) {
      ++waiting_;
      released_.wait(lock, [&] { return !isHeld(); });
      --waiting_;
    }
    const std::string path = req.path;  // decoded
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (req.target.find(it->part) == std::string::npos && path.find(it->part) == std::string::npos) continue;
      Injected inj = *it;
      failures_.erase(it);
      return Inject(res, inj);
    }
    for (const auto& [part, status] : always_) {
      if (req.target.find(part) != std::string::npos || path.find(part) != std::string::npos) {
        return Inject(res, Injected{part, status, "", ""});
      }
    }
    if (path.starts_with("/download/")) return Download(req, res, path);
    const std::string auth = req.get_header_value("Authorization");
    const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    const auto user = user_drives_.find(bearer);
    if (bearer != token && user == user_drives_.end()) {
      return JsonError(res, 401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
    }
    if (path == "/v1.0/me") {
      if (me_.is_null()) return JsonError(res, 403, "accessDenied", "Me is not available.");
      return res.set_content(me_.dump(), "application/json");
    }
    if (path == "/v1.0/me/drive") {
      const std::string mine = user == user_drives_.end() ? my_drive_ : user->second;
      if (!drives_.count(mine)) return JsonError(res, 404, "itemNotFound", "No drive.");
      return res.set_content(DriveJson(drives_[mine]).dump(), "application/json");
    }
    if (path == "/v1.0/sites") {
      std::string q = req.get_param_value("search");
      nlohmann::json records = nlohmann::json::array();
      for (const auto& s : sites_) {
        if (q == "*" || s.name.find(q) != std::string::npos) {
          records.push_back({{"id", s.id}, {"displayName", s.name}, {"name", s.name}, {"webUrl", "https://x/" + s.id}});
        }
      }
      return Page(req, res, records);
    }
    if (path.starts_with("/v1.0/sites/") && path.ends_with("/drives")) {
      std::string id = path.substr(12, path.size() - 12 - 7);
      for (const auto& s : sites_) {
        if (s.id != id) continue;
        nlohmann::json records = nlohmann::json::array();
        for (const auto& d : s.drives) records.push_back(DriveJson(drives_[d]));
        return Page(req, res, records);
      }
      return JsonError(res, 404, "itemNotFound", "No site.");
    }
    if (!path.starts_with("/v1.0/drives/")) return JsonError(res, 400, "invalidRequest", "Unknown path.");
    std::string rest = path.substr(13);
    std::string drive_id = rest.substr(0, rest.find('/'));
    if (!drives_.count(drive_id)) return JsonError(res, 404, "itemNotFound", "The drive does not exist.");
    DriveRec& d = drives_[drive_id];
    rest = rest.substr(drive_id.size());
    if (rest.empty()) return res.set_content(DriveJson(d).dump(), "application/json");
    std::string item_path;
    bool children = false;
    if (rest.starts_with("/items/")) {
      std::string id = rest.substr(7);
      for (const auto& [p, n] : d.items) {
        if (n.id == id) return res.set_content(ItemJson(d, p, n).dump(), "application/json");
      }
      return JsonError(res, 404, "itemNotFound", "The resource could not be found.");
    }
    if (rest == "/root" || rest == "/root/children") {
      children = rest == "/root/children";
    } else if (rest.starts_with("/root:/")) {
      item_path = rest.substr(7);
      if (item_path.ends_with(":/children")) {
        children = true;
        item_path.resize(item_path.size() - 10);
      }
    } else {
      return JsonError(res, 400, "invalidRequest", "Unknown drive path.");
    }
    if (!d.items.count(item_path)) return JsonError(res, 404, "itemNotFound", "The resource could not be found.");
    if (!children) return res.set_content(ItemJson(d, item_path, d.items[item_path]).dump(), "application/json");
    nlohmann::json records = nlohmann::json::array();
    for (const auto& child : d.children[item_path]) records.push_back(ItemJson(d, child, d.items[child]));
    Page(req, res, records);
  }

  void Inject(httplib::Response& res, const Injected& inj) {
    if (!inj.retry_after.empty()) {
      res.status = inj.status;
      if (inj.retry_after != "-") res.set_header("Retry-After", inj.retry_after);
      return res.set_content("{}", "application/json");
    }
    if (inj.status == -1) {
      res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        sink.write("{\"value\": [", 11);
        return true;
      });
      return;
    }
    res.status = inj.status;
    res.set_content(inj.body, "application/json");
  }

  void Download(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    // /download/{drive}/{item}?sig=N
    std::string rest = path.substr(10);
    std::string drive_id = rest.substr(0, rest.find('/'));
    std::string id = rest.substr(drive_id.size() + 1);
    if (!req.get_header_value("Authorization").empty()) {
      res.status = 400;  // the address is its own credential
      return;
    }
    if (req.get_param_value("sig") != std::to_string(link_generation_)) {
      res.status = 403;
      return;
    }
    if (redirect_downloads && !req.has_param("hop")) {
      res.set_redirect(root_ + req.target + "&hop=1", 302);
      return;
    }
    for (const auto& [p, n] : drives_[drive_id].items) {
      if (n.id != id) continue;
      if (!ranges) {
        // The server ignores the range: the whole body with 200. (cpp-httplib
        // would cut the body to the request's range on its own.)
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 200;
        res.set_content(n.content, "application/octet-stream");
        return;
      }
      // cpp-httplib answers a single range itself: 206 with the slice, or
      // 416 past the end.
      res.set_content(n.content, "application/octet-stream");
      return;
    }
    res.status = 404;
  }

  LoopbackHttp http_;
  std::string root_;
  std::mutex mu_;
  std::map<std::string, DriveRec> drives_;
  std::vector<SiteRec> sites_;
  nlohmann::json me_;
  std::string my_drive_;
  std::map<std::string, std::string> user_drives_;  // token -> the user's own drive
  std::deque<Injected> failures_;
  std::map<std::string, int> always_;
  std::set<std::string> held_;
  std::condition_variable released_;
  int waiting_ = 0;
  std::vector<Logged> log_;
  int next_id_ = 0;
  int link_generation_ = 1;
};

}  // namespace nimbrel::support
