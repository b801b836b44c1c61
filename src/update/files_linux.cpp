#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/quote.h"
#include "shell/shell.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

Status writeAll(int fd, const char* data, size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

class PosixOutFile : public OutFile {
 public:
  PosixOutFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixOutFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(const char* data, size_t size) override {
    if (fd_ < 0) return Fail(FileError("write", path_, EBADF));
    return writeAll(fd_, data, size, path_);
  }
  Status Close() override {
    if (fd_ < 0) return Ok();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Fail(FileError("close", path_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

bool handOverSupported() { return true; }

const std::optional<Asset>& installerAsset(const Latest& latest) { return latest.linux_package; }

// The same test as the uninstall's: the Debian package "nimbrel" owns the
// running program (dpkg -S).
bool programInstalled() { return !shell::Uninstaller().empty(); }

Result<std::filesystem::path> DownloadFolder() {
  // The user's cache folder, not the shared temporary one.
  auto cache = Getenv("XDG_CACHE_HOME");
  if (cache && !cache->empty() && PathFromText(*cache).is_absolute()) {
    return PathFromText(*cache) / "Nimbrel" / "updates";
  }
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path home, HomeDir());
  return home / ".cache" / "Nimbrel" / "updates";
}

// The paths and the version arrive as arguments ("$1" ...), never as part of
// the script's text. Progress goes to the hand-over log, as on Windows. The
// privileged step gets absolute paths only: pkexec starts it in root's home
// folder with an environment of its own.
const char kDebHandOverScript[] = R"(log=$1 pid=$2 version=$3 deb=$4 app=$5 result=$6
shift 6
echo "$(date '+%Y-%m-%d %H:%M:%S') update to $version: waiting for pid $pid" >>"$log"
while kill -0 "$pid" 2>/dev/null; do sleep 1; done
echo "running installer" >>"$log"
"$@" </dev/null >>"$log" 2>&1
code=$?
echo "installer exit code $code" >>"$log"
if [ -n "$result" ]; then echo "$code" >"$result"; fi
if [ "$code" -eq 0 ]; then rm -f -- "$deb"; fi
"$app" </dev/null >/dev/null 2>&1 &
echo "started $!" >>"$log"
)";

// Runs as root. The package waited in the user's folder, where any program
// of that user could have replaced it: what apt-get installs is a copy in a
// new folder only root can write, checked there.
const char kDebRootStep[] = R"sh(src=$1 size=$2 sum=$3 apt=$4
umask 077
dir=$(mktemp -d) || exit 90
copy="$dir/${src##*/}"
if ! cp -- "$src" "$copy"; then rm -rf -- "$dir"; exit 90; fi
if [ "$size" != 0 ] && [ "$(stat -c %s -- "$copy")" != "$size" ]; then
  echo "the package's size does not match latest.json; not installing it" >&2
  rm -rf -- "$dir"; exit 91
fi
got=$(sha256sum -- "$copy") || got=
if [ "${got%% *}" != "$sum" ]; then
  echo "the package's checksum does not match latest.json; not installing it" >&2
  rm -rf -- "$dir"; exit 92
fi
DEBIAN_FRONTEND=noninteractive "$apt" install -y "$copy"
code=$?
rm -rf -- "$dir"
exit $code
)sh";

Result<std::function<Status()>> prepareHandOver(const Script& script) {
  const std::string deb = PathText(script.installer.filename());
  if (!deb.ends_with(".deb")) {
    return Fail(Sprintf("%s is not a Debian package", GoQuote(deb).c_str()));
  }
  if (!script.installer.is_absolute() || !script.program.is_absolute()) {
    return Fail("the update needs absolute paths");
  }
  auto apt = LookPath("apt-get");
  if (!apt) return Fail("apt-get is not installed: install the package from the web site with your package manager");
  const auto checked = checksumText(script.sha256);
  if (!checked) return Fail("the release has no valid SHA-256 checksum; not installing it");
  const std::string& sum = *checked;
  std::vector<std::string> step;
  if (script.elevate || ::geteuid() != 0) {
    auto pkexec = LookPath("pkexec");
    if (!pkexec) return Fail("administrator approval cannot be asked for: pkexec is not installed");
    step.push_back(PathText(*pkexec));
  }
  // Root's shell is the system's, never one found on the user's search path.
  step.insert(step.end(), {"/bin/sh", "-c", kDebRootStep, "nimbrel-update-root", PathText(script.installer),
                           std::to_string(script.size > 0 ? script.size : 0), sum, PathText(*apt)});
  const std::string shell = "/bin/sh";

  // The helper outlives this process: a first shell starts it in a session
  // of its own and ends at once.
  Command cmd{shell,
              {"-c",
               "script=$1; shift; if command -v setsid >/dev/null 2>&1; then setsid \"$0\" -c \"$script\" "
               "nimbrel-update \"$@\" </dev/null >/dev/null 2>&1 & else \"$0\" -c \"$script\" nimbrel-update "
               "\"$@\" </dev/null >/dev/null 2>&1 & fi",
               shell, kDebHandOverScript, script.log.empty() ? std::string("/dev/null") : PathText(script.log),
               std::to_string(script.pid), script.version, PathText(script.installer), PathText(script.program),
               PathText(script.result)}};
  for (std::string& a : step) cmd.args.push_back(std::move(a));
  return std::function<Status()>([cmd = std::move(cmd)]() -> Status {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto out = Run(ctx, cmd, Capture::kCombined);
    cancel();
    if (!out) return Fail(Wrap(std::move(out).error(), "start the update helper"));
    if (!out->status.Success()) return Fail(Wrap(ExitError(out->status), "start the update helper"));
    return Ok();
  });
}

InstallerRun runCheckedInstaller(const std::filesystem::path&, int64_t, const std::string&) {
  // The package is checked and installed by the privileged step
  // (kDebRootStep), in a copy only root can write.
  return {1, Sprintf("%s is the Windows hand-over's step; this system installs the package with apt-get",
                     kRunInstallerCommand)};
}

int64_t currentPid() { return static_cast<int64_t>(::getpid()); }

Status prepareDownloadFolder(const std::filesystem::path& folder) {
  // The folder usually sits in the shared temporary folder, where anyone may
  // have created that name first: it is used only when it is ours.
  std::filesystem::path dir = folder.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  if (dir.has_parent_path()) NIMBREL_RETURN_IF_ERROR(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(FileError("mkdir", dir, errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(FileError("stat", dir, errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Fail(Sprintf("the download folder %s is not a folder of its own", PathText(dir).c_str()));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(Sprintf("the download folder %s belongs to another user", PathText(dir).c_str()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(FileError("chmod", dir, errno));
  return Ok();
}

Result<std::filesystem::path> makeTempFolder(std::string_view prefix) {
  std::string templ = PathText(TempDir() / (std::string(prefix) + "XXXXXX"));
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(FileError("mkdtemp", templ, errno));
  return std::filesystem::path(buf.data());
}

Status writeFile(const std::filesystem::path& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(FileError("open", path, errno));
  // An earlier file keeps its mode through O_TRUNC; it gets the one asked for.
  Status result = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? Ok() : Fail(FileError("chmod", path, errno));
  if (result) result = writeAll(fd, data.data(), data.size(), path);
  if (::close(fd) != 0 && result && errno != EINTR) result = Fail(FileError("close", path, errno));
  return result;
}

Result<std::unique_ptr<OutFile>> OutFile::Create(const std::filesystem::path& path) {
  // A new file, never one that is already there: whatever stood under that
  // name (a file of an earlier try, a link) goes first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(FileError("remove", path, errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(FileError("create", path, errno));
  return std::unique_ptr<OutFile>(new PosixOutFile(fd, path));
}

Status startHelper(const std::filesystem::path&, const std::vector<std::pair<std::string, std::string>>&) {
  return Fail("there is no command interpreter for the update script on this system");
}

}  // namespace nimbrel::update
