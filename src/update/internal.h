// Internals of the update subsystem, shared by its files and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "update/update.h"

namespace nimbrel::update {

// The feed document from its JSON text; errors read "latest.json: ...".
[[nodiscard]] Result<Latest> decodeLatest(std::string_view body);

// The host (and port, when the address has one) of an address, for messages.
std::string hostOf(std::string_view url);

// The local name of a downloaded file: the last path element of its address,
// query and fragment left out, percent escapes decoded. Fails with "the
// download has no file name" when that is empty, "." or "..", or when it
// would reach outside the download folder.
[[nodiscard]] Result<std::string> downloadFileName(std::string_view url);

// What the hand-over script needs to know.
struct Script {
  std::filesystem::path log;        // update.log
  std::string version;              // the release version
  int64_t pid = 0;                  // the running application
  std::filesystem::path installer;  // the verified installer
  std::filesystem::path program;    // the executable started again afterwards
  std::filesystem::path result;     // the file the script writes the installer's exit code to
  std::string sha256;               // the installer's checksum and size as the feed gave them,
  int64_t size = 0;                 // checked again by the step that starts the installer
  bool elevate = false;             // Linux: ask for approval through pkexec even as root
  std::filesystem::path runner;     // Windows: the program whose copy beside update.cmd runs
                                    // kRunInstallerCommand (this program)
};

// The text of update.cmd, lines ended by a single line feed, all ASCII: the
// paths are read from the environment variables below. Fails when the version
// holds characters the batch language treats specially, or any non-ASCII one,
// and when the checksum is not 64 hexadecimal digits.
[[nodiscard]] Result<std::string> scriptText(const Script& script);

// The variables the script reads its paths from.
inline constexpr std::string_view kScriptLogVar = "NIMBREL_UPDATE_LOG";
inline constexpr std::string_view kScriptInstallerVar = "NIMBREL_INSTALLER";
inline constexpr std::string_view kScriptAppVar = "NIMBREL_APP";
inline constexpr std::string_view kScriptResultVar = "NIMBREL_UPDATE_RESULT";
// The copy of the program that checks and starts the installer, set when the
// script starts (it lies in the script's own new folder).
inline constexpr std::string_view kScriptRunnerVar = "NIMBREL_UPDATE_RUNNER";
// The name of that copy. Not the installation's own file: the installer
// waits for that to be free.
inline constexpr std::string_view kRunnerName = "Nimbrel.exe";

// The file the hand-over writes the installer's exit code to, update.result
// beside the marker: the next start knows the installer has finished.
[[nodiscard]] Result<std::filesystem::path> resultPath();

// The exit codes of the step that checks the installer where the user can no
// longer change it and then runs it: Linux's privileged step, which copies
// the package into a folder of root's; Windows' kRunInstallerCommand, which
// copies it into a file only administrators and the system may change and
// holds that open against deleting.
inline constexpr int kExitCopyFailed = 90;  // the package could not be copied or opened
inline constexpr int kExitSizeMismatch = 91;
inline constexpr int kExitChecksumMismatch = 92;
inline constexpr int kExitStartFailed = 93;  // the checked installer could not be started

// The checksum as the script and the step carry it: 64 lower-case
// hexadecimal digits, or nothing when `sha256` is not a SHA-256 in
// hexadecimal.
std::optional<std::string> checksumText(std::string_view sha256);

// Copies the installer into a new file that only administrators and the
// system may change, checking the size (0: not checked) and SHA-256 of what
// it copies; checks the copy again through a handle that keeps it from being
// written, replaced, renamed or deleted, then starts it with "/S" (raising
// the administrator prompt its manifest asks for), waits for it and deletes
// it. Windows; on Linux it refuses.
InstallerRun runCheckedInstaller(const std::filesystem::path& installer, int64_t size, const std::string& sha256);

#ifdef _WIN32
// The installer's own copy, which is what runs on Windows: a new file beside
// the download whose access list lets this user only read and run it.
struct InstallerCopy {
  std::filesystem::path path;
  uint32_t volume = 0;  // which file it is: its volume and its number there
  uint64_t index = 0;
};

// Copies the installer into a new file of its own, checking the size (0: not
// checked) and SHA-256 of the bytes it copies; nothing when done, otherwise
// why not (the copy is gone then).
std::optional<InstallerRun> copyInstaller(const std::filesystem::path& installer, int64_t size,
                                          const std::string& sha256, InstallerCopy& copy);

// Opens the copy against change, checks that it is the file copyInstaller
// made and its size and SHA-256 once more, starts it and waits for it; the
// copy is deleted afterwards.
InstallerRun runInstallerCopy(const InstallerCopy& copy, int64_t size, const std::string& sha256);

// Deletes the copy if the file under its name is still the one made; false
// when it is not, or could not be deleted.
bool removeInstallerCopy(const InstallerCopy& copy);
#endif

// The script's environment variables and their values (the log is "NUL"
// without a log folder). Fails when a path holds a double quote or a line end.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> scriptEnvironment(const Script& script);

// True when a program in `dir` was installed by its installer.
bool installedIn(const std::filesystem::path& dir);

// The asset that installs on this system ("windows" or "linux").
const std::optional<Asset>& installerAsset(const Latest& latest);

// True when the running program was installed by this system's installer.
bool programInstalled();

// Checks everything the hand-over needs and returns what starts it; nothing
// is written before the check passed.
[[nodiscard]] Result<std::function<Status()>> prepareHandOver(const Script& script);

// The Windows hand-over: update.cmd in a new temporary folder, started
// hidden.
[[nodiscard]] Result<std::function<Status()>> prepareCmdHandOver(const Script& script);

// The Linux hand-over script: waits for the process, runs the privileged
// step, notes its exit code, removes the package once installed and starts
// the program again. Its arguments: log, pid, version, package, program,
// result file, then the privileged step's command (pkexec /bin/sh -c
// kDebRootStep ..., or /bin/sh -c kDebRootStep ... alone for root).
extern const char kDebHandOverScript[];
// The privileged step: copies the package into a new folder only root can
// write, checks its size and SHA-256 there and installs that copy with
// apt-get. Its arguments: package, size (0: not checked), SHA-256 in lower
// case, apt-get.
extern const char kDebRootStep[];

// Apply for a given program and process: the hand-over waits for `pid` to end
// and starts `program` again. `elevate` asks for approval through pkexec on
// Linux even when this process is root (as it is for every other user).
// `runner` is the program that checks and starts the installer on Windows
// (empty: this program).
[[nodiscard]] Status applyFor(const std::filesystem::path& installer, const Release& release, Logger& logger,
                              const std::filesystem::path& program, int64_t pid, bool elevate = false,
                              const std::filesystem::path& runner = {});

// ---- Per operating system ----

// Whether this platform hands over to an installer at all.
bool handOverSupported();

// The id of this process.
int64_t currentPid();

// Creates `folder` for downloads: its parents rwxr-xr-x, the folder itself
// rwx------ . An existing folder must be a real folder (not a link) owned by
// this user; one that others may write to is made private.
[[nodiscard]] Status prepareDownloadFolder(const std::filesystem::path& folder);

// Creates a new folder under the temporary folder whose name begins with
// `prefix`.
[[nodiscard]] Result<std::filesystem::path> makeTempFolder(std::string_view prefix);

// Writes a whole file, replacing any earlier one, with the given permissions
// (POSIX mode bits; rw------- or rw-r--r--).
[[nodiscard]] Status writeFile(const std::filesystem::path& path, std::string_view data, int mode);

// A file being downloaded: created new with rw------- (an earlier file or
// link of that name is removed first), written in pieces, closed once.
class OutFile {
 public:
  [[nodiscard]] static Result<std::unique_ptr<OutFile>> Create(const std::filesystem::path& path);
  virtual ~OutFile() = default;
  [[nodiscard]] virtual Status Write(const char* data, size_t size) = 0;
  // Closes the file; a failure to close (or to flush) is the error.
  [[nodiscard]] virtual Status Close() = 0;
};

// Starts the script hidden, without a console of its own, through
// `cmd /c start /min "" <script>`, with `environment` added to this process's
// environment (as Unicode).
[[nodiscard]] Status startHelper(const std::filesystem::path& script,
                                 const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace nimbrel::update
