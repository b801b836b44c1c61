/*
 * Supplies the Windows table of the same texts, naming File Explorer and its navigation pane, the
 * Windows service and WinFsp. It holds the same fields as the Linux table, so shared code reads
 * Words() and gets these strings without testing the system. The values are string literals, so
 * the string_views stay valid for the whole program.
 */
#include "base/wording.h"

namespace nimbrel {

// Built once on the first call, with thread-safe initialisation of the function-local static, and
// returned by reference for the program's lifetime.
const Wording& Words() {
  // Field order must match Wording, as with any designated initialiser list. Unlike the Linux
  // table, place_hint and explorer_description mention drive letters such as Z:, shown under This
  // PC, as well as folders. program_files_note is an empty string here, so the final dialog
  // without an uninstaller puts no text before the folder. driver_prompt ends with "(" and
  // driver_prompt_tail starts with ")", bracketing the driver's web address; mounted_by_service
  // and in_sidebar are fragments joined to a drive's place and status.
  static const Wording words{
      .file_manager = "File Explorer",
      .file_manager_title = "File Explorer",
      .sidebar = "the Explorer sidebar",
      .service = "Windows service",
      .tray_app = "menubar/tray app",
      .driver = "WinFsp",

      .usage_default = "run the menubar/tray app (default)",
      .usage_tray = "[-show account|add|drives] [-v]",
      .usage_service = "Windows service (mounts drives for every session)",
      .usage_shell = "Windows Explorer integration",
      .tray_show_help = "open the settings window on this page: drives, add, accounts, settings",
      .doctor_service = "Windows service",

      .not_mounting_here = "the Windows service mounts the drives; not mounting here",
      .drives_subtitle = "Folders mounted in File Explorer. Office documents open live in Word, Excel and PowerPoint.",
      .drives_empty_note =
          "Add a drive to see a SharePoint, Teams, OneDrive, Google Drive or S3 folder in File Explorer.",
      .in_sidebar = " · in the Explorer sidebar",
      .mounted_by_service = "Mounted by the Windows service at ",
      .add_subtitle =
          "Mount a SharePoint, Teams, OneDrive, Google Drive or S3 folder as a drive in File Explorer. Nothing is "
          "synced.",
      .name_placeholder = "Name shown in File Explorer",
      .name_note =
          "The name is the File Explorer entry and the mount folder. Everything can be changed later from the drive's "
          "settings.",
      .welcome_intro =
          "Your cloud folders show up in File Explorer like local drives, online-only: nothing is synced to "
          "this computer, and Office documents open live. Three steps:",
      .welcome_step_name =
          "Choose a name, icon and colour. The drive appears in File Explorer right away and comes back "
          "every time you log in.",
      .explorer_heading = "File Explorer",
      .explorer_toggle = "Show drives in the Explorer sidebar",
      .explorer_description =
          "Each mounted drive gets its own entry, with its icon, in File Explorer's navigation pane, "
          "like OneDrive. A drive mounted as a drive letter appears under This PC instead.",
      .login_description =
          "Nimbrel starts in the background when you sign in to Windows and mounts your drives. Listed "
          "under Settings › Apps › Startup.",
      .service_toggle = "Run as a Windows service (beta)",
      .service_description =
          "A Windows service mounts the drives before anyone signs in and brings them back if it "
          "stops; this app then only shows their state. Windows asks for administrator approval.",
      .uninstall_note =
          "Removes the drives from File Explorer, the saved sign-ins, settings, logs and the app itself. "
          "Your files in the cloud are not touched.",
      .uninstall_remove_drives = "Remove every drive from File Explorer",
      .uninstall_run_uninstaller = "Run the Nimbrel uninstaller (Windows asks for approval) and quit",
      .removing_entries = "Removing Explorer entries…",
      .removing_service = "Removing the Windows service…",
      .starting_uninstaller = "Starting the uninstaller…",
      .service_step = "windows service",
      .program_files_note = "",
      .place_hint =
          "A drive letter such as Z: (shown under This PC), or a folder. Blank: a folder in your profile with "
          "an entry in the Explorer sidebar.",
      .login_note = "The drive appears in File Explorer as soon as you log in.",
      .driver_prompt = "Drives are mounted with WinFsp, a small open-source file system driver (",
      .driver_prompt_tail =
          ") used by many cloud drive tools. It is installed once; Windows asks for administrator approval.",
      .driver_install = "Install WinFsp",
  };
  // Returns the static table itself, not a copy.
  return words;
}

}  // namespace nimbrel
