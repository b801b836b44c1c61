/*
 * Fetches the update feed and reads it into a `Latest`, strictly. `Check` calls `Fetch`, which
 * takes its address from `FeedURL` (the built-in one unless an environment variable overrides it
 * with an https or loopback address). `Fetch` then makes one GET under a 20-second timeout, reads
 * at most `kFeedCap` bytes and hands them to `decodeLatest`. The read helpers below fill the
 * fields in turn and stop at the first wrong type. `Check` then compares versions and picks which
 * asset to offer.
 */
#include <limits>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "net/http.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

using json = nlohmann::json;

constexpr auto kFeedTimeout = std::chrono::seconds(20);
// 1 << 20 = 1,048,576 bytes, the limit handed to `ReadAll` for the feed body.
constexpr size_t kFeedCap = 1 << 20;
constexpr char kUserAgent[] = "Nimbrel-update";

// Missing and null keys keep their zero value; a value of another type is an
// error, as it would be for any strict JSON reader.
Status readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Sprintf("\"%s\" is not a text", key));
  out = it->get<std::string>();
  return Ok();
}

Status readSize(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    // The JSON library keeps integers above the int64 range as unsigned: 9223372036854775808 would
    // turn negative through `get<int64_t>`, so it is refused here. Negative integers are signed
    // and pass.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail(Sprintf("\"%s\" is out of range", key));
    }
    out = it->get<int64_t>();
    return Ok();
  }
  return Fail(Sprintf("\"%s\" is not a whole number", key));
}

// An absent or null key leaves `out` empty. An object replaces it even when all four fields are
// missing, and those fields keep their defaults.
Status readAsset(const json& obj, const char* key, std::optional<Asset>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(Sprintf("\"%s\" is not an object", key));
  Asset a;
  NIMBREL_RETURN_IF_ERROR(readText(*it, "url", a.url));
  NIMBREL_RETURN_IF_ERROR(readText(*it, "sha256", a.sha256));
  NIMBREL_RETURN_IF_ERROR(readSize(*it, "size", a.size));
  NIMBREL_RETURN_IF_ERROR(readText(*it, "status", a.status));
  out = std::move(a);
  return Ok();
}

// Keys are read in a fixed order and the first failure ends the decoding, so no half-filled
// `Latest` is ever returned.
Result<Latest> decodeObject(const json& doc) {
  if (!doc.is_object()) return Fail("the document is not an object");
  Latest l;
  NIMBREL_RETURN_IF_ERROR(readText(doc, "name", l.name));
  NIMBREL_RETURN_IF_ERROR(readText(doc, "version", l.version));
  NIMBREL_RETURN_IF_ERROR(readText(doc, "date", l.date));
  NIMBREL_RETURN_IF_ERROR(readText(doc, "url", l.url));
  NIMBREL_RETURN_IF_ERROR(readText(doc, "sha256", l.sha256));
  NIMBREL_RETURN_IF_ERROR(readSize(doc, "size", l.size));
  NIMBREL_RETURN_IF_ERROR(readAsset(doc, "mac", l.mac));
  NIMBREL_RETURN_IF_ERROR(readAsset(doc, "windows", l.windows));
  NIMBREL_RETURN_IF_ERROR(readAsset(doc, "linux", l.linux_package));
  return l;
}

}  // namespace

Result<Latest> decodeLatest(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    // The position only: the body is the web site's, not ours to echo.
    return Fail(Sprintf("latest.json: invalid JSON at byte %zu", e.byte));
  } catch (const std::exception& e) {
    return Fail(Sprintf("latest.json: %s", e.what()));
  }
  auto latest = decodeObject(doc);
  if (!latest) return Fail(Wrap(latest.error(), "latest.json"));
  return latest;
}

std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

Result<std::string> FeedURL() {
  auto feed = Getenv("NIMBREL_UPDATE_FEED");
  // An unset or empty variable means the built-in address.
  if (!feed || feed->empty()) return std::string(kFeedURL);
  if (!http::SafeForToken(*feed) || hostOf(*feed).empty()) {
    return Fail(Sprintf("NIMBREL_UPDATE_FEED must be an https address, or http on 127.0.0.1, [::1] or localhost: %s",
                        http::RedactedUrl(*feed).c_str()));
  }
  return *feed;
}

std::string FeedHost() {
  auto url = FeedURL();
  // A refused override falls back to the built-in host, so this never fails.
  return hostOf(url ? *url : std::string(kFeedURL));
}

Result<Latest> Fetch(const Context& parent) {
  NIMBREL_ASSIGN_OR_RETURN(std::string url, FeedURL());
  auto [ctx, cancel] = WithTimeout(parent, kFeedTimeout);
  // Runs `cancel` on every return path, early failures included, which releases the timeout
  // context.
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } on_exit{cancel};

  // Redirects are followed for https only, which the client never follows to
  // plain http; a loopback feed has no reason to send us elsewhere.
  http::Client client(http::Client::Options{.follow_redirects = url.starts_with("https://")});
  auto resp = client.Get(ctx, url, {{"Cache-Control", "no-cache"}, {"User-Agent", kUserAgent}});
  if (!resp) return Fail(std::move(resp).error());
  if ((*resp)->Status() != 200) {
    return Fail(Error(Sprintf("%s answered %s", hostOf(url).c_str(), (*resp)->StatusLine().c_str()))
                    .WithPayload((*resp)->Status()));
  }
  auto body = (*resp)->ReadAll(ctx, kFeedCap);
  if (!body) return Fail(Wrap(std::move(body).error(), "latest.json"));
  NIMBREL_ASSIGN_OR_RETURN(Latest latest, decodeLatest(*body));
  // A missing or null version decodes as empty text; such a feed is an error rather than a release
  // to compare.
  if (latest.version.empty()) return Fail("latest.json has no version");
  return latest;
}

Result<std::optional<Release>> Check(const Context& ctx, std::string_view current) {
  NIMBREL_ASSIGN_OR_RETURN(Latest latest, Fetch(ctx));
  // No newer version gives an empty optional; failures from `Fetch` have already returned as
  // errors.
  if (!Newer(latest.version, current)) return std::optional<Release>();
  // `installerAsset` chooses this system's entry (the Linux package here). Only this branch marks
  // the release true; the Windows fallback below is marked false.
  if (const auto& own = installerAsset(latest); own && !own->url.empty()) {
    return std::optional<Release>(Release{latest.version, latest.date, *own, true});
  }
  // Without an installer for this system the release is still offered, as
  // a page to download from.
  if (latest.windows && !latest.windows->url.empty()) {
    return std::optional<Release>(Release{latest.version, latest.date, *latest.windows, false});
  }
  return std::optional<Release>();
}

}  // namespace nimbrel::update
