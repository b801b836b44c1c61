/*
 * Read-only client of Microsoft Graph. URL builders (PathEscape, EscapePath, ItemURL, ChildrenURL)
 * append escaped drive IDs and paths to the client's Root. Client::get sends one authenticated
 * JSON GET, retrying throttled answers. Client::pages follows "@odata.nextLink" and hands each
 * page's "value" to DecodeList. Decode overloads and Field turn JSON into the header's structs,
 * and DecodeOne and DecodeList turn any thrown exception into a "graph: decode:" error. ReadRange
 * stands apart: it uses its own static HTTP client, sends no token and follows redirects.
 */
#include "graph/graph.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/base64.h"
#include "base/paths.h"
#include "base/rfc3339.h"
#include "base/unicode.h"

namespace nimbrel::graph {

using json = nlohmann::json;


// Error kinds callers can match against: ReadRange gives the first two, Client::get the third.
const ErrorKind ErrLinkExpired{"graph: download link expired"};
const ErrorKind ErrEndOfFile{"EOF"};
const ErrorKind ErrThrottled{"graph: throttled, gave up"};

namespace {

// The fields requested for every item, shared by GetItem, GetItemByID and ListChildren.
constexpr const char* kItemSelect =
    "$select=id,name,size,eTag,lastModifiedDateTime,webUrl,file,folder,content.downloadUrl";
constexpr const char* kDriveSelect = "?$select=id,name,driveType,webUrl,owner,quota";

// The RFC 3986 unreserved set; callers pass each byte as unsigned char.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// One byte as "%XY", high nibble first: 0xE9 gives "%E9". Each byte of a multi-byte UTF-8
// character is escaped on its own.
void AppendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// Strips only leading and trailing slashes. "//a//b/" gives "a//b", and a path of slashes only
// gives "".
std::string Trim(std::string_view path) {
  size_t a = path.find_first_not_of('/');
  if (a == std::string_view::npos) return "";
  size_t b = path.find_last_not_of('/');
  return std::string(path.substr(a, b - a + 1));
}

// Reads a field when present and not null; a value of the wrong type throws
// (and the caller turns that into a decoding error).
template <class T>
void Field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Absent or null fields keep their empty defaults.
void Decode(const json& j, User& u) {
  Field(j, "id", u.ID);
  Field(j, "displayName", u.DisplayName);
  Field(j, "userPrincipalName", u.UserPrincipalName);
  Field(j, "mail", u.Mail);
}

// The owner's name is read only from owner.user. A quota value that is not a number makes get_to
// throw, which fails the whole decode.
void Decode(const json& j, Drive& d) {
  Field(j, "id", d.ID);
  Field(j, "name", d.Name);
  Field(j, "driveType", d.DriveType);
  Field(j, "webUrl", d.WebURL);
  if (auto o = j.find("owner"); o != j.end() && !o->is_null()) {
    if (auto u = o->find("user"); u != o->end() && !u->is_null()) Field(*u, "displayName", d.Owner.User.DisplayName);
  }
  if (auto q = j.find("quota"); q != j.end() && !q->is_null()) {
    Field(*q, "total", d.Quota.Total);
    Field(*q, "used", d.Quota.Used);
    Field(*q, "remaining", d.Quota.Remaining);
  }
}

void Decode(const json& j, Site& s) {
  Field(j, "id", s.ID);
  Field(j, "displayName", s.DisplayName);
  Field(j, "name", s.Name);
  Field(j, "webUrl", s.WebURL);
}

// An empty or missing lastModifiedDateTime leaves LastModified at the clock's epoch. An unparsable
// one throws, so the whole record fails to decode.
void Decode(const json& j, Item& it) {
  Field(j, "id", it.ID);
  Field(j, "name", it.Name);
  Field(j, "size", it.Size);
  Field(j, "eTag", it.ETag);
  std::string modified;
  Field(j, "lastModifiedDateTime", modified);
  if (!modified.empty()) {
    auto t = ParseRfc3339(modified);
    if (!t) throw std::invalid_argument("lastModifiedDateTime: " + t.error().Message());
    it.LastModified = *t;
  }
  Field(j, "webUrl", it.WebURL);
  Field(j, "@microsoft.graph.downloadUrl", it.DownloadURL);
  // A present facet, even an empty object, sets the optional. IsDir depends only on whether
  // "folder" is there, not on its child count.
  if (auto f = j.find("file"); f != j.end() && !f->is_null()) {
    FileFacet facet;
    Field(*f, "mimeType", facet.MimeType);
    it.File = facet;
  }
  if (auto f = j.find("folder"); f != j.end() && !f->is_null()) {
    FolderFacet facet;
    Field(*f, "childCount", facet.ChildCount);
    it.Folder = facet;
  }
}

// Parse errors and the type errors thrown by Field are both caught here and reported as decoding
// errors.
template <class T>
Result<T> DecodeOne(const std::string& body) {
  try {
    json j = json::parse(body);
    if (!j.is_object()) return Fail("graph: decode: the reply is not a JSON object");
    T out;
    Decode(j, out);
    return out;
  } catch (const std::exception& e) {
    return Fail(std::string("graph: decode: ") + e.what());
  }
}

// Appends to out; a null or missing "value" is an empty page. On a bad record, the records already
// appended stay in out, but pages stops at the error.
template <class T>
Status DecodeList(const json& value, std::vector<T>& out) {
  try {
    if (value.is_null()) return Ok();
    if (!value.is_array()) return Fail("graph: decode: \"value\" is not a list");
    for (const json& j : value) {
      if (!j.is_object()) return Fail("graph: decode: a listed record is not an object");
      T one;
      Decode(j, one);
      out.push_back(std::move(one));
    }
    return Ok();
  } catch (const std::exception& e) {
    return Fail(std::string("graph: decode: ") + e.what());
  }
}

// A Retry-After of whole seconds, optionally signed; 2 seconds otherwise.
// No wait is longer than kMaxRetryAfter: a service asking for hours (or a
// garbled header) must not hold a listing that long.
constexpr std::chrono::seconds kMaxRetryAfter{60};
// "7" gives 7 s, "+3" gives 3 s, "-5" gives 0 s and "600" gives 60 s. "1.5", an HTTP date or an
// empty value give the 2 s default. The nine-digit limit keeps n below 10^9, so the sum cannot
// overflow.
std::chrono::seconds RetryAfter(const std::string& value) {
  constexpr std::chrono::seconds kDefault{2};
  std::string_view v = value;
  if (v.empty()) return kDefault;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 9) return kDefault;
  long long n = 0;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return kDefault;
    n = n * 10 + (c - '0');
  }
  // A negative wait is no wait.
  return std::min(std::chrono::seconds(negative ? 0 : n), kMaxRetryAfter);
}

