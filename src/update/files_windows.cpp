#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/shell_windows.h"
#include "base/win_text.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

// The system's message in lower case, as error texts begin.
std::string systemText(DWORD code) {
  std::string text = win::SystemMessage(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Status writeAll(HANDLE h, const char* data, size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr)) return Fail(FileError("write", path, GetLastError()));
    data += written;
    size -= written;
  }
  return Ok();
}

class WinOutFile : public OutFile {
 public:
  WinOutFile(HANDLE h, std::filesystem::path path) : h_(h), path_(std::move(path)) {}
  ~WinOutFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Status Write(const char* data, size_t size) override {
    if (h_ == INVALID_HANDLE_VALUE) return Fail(FileError("write", path_, ERROR_INVALID_HANDLE));
    return writeAll(h_, data, size, path_);
  }
  Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Ok();
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return Fail(FileError("close", path_, GetLastError()));
    return Ok();
  }

 private:
  HANDLE h_;
  std::filesystem::path path_;
};

// The SID of the user this process runs as.
std::vector<BYTE> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  std::vector<BYTE> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    sid.assign(static_cast<BYTE*>(s), static_cast<BYTE*>(s) + GetLengthSid(s));
  }
  CloseHandle(token);
  return sid;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Administrators and the system may write anywhere anyway.
bool trusted(PSID sid, PSID user) {
  return EqualSid(sid, user) || isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid);
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Access that lets someone put or change a file in the folder.
constexpr DWORD kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The folder's owner must be this user (or the administrators or the
// system); an access list that lets anyone else write is replaced by one
// for this user and the system only, not inherited.
Status checkFolderSecurity(const std::filesystem::path& folder) {
  std::vector<BYTE> user = currentUserSid();
  if (user.empty()) return Fail(Sprintf("the download folder %s: %s", PathText(folder).c_str(), "no user token"));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc =
      GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return Fail(FileError("read the access list of", folder, rc));
  std::unique_ptr<void, LocalFreer> sd(raw);
  if (owner == nullptr || !trusted(owner, user.data())) {
    return Fail(Sprintf("the download folder %s belongs to another user", PathText(folder).c_str()));
  }
  bool others_write = dacl == nullptr;  // no list at all: everyone may do everything
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && !others_write; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if ((allowed->Mask & kWriteAccess) != 0 && !trusted(sid, user.data())) others_write = true;
  }
  if (!others_write) return Ok();

  // This user and the system, full control, for the folder and what it holds.
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size)) {
    return Fail(FileError("make private", folder, GetLastError()));
  }
  EXPLICIT_ACCESSW entries[2] = {};
  PSID sids[2] = {user.data(), system_sid};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_USER;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL fresh = nullptr;
  rc = SetEntriesInAclW(2, entries, nullptr, &fresh);
  if (rc != ERROR_SUCCESS) return Fail(FileError("make private", folder, rc));
  std::unique_ptr<void, LocalFreer> fresh_owner(fresh);
  std::wstring name = folder.wstring();
  rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, fresh,
                             nullptr);
  if (rc != ERROR_SUCCESS) return Fail(FileError("make private", folder, rc));
  return Ok();
}

}  // namespace

bool handOverSupported() { return true; }

const std::optional<Asset>& installerAsset(const Latest& latest) { return latest.windows; }

bool programInstalled() {
  auto exe = ExecutablePath();
  return exe && installedIn(exe->parent_path());
}

Result<std::function<Status()>> prepareHandOver(const Script& script) { return prepareCmdHandOver(script); }

Result<std::filesystem::path> DownloadFolder() { return TempDir() / "nimbrel-updates"; }

int64_t currentPid() { return static_cast<int64_t>(GetCurrentProcessId()); }

Status prepareDownloadFolder(const std::filesystem::path& folder) {
  // The temporary folder is usually the user's own, but it can be moved
  // anywhere (TEMP): the download folder must be a real folder, not a
  // junction or link that leads elsewhere, owned by this user and written by
  // no one else.
  NIMBREL_RETURN_IF_ERROR(MakeDirs(folder));
  DWORD attrs = GetFileAttributesW(folder.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(FileError("stat", folder, GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(Sprintf("the download folder %s is not a folder of its own", PathText(folder).c_str()));
  }
  // As on Linux: the folder is this user's, and no one else may write to it.
  return checkFolderSecurity(folder);
}

Result<std::filesystem::path> makeTempFolder(std::string_view prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = TempDir() / PathFromText(Sprintf("%.*s%08x", static_cast<int>(prefix.size()),
                                                                 prefix.data(), static_cast<unsigned>(random())));
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return Fail(FileError("mkdir", dir, code));
  }
  return Fail(Sprintf("mkdir %s: no free name", PathText(TempDir()).c_str()));
}

Status writeFile(const std::filesystem::path& path, std::string_view data, int) {
  // The access list of the folder decides who may read the file.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(FileError("open", path, GetLastError()));
  Status result = writeAll(h, data.data(), data.size(), path);
  if (!CloseHandle(h) && result) result = Fail(FileError("close", path, GetLastError()));
  return result;
}

Result<std::unique_ptr<OutFile>> OutFile::Create(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return Fail(FileError("remove", path, code));
  }
  // Not shared while it is written: nothing else can change it under us.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(FileError("create", path, GetLastError()));
  return std::unique_ptr<OutFile>(new WinOutFile(h, path));
}

