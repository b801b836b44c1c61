/*
 * Works out the S3 service address of an rclone remote from the JSON of `rclone config dump`.
 * S3Endpoint runs the dump and hands its text to S3EndpointIn, which applies the rules without
 * running anything, so they can be used on any dump text.
 */
#include "base/quote.h"
#include "rclone/internal.h"
#include "rclone/json_util.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

// An empty string, not an error, means a remote that is not S3, or an S3 remote with neither an
// endpoint nor provider "AWS". An explicit endpoint wins over the region.
Result<std::string> S3EndpointIn(std::string_view dump, const std::string& remote) {
  NIMBREL_ASSIGN_OR_RETURN(auto doc, parseJson(dump));
  if (!doc.is_object()) return Fail("the configuration is not an object");
  auto it = doc.find(remote);
  // A remote that is missing or whose entry is not an object is reported as not found.
  if (it == doc.end() || !it->is_object()) return Fail(Sprintf("remote %s not found", GoQuote(remote).c_str()));
  auto text = [&](const char* key) -> std::string {
    auto v = it->find(key);
    return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (text("type") != "s3") return std::string();
  if (std::string endpoint = text("endpoint"); !endpoint.empty()) return endpoint;
  if (text("provider") != "AWS") return std::string();
  const std::string region = text("region");
  // A region is a name such as "eu-west-1"; anything else is not put into
  // a host name.
  if (region.empty() || region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
    return std::string("https://s3.amazonaws.com");
  }
  return "https://s3." + region + ".amazonaws.com";
}

Result<std::string> S3Endpoint(const Context& ctx, const std::string& remote) {
  auto run = runRclone(ctx, {"config", "dump"});
  if (!run) return Fail(startError(std::move(run).error(), "rclone config dump"));
  if (!run->status.Success()) return Fail(Wrap(runError(ctx, *run), "rclone config dump"));
  auto endpoint = S3EndpointIn(run->out, remote);
  // Errors from reading the dump are prefixed with "rclone config dump", just like errors from
  // running rclone.
  if (!endpoint) return Fail(Wrap(std::move(endpoint).error(), "rclone config dump"));
  return endpoint;
}

}  // namespace nimbrel::rclone