// One HTTP client, with a 30-second limit per request, shared by every graph::Client.
std::shared_ptr<http::Client> JsonHttp() {
  static auto client = std::make_shared<http::Client>(http::Client::Options{.timeout = std::chrono::seconds(30)});
  return client;
}

}  // namespace

std::string Error::Text() const { return Sprintf("graph: %d %s: %s", Status, Code.c_str(), Message.c_str()); }

::nimbrel::Error MakeError(int status, std::string code, std::string message) {
  graph::Error e{status, std::move(code), std::move(message)};
  std::string text = e.Text();
  return ::nimbrel::Error(std::move(text)).WithPayload(std::move(e));
}

// A set, non-empty variable must pass CheckServiceRoot. Its failure is wrapped with the variable's
// name, and an unset or empty variable gives the default.
Result<std::string> ServiceRoot() {
  auto env = Getenv("NIMBREL_GRAPH_ENDPOINT");
  if (!env || env->empty()) return std::string(kServiceRoot);
  auto root = http::CheckServiceRoot(*env);
  if (!root) return Fail(Wrap(std::move(root).error(), "NIMBREL_GRAPH_ENDPOINT"));
  return root;
}

// "/" is escaped too, so an ID can never add path segments: "a b/c" gives "a%20b%2Fc".
std::string PathEscape(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// "a&b c" gives "a%26b+c": "&" is escaped so user text cannot start a new query parameter.
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Splits on "/", escapes each piece and puts the slashes back. "a b//c" gives "a%20b//c", and a
// trailing slash leaves an empty last segment.
std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out += PathEscape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// ("d1", "/Docs/My File/") gives "/v1.0/drives/d1/root:/Docs/My%20File". An empty or all-slash
// path gives ".../root".
std::string ItemURL(std::string_view drive_id, std::string_view path) {
  std::string url = "/v1.0/drives/" + PathEscape(drive_id) + "/root";
  std::string trimmed = Trim(path);
  if (!trimmed.empty()) url += ":/" + EscapePath(trimmed);
  return url;
}

// The path form needs a closing ":" before the next segment: ".../root:/Docs:/children", but
// ".../root/children" for the root.
std::string ChildrenURL(std::string_view drive_id, std::string_view path) {
  std::string url = ItemURL(drive_id, path);
  if (!Trim(path).empty()) url += ":";
  return url + "/children";
}

// Drops zero-width joiners, U+FE0F, U+2600 to U+27BF, and every code point from U+1F000 up. Any
// run of white space becomes one space, written only before a later kept character, so leading and
// trailing space vanish. Skipped characters do not end a run: "A 😀 B" gives "A B".
std::string CleanName(std::string_view text) {
  std::string out;
  bool pending_space = false;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t r = DecodeRune(text, pos);
    if (r == 0x200D || r == 0xFE0F || (r >= 0x2600 && r <= 0x27BF) || r >= 0x1F000) continue;
    bool space = r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
                 r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                 r == 0x202F || r == 0x205F || r == 0x3000;
    if (space) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    AppendRune(out, r);
  }
  return out;
}

