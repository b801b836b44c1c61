// Sidebar entries, the login item and the Office verb in the current user's
// registry hive.
#include <windows.h>

#include "base/paths.h"
#include "base/win_text.h"
#include "shell/internal_windows.h"
#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

using win::Widen;

// An open registry key, closed at the end of its scope.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Out is for a Key that holds no handle yet: the registry call writes the new handle straight
  // into key_, and any handle already there is not closed first.
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }
  // Close sets key_ back to null after closing, so an early Close followed by the destructor's
  // Close closes the handle only once.
  void Close() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// Any code other than ERROR_SUCCESS becomes a failure built by winError, which keeps the numeric
// code as a WinError payload; isNotFound later reads that code back.
Status check(LONG rc) {
  if (rc == ERROR_SUCCESS) return Ok();
  return Fail(winError(static_cast<unsigned long>(rc)));
}

Status create(HKEY root, const std::wstring& path, REGSAM access, Key& key) {
  // RegCreateKeyExW opens the key when it already exists and creates it and any missing parents
  // when it does not. Adding the same entry a second time therefore rewrites the values rather
  // than failing.
  return check(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr, key.Out(), nullptr));
}

Status setString(HKEY key, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
  // The byte count includes the terminating null: for "abc" it is (3 + 1) * 2 = 8 bytes. The type
  // parameter lets REG_EXPAND_SZ values use the same path.
  return check(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
}

Status setDword(HKEY key, const wchar_t* name, DWORD value) {
  return check(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

// The first failure of several steps that all ran.
Status firstOf(std::initializer_list<Status> steps) {
  // The list's elements are evaluated left to right before the call, so every step has already
  // written its value. Given {Ok, A failed, B failed}, the result is A.
  for (const Status& s : steps) {
    if (!s) return s;
  }
  return Ok();
}

// Keeps `s` in `first` when `first` holds no failure yet.
void keepFirst(Status& first, Status s) {
  // For example, first = Ok and s = A failed sets first to A. A later B failure leaves A in place.
  if (first && !s) first = std::move(s);
}

std::wstring exePath() {
  auto exe = ExecutablePath();
  // When the executable path cannot be found this returns an empty string, and callers build their
  // commands around that empty path.
  return exe ? exe->wstring() : std::wstring();
}

}  // namespace

Error winError(unsigned long code) { return Error(win::SystemMessage(code)).WithPayload(WinError{code}); }

bool isNotFound(const Error& err) {
  const WinError* w = As<WinError>(err);
  // This is true only for errors made by winError with ERROR_FILE_NOT_FOUND. An error without a
  // WinError payload never counts as not found.
  return w != nullptr && w->code == ERROR_FILE_NOT_FOUND;
}

Status deleteTree(HKEY root, const std::wstring& path) {
  // All subkey names are collected and the key is closed before any deletion, because deleting
  // while enumerating would shift the indexes. Children are then removed depth first, since
  // RegDeleteKeyW does not delete a key that still has subkeys.
  std::vector<std::wstring> subkeys;
  {
    Key key;
    NIMBREL_RETURN_IF_ERROR(check(RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, key.Out())));
    // A failure reading the names counts as no subkeys.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      // len is reset on every pass because RegEnumKeyExW overwrites it with the length of the name
      // it returned, in characters and without the null.
      DWORD len = static_cast<DWORD>(std::size(name));
      if (RegEnumKeyExW(key.Get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      subkeys.emplace_back(name, len);
    }
  }
  // The first child that fails stops the walk, and the key and its remaining children are left in
  // place.
  for (const std::wstring& sub : subkeys) NIMBREL_RETURN_IF_ERROR(deleteTree(root, path + L"\\" + sub));
  return check(RegDeleteKeyW(root, path.c_str()));
}

// The path is built only from guidFor(label). RemoveSidebarEntry rebuilds it from the label in the
// same way to find the key again.
std::wstring clsidKey(std::string_view label) { return L"Software\\Classes\\CLSID\\" + Widen(guidFor(label)); }

std::wstring namespaceKey(std::string_view label) {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\" + Widen(guidFor(label));
}

std::wstring verbKey(std::string_view type) {
  return L"Software\\Classes\\SystemFileAssociations\\" + Widen(type) + L"\\shell\\Nimbrel.OpenLive";
}

std::wstring runValue(const std::wstring& exe) { return L"\"" + exe + L"\" tray"; }

std::wstring verbCommand(const std::wstring& exe) { return L"\"" + exe + L"\" open \"%1\""; }

// ---- Sidebar entries ----

Status AddSidebarEntry(std::string_view label, const std::filesystem::path& target, const std::filesystem::path& icon) {
  const std::wstring guid = Widen(guidFor(label));
  const std::wstring wlabel = Widen(label);
  Key clsid;
  // The steps run in order: the CLSID key and its subkeys, then the namespace key, the start panel
  // value and finally the sidebar list. A failure returns at once and leaves the earlier parts
  // written. RemoveSidebarEntry tolerates each part being absent, so it can clear a half-written
  // entry.
  NIMBREL_RETURN_IF_ERROR(create(HKEY_CURRENT_USER, clsidKey(label), KEY_ALL_ACCESS, clsid));
  NIMBREL_RETURN_IF_ERROR(
      firstOf({setString(clsid.Get(), nullptr, wlabel), setDword(clsid.Get(), L"System.IsPinnedToNameSpaceTree", 1),
               setDword(clsid.Get(), L"SortOrderIndex", 0x42)}));
  // With no icon, no DefaultIcon subkey is written. A DefaultIcon left by an earlier add is not
  // removed here.
  if (!icon.empty()) {
    Key k;
    NIMBREL_RETURN_IF_ERROR(create(clsid.Get(), L"DefaultIcon", KEY_ALL_ACCESS, k));
    NIMBREL_RETURN_IF_ERROR(setString(k.Get(), nullptr, icon.wstring()));
  }
  {
    Key k;
    NIMBREL_RETURN_IF_ERROR(create(clsid.Get(), L"InProcServer32", KEY_ALL_ACCESS, k));
    // REG_EXPAND_SZ marks the value so that readers expand %SystemRoot% instead of taking it
    // literally.
    NIMBREL_RETURN_IF_ERROR(setString(k.Get(), nullptr, L"%SystemRoot%\\system32\\shell32.dll", REG_EXPAND_SZ));
  }
  {
    Key instance;
    NIMBREL_RETURN_IF_ERROR(create(clsid.Get(), L"Instance", KEY_ALL_ACCESS, instance));
    NIMBREL_RETURN_IF_ERROR(setString(instance.Get(), L"CLSID", L"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}"));
    Key bag;
    NIMBREL_RETURN_IF_ERROR(create(instance.Get(), L"InitPropertyBag", KEY_ALL_ACCESS, bag));
    NIMBREL_RETURN_IF_ERROR(firstOf(
        {setDword(bag.Get(), L"Attributes", 0x11), setString(bag.Get(), L"TargetFolderPath", target.wstring())}));
  }
  {
    Key k;
    NIMBREL_RETURN_IF_ERROR(create(clsid.Get(), L"ShellFolder", KEY_ALL_ACCESS, k));
    NIMBREL_RETURN_IF_ERROR(
        firstOf({setDword(k.Get(), L"Attributes", 0xF080004D), setDword(k.Get(), L"FolderValueFlags", 0x28)}));
  }
  {
    Key k;
    NIMBREL_RETURN_IF_ERROR(create(HKEY_CURRENT_USER, namespaceKey(label), KEY_ALL_ACCESS, k));
    NIMBREL_RETURN_IF_ERROR(setString(k.Get(), nullptr, wlabel));
  }
  {
    Key k;
    NIMBREL_RETURN_IF_ERROR(create(HKEY_CURRENT_USER, kNewStartPanelKey, KEY_ALL_ACCESS, k));
    // The value name is the entry's GUID text. RemoveSidebarEntry deletes the same value name.
    NIMBREL_RETURN_IF_ERROR(setDword(k.Get(), guid.c_str(), 1));
  }
  Key list;
  NIMBREL_RETURN_IF_ERROR(create(HKEY_CURRENT_USER, kSidebarKey, KEY_ALL_ACCESS, list));
  // The sidebar list maps each label to its GUID. SidebarEntries reads these value names back as
  // labels, so an entry appears in that list only after every earlier step has succeeded.
  return setString(list.Get(), wlabel.c_str(), guid);
}

Status RemoveSidebarEntry(std::string_view label) {
  // All four removals are attempted even after one fails. Not-found errors are ignored, so an
  // entry that is absent or only partly written still removes cleanly, and the first other failure
  // is returned.
  Status first = Ok();
  auto step = [&](Status s) {
    if (!s && !isNotFound(s.error())) keepFirst(first, std::move(s));
  };
  step(deleteTree(HKEY_CURRENT_USER, clsidKey(label)));
  step(deleteTree(HKEY_CURRENT_USER, namespaceKey(label)));
  {
    Key k;
    // If the key does not open at all (for example it was never created), this step is skipped
    // without any error.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kNewStartPanelKey, 0, KEY_SET_VALUE, k.Out()) == ERROR_SUCCESS) {
      step(check(RegDeleteValueW(k.Get(), Widen(guidFor(label)).c_str())));
    }
  }
  {
    Key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSidebarKey, 0, KEY_SET_VALUE, k.Out()) == ERROR_SUCCESS) {
      step(check(RegDeleteValueW(k.Get(), Widen(label).c_str())));
    }
  }
  return first;
}