namespace {

// This process's environment with `add` set in it, as a Unicode environment
// block (entries sorted by name without regard to case, as Windows keeps
// them; names compared the same way).
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>>& add) {
  auto upper = [](std::wstring s) {
    CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // upper-case name, "NAME=value"
  for (const auto& [name, value] : add) {
    const std::wstring wide = win::Widen(name);
    entries.emplace_back(upper(wide), wide + L"=" + win::Widen(value));
  }
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      // Entries such as "=C:=C:\\" hide their name behind a leading "=".
      const size_t eq = entry.find(L'=', 1);
      const std::wstring name = upper(entry.substr(0, eq));
      bool replaced = false;
      for (const auto& [n, value] : add) replaced = replaced || upper(win::Widen(n)) == name;
      if (!replaced) entries.emplace_back(name, entry);
    }
    FreeEnvironmentStringsW(block);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring out;
  for (const auto& [name, entry] : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The path of the file an open handle names, without the "\\?\" prefix
// that the shell does not take: its folders are real ones (no junction or
// link on the way), each holding the open file.
Result<std::wstring> finalPath(HANDLE file) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Fail(Error(systemText(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      if (buf.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buf.substr(8);
      if (buf.starts_with(L"\\\\?\\")) return buf.substr(4);
      return buf;
    }
    buf.assign(n, L'\0');
  }
  return Fail("the path keeps changing");
}

// Starts the installer with /S through the shell, which raises the
// administrator prompt, and waits for it; its exit code, or why it did not
// start. shell32 comes from the system folder only.
InstallerRun startAndWait(const std::wstring& installer) {
  const win::ShellExecuteExFn shell_execute = win::SystemShellExecuteEx();
  if (shell_execute == nullptr) {
    return {kExitStartFailed, "start the installer: " + systemText(GetLastError())};
  }
  // The shell may hand the start to COM objects of its own.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = installer.c_str();
  info.lpParameters = L"/S";
  info.nShow = SW_HIDE;
  const BOOL started = shell_execute(&info);
  const DWORD error = started ? ERROR_SUCCESS : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) {
    // Declined at the prompt: the code the next start reads as such.
    if (error == ERROR_CANCELLED) return {static_cast<int>(ERROR_CANCELLED), "administrator approval was not given"};
    return {kExitStartFailed, "start the installer: " + systemText(error)};
  }
  if (info.hProcess == nullptr) return {kExitStartFailed, "the installer did not start"};
  UniqueHandle process(info.hProcess);
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    return {kExitStartFailed, "wait for the installer: " + systemText(GetLastError())};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return {kExitStartFailed, "the installer's exit code: " + systemText(GetLastError())};
  }
  return {static_cast<int>(code), ""};
}

}  // namespace

namespace {

// Read and run: what the user and the file's owner may do with the copy.
constexpr DWORD kReadAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

// A security descriptor for the installer's copy: its list is protected (no
// entry inherited from the folder) and lets this user read and run the file
// and nothing more, administrators and the system do everything. The owner
// entry (OWNER RIGHTS) takes from the file's owner, this user, the right to
// change the list that owners otherwise always have: no program of the user
// can open the copy for writing, nor map it writable, nor give itself those
// rights.
class CopySecurity {
 public:
  bool Init() {
    std::vector<BYTE> user = currentUserSid();
    if (user.empty()) return false;
    user_ = std::move(user);
    SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    if (!AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &owner_rights_)) {
      return false;
    }
    DWORD admins_size = sizeof admins_;
    DWORD system_size = sizeof system_;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &admins_size) ||
        !CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &system_size)) {
      return false;
    }
    const struct {
      PSID sid;
      DWORD access;
    } entries[] = {
        {user_.data(), kReadAndRun},
        {owner_rights_, kReadAndRun},
        {admins_, FILE_ALL_ACCESS},
        {system_, FILE_ALL_ACCESS},
    };
    DWORD size = sizeof(ACL);
    for (const auto& e : entries) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(e.sid);
    acl_.assign(size, 0);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, size, ACL_REVISION)) return false;
    for (const auto& e : entries) {
      if (!AddAccessAllowedAce(acl, ACL_REVISION, e.access, e.sid)) return false;
    }
    if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &sd_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }
  ~CopySecurity() {
    if (owner_rights_ != nullptr) FreeSid(owner_rights_);
  }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  std::vector<BYTE> user_;
  PSID owner_rights_ = nullptr;
  BYTE admins_[SECURITY_MAX_SID_SIZE] = {};
  BYTE system_[SECURITY_MAX_SID_SIZE] = {};
  std::vector<BYTE> acl_;  // DWORD-aligned by the allocator
  SECURITY_DESCRIPTOR sd_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

