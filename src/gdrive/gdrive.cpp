/*
 * Asks Google Drive which user an access token belongs to. ServiceRoot picks the root from
 * NIMBREL_GOOGLE_ENDPOINT or the built-in default. Whoami builds the "about?fields=user" address
 * on that root and refuses any address the token may not be sent to. It then sends one GET under
 * its own 20-second limit, derived from the caller's context. The body is read up to 1 MiB, a
 * status other than 200 fails with its reason phrase, and the three user fields are taken from the
 * JSON. A reply with no permission ID counts as a failure.
 */
#include "gdrive/gdrive.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "base/paths.h"
#include "net/http.h"

namespace nimbrel::gdrive {

namespace {
// The most of a reply body that is read; the user record is small.
constexpr size_t kMaxBody = 1024 * 1024;
constexpr std::chrono::seconds kWhoamiLimit{20};
}

Result<std::string> ServiceRoot() {
  auto env = Getenv("NIMBREL_GOOGLE_ENDPOINT");
  if (!env || env->empty()) return std::string(kServiceRoot);
  auto root = http::CheckServiceRoot(*env);
  if (!root) return Fail(Wrap(std::move(root).error(), "NIMBREL_GOOGLE_ENDPOINT"));
  return root;
}

Result<User> Whoami(const Context& parent, const std::string& token, const std::string& root_in) {
  // The derived context ends at the caller's deadline or after 20 seconds, whichever comes first.
  auto [ctx, cancel] = WithTimeout(parent, kWhoamiLimit);
  // Calls cancel on every return path, early failures included, so the derived context's timer is
  // always released.
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  std::string root = root_in;
  if (root.empty()) {
    // An empty root reads the environment again on each call, so a changed variable takes effect
    // without a restart.
    NIMBREL_ASSIGN_OR_RETURN(root, ServiceRoot());
  }
  std::string url = root + "/drive/v3/about?fields=user";
  if (!http::SafeForToken(url)) {
    return Fail(Sprintf("google drive: refusing to send the token to %s", http::RedactedUrl(url).c_str()));
  }
  // One client for every call, built on the first call to Whoami.
  static http::Client client;
  // The call's own limit, said as such: it is not the caller's deadline.
  auto failed = [&](Error cause) -> Error {
    // Only a failure while the caller's context is still live and the derived one is done is
    // blamed on the 20-second limit. If the caller cancelled, or the failure has another cause,
    // the cause is returned unchanged.
    if (!parent.Done() && ctx.Done()) {
      return Error::Wrapped(Sprintf("google drive: no answer within %d s", static_cast<int>(kWhoamiLimit.count())),
                            std::move(cause));
    }
    return cause;
  };
  auto resp = client.Get(ctx, url, {{"Authorization", "Bearer " + token}});
  if (!resp) return Fail(failed(std::move(resp).error()));
  auto body = (*resp)->ReadAll(ctx, kMaxBody);
  if (!body) return Fail(failed(std::move(body).error()));
  int status = (*resp)->Status();
  if (status != 200) {
    return Fail(Sprintf("google drive: %s", std::string(http::ReasonPhrase(status)).c_str()));
  }
  User u;
  try {
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) return Fail("google drive: decode: the reply is not a JSON object");
    // A missing or null "user" leaves every field empty, so the check after the try fails the
    // call.
    if (auto user = j.find("user"); user != j.end() && !user->is_null()) {
      auto field = [&](const char* key, std::string& out) {
        if (auto it = user->find(key); it != user->end() && !it->is_null()) it->get_to(out);
      };
      field("displayName", u.DisplayName);
      field("emailAddress", u.Email);
      field("permissionId", u.PermissionID);
    }
  } catch (const std::exception& e) {
    // Both malformed JSON and a field of the wrong type (get_to throws) end up here as a decoding
    // error.
    return Fail(std::string("google drive: decode: ") + e.what());
  }
  // Only the permission ID is required; the name and address may be empty.
  if (u.PermissionID.empty()) return Fail("google drive: no user in reply");
  return u;
}

}  // namespace nimbrel::gdrive
