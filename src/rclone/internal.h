// Internals of the rclone integration, shared between its files and reached
// by its tests.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "rclone/auth.h"

namespace nimbrel::rclone {

// The executable's file name on this system ("rclone.exe" or "rclone").
extern const char* const kExecutableName;

// The install folders searched after the search path, in order, each only when
// its base is known.
std::vector<std::filesystem::path> candidatePaths();

// Whether the service's lookup differs from the user's (Windows).
extern const bool kServiceLooksBesideProgramOnly;
// The service's lookup: rclone beside the running program, nothing else.
[[nodiscard]] Result<std::filesystem::path> serviceLookup(const std::optional<std::filesystem::path>& exe_dir);

// The lookup of Path with its inputs given: the running executable's folder
// (when known), then the search path, then the candidates.
[[nodiscard]] Result<std::filesystem::path> lookup(const std::optional<std::filesystem::path>& exe_dir,
                                                   const std::vector<std::filesystem::path>& candidates);

// The text trimmed of blanks, split at line feeds, last piece.
std::string lastLine(std::string_view text);
// The text without leading and trailing blanks.
std::string_view trimSpace(std::string_view text);

// A remote's settings, in order.
using Params = std::vector<std::pair<std::string, std::string>>;

// Creates the remote through `rclone rcd` (its remote control's
// config/create, not interactive), so that no setting appears on a command
// line, and checks that the remote is listed afterwards.
[[nodiscard]] Status createRemote(const Context& ctx, const std::string& name, const std::string& type,
                                  const Params& params);

// The start of the environment variables rclone reads a backend's options
// from: "RCLONE_DRIVE_" for "drive".
std::string backendEnvironmentPrefix(std::string_view backend);

// The token of `rclone authorize` output, in any of its printed forms.
[[nodiscard]] Result<TokenText> decodeAuthorizeOutput(std::string_view text);
// The text between "--->" and "<---End paste", blanks next to the markers
// removed; nothing when the markers are missing.
std::optional<std::string> findTokenText(std::string_view output);
// The first local sign-in address in a line, if any.
std::optional<std::string> findAuthAddress(std::string_view line);

// Reads a token record; an error when the text is not one.
[[nodiscard]] Result<Token> parseToken(std::string_view json);

// The clock-driven forms of FreshToken and of a token source.
[[nodiscard]] Result<TokenText> freshToken(const Context& ctx, const std::string& remote, Clock& clock);
using FetchFunc = std::function<Result<Token>(const Context& ctx)>;
TokenFunc newTokenSource(const std::string& remote, Clock& clock, FetchFunc fetch);

// A free TCP port on the loopback interface.
[[nodiscard]] Result<int> freePort();

// Runs rclone (found by Path) with these arguments, tied to the context.
[[nodiscard]] Result<RunOutput> runRclone(const Context& ctx, std::vector<std::string> args,
                                          Capture capture = Capture::kSeparate);
// The error of a run that could not be started, behind the step's prefix
// ("rclone config dump: ..."); "rclone is not installed" passes unchanged.
Error startError(Error err, std::string_view step);
// The error of a run that did not succeed: the context's error when the
// context ended, otherwise the exit status.
Error runError(const Context& ctx, const RunOutput& out);

// Whether a one-letter remote name is a drive letter, that is a local path
// (Windows).
extern const bool kDriveLetterPaths;

// A location handed to rclone, read as rclone 1.60 reads it.
struct ParsedLocation {
  bool local = false;                         // a path of this computer, no remote
  std::string name;                           // "remote", or ":backend" for a remote made on the fly
  std::map<std::string, std::string> params;  // the connection string's parameters
  std::string path;
};
[[nodiscard]] Result<ParsedLocation> parseLocation(std::string_view location, bool drive_letters);

// rclone's configuration: each remote's options by name.
using Sections = std::map<std::string, std::map<std::string, std::string>>;
// The sections of `rclone config dump` output.
[[nodiscard]] Result<Sections> parseDump(std::string_view json);
// VetServiceRemote with the configuration given.
[[nodiscard]] Result<std::map<std::string, std::string>> vetRemote(const Sections& sections, std::string_view location,
                                                                   bool drive_letters);

}  // namespace nimbrel::rclone