// Which file an open handle holds: its volume and its number there.
bool identityOf(HANDLE file, uint32_t& volume, uint64_t& index) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Deletes the file once the handle, opened for deleting, is closed.
bool deleteThrough(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

InstallerRun sizeMismatch() {
  return {kExitSizeMismatch, "the installer's size does not match latest.json; not installing it"};
}

InstallerRun checksumMismatch() {
  return {kExitChecksumMismatch, "the installer's checksum does not match latest.json; not installing it"};
}

// Reads `file` to its end, feeding each piece to `hasher` and to `piece`
// (which may refuse it) and counting the bytes in `total`; nothing when it
// got to the end, otherwise why not.
template <class Piece>
std::optional<InstallerRun> readAll(HANDLE file, const std::filesystem::path& path, Sha256Hasher& hasher,
                                    int64_t& total, Piece piece) {
  std::vector<char> buf(256 * 1024);
  total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      return InstallerRun{kExitCopyFailed, FileError("read", path, GetLastError()).Message()};
    }
    if (got == 0) return std::nullopt;
    hasher.Update(buf.data(), got);
    total += got;
    if (auto refused = piece(buf.data(), got)) return refused;
  }
}

}  // namespace

std::optional<InstallerRun> copyInstaller(const std::filesystem::path& installer, int64_t size,
                                          const std::string& sha256, InstallerCopy& copy) {
  // Open, shared for reading only, while it is copied: no process can open
  // it for writing, replace, rename or delete it in the meantime.
  UniqueHandle file(CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return InstallerRun{kExitCopyFailed, FileError("open", installer, GetLastError()).Message()};
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return InstallerRun{kExitCopyFailed, Sprintf("%s is not a file", PathText(installer).c_str())};
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file.get(), &length)) {
    return InstallerRun{kExitCopyFailed, FileError("stat", installer, GetLastError()).Message()};
  }
  if (size > 0 && length.QuadPart != size) return sizeMismatch();

  // A program of the user that mapped the download writable before it was
  // opened here could still change it: what runs is a new file beside it
  // that only administrators and the system may change, written from the
  // very bytes that are checked. A new name each time, never an existing
  // file or link.
  CopySecurity security;
  if (!security.Init()) {
    return InstallerRun{kExitCopyFailed, Sprintf("the installer's copy: %s", systemText(GetLastError()).c_str())};
  }
  std::random_device random;
  std::filesystem::path path;
  UniqueHandle out;
  for (int attempt = 0; attempt < 100 && out == nullptr; ++attempt) {
    path = installer.parent_path() /
           PathFromText(Sprintf("%s-%08x%s", PathText(installer.stem()).c_str(), static_cast<unsigned>(random()),
                                PathText(installer.extension()).c_str()));
    // The handle that creates the file may write it and delete it, whatever
    // its list says; nothing else may open it while it is written.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, security.Attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.reset(h);
      break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return InstallerRun{kExitCopyFailed, FileError("create", path, code).Message()};
    }
  }
  if (out == nullptr) {
    return InstallerRun{kExitCopyFailed, Sprintf("create a copy of %s: no free name", PathText(installer).c_str())};
  }
  // Whatever goes wrong from here on, the copy goes.
  auto refuse = [&](InstallerRun run) {
    deleteThrough(out.get());
    return std::optional<InstallerRun>(std::move(run));
  };

  Sha256Hasher hasher;
  int64_t total = 0;
  if (auto failed = readAll(file.get(), installer, hasher, total, [&](const char* data, DWORD n) {
        std::optional<InstallerRun> refused;
        if (Status written = writeAll(out.get(), data, n, path); !written) {
          refused = InstallerRun{kExitCopyFailed, written.error().Message()};
        }
        return refused;
      })) {
    return refuse(std::move(*failed));
  }
  if (size > 0 && total != size) return refuse(sizeMismatch());
  if (Hex(hasher.Final()) != sha256) return refuse(checksumMismatch());
  if (!identityOf(out.get(), copy.volume, copy.index)) {
    return refuse({kExitCopyFailed, FileError("stat", path, GetLastError()).Message()});
  }
  if (!FlushFileBuffers(out.get())) {
    return refuse({kExitCopyFailed, FileError("write", path, GetLastError()).Message()});
  }
  copy.path = path;
  HANDLE h = out.release();
  if (!CloseHandle(h)) {
    const DWORD code = GetLastError();
    removeInstallerCopy(copy);
    return InstallerRun{kExitCopyFailed, FileError("close", path, code).Message()};
  }
  return std::nullopt;
}

