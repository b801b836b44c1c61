// The health of the services drives reach besides Microsoft's: an S3
// endpoint, Google's API. Each service has a monitor of its own that probes
// its address, so that a drive's state is its own service's: with Microsoft
// out of reach, an S3 drive whose endpoint answers stays online.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "health/health.h"

namespace nimbrel::health {

// The address a probe dials for an endpoint URL: "host:port" from
// "https://host[:port][/path]", "http://host[:port]" or a bare "host[:port]",
// with 443 for https or no scheme and 80 for http. Empty for text that names
// no host or a port that is not one.
std::string EndpointAddress(std::string_view url);

// The address of Google's API: $NIMBREL_GOOGLE_PROBE_ADDR when set, else
// kGoogleProbeAddress.
std::string GoogleProbeAddress();
inline constexpr const char* kGoogleProbeAddress = "www.googleapis.com:443";

// One watched service as the page shows it.
struct ServiceState {
  std::string name;     // "Google", or the endpoint's host for S3 storage
  std::string address;  // what the probe dials
  health::State state = health::State::kStarting;
};

class Services {
 public:
  // Each monitor takes `base` with its network probe set to the service's
  // address and no sign-in or path probe. `go` runs a function on a task
  // that ends with `ctx`; `changed` is called from such a task after every
  // change of a service's state.
  Services(Config base, Context ctx, std::function<void(std::function<void()>)> go, std::function<void()> changed);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The monitor of the service at `address`, made and started on first use
  // under `name`. Nothing for an empty address.
  std::shared_ptr<Monitor> Watch(const std::string& name, const std::string& address);

  // The state of the service at `address`: starting while it is not watched
  // or its first probe has not ended.
  health::State StateOf(const std::string& address) const;

  // Every watched service, by address.
  std::vector<ServiceState> List() const;

 private:
  Config base_;
  Context ctx_;
  std::function<void(std::function<void()>)> go_;
  std::function<void()> changed_;
  mutable std::mutex mu_;
  struct entry {
    std::string name;
    std::shared_ptr<Monitor> monitor;
  };
  std::map<std::string, entry> by_address_;
};

}  // namespace nimbrel::health
