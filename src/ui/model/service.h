// Which service a drive's health follows, and what the sidebar's network
// indicator says when the services do not all answer alike.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "health/health.h"
#include "health/services.h"

namespace nimbrel::ui::model {

struct DriveService {
  enum class Kind {
    kNone,       // the demo drive: nothing to reach
    kMicrosoft,  // the application's own monitor of Microsoft's sign-in
    kOther,      // a service of its own (an S3 endpoint, Google's API)
  };
  Kind kind = Kind::kMicrosoft;
  std::string name;     // kOther: "Google", or the S3 endpoint's host
  std::string address;  // kOther: what its probe dials; empty while the endpoint is not known yet
  std::string remote;   // kOther for S3 storage: the remote whose endpoint it is
};

// The service of a drive. `s3_endpoints` holds the endpoint URL of each S3
// remote looked up so far ("" for a remote with none: its drives follow
// nothing); a remote missing from it is still to be looked up.
DriveService ServiceOf(const config::Config& cfg, const config::Profile& drive,
                       const std::map<std::string, std::string>& s3_endpoints);

// The network indicator: "Network: <state>" while every service the drives
// use is in Microsoft's state (or none is used); otherwise the services out
// of reach, "Network: Microsoft, s3.example.com out of reach", with the
// degraded colour while some others answer. `status` is a tray status
// number (its colour fills the circle).
struct NetworkIndicator {
  int status = 4;
  std::string text;
};
NetworkIndicator NetworkFor(health::State microsoft, const std::vector<health::ServiceState>& used);

}  // namespace nimbrel::ui::model