bool removeInstallerCopy(const InstallerCopy& copy) {
  // Only the file that was made: whatever another program put under its
  // name stays. The copy's own list grants no deletion; the folder, the
  // user's own, does. A virus scanner may still hold the file for a moment
  // after the installer has ended.
  UniqueHandle file;
  for (int attempt = 0; attempt < 20; ++attempt) {
    file.reset(CreateFileW(copy.path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
    Sleep(100);
  }
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  uint32_t volume = 0;
  uint64_t index = 0;
  if (!identityOf(file.get(), volume, index) || volume != copy.volume || index != copy.index) return false;
  return deleteThrough(file.get());
}

namespace {

// Checks the copy again through a handle that keeps it from being written,
// replaced, renamed or deleted, then starts it and waits for it.
InstallerRun checkAndRunCopy(const InstallerCopy& copy, int64_t size, const std::string& sha256) {
  // Open, shared for reading only, from the check until the installer has
  // ended: no process can write, replace, rename or delete the file in the
  // meantime, nor rename a folder above it.
  UniqueHandle file(CreateFileW(copy.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return {kExitCopyFailed, FileError("open", copy.path, GetLastError()).Message()};
  }
  // Between the copy's writing and this open another program of the user
  // could have put another file under its name: only the file that was made
  // runs, and only with the bytes that were checked.
  uint32_t volume = 0;
  uint64_t index = 0;
  if (!identityOf(file.get(), volume, index)) {
    return {kExitCopyFailed, FileError("stat", copy.path, GetLastError()).Message()};
  }
  if (volume != copy.volume || index != copy.index) {
    return {kExitChecksumMismatch, "the installer's checked copy was replaced before it ran; not installing it"};
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file.get(), &length)) {
    return {kExitCopyFailed, FileError("stat", copy.path, GetLastError()).Message()};
  }
  if (size > 0 && length.QuadPart != size) return sizeMismatch();
  Sha256Hasher hasher;
  int64_t total = 0;
  if (auto failed = readAll(file.get(), copy.path, hasher, total,
                            [](const char*, DWORD) { return std::optional<InstallerRun>(); })) {
    return std::move(*failed);
  }
  if (size > 0 && total != size) return sizeMismatch();
  if (Hex(hasher.Final()) != sha256) return checksumMismatch();
  // What starts is the file the handle holds, named by a path on which no
  // junction or link could be pointed elsewhere while it waits.
  auto path = finalPath(file.get());
  if (!path) {
    return {kExitCopyFailed, Sprintf("resolve %s: %s", PathText(copy.path).c_str(), path.error().Message().c_str())};
  }
  return startAndWait(*path);
}

}  // namespace

InstallerRun runInstallerCopy(const InstallerCopy& copy, int64_t size, const std::string& sha256) {
  InstallerRun run = checkAndRunCopy(copy, size, sha256);
  // The copy has done its work (or will not run): it goes once the installer
  // has let it go.
  removeInstallerCopy(copy);
  return run;
}

InstallerRun runCheckedInstaller(const std::filesystem::path& installer, int64_t size, const std::string& sha256) {
  InstallerCopy copy;
  if (auto refused = copyInstaller(installer, size, sha256, copy)) return std::move(*refused);
  return runInstallerCopy(copy, size, sha256);
}

Status startHelper(const std::filesystem::path& script,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
  // cmd.exe from the system folder, never one found in the working folder.
  wchar_t system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(Sprintf("system folder: %s", systemText(GetLastError()).c_str()));
  std::wstring cmd = std::wstring(system_dir) + L"\\cmd.exe";

  // The script path is always quoted; cmd would act on "&" or "^" in an
  // unquoted one, and it expands %NAME% even inside quotes.
  std::wstring path = script.wstring();
  if (path.find_first_of(L"\"%") != std::wstring::npos) {
    return Fail(Sprintf("the script path %s holds a quote or percent sign", PathText(script).c_str()));
  }
  std::wstring line = L"\"" + cmd + L"\" /c start /min \"\" \"" + path + L"\"";

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring dir = script.parent_path().wstring();
  // The paths travel in the environment: cmd.exe keeps it in Unicode, while
  // it would read them from the script in the console's code page.
  std::wstring block = environmentWith(environment);
  if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      block.data(), dir.c_str(), &si, &pi)) {
    return Fail(Error(systemText(GetLastError())));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace nimbrel::update
