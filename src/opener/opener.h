// Opening a file of a mounted Microsoft 365 drive live in Office: from the
// file's path to its SharePoint address and the Office application for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace nimbrel::opener {

// No Microsoft 365 drive of the settings holds the file.
extern const ErrorKind ErrNotOnDrive;  // "not on a Nimbrel drive"
// No rclone remote is known for the drive's account.
extern const ErrorKind ErrSignedOut;  // "the drive's Microsoft account is signed out"

struct Target {
  std::string URL;  // the file's address in SharePoint or OneDrive
  std::string App;  // "Microsoft Word", "Microsoft Excel", "Microsoft PowerPoint" or ""
};

// An access token for an rclone remote.
using TokenFunc = std::function<Result<std::string>(const Context& ctx, const std::string& remote)>;

// The SharePoint address of a file on a Microsoft drive of the settings.
// `graph_root` is the Graph service root; empty means graph::ServiceRoot().
[[nodiscard]] Result<Target> Resolve(const Context& ctx, const config::Config& cfg, const TokenFunc& token,
                                     const std::string& path, const std::string& graph_root = "");

// Starts the application on the address (Windows: the Office link scheme
// through the URL handler; Linux: the address itself with xdg-open).
[[nodiscard]] Status Launch(const Target& target);
// Opens a local file with its default application (Windows: the shell's
// "open" verb on the file itself, never through a command interpreter, so
// that no character of a file name is read as a command).
[[nodiscard]] Status LaunchLocal(const std::string& path);
// The Office application for a file name, by its extension.
std::string AppFor(const std::string& path);
// A sentence for the user.
std::string Explain(const Error& err);
// Shows a message box and returns when it is closed.
[[nodiscard]] Status Alert(const std::string& title, const std::string& message);
// Whether the error means the service cannot be reached.
bool isNetwork(const Error& err);

// The Office link scheme of an application ("ms-word:ofe|u|"), "" for none.
std::string SchemeFor(const std::string& app);

// The program and arguments each launcher runs (tests check them as they are).
struct Invocation {
  std::string program;
  std::vector<std::string> args;
};
Invocation LaunchCommand(const Target& target);
Invocation LaunchLocalCommand(const std::string& path);  // Linux only: Windows runs no program for it
Invocation AlertCommand(const std::string& title, const std::string& message);

// Internal: the segments of a path split at any of `separators`, with empty
// and "." segments dropped and ".." resolved; a ".." that climbs above the
// start is dropped when the path is rooted and kept otherwise. Shared by the
// path rules of every operating system.
std::vector<std::string> cleanSegments(std::string_view path, std::string_view separators, bool rooted);
// The segments joined with `separator`.
std::string joinSegments(const std::vector<std::string>& segments, char separator);
// The relative path from the cleaned segments `base` to `target` ("." for the
// same place), segments compared with `same`; nothing when the way would lead
// back through a ".." of the base.
std::optional<std::string> relativeSegments(const std::vector<std::string>& base,
                                            const std::vector<std::string>& target,
                                            bool (*same)(const std::string&, const std::string&), char separator);

// Internal, per operating system: the absolute cleaned form of a path, and a
// path relative to a base with the platform's rules (case-insensitive on
// Windows); a failure when there is none.
[[nodiscard]] Result<std::string> absPath(const std::string& path);
[[nodiscard]] Result<std::string> relPath(const std::string& base, const std::string& target);
// Whether standard error is a character device (a console or terminal).
bool stderrIsConsole();
// This process's ID.
int64_t processID();

}  // namespace nimbrel::opener
