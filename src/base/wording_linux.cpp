/*
 * Supplies the Linux table of texts that name the file manager, the systemd service, the tray and
 * FUSE, used by the usage text, log lines and window pages. Shared code reaches it only through
 * Words(); the Windows table defines the same function in the same namespace, so a build links one
 * of the two files, never both. Every value is a string literal, so each string_view points at
 * storage that lasts for the whole program.
 */
#include "base/wording.h"

namespace nimbrel {

// The table is built once, on the first call; C++ makes that initialisation thread-safe, so every
// caller on any thread gets the same fully built table and the reference stays valid until the
// program ends.
const Wording& Words() {
  // Designated initialisers must follow the field order of Wording, so a field out of order is a
  // compile error. Several values are fragments joined with other text: in_sidebar starts with " ·
  // " because it is appended to a drive's status, mounted_by_service and program_files_note end in
  // a space because a place or folder follows, and driver_prompt ends with "(" while
  // driver_prompt_tail starts with ")" so that a web address sits between them. usage_tray and
  // tray_show_help name the same five pages.
  static const Wording words{
      .file_manager = "the file manager",
      .file_manager_title = "File manager",
      .sidebar = "the file manager sidebar",
      .service = "systemd service",
      .tray_app = "tray app",
      .driver = "FUSE",

      .usage_default = "run the tray app (default)",
      .usage_tray = "[-show welcome|drives|add|accounts|settings] [-v]",
      .usage_service = "systemd service (mounts drives for every session)",
      .usage_shell = "file manager integration",
      .tray_show_help = "open the settings window on this page: welcome, drives, add, accounts, settings",
      .doctor_service = "systemd service",

      .not_mounting_here = "the systemd service mounts the drives; not mounting here",
      .drives_subtitle =
          "Folders mounted in the file manager. Office documents open live in Word, Excel and PowerPoint.",
      .drives_empty_note =
          "Add a drive to see a SharePoint, Teams, OneDrive, Google Drive or S3 folder in the file manager.",
      .in_sidebar = " · in the file manager sidebar",
      .mounted_by_service = "Mounted by the systemd service at ",
      .add_subtitle =
          "Mount a SharePoint, Teams, OneDrive, Google Drive or S3 folder as a drive in the file manager. "
          "Nothing is synced.",
      .name_placeholder = "Name shown in the file manager",
      .name_note =
          "The name is the file manager bookmark and the mount folder. Everything can be changed later from "
          "the drive's settings.",
      .welcome_intro =
          "Your cloud folders show up in the file manager like local drives, online-only: nothing is "
          "synced to this computer, and Office documents open live. Three steps:",
      .welcome_step_name =
          "Choose a name, icon and colour. The drive appears in the file manager right away and comes "
          "back every time you log in.",
      .explorer_heading = "File manager",
      .explorer_toggle = "Show drives in the file manager sidebar",
      .explorer_description =
          "Each mounted drive gets its own bookmark in the file manager's sidebar (Files, Nemo, "
          "Thunar, Caja).",
      .login_description =
          "Nimbrel starts in the background when you log in and mounts your drives. Listed among the "
          "desktop's startup applications.",
      .service_toggle = "Run as a systemd service (beta)",
      .service_description =
          "A systemd service mounts the drives before anyone logs in and brings them back if it "
          "stops; this app then only shows their state. The system asks for administrator approval.",
      .uninstall_note =
          "Removes the drives from the file manager, the saved sign-ins, settings, logs and the app "
          "itself. Your files in the cloud are not touched.",
      .uninstall_remove_drives = "Remove every drive from the file manager",
      .uninstall_run_uninstaller = "Remove the Nimbrel package (the system asks for approval) and quit",
      .removing_entries = "Removing file manager bookmarks…",
      .removing_service = "Removing the systemd service…",
      .starting_uninstaller = "Removing the Nimbrel package…",
      .service_step = "systemd service",
      .program_files_note = "The program was not installed as a package; its files stay in ",
      .place_hint = "A folder. Blank: a folder in your home folder with a bookmark in the file manager sidebar.",
      .login_note = "The drive appears in the file manager as soon as you log in.",
      .driver_prompt = "Drives are mounted with FUSE, the file system layer of Linux (",
      .driver_prompt_tail =
          ") that rclone mounts use. It is installed once; the system asks for administrator approval.",
      .driver_install = "Install FUSE",
  };
  // Returns the static table itself; callers hold a reference to it, not a copy.
  return words;
}

}  // namespace nimbrel
