// The login item and the Office verb as desktop entries, and the text forms
// and places the Linux side shares.
#include <unistd.h>

#include "base/context.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "shell/internal_linux.h"
#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

std::filesystem::path configDir() {
  auto dir = UserConfigDir();
  return dir ? *dir : std::filesystem::path(".config");
}

std::filesystem::path dataDir() {
  auto dir = UserDataDir();
  return dir ? *dir : std::filesystem::path(".local/share");
}

// The escapes of a desktop entry's string values: backslash, and the control
// characters that would end or bend the line.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Refreshes the MIME cache of the applications folder when the tool exists;
// desktops that read the entries directly need nothing.
void refreshDesktopDatabase(const std::filesystem::path& dir) {
  auto tool = LookPath("update-desktop-database");
  if (!tool) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  (void)Run(ctx, Command{.program = PathText(*tool), .args = {PathText(dir)}});
  cancel();
}

Result<std::string> executable() {
  auto exe = ExecutablePath();
  if (!exe) return Fail(Wrap(exe.error(), "find the program"));
  return PathText(*exe);
}

}  // namespace

std::string fileURI(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : PathText(path)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string bookmarkLine(std::string_view label, const std::filesystem::path& target) {
  std::string line = fileURI(target);
  line += ' ';
  for (unsigned char c : label) line += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  return line;
}

std::string desktopExec(const std::vector<std::string>& args, std::string_view field) {
  // Quoting first (the characters the rules reserve put the argument in
  // double quotes, where " ` $ and \ take a backslash), then "%" doubled so
  // it is no field code, then the string escapes of every value.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    std::string word;
    if (a.empty() || a.find_first_of(kReserved) != std::string::npos) {
      word += '"';
      for (char c : a) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') word += '\\';
        word += c;
      }
      word += '"';
    } else {
      word = a;
    }
    for (char c : word) {
      if (c == '%') line += '%';
      line += c;
    }
  }
  if (!field.empty()) {
    line += ' ';
    line += field;
  }
  return escapeValue(line);
}

std::string unitExec(const std::vector<std::string>& args) {
  // Every word in double quotes with C escapes; "%" and "$" doubled so that
  // systemd expands neither specifiers nor variables.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (unsigned char c : a) {
      switch (c) {
        case '"':
          line += "\\\"";
          break;
        case '\\':
          line += "\\\\";
          break;
        case '\n':
          line += "\\n";
          break;
        case '\t':
          line += "\\t";
          break;
        case '%':
          line += "%%";
          break;
        case '$':
          line += "$$";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 0x0F];
          } else {
            line += static_cast<char>(c);
          }
      }
    }
    line += '"';
  }
  return line;
}

std::filesystem::path bookmarksFile() { return configDir() / "gtk-3.0" / "bookmarks"; }
std::filesystem::path sidebarListFile() { return configDir() / "Nimbrel" / "sidebar.json"; }
std::filesystem::path autostartFile() { return configDir() / "autostart" / "nimbrel.desktop"; }
std::filesystem::path openLiveFile() { return dataDir() / "applications" / "nimbrel-open-live.desktop"; }

const std::vector<std::string>& officeMimeTypes() {
  static const std::vector<std::string> types = {
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      "application/msword",
      "application/vnd.ms-excel",
      "application/vnd.ms-powerpoint",
      "application/vnd.ms-word.document.macroEnabled.12",
      "application/vnd.ms-excel.sheet.macroEnabled.12",
      "application/vnd.ms-powerpoint.presentation.macroEnabled.12",
  };
  return types;
}

bool dpkgOwns(std::string_view output, std::string_view package) {
  // "pkg1, pkg2: /path" per line; a diversion line ("diversion by ...")
  // names no owner.
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos || line.starts_with("diversion by ")) continue;
    std::string_view owners = line.substr(0, colon);
    while (!owners.empty()) {
      const size_t comma = owners.find(',');
      std::string_view name = owners.substr(0, comma);
      owners.remove_prefix(comma == std::string_view::npos ? owners.size() : comma + 1);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      // "nimbrel:amd64" on multi-arch systems.
      if (const size_t arch = name.find(':'); arch != std::string_view::npos) name = name.substr(0, arch);
      if (name == package) return true;
    }
  }
  return false;
}

std::filesystem::path Uninstaller() {
  // The Linux program is removed by the package manager: the "uninstaller"
  // is the program itself when it belongs to the installed package.
  auto exe = ExecutablePath();
  if (!exe || exe->empty()) return {};
  auto dpkg = LookPath("dpkg");
  if (!dpkg) return {};
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto out =
      Run(ctx, Command{.program = PathText(*dpkg), .args = {"-S", PathText(*exe)}, .set_env = {{"LC_ALL", "C"}}});
  cancel();
  if (!out || !out->status.Success() || !dpkgOwns(out->out, "nimbrel")) return {};
  return *exe;
}

bool RunsAtLogin() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(autostartFile(), ec)) return false;
  auto text = ReadFileIfExists(autostartFile());
  return text && *text && autostartEnabled(**text);
}

bool autostartEnabled(std::string_view entry) {
  // A desktop that switches the entry off (its startup-applications
  // settings) keeps the file and marks it: Hidden=true, or GNOME's
  // X-GNOME-Autostart-enabled=false. Only keys of the [Desktop Entry] group
  // count.
  bool in_entry = false;
  while (!entry.empty()) {
    const size_t end = entry.find('\n');
    std::string_view line = entry.substr(0, end);
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    // GLib reads "1" and "0" as booleans too.
    if (key == "Hidden" && (value == "true" || value == "1")) return false;
    if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) return false;
  }
  return true;
}

Status SetRunAtLogin(bool on) {
  if (!on) return removeFile(autostartFile());
  NIMBREL_ASSIGN_OR_RETURN(std::string exe, executable());
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Nimbrel\n"
      "Comment=Cloud storage as online-only drives\n"
      "Exec=" +
      desktopExec({exe, "tray"}) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomic(autostartFile(), text, 0644);
}

Status RegisterOpenLive() {
  NIMBREL_ASSIGN_OR_RETURN(std::string exe, executable());
  std::string mime;
  for (const std::string& t : officeMimeTypes()) mime += t + ";";
  // NoDisplay keeps it out of the menus while file managers still offer it
  // under "Open with" for these types.
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Open live in Office\n"
      "Exec=" +
      desktopExec({exe, "open"}, "%f") +
      "\n"
      "MimeType=" +
      mime +
      "\n"
      "NoDisplay=true\n"
      "Terminal=false\n";
  std::filesystem::path file = openLiveFile();
  NIMBREL_RETURN_IF_ERROR(writeFileAtomic(file, text, 0644));
  refreshDesktopDatabase(file.parent_path());
  return Ok();
}

Status UnregisterOpenLive() {
  std::filesystem::path file = openLiveFile();
  std::error_code ec;
  bool existed = std::filesystem::exists(file, ec);
  NIMBREL_RETURN_IF_ERROR(removeFile(file));
  if (existed) refreshDesktopDatabase(file.parent_path());
  return Ok();
}

}  // namespace nimbrel::shell
