/*
 * Turns a local path on a mounted Nimbrel drive into the web address of the same item in Microsoft
 * 365, plus the Office app for its extension, and turns errors into messages for the user. Resolve
 * takes the first graph profile whose mount point contains the path and gets a token for that
 * profile's account remote. It then checks through the graph client that the drive and item exist
 * and joins the drive's web address with the escaped item path. Lexical path helpers clean and
 * relate segment lists, and Explain ranks known failures ahead of raw messages.
 */
#include "opener/opener.h"

#include <regex>

#include "base/unicode.h"
#include "graph/graph.h"
#include "mount/mount.h"
#include "net/http.h"

namespace nimbrel::opener {

const ErrorKind ErrNotOnDrive{"not on a Nimbrel drive"};
const ErrorKind ErrSignedOut{"the drive's Microsoft account is signed out"};

// Splits on any of the separators and drops empty and "." segments. ".." removes the previous
// segment; at the start it is dropped when rooted and kept when not. For example, "a/./b//../c"
// gives [a, c], and "../x" gives [.., x] unrooted but [x] rooted. An empty path gives no segments.
std::vector<std::string> cleanSegments(std::string_view path, std::string_view separators, bool rooted) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t sep = path.find_first_of(separators, start);
    std::string_view seg = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return parts;
}

std::string joinSegments(const std::vector<std::string>& segments, char separator) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += separator;
    out += segments[i];
  }
  return out;
}

// Skips the common prefix compared with `same`, then adds one ".." per base segment left and
// appends the rest of the target. Base [a, b] and target [a, c, d] give "../c/d"; equal lists give
// ".". A ".." left in the base cannot be climbed out of, so the result is nullopt.
std::optional<std::string> relativeSegments(const std::vector<std::string>& base,
                                            const std::vector<std::string>& target,
                                            bool (*same)(const std::string&, const std::string&), char separator) {
  size_t i = 0;
  while (i < base.size() && i < target.size() && same(base[i], target[i])) ++i;
  std::vector<std::string> way;
  for (size_t k = i; k < base.size(); ++k) {
    if (base[k] == "..") return std::nullopt;
    way.emplace_back("..");
  }
  way.insert(way.end(), target.begin() + static_cast<std::ptrdiff_t>(i), target.end());
  return way.empty() ? std::string(".") : joinSegments(way, separator);
}

namespace {

// Slash-path cleaning ("/" + p with dot segments resolved and repeated
// slashes collapsed), without the leading "/".
std::string CleanSlash(const std::string& p) { return joinSegments(cleanSegments(p, "/", true), '/'); }

// A profile naming an account gets that account's remote, or "" if no account has that ID, which
// Resolve reports as ErrSignedOut. Without a named account, the first account's remote is used,
// and "tsr-auth" when there are no accounts.
std::string RemoteFor(const config::Config& cfg, const config::Profile& p) {
  if (!p.Account.empty()) {
    for (const auto& a : cfg.Accounts) {
      if (a.ID == p.Account) return a.Remote;
    }
    return "";
  }
  if (!cfg.Accounts.empty()) return cfg.Accounts.front().Remote;
  return "tsr-auth";
}

}  // namespace

