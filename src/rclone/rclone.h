// Everything said to the rclone executable about remotes and folders: where
// rclone is, the remotes that hold each account's credentials, connection
// strings, folder listings, and rclone's error output as one sentence.
//
// Every operation starts rclone afresh, with its window hidden and no console
// of its own, tied to the caller's context (cancelling kills the process).
// Nothing here keeps a process or a cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::rclone {

// The legacy single-account remote.
inline constexpr std::string_view kLegacyRemote = "tsr-auth";
// Prefix of the one-remote-per-account names ("tsr-acct-1", "tsr-acct-2", ...).
inline constexpr std::string_view kAccountRemotePrefix = "tsr-acct-";

// The identity of Path's error. Its text begins with "rclone is not installed".
extern const ErrorKind kNotInstalled;

// The rclone executable, looked up afresh on every call: next to the running
// executable, then on the search path, then in the usual install folders.
[[nodiscard]] Result<std::filesystem::path> Path();

// From now on, Path finds rclone only where the service may run it from. On
// Windows the service runs as LocalSystem: rclone.exe is taken only from the
// running program's folder (the install folder, which only administrators
// can change), never from the search path or the user's profile. On Linux
// the service runs as the user and finds rclone as the user does.
void UseServiceLookup();

// The remote names of rclone's configuration, without their ":".
[[nodiscard]] Result<std::vector<std::string>> ListRemotes(const Context& ctx);
// True when rclone lists exactly this remote; false on any failure.
bool HasRemote(const Context& ctx, const std::string& name);
// The first of prefix+"1", prefix+"2", ... that rclone does not list.
[[nodiscard]] Result<std::string> FreeRemoteName(const Context& ctx, const std::string& prefix);

// A Microsoft remote ("onedrive") for one document library. `token` is the
// token blob of a sign-in.
[[nodiscard]] Status CreateRemote(const Context& ctx, const std::string& name, const std::string& token,
                                  const std::string& drive_id, const std::string& drive_type);
// A Google remote ("drive"); the client ID and secret are passed only when the
// ID is not empty.
[[nodiscard]] Status CreateDriveRemote(const Context& ctx, const std::string& name, const std::string& token,
                                       const std::string& client_id, const std::string& client_secret);

struct S3Options {
  std::string Provider;
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;    // may be empty
  std::string Endpoint;  // may be empty
};

// An S3 remote with fixed keys (no credentials from the environment).
[[nodiscard]] Status CreateS3Remote(const Context& ctx, const std::string& name, const S3Options& options);

[[nodiscard]] Status DeleteRemote(const Context& ctx, const std::string& name);

// The endpoint URL an S3 remote reaches: its "endpoint", else Amazon's for
// the AWS provider ("https://s3.<region>.amazonaws.com", or
// "https://s3.amazonaws.com" without a region). Empty for a remote of another
// type or an S3 remote with neither.
[[nodiscard]] Result<std::string> S3Endpoint(const Context& ctx, const std::string& remote);
// The same from the text of "rclone config dump".
[[nodiscard]] Result<std::string> S3EndpointIn(std::string_view dump, const std::string& remote);

// REMOTE:PATH, or REMOTE,key=value,...:PATH with the parameters in ascending
// byte order of their keys. A value holding a comma, a colon, a double quote
// or a blank is written in double quotes, inner double quotes doubled.
std::string ConnectionString(std::string_view remote, const std::map<std::string, std::string>& params,
                             std::string_view path);

// A name usable in file names: "Team Files" gives "tsr-team-files", a text
// with no letters or digits gives "tsr-drive".
std::string Slug(std::string_view text);

// One entry of rclone's JSON listing.
struct Entry {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;

  bool operator==(const Entry&) const = default;
};

// The folders directly inside a connection string's location, sorted by
// lower-cased name. Runs within 60 seconds added to the caller's context.
[[nodiscard]] Result<std::vector<Entry>> ListDirs(const Context& ctx, const std::string& remote_path);

// Whether the service may mount a location for its user. The service acts
// with rights of its own (LocalSystem on Windows), so it refuses a location
// whose remote, followed through every remote it wraps (alias, crypt,
// chunker, compress, hasher, union, combine, ...) and with the location's own
// parameters, is a path of this computer, uses the local or the cache
// backend, or sets an option that runs a program here (webdav's
// bearer_token_command, any other "..._command" but sftp's server-side ones,
// sftp's ssh) or names a file or folder here ("..._file", "..._path").
// rclone's own dump of its configuration (the file of RCLONE_CONFIG) is read.
// On success gives the environment for the rclone that mounts the location:
// it pins the types and wrapped remotes that were checked and empties those
// options, so that a configuration changed after the check is not obeyed.
[[nodiscard]] Result<std::map<std::string, std::string>> VetServiceRemote(const Context& ctx,
                                                                          const std::string& location);

// rclone's error output as one readable sentence.
std::string Explain(std::string_view output);

}  // namespace nimbrel::rclone
