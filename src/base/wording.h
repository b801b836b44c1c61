// Texts that name things of the system the program runs on: the file manager
// and its sidebar, the background service, the tray, the file-system driver.
// One table per system (wording_windows.cpp, wording_linux.cpp); shared code
// reads Words() and never asks which system it runs on. Every field is set in
// both tables (a missing one is a build error), so adding a text means adding
// one line to each file.
#pragma once

#include <string_view>

namespace nimbrel {

struct Wording {
  // Names to use inside sentences.
  std::string_view file_manager;        // "File Explorer"
  std::string_view file_manager_title;  // a heading: "File Explorer"
  std::string_view sidebar;             // "the Explorer sidebar"
  std::string_view service;             // "Windows service"
  std::string_view tray_app;            // "menubar/tray app"
  std::string_view driver;              // "WinFsp"

  // The command line.
  std::string_view usage_default;   // what plain `nimbrel` does
  std::string_view usage_tray;      // the flags of `nimbrel tray`
  std::string_view usage_service;   // what `nimbrel service` is about
  std::string_view usage_shell;     // what `nimbrel shell` is about
  std::string_view tray_show_help;  // help of `tray -show`
  std::string_view doctor_service;  // name of the doctor's service check

  // The window.
  std::string_view not_mounting_here;          // log line at start while the service mounts the drives
  std::string_view drives_subtitle;            // drives page header
  std::string_view drives_empty_note;          // drives page without drives
  std::string_view in_sidebar;                 // status suffix of a drive with a sidebar entry
  std::string_view mounted_by_service;         // status of a drive the service mounted, before its place
  std::string_view add_subtitle;               // add-drive page header
  std::string_view name_placeholder;           // wizard name entry
  std::string_view name_note;                  // wizard "Name and look" note
  std::string_view welcome_intro;              // welcome page caption
  std::string_view welcome_step_name;          // welcome page, step 3
  std::string_view explorer_heading;           // settings page, first card
  std::string_view explorer_toggle;            // its switch
  std::string_view explorer_description;       // its description
  std::string_view login_description;          // "Start at login" description
  std::string_view service_toggle;             // settings page service switch
  std::string_view service_description;        // its description
  std::string_view uninstall_note;             // Uninstall card
  std::string_view uninstall_remove_drives;    // first line of the uninstall checklist
  std::string_view uninstall_run_uninstaller;  // last line, when an uninstaller exists
  std::string_view removing_entries;           // uninstall progress
  std::string_view removing_service;           // uninstall progress
  std::string_view starting_uninstaller;       // uninstall progress, last step
  std::string_view service_step;               // uninstall failure line's step name for the service
  std::string_view program_files_note;         // final dialog without an uninstaller: before the folder (may be empty)
  std::string_view place_hint;                 // drive settings: mount place hint
  std::string_view login_note;                 // drive settings: automatic mount note
  std::string_view driver_prompt;              // file-system driver dialog: before its web address
  std::string_view driver_prompt_tail;         // ... after it
  std::string_view driver_install;             // its button
};

// The table of the system this build runs on.
const Wording& Words();

}  // namespace nimbrel
