#include "shell/shell.h"

#include <cstdio>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace nimbrel::shell {

std::string guidFor(std::string_view label) {
  std::string input(kAppID);
  input += ".sidebar:";
  input += ToLower(label);
  Sha1Digest d = Sha1(input);
  // A name-based UUID: version 5 in the high nibble of byte 6, the RFC 4122
  // variant in the top bits of byte 8.
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d[0], d[1],
                d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return out;
}

std::string quoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& a = args[i];
    if (a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
      continue;
    }
    // Backslashes are literal except before a double quote, where the
    // command-line parser halves them; so a run of them before an inner quote
    // or the closing quote is doubled ("C:\My Folder\" stays one argument).
    out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') backslashes = backslashes * 2 + 1;
      out.append(backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

Result<std::filesystem::path> IconDir() {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path base, UserConfigDir());
  std::filesystem::path dir = base / "Nimbrel" / "icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + PathText(dir) + ": " + ec.message());
  return dir;
}

std::filesystem::path InstallDir() {
  auto exe = ExecutablePath();
  if (!exe || exe->empty()) return ".";
  return exe->parent_path();
}

Status runShell(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: nimbrel shell register|unregister");
  if (args[0] == "register") return RegisterOpenLive();
  if (args[0] == "unregister") {
    Status first = UnregisterOpenLive();
    Status sidebar = RemoveAllSidebarEntries();
    if (first && !sidebar) first = std::move(sidebar);
    Status login = SetRunAtLogin(false);
    if (first && !login) first = std::move(login);
    return first;
  }
  return Fail("unknown shell command " + GoQuote(args[0]));
}

}  // namespace nimbrel::shell
