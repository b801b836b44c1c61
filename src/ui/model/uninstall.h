// The complete uninstall without a window: the confirmation's checklist, the
// steps in their order with their progress texts and failure lines, the
// final dialog's text, which rclone remotes are ours, and the clean-up of
// the default mount folder. The work of each step comes in as a function,
// so tests run the whole sequence with faults injected where they like.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace nimbrel::ui::model {

inline constexpr std::string_view kUninstallConfirmTitle = "Uninstall";
inline constexpr std::string_view kUninstallQuestion = "Uninstall Nimbrel?";
inline constexpr std::string_view kUninstallStays =
    "Your files stay in the cloud. This cannot be undone on this computer, but reinstalling is just running the "
    "installer again.";
inline constexpr std::string_view kUninstallingTitle = "Uninstalling";
inline constexpr std::string_view kUninstalledTitle = "Uninstalled";
inline constexpr float kConfirmWidth = 600, kProgressWidth = 480, kDoneWidth = 520;

// The confirmation's checklist: one "•  item\n" line per item; the last
// item runs the uninstaller when there is one, else only quits.
std::string UninstallChecklist(bool has_uninstaller);

// The final dialog's note: the thanks, then the failure lines under "Some
// steps did not complete:", then (when not empty) where the program files
// are, which the uninstall could not remove.
std::string UninstalledText(const std::vector<std::string>& failures, std::string_view program_files);

// The rclone remotes the uninstall deletes: "tsr-auth" and every name that
// begins with "tsr-". Nothing else is ours.
bool IsOurRemote(std::string_view name);

// The work of every step. A missing function is a step this system does not
// have and counts as done.
struct UninstallWork {
  // 1. Takes every running drive out of the sessions, stops each within the
  // context, and returns a copy of the accounts.
  std::function<std::vector<config::Account>(const Context&)> stop_drives;
  std::function<Status()> remove_sidebar_entries;  // 2
  std::function<Status()> unregister_open_live;    // 3
  // 4 and 5.
  std::function<Status(const Context&, const std::string&)> delete_remote;
  std::function<Result<std::vector<std::string>>(const Context&)> list_remotes;
  std::function<Status(bool)> set_run_at_login;                    // 6
  std::function<bool()> service_installed;                         // 7, when true:
  std::function<Status(const std::vector<std::string>&)> elevate;  // "service" "uninstall"
  std::function<Result<std::filesystem::path>()> settings_file;    // 8: its folder goes
  std::function<Result<std::filesystem::path>()> log_dir;          // 9
  std::function<Status(const std::filesystem::path&)> remove_tree;
  // 9b. The program's files elsewhere: the secret key file and downloaded
  // updates.
  std::function<Status()> remove_other_files;
  std::function<void()> clean_mount_folder;  // 10, failures ignored
  std::filesystem::path uninstaller;         // 11, when not empty:
  std::function<Status(const Context&, const std::filesystem::path&)> start_uninstaller;

  // Each new progress text.
  std::function<void(const std::string&)> progress;
  // Each failed step: its name and error (the caller logs a warning).
  std::function<void(const std::string&, const Error&)> failed;
};

// Runs the steps in order, each one whatever the others did, and returns
// the failure lines ("step name: error text") in the order they happened.
std::vector<std::string> RunUninstall(const Context& ctx, const UninstallWork& work);

// The default mount folder's clean-up: deletes each entry directly inside
// `dir` that is a file (or a link) or an empty folder, then `dir` itself
// when it is empty. An entry for which `is_mount` holds (a mounted drive,
// or one whose state cannot be read) is left alone, and so is everything
// when `dir` itself is one. Nothing below the entries is ever touched.
void CleanMountFolder(const std::filesystem::path& dir,
                      const std::function<bool(const std::filesystem::path&)>& is_mount);

}  // namespace nimbrel::ui::model
