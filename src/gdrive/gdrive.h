// Who signed in to Google: the Google Drive v3 "about" resource read with a
// fresh access token. The only direct call to a Google service.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::gdrive {

// The root of the Google Drive API.
inline constexpr std::string_view kServiceRoot = "https://www.googleapis.com";

// NIMBREL_GOOGLE_ENDPOINT when set (refused unless https, or http on
// loopback), else kServiceRoot.
[[nodiscard]] Result<std::string> ServiceRoot();

struct User {
  std::string DisplayName;   // "displayName"
  std::string Email;         // "emailAddress"
  std::string PermissionID;  // "permissionId": stable for the user
};

// The signed-in user, within 20 seconds. `root` is the service root (scheme,
// host and port); empty means ServiceRoot().
[[nodiscard]] Result<User> Whoami(const Context& ctx, const std::string& token, const std::string& root = "");

}  // namespace nimbrel::gdrive
