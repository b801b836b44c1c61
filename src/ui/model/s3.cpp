/*
 * Turns the S3 form into a connection request and then into an account record, together with the
 * texts around it. S3Services fixes the choices by index and serviceAt maps a form's index to one;
 * EndpointHint and S3RequestFrom read that entry. S3Detail builds the subtitle that S3Account
 * stores, and S3ListError words listing failures.
 */
#include "ui/model/s3.h"

#include "ui/model/text.h"

namespace nimbrel::ui::model {

const std::array<S3Service, 7>& S3Services() {
  // Form indices refer to this order; the third field says whether an endpoint is required, which
  // holds for every entry but the first.
  static const std::array<S3Service, 7> services = {{
      {"Amazon S3", "AWS", false},
      {"Wasabi", "Wasabi", true},
      {"Backblaze B2", "Other", true},
      {"Cloudflare R2", "Cloudflare", true},
      {"DigitalOcean Spaces", "DigitalOcean", true},
      {"MinIO", "Minio", true},
      {"Other S3-compatible", "Other", true},
  }};
  return services;
}

namespace {
const S3Service& serviceAt(int index) {
  const auto& all = S3Services();
  // An index out of range falls back to the first entry, Amazon S3.
  if (index < 0 || index >= static_cast<int>(all.size())) return all[0];
  return all[static_cast<size_t>(index)];
}
}  // namespace

std::string EndpointHint(int service) {
  const S3Service& s = serviceAt(service);
  if (s.needs_endpoint) return "Required for " + std::string(s.label);
  return "Leave blank for Amazon S3";
}

Result<S3Request> S3RequestFrom(const S3Form& form) {
  const S3Service& s = serviceAt(form.service);
  S3Request req;
  req.label = std::string(s.label);
  req.name = std::string(TrimBlanks(form.name));
  // A blank name becomes the service's label.
  if (req.name.empty()) req.name = req.label;
  req.bucket = std::string(TrimBlanks(form.bucket));
  req.options.Provider = std::string(s.provider);
  req.options.AccessKey = std::string(TrimBlanks(form.access_key));
  req.options.SecretKey = std::string(TrimBlanks(form.secret_key));
  req.options.Region = std::string(TrimBlanks(form.region));
  req.options.Endpoint = std::string(TrimBlanks(form.endpoint));
  // The endpoint is the only required field, and only for services that need one; empty keys,
  // region or bucket pass.
  if (s.needs_endpoint && req.options.Endpoint.empty()) {
    return Fail(Sprintf("%s needs an endpoint URL", req.label.c_str()));
  }
  return req;
}

std::string S3Detail(std::string_view label, std::string_view endpoint, std::string_view region,
                     std::string_view bucket) {
  std::string out(label);
  if (!endpoint.empty()) {
    std::string_view e = endpoint;
    if (e.starts_with("https://")) e.remove_prefix(8);
    if (e.starts_with("http://")) e.remove_prefix(7);
    out += std::string(kSep) + std::string(e);
  }
  if (!region.empty()) out += std::string(kSep) + std::string(region);
  if (!bucket.empty()) out += " \xC2\xB7 bucket " + std::string(bucket);
  return out;
}

config::Account S3Account(const S3Request& req, const std::string& remote) {
  config::Account a;
  // The ID is derived from the remote name alone.
  a.ID = "s3-" + remote;
  a.Name = req.name;
  a.Remote = remote;
  a.Kind = "s3";
  a.Detail = S3Detail(req.label, req.options.Endpoint, req.options.Region, req.bucket);
  // The bucket becomes the account's root and may be empty.
  a.Root = req.bucket;
  return a;
}

Error S3ListError(std::string_view bucket, const Error& cause) {
  // With a bucket named, the message names it; without one, it suggests entering a bucket name.
  if (!bucket.empty()) {
    return Error::Wrapped(Sprintf("could not list %s: %s", std::string(bucket).c_str(), cause.Message().c_str()),
                          cause);
  }
  return Error::Wrapped(
      Sprintf("could not list buckets: %s. If the keys only allow one bucket, enter its name", cause.Message().c_str()),
      cause);
}

}  // namespace nimbrel::ui::model
