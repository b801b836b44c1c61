// The settings file: the signed-in accounts, the drives ("profiles") and a
// handful of preferences, kept in one JSON file, "config.json" in the folder
// "Nimbrel" of the user's configuration folder.
//
// The records are plain data; the accessors below are what the rest of the
// program reads instead of the fields where a rule applies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::config {

// One signed-in account or storage.
struct Account {
  std::string ID;      // "id"
  std::string Name;    // "name"
  std::string Email;   // "email"
  std::string Remote;  // "remote": the rclone remote; empty means signed out
  std::string Kind;    // "kind": "microsoft", "google" or "s3"; empty means "microsoft"
  std::string Detail;  // "detail": second display line when there is no e-mail
  std::string Root;    // "root": folder inside the remote that every drive starts from

  // Kind, or "microsoft" when it is empty.
  std::string KindOf() const;
  // Email, or Detail when the e-mail is empty.
  std::string Subtitle() const;

  bool operator==(const Account&) const = default;
};

// One drive.
struct Profile {
  std::string Label;           // "label": the drive's key everywhere
  std::string Backend;         // "backend": "graph", "rclone" or "demo"
  std::string Account;         // "account": ID of the owning account; empty means the first
  std::string Remote;          // "remote"
  std::string DriveID;         // "drive_id"
  std::string Source;          // "source"
  std::string Path;            // "path": "/"-separated folder; empty means the root
  std::string Icon;            // "icon"
  std::string Colour;          // "colour"
  std::string IconFile;        // "icon_file"
  std::string MountDir;        // "mount_dir": a drive letter or a folder; empty means the default
  bool ReadOnly = false;       // "read_only"
  bool AutoMount = false;      // "auto_mount"
  bool ManualRemount = false;  // "manual_remount"

  // Not ManualRemount.
  bool AutoRemount() const;
  // Remote + ":" + Path, the rclone connection string of an rclone drive.
  std::string RemotePath() const;

  bool operator==(const Profile&) const = default;
};

// The whole file. `config::Account` is spelt qualified inside the class
// because the accessor Account(id) hides the type's name there.
struct Config {
  std::vector<config::Account> Accounts;
  // Absent (written as null) when the record never held a list; [] when emptied.
  std::optional<std::vector<Profile>> Profiles;
  std::string Integration;  // "nfs", "provider" or empty
  std::string LoginItemApp;
  bool HideFinderIcons = false;
  bool HideExplorerEntries = false;
  bool NoAutoUpdate = false;
  std::string GoogleClientID;
  // The plain secret in memory; stored protected for the current user on disk.
  std::string GoogleClientSecret;
  // The secret as stored when this user cannot read it back (the key file
  // was lost, or it belongs to another user). Save writes it back unchanged
  // while GoogleClientSecret is empty, so that the secret is not lost;
  // setting a new secret replaces it, and clearing both removes it.
  std::string UnreadableGoogleClientSecret;

  // The account whose ID equals `id` exactly, or nothing.
  std::optional<config::Account> Account(std::string_view id) const;
  // With an empty ID the first account's remote, or "tsr-auth" when there are
  // no accounts; otherwise the remote of the account with that ID, or empty
  // text (signed out) when no account has it.
  std::string RemoteFor(std::string_view id) const;
  // The number of drives whose Account equals `id`.
  int DrivesFor(std::string_view id) const;
  // The first drive, or the default drive ("Team Files", the demo drive) when
  // there is none.
  Profile First() const;
  // Replaces the first drive, or makes a one-drive list when there is none.
  void SetFirst(const Profile& p);
  // False for "nfs", true for "provider", `default_value` for anything else.
  bool UseProvider(bool default_value) const;
  bool ExplorerEntries() const { return !HideExplorerEntries; }
  bool FinderIcons() const { return !HideFinderIcons; }
  bool AutoUpdateOn() const { return !NoAutoUpdate; }

  bool operator==(const Config&) const = default;
};

// The full path of the settings file: the override when one is set, else
// <configuration folder>/Nimbrel/config.json (after moving a legacy folder).
[[nodiscard]] Result<std::filesystem::path> Path();

// The log folder <configuration folder>/Nimbrel/logs, created when missing
// (after moving a legacy folder). Not affected by the settings-path override.
[[nodiscard]] Result<std::filesystem::path> LogDir();

// Makes Path() return `path` unchanged from now on (`service run -config
// FILE`); an empty path removes the override.
void SetPathOverride(const std::filesystem::path& path);

// Reads the settings file. A missing file gives an empty Config. A file that
// is not valid JSON for the record is an error naming the file and the
// problem. A stored client secret that cannot be read back by this user loads
// as empty text, its stored form kept in UnreadableGoogleClientSecret (with a
// warning in the log, once per process).
[[nodiscard]] Result<Config> Load();

// Writes the settings file: two-blank indent, no trailing line feed, mode
// rw-------. The new text goes to a temporary file in the same folder that is
// flushed and renamed over the old one, so a failed save leaves the old file
// as it was.
[[nodiscard]] Status Save(const Config& cfg);

}  // namespace nimbrel::config
