// The process entry: command selection, the usage text, exit statuses, the
// log files of the commands, and the tray command's front-end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace nimbrel::cli {

// The program's version text, fixed at build time ("0.3.3").
std::string_view Version();

// The usage text, every line ending in a line feed.
std::string Usage();

// Runs the command line (the arguments after the program name) and returns
// the exit status: 0 on success, 1 when the command failed (after an
// "error: " line on standard error), 2 for a command word that names no
// command (after the usage text).
int Main(const std::vector<std::string>& args);

// The arguments of this process after the program name, as UTF-8 (on Windows
// read from the process's own wide command line).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Writes to standard output as it is at the time of the call; failures are
// ignored. (Standard error goes through StderrSink.)
void WriteStdout(std::string_view text);

// Makes sure standard input, output and error are open (Linux; on /dev/null
// when the parent closed them), so that no file opened later takes one of
// their numbers and receives what is meant for the stream. Called first
// thing in main.
void ensureStdStreams();

// Attaches the process to the console of its parent (Windows; nothing on
// Linux), so that the output of a command started from a terminal reaches it.
void attachConsole();

// A command's structured logger and the function that closes its file.
struct FileLog {
  std::shared_ptr<Logger> logger;
  std::function<void()> close;
};

// Opens the log file `name` ("app.log", "service.log", ...) in the log folder
// for appending and returns a logger at `level` that writes every record to
// the file and then to standard error. When the folder or the file cannot be
// had it writes to standard error only and close does nothing. A `folder`
// given replaces the log folder.
FileLog fileLogger(const std::string& name, Level level, const std::filesystem::path& folder = {});

// The command front-ends, each in a file of its own (mount.cpp, open.cpp,
// ...), each given the arguments after its command word.
[[nodiscard]] Status runMount(const std::vector<std::string>& args);
[[nodiscard]] Status runOpen(const std::vector<std::string>& args);
[[nodiscard]] Status runIcon(const std::vector<std::string>& args);
[[nodiscard]] Status runService(const std::vector<std::string>& args);
[[nodiscard]] Status runShell(const std::vector<std::string>& args);
[[nodiscard]] Status runDoctor(const std::vector<std::string>& args);

// The files a service installed by an elevated `service install` uses, as
// the installing user named them; empty ones are found as usual.
struct ServiceFiles {
  std::string config;
  std::string rclone_config;
  std::string home;
};
// Installs the service for those files (on Windows none can be named: the
// elevated run finds them itself).
[[nodiscard]] Status installService(const ServiceFiles& files);

// Whether the service acts with more rights than the user whose drives it
// mounts, and so checks every drive's remote before mounting it: on Windows
// it runs as LocalSystem; the Linux unit runs it as that user.
extern const bool kServiceOutranksUser;

// The `tray` command: its flags, its log, then the desktop application.
[[nodiscard]] Status runTray(const std::vector<std::string>& args);
// The `quit` command: asks the running desktop application of this user to
// quit and waits for it to end (the installer runs it before replacing the
// program).
[[nodiscard]] Status runQuit(const std::vector<std::string>& args);

// Starts the desktop application on `page` (the -show value, possibly empty)
// and returns when it has quit.
[[nodiscard]] Status startDesktop(std::string_view version, std::shared_ptr<Logger> logger, std::string_view page);

}  // namespace nimbrel::cli
