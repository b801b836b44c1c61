/*
 * Keeps one health monitor per service address, made on first Watch and probed only by a TCP dial
 * to that address. Watch starts two tasks through go_: the monitor's loop, and a listener that
 * calls changed_ for each delivered change. The listener ends its subscription once its queue
 * yields nothing. StateOf and List read the map under mu_; entries are added and never removed
 * here.
 */
#include "health/services.h"

#include <cctype>
#include <utility>

#include "base/paths.h"

namespace nimbrel::health {

std::string EndpointAddress(std::string_view url) {
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.remove_suffix(1);
  std::string port = "443";
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string name(url.substr(0, scheme));
    // The scheme is compared without regard to case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "http") {
      port = "80";
    } else if (name != "https") {
      return "";
    }
    url.remove_prefix(scheme + 3);
  }
  // Path, query and fragment are cut off; with none present, the whole text stays.
  url = url.substr(0, url.find_first_of("/?#"));
  // Everything up to the last '@' is user information and is dropped.
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host;
  std::string_view rest;
  if (!url.empty() && url.front() == '[') {
    const size_t close = url.find(']');
    // close == 1 means the brackets are empty, as in "[]".
    if (close == std::string_view::npos || close == 1) return "";
    host = std::string(url.substr(0, close + 1));
    rest = url.substr(close + 1);
  } else {
    const size_t colon = url.find(':');
    // Two colons outside brackets mean an unbracketed IPv6 address, which is refused.
    if (colon != std::string_view::npos && url.find(':', colon + 1) != std::string_view::npos) return "";
    host = std::string(url.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : url.substr(colon);
  }
  if (host.empty()) return "";
  if (!rest.empty()) {
    if (rest.front() != ':') return "";
    rest.remove_prefix(1);
    // Only digits and at most five of them, so stoi below cannot throw or overflow.
    if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos) return "";
    const int n = std::stoi(std::string(rest));
    if (n < 1 || n > 65535) return "";
    // Rewritten through to_string, so ":0443" becomes "443".
    port = std::to_string(n);
  }
  return host + ":" + port;
}

std::string GoogleProbeAddress() {
  // An empty value counts as unset.
  if (auto addr = Getenv("NIMBREL_GOOGLE_PROBE_ADDR"); addr && !addr->empty()) return *addr;
  return kGoogleProbeAddress;
}

Services::Services(Config base, Context ctx, std::function<void(std::function<void()>)> go,
                   std::function<void()> changed)
    : base_(std::move(base)), ctx_(std::move(ctx)), go_(std::move(go)), changed_(std::move(changed)) {}

std::shared_ptr<Monitor> Services::Watch(const std::string& name, const std::string& address) {
  if (address.empty()) return nullptr;
  std::shared_ptr<Monitor> monitor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A known address returns its existing monitor; the name from the first call is kept.
    if (auto it = by_address_.find(address); it != by_address_.end()) return it->second.monitor;
    Config c = base_;
    c.Network = TCPProbe(address);
    c.Auth = nullptr;
    c.Path = nullptr;
    c.Name = name;
    monitor = New(std::move(c));
    // Stored before the lock is released, so a concurrent Watch for the same address gets this
    // monitor instead of making a second.
    by_address_[address] = {name, monitor};
  }
  // Subscribed before the loop starts, so that its first change is seen.
  auto [queue, unsubscribe] = monitor->Subscribe();
  go_([monitor, ctx = ctx_] { monitor->Run(ctx); });
  // The lambda holds the monitor through its shared_ptr, so unsubscribe runs while the monitor
  // still lives.
  go_([monitor, queue = queue, unsubscribe = unsubscribe, ctx = ctx_, changed = changed_] {
    // Take yields nothing when ctx_ ends or the queue is closed and empty, which ends the loop.
    while (queue->Take(ctx)) {
      if (changed) changed();
    }
    unsubscribe();
  });
  return monitor;
}

health::State Services::StateOf(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_address_.find(address);
  // An address that was never watched reads as starting.
  return it == by_address_.end() ? health::State::kStarting : it->second.monitor->State();
}

std::vector<ServiceState> Services::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ServiceState> out;
  out.reserve(by_address_.size());
  // The map is ordered by address, so the list comes out sorted by address.
  for (const auto& [address, e] : by_address_) out.push_back({e.name, address, e.monitor->State()});
  return out;
}

}  // namespace nimbrel::health