// Takes the extension from the last path element (either slash), case-insensitively:
// "C:\x\Report.DOCX" gives ".docx" and so Word. A name without a dot, or an unlisted extension,
// gives "".
std::string AppFor(const std::string& path) {
  size_t elem = path.find_last_of("/\\");
  std::string name = elem == std::string::npos ? path : path.substr(elem + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = ToLower(name.substr(dot));
  for (const char* e : {".doc", ".docx", ".docm", ".dotx", ".dotm", ".rtf"}) {
    if (ext == e) return "Microsoft Word";
  }
  for (const char* e : {".xls", ".xlsx", ".xlsm", ".xlsb", ".csv"}) {
    if (ext == e) return "Microsoft Excel";
  }
  for (const char* e : {".ppt", ".pptx", ".pptm", ".potx"}) {
    if (ext == e) return "Microsoft PowerPoint";
  }
  return "";
}

// Only the three names AppFor returns have a scheme; anything else, including "", gives "".
std::string SchemeFor(const std::string& app) {
  if (app == "Microsoft Word") return "ms-word:ofe|u|";
  if (app == "Microsoft Excel") return "ms-excel:ofe|u|";
  if (app == "Microsoft PowerPoint") return "ms-powerpoint:ofe|u|";
  return "";
}

// Besides the HTTP layer's own check, message texts are matched, which catches network errors
// passed through other layers.
bool isNetwork(const Error& err) {
  if (http::IsNetworkError(err)) return true;
  const std::string& text = err.Message();
  for (const char* s : {"no such host", "connection refused", "network is unreachable", "i/o timeout",
                        "context deadline exceeded", "TLS handshake"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

// Order matters: a signed-out drive comes first, then a graph refusal (401 or 403), then network
// trouble, then sign-in read failures whose message mentions rclone; anything else shows the raw
// message.
std::string Explain(const Error& err) {
  if (Is(err, ErrSignedOut)) return "This drive's Microsoft account is signed out. Open Nimbrel and sign in again.";
  if (const graph::Error* g = As<graph::Error>(err); g && (g->Status == 401 || g->Status == 403)) {
    return "Microsoft 365 refused the request. Open Nimbrel and sign in again.";
  }
  if (isNetwork(err)) {
    return "Nimbrel can't reach Microsoft 365 right now, so the document can't be opened. Check your connection "
           "and try again.";
  }
  if (err.Message().find("rclone") != std::string::npos) {
    return "Nimbrel can't read your sign-in. Open Nimbrel and sign in again. (" + err.Message() + ")";
  }
  return err.Message();
}

Result<Target> Resolve(const Context& ctx, const config::Config& cfg, const TokenFunc& token,
                       const std::string& path, const std::string& graph_root) {
  NIMBREL_ASSIGN_OR_RETURN(std::string abs, absPath(path));
  static const std::regex kDriveLetter("^[A-Za-z]:\\\\?$");
  const config::Profile* drive = nullptr;
  std::string rel;
  if (cfg.Profiles) {
    for (const config::Profile& p : *cfg.Profiles) {
      if (p.Backend != "graph" || p.DriveID.empty()) continue;
      NIMBREL_ASSIGN_OR_RETURN(std::string place, mount::MountPoint(p));
      // A bare drive root such as "C:" becomes "C:\", so the mount point is the root of that
      // drive.
      if (std::regex_match(place, kDriveLetter) && place.back() != '\\') place += '\\';
      auto r = relPath(place, abs);
      // A relative path starting with ".." lies outside this mount; the first profile that
      // contains the path wins.
      if (!r || r->starts_with("..")) continue;
      drive = &p;
      rel = *r;
      break;
    }
  }
  if (drive == nullptr) return Fail(ErrNotOnDrive);
  std::string remote = RemoteFor(cfg, *drive);
  if (remote.empty()) return Fail(ErrSignedOut);
  NIMBREL_ASSIGN_OR_RETURN(std::string access, token(ctx, remote));
  std::string root = graph_root;
  if (root.empty()) {
    NIMBREL_ASSIGN_OR_RETURN(root, graph::ServiceRoot());
  }
  graph::Client client(std::move(access), std::move(root));
  NIMBREL_ASSIGN_OR_RETURN(graph::Drive d, client.GetDrive(ctx, drive->DriveID));
  std::string slashed = rel;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // Joins the profile's path inside the drive with the relative path: Path "Docs" and rel
  // "sub\a.docx" give "Docs/sub/a.docx".
  std::string item_path = CleanSlash(drive->Path + "/" + slashed);
  // The item is only checked for existence; on failure, the error is wrapped with the relative
  // path in front.
  if (auto item = client.GetItem(ctx, drive->DriveID, item_path); !item) {
    std::string msg = rel + ": " + item.error().Message();
    return Fail(Error::Wrapped(std::move(msg), std::move(item).error()));
  }
  std::string web = d.WebURL;
  while (!web.empty() && web.back() == '/') web.pop_back();
  return Target{web + "/" + graph::EscapePath(item_path), AppFor(abs)};
}

}  // namespace nimbrel::opener