std::vector<std::string> SidebarEntries() {
  std::vector<std::string> labels;
  Key k;
  // When the list key is missing, the result is an empty list.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSidebarKey, 0, KEY_READ, k.Out()) != ERROR_SUCCESS) return labels;
  // Value names are at most 16,383 characters.
  std::wstring name(16384, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    LONG rc = RegEnumValueW(k.Get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Any enumeration error other than the end of the values discards the labels collected so far
    // and returns an empty list.
    if (rc != ERROR_SUCCESS) return {};
    labels.push_back(win::Narrow(std::wstring_view(name.data(), len)));
  }
  return labels;
}

Status RemoveAllSidebarEntries() {
  Status first = Ok();
  // Only labels recorded in the sidebar list are removed. The list key itself is deleted
  // afterwards whatever happened, and that deletion's own result is not reported.
  for (const std::string& label : SidebarEntries()) keepFirst(first, RemoveSidebarEntry(label));
  (void)deleteTree(HKEY_CURRENT_USER, kSidebarKey);
  return first;
}

// ---- Installation ----

std::filesystem::path Uninstaller() {
  std::filesystem::path p = InstallDir() / L"Uninstall.exe";
  std::error_code ec;
  // The error_code overload does not throw, so an exists() failure gives an empty path, just as a
  // missing uninstaller does.
  return std::filesystem::exists(p, ec) ? p : std::filesystem::path();
}

// ---- Login item ----

bool RunsAtLogin() {
  Key k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, k.Out()) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // Only the presence of a REG_SZ value named Nimbrel is checked. Passing no data buffer asks for
  // the size alone, and the path stored in the value is not compared with the current executable.
  return RegGetValueW(k.Get(), nullptr, L"Nimbrel", RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

Status SetRunAtLogin(bool on) {
  Key k;
  // The Run key is created even when switching off, so a missing key is not an error in either
  // direction.
  NIMBREL_RETURN_IF_ERROR(create(HKEY_CURRENT_USER, kRunKey, KEY_SET_VALUE, k));
  if (on) return setString(k.Get(), L"Nimbrel", runValue(exePath()));
  LONG rc = RegDeleteValueW(k.Get(), L"Nimbrel");
  // Deleting a value that is not there counts as success, so switching off twice returns Ok.
  return rc == ERROR_FILE_NOT_FOUND ? Ok() : check(rc);
}

// ---- "Open live in Office" ----

Status RegisterOpenLive() {
  const std::wstring exe = exePath();
  // Each type gets its verb key and then its command subkey. The loop stops at the first failing
  // type, and the types before it stay registered until UnregisterOpenLive removes them.
  for (std::string_view type : kOfficeTypes) {
    const std::wstring path = verbKey(type);
    {
      Key k;
      NIMBREL_RETURN_IF_ERROR(create(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS, k));
      Status s = setString(k.Get(), L"MUIVerb", L"Open live in Office");
      // Icon is written only if MUIVerb succeeded, so s holds the first failure of the two.
      if (s) s = setString(k.Get(), L"Icon", exe);
      k.Close();
      NIMBREL_RETURN_IF_ERROR(s);
    }
    Key cmd;
    NIMBREL_RETURN_IF_ERROR(create(HKEY_CURRENT_USER, path + L"\\command", KEY_ALL_ACCESS, cmd));
    Status s = setString(cmd.Get(), nullptr, verbCommand(exe));
    cmd.Close();
    NIMBREL_RETURN_IF_ERROR(s);
  }
  return Ok();
}

Status UnregisterOpenLive() {
  Status first = Ok();
  // Every type is attempted. A verb key that does not exist is not an error, and the first other
  // failure is returned.
  for (std::string_view type : kOfficeTypes) {
    Status s = deleteTree(HKEY_CURRENT_USER, verbKey(type));
    if (!s && !isNotFound(s.error())) keepFirst(first, std::move(s));
  }
  return first;
}

}  // namespace nimbrel::shell