// Decodes the second dot-separated part of the token as raw base64url JSON, with any "=" padding
// stripped first. No signature is checked. A token with no dot, bad base64, bad JSON, a claim of
// the wrong type or no "oid" gives nothing.
std::optional<User> ClaimsUser(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64::Decode(payload, base64::Alphabet::kUrl, base64::Padding::kRaw);
  if (!bytes) return std::nullopt;
  try {
    json j = json::parse(*bytes);
    if (!j.is_object()) return std::nullopt;
    std::string oid, name, upn, unique_name, email;
    Field(j, "oid", oid);
    Field(j, "name", name);
    Field(j, "upn", upn);
    Field(j, "unique_name", unique_name);
    Field(j, "email", email);
    if (oid.empty()) return std::nullopt;
    // The principal name falls back to "unique_name" when "upn" is empty.
    return User{oid, CleanName(name), upn.empty() ? unique_name : upn, email};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Client::Client(std::string token, std::string root)
    : Token(std::move(token)), HTTP(JsonHttp()), Root(std::move(root)) {}

// The address is checked before any request, so the token never goes out on a refused address.
Result<std::string> Client::get(const Context& ctx, const std::string& address) const {
  // The bearer token goes only over https or to a loopback service.
  if (!http::SafeForToken(address)) {
    return Fail(Sprintf("graph: refusing to send the token to %s", http::RedactedUrl(address).c_str()));
  }
  // Up to three sends, retried only on 429 or 503. Transport and body-read failures return at once
  // without another try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto resp = HTTP->Get(ctx, address, {{"Authorization", "Bearer " + Token}, {"Accept", "application/json"}});
    if (!resp) return Fail(std::move(resp).error());
    // The body is read before the status is looked at, so an error answer's JSON can be decoded
    // below.
    auto body = (*resp)->ReadAll(ctx, kMaxBody);
    if (!body) return Fail(std::move(body).error());
    int status = (*resp)->Status();
    if (status == 429 || status == 503) {
      // Waits as long as Retry-After says, capped at 60 s. A context that ends during the wait
      // fails with its own error.
      if (!Sleeper->Sleep(ctx, RetryAfter((*resp)->Header("Retry-After")))) return Fail(*ctx.Err());
      continue;
    }
    if (status >= 200 && status <= 299) return std::move(*body);
    // A failed answer such as 404 with {"error":{"code":"itemNotFound","message":"m"}} gives
    // "graph: 404 itemNotFound: m". A body that cannot be read this way leaves both parts empty.
    std::string code, message;
    try {
      json j = json::parse(*body);
      if (j.is_object()) {
        if (auto e = j.find("error"); e != j.end() && e->is_object()) {
          Field(*e, "code", code);
          Field(*e, "message", message);
        }
      }
    } catch (const std::exception&) {
      // Parsing may have filled code before throwing on message, so both are cleared to avoid a
      // half-read error.
      code.clear();
      message.clear();
    }
    return Fail(MakeError(status, std::move(code), std::move(message)));
  }
  return Fail(ErrThrottled);
}

template <class Fn>
Status Client::pages(const Context& ctx, std::string address, Fn each) const {
  // The origin of Root, worked out once; a next link over plain http must match it exactly.
  const std::string root_origin = http::Origin(Root);
  // A service that names a page it has already given would be followed
  // forever: the listing ends with an error instead.
  std::set<std::string> seen;
  while (!address.empty()) {
    // Addresses are compared as exact strings.
    if (!seen.insert(address).second) {
      return Fail(Sprintf("graph: the next page repeats an earlier one: %s", http::RedactedUrl(address).c_str()));
    }
    auto body = get(ctx, address);
    if (!body) return Fail(std::move(body).error());
    std::string next;
    try {
      json page = json::parse(*body);
      if (!page.is_object()) return Fail("graph: decode: the page is not a JSON object");
      // A missing "value" is passed as JSON null, which DecodeList takes as an empty page. An
      // error from each returns from inside the try.
      NIMBREL_RETURN_IF_ERROR(each(page.contains("value") ? page["value"] : json()));
      Field(page, "@odata.nextLink", next);
    } catch (const std::exception& e) {
      return Fail(std::string("graph: decode: ") + e.what());
    }
    // The next page is fetched exactly as the service named it, but only
    // over https or from the service's own loopback host.
    if (!next.empty() && !next.starts_with("https://") && http::Origin(next) != root_origin) {
      return Fail(Sprintf("graph: refusing to follow the next page to %s", http::RedactedUrl(next).c_str()));
    }
    address = std::move(next);
  }
  return Ok();
}

Result<User> Client::Me(const Context& ctx) const {
  NIMBREL_ASSIGN_OR_RETURN(std::string body, get(ctx, Root + "/v1.0/me?$select=id,displayName,userPrincipalName,mail"));
  return DecodeOne<User>(body);
}

Result<Drive> Client::MyDrive(const Context& ctx) const {
  // Both drive lookups request the same fields, including owner and quota.
  NIMBREL_ASSIGN_OR_RETURN(std::string body, get(ctx, Root + "/v1.0/me/drive" + kDriveSelect));
  return DecodeOne<Drive>(body);
}

Result<Drive> Client::GetDrive(const Context& ctx, const std::string& drive_id) const {
  NIMBREL_ASSIGN_OR_RETURN(std::string body, get(ctx, Root + "/v1.0/drives/" + PathEscape(drive_id) + kDriveSelect));
  return DecodeOne<Drive>(body);
}

// "hr team" is sent as "search=hr+team". Each page holds at most 100 sites, and pages collects
// every page into one vector.
Result<std::vector<Site>> Client::SearchSites(const Context& ctx, const std::string& query) const {
  bool blank = query.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  std::string q = blank ? "*" : query;
  std::vector<Site> out;
  NIMBREL_RETURN_IF_ERROR(pages(ctx, Root + "/v1.0/sites?search=" + QueryEscape(q) +
                                         "&$select=id,displayName,name,webUrl&$top=100",
                                [&](const json& v) { return DecodeList(v, out); }));
  return out;
}

Result<std::vector<Drive>> Client::SiteDrives(const Context& ctx, const std::string& site_id) const {
  std::vector<Drive> out;
  NIMBREL_RETURN_IF_ERROR(pages(ctx, Root + "/v1.0/sites/" + PathEscape(site_id) +
                                         "/drives?$select=id,name,driveType,webUrl",
                                [&](const json& v) { return DecodeList(v, out); }));
  return out;
}

// All pages, at most 200 items each, are kept in memory before returning.
Result<std::vector<Item>> Client::ListChildren(const Context& ctx, const std::string& drive_id,
                                               const std::string& path) const {
  std::vector<Item> out;
  NIMBREL_RETURN_IF_ERROR(pages(ctx, Root + ChildrenURL(drive_id, path) + "?" + kItemSelect + "&$top=200",
                                [&](const json& v) { return DecodeList(v, out); }));
  return out;
}

Result<std::vector<Item>> Client::Folders(const Context& ctx, const std::string& drive_id,
                                          const std::string& path) const {
  // The full listing is fetched, then filtered, so a folder of many files costs as many pages as
  // ListChildren.
  NIMBREL_ASSIGN_OR_RETURN(std::vector<Item> all, ListChildren(ctx, drive_id, path));
  std::vector<Item> out;
  for (Item& it : all) {
    if (it.IsDir()) out.push_back(std::move(it));
  }
  return out;
}

Result<Item> Client::GetItem(const Context& ctx, const std::string& drive_id, const std::string& path) const {
  NIMBREL_ASSIGN_OR_RETURN(std::string body, get(ctx, Root + ItemURL(drive_id, path) + "?" + kItemSelect));
  return DecodeOne<Item>(body);
}

Result<Item> Client::GetItemByID(const Context& ctx, const std::string& drive_id, const std::string& item_id) const {
  NIMBREL_ASSIGN_OR_RETURN(std::string body, get(ctx, Root + "/v1.0/drives/" + PathEscape(drive_id) + "/items/" +
                                                          PathEscape(item_id) + "?" + kItemSelect));
  return DecodeOne<Item>(body);
}

// A Me reply with an empty ID falls through to the token's claims, and then to the drive owner.
Result<User> Client::Whoami(const Context& ctx) const {
  auto me = Me(ctx);
  if (me && !me->ID.empty()) return me;
  if (auto claims = ClaimsUser(Token)) return *claims;
  auto drive = MyDrive(ctx);
  // When both calls fail, Me's error is reported. When Me succeeded with no ID, the drive's error
  // is reported.
  if (!drive) {
    if (!me) return Fail(std::move(me).error());
    return Fail(std::move(drive).error());
  }
  User u;
  // The "drive:" prefix keeps this ID apart from a real object ID; the principal name and mail
  // stay empty.
  u.ID = "drive:" + drive->ID;
  u.DisplayName = drive->Owner.User.DisplayName;
  return u;
}

Result<std::string> ReadRange(const Context& ctx, const std::string& address, int64_t offset, int64_t length) {
  // One client for every ranged read, so that block after block reuses the
  // connection to the content host.
  static http::Client client(http::Client::Options{.timeout = std::chrono::seconds(60), .follow_redirects = true});
  // A zero or negative length, or a negative offset, is refused before any request.
  if (offset < 0 || length <= 0) return Fail("graph: bad range");
  // The Range end is inclusive: offset 100 with length 50 asks for "bytes=100-149".
  auto resp = client.Get(ctx, address, {{"Range", Sprintf("bytes=%lld-%lld", static_cast<long long>(offset),
                                                          static_cast<long long>(offset + length - 1))}});
  if (!resp) return Fail(std::move(resp).error());
  http::Response& r = **resp;
  switch (r.Status()) {
    case 206:
      // ReadUpTo may return fewer bytes when the content ends first.
      return r.ReadUpTo(ctx, static_cast<size_t>(length));
    // The host ignored the Range and sent the whole content from byte 0. The first `offset` bytes
    // are read and discarded in 64 KiB chunks, then `length` bytes are kept.
    case 200: {
      int64_t skip = offset;
      char buf[64 * 1024];
      while (skip > 0) {
        auto n = r.Read(ctx, buf, static_cast<size_t>(std::min<int64_t>(skip, sizeof(buf))));
        if (!n) return Fail(std::move(n).error());
        // The content ended before the offset was reached.
        if (*n == 0) return Fail(::nimbrel::Error(http::kUnexpectedEof, "graph: download: unexpected EOF"));
        skip -= static_cast<int64_t>(*n);
      }
      return r.ReadUpTo(ctx, static_cast<size_t>(length));
    }
    case 401:
    case 403:
    case 404:
      return Fail(ErrLinkExpired);
    // 416 means the range starts at or past the end of the content.
    case 416:
      return Fail(ErrEndOfFile);
    default:
      // Any other status becomes a graph::Error with code "download" and the status line as its
      // message.
      return Fail(MakeError(r.Status(), "download", r.StatusLine()));
  }
}

}  // namespace nimbrel::graph
