// The S3 storage form without a window: the services offered, the endpoint
// hint, the check on "Connect", and the account record and its description.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "rclone/rclone.h"

namespace nimbrel::ui::model {

struct S3Service {
  std::string_view label;
  std::string_view provider;  // rclone's provider value
  bool needs_endpoint;
};

// The services of the form's select, in order; "Amazon S3" first.
const std::array<S3Service, 7>& S3Services();

// The form as typed.
struct S3Form {
  std::string name;
  int service = 0;  // index into S3Services()
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string endpoint;
  std::string bucket;
};

// The Endpoint row's hint for a service.
std::string EndpointHint(int service);

// What "Connect" hands to the connection: values trimmed, the name defaulting
// to the service's label, the rclone settings of the new remote.
struct S3Request {
  std::string name;
  std::string label;
  std::string bucket;
  rclone::S3Options options;
};
// Fails with "%s needs an endpoint URL" when the service needs one and none
// was given.
[[nodiscard]] Result<S3Request> S3RequestFrom(const S3Form& form);

// "Label · endpoint without its scheme · region · bucket NAME", each part only
// when given.
std::string S3Detail(std::string_view label, std::string_view endpoint, std::string_view region,
                     std::string_view bucket);

// The account of a connected S3 remote.
config::Account S3Account(const S3Request& req, const std::string& remote);

// The error of a remote that failed its listing.
Error S3ListError(std::string_view bucket, const Error& cause);

}  // namespace nimbrel::ui::model
