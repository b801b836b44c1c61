#include "shell/shell.h"

namespace nimbrel::shell {
namespace {
Error notYet() { return Error("shell integration is not built for Windows yet"); }
}  // namespace

Status AddSidebarEntry(std::string_view, const std::filesystem::path&, const std::filesystem::path&) {
  return Fail(notYet());
}
Status RemoveSidebarEntry(std::string_view) { return Fail(notYet()); }
std::vector<std::string> SidebarEntries() { return {}; }
Status RemoveAllSidebarEntries() { return Fail(notYet()); }
std::filesystem::path Uninstaller() { return {}; }
bool RunsAtLogin() { return false; }
Status SetRunAtLogin(bool) { return Fail(notYet()); }
Status RegisterOpenLive() { return Fail(notYet()); }
Status UnregisterOpenLive() { return Fail(notYet()); }
bool ServiceInstalled() { return false; }
Status InstallService() { return Fail(notYet()); }
Status RemoveService() { return Fail(notYet()); }
Status Elevate(const std::vector<std::string>&) { return Fail(notYet()); }

}  // namespace nimbrel::shell
