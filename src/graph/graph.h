// A small read-only client of the Microsoft Graph v1.0 REST API: the signed-in
// user, drives, site search, document libraries, folder listings, single
// items, and byte ranges of content through an item's pre-authenticated
// download address. It never writes to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace nimbrel::graph {

// The service root of every request.
inline constexpr std::string_view kServiceRoot = "https://graph.microsoft.com";

// The root the program uses: NIMBREL_GRAPH_ENDPOINT when set (refused unless
// https, or http on loopback), else kServiceRoot.
[[nodiscard]] Result<std::string> ServiceRoot();

// The failure of a request that got an HTTP answer, found on an error with
// As<graph::Error>. Its text is "graph: %d %s: %s".
struct Error {
  int Status = 0;
  std::string Code;     // the service's error code, or "download" for a failed content read
  std::string Message;  // the service's message, or the status line for a failed content read
  std::string Text() const;
};
::nimbrel::Error MakeError(int status, std::string code, std::string message);

// "graph: download link expired": the download address is no longer valid.
extern const ErrorKind ErrLinkExpired;
// "EOF": a ranged read starting at or past the end of the content.
extern const ErrorKind ErrEndOfFile;
// "graph: throttled, gave up": three throttled answers in a row.
extern const ErrorKind ErrThrottled;

struct User {
  std::string ID;
  std::string DisplayName;
  std::string UserPrincipalName;
  std::string Mail;
  // Mail, else the principal name.
  std::string Email() const { return Mail.empty() ? UserPrincipalName : Mail; }
};

struct Drive {
  std::string ID;
  std::string Name;
  std::string DriveType;
  std::string WebURL;
  struct {
    struct {
      std::string DisplayName;
    } User;
  } Owner;
  struct {
    int64_t Total = 0;
    int64_t Used = 0;
    int64_t Remaining = 0;
  } Quota;
};

struct Site {
  std::string ID;
  std::string DisplayName;
  std::string Name;
  std::string WebURL;
};

struct FileFacet {
  std::string MimeType;
};
struct FolderFacet {
  int64_t ChildCount = 0;
};

struct Item {
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  std::string ETag;
  std::chrono::system_clock::time_point LastModified{};
  std::string WebURL;
  std::string DownloadURL;
  std::optional<FileFacet> File;
  std::optional<FolderFacet> Folder;

  bool IsDir() const { return Folder.has_value(); }
};

// JSON bodies are read up to this size; longer ones are cut and fail to decode.
inline constexpr size_t kMaxBody = 8 * 1024 * 1024;

// The handle for a series of calls: an access token and an HTTP client.
// It holds no other mutable state and may be shared between threads.
class Client {
 public:
  // A client on `root` (scheme, host and port; kServiceRoot by default) with
  // an HTTP client whose limit per request is 30 seconds.
  explicit Client(std::string token, std::string root = std::string(kServiceRoot));

  std::string Token;
  std::shared_ptr<http::Client> HTTP;
  std::string Root;
  // Waits between throttled attempts.
  Clock* Sleeper = &SystemClock();

  [[nodiscard]] Result<User> Me(const Context& ctx) const;
  [[nodiscard]] Result<graph::Drive> MyDrive(const Context& ctx) const;
  [[nodiscard]] Result<graph::Drive> GetDrive(const Context& ctx, const std::string& drive_id) const;
  // Every site the user can see that matches; a blank query searches "*".
  [[nodiscard]] Result<std::vector<Site>> SearchSites(const Context& ctx, const std::string& query) const;
  [[nodiscard]] Result<std::vector<graph::Drive>> SiteDrives(const Context& ctx, const std::string& site_id) const;
  [[nodiscard]] Result<std::vector<Item>> ListChildren(const Context& ctx, const std::string& drive_id,
                                                       const std::string& path) const;
  // The folders among the children, in the service's order.
  [[nodiscard]] Result<std::vector<Item>> Folders(const Context& ctx, const std::string& drive_id,
                                                  const std::string& path) const;
  [[nodiscard]] Result<Item> GetItem(const Context& ctx, const std::string& drive_id, const std::string& path) const;
  [[nodiscard]] Result<Item> GetItemByID(const Context& ctx, const std::string& drive_id,
                                         const std::string& item_id) const;
  // The signed-in user: Me, else the token's claims, else the owner of the
  // user's drive ("drive:" + drive ID).
  [[nodiscard]] Result<User> Whoami(const Context& ctx) const;

 private:
  // One JSON request with the throttling rule; the decoded body.
  [[nodiscard]] Result<std::string> get(const Context& ctx, const std::string& address) const;
  // Follows "@odata.nextLink" from `address`, handing each page's "value"
  // array (as JSON text) to `each`.
  template <class Fn>
  [[nodiscard]] Status pages(const Context& ctx, std::string address, Fn each) const;
};

// Reads `length` bytes at `offset` of a download address (which carries its
// own credential: no Authorization header is sent). Fewer bytes when the
// content ends first; ErrEndOfFile when it starts past the end; ErrLinkExpired
// on 401, 403 or 404.
[[nodiscard]] Result<std::string> ReadRange(const Context& ctx, const std::string& address, int64_t offset,
                                            int64_t length);

// A display name fit for labels and folder names: emoji, symbols, joiners and
// variation selectors dropped, white space collapsed to single spaces.
std::string CleanName(std::string_view text);
// Every "/"-separated segment path-escaped; empty segments stay empty.
std::string EscapePath(std::string_view path);
// Percent-encoding of one path segment (letters, digits and -_.~$&+:=@ stay).
std::string PathEscape(std::string_view segment);
// Percent-encoding of a query component (space as "+"; letters, digits, -_.~ stay).
std::string QueryEscape(std::string_view text);
// "/v1.0/drives/{drive}/root" or ".../root:/{escaped path}".
std::string ItemURL(std::string_view drive_id, std::string_view path);
// The item address followed by ":" when the path is not the root, then "/children".
std::string ChildrenURL(std::string_view drive_id, std::string_view path);
// The user named by the access token's claims (read, not verified), or
// nothing when the token carries no "oid".
std::optional<User> ClaimsUser(std::string_view token);

}  // namespace nimbrel::graph
