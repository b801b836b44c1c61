/*
 * Tests of how the settings record is read from and written to its JSON file: byte-exact round
 * trips, key matching, error messages, protection of the client secret, the move of a legacy
 * settings folder and the path override. Each test runs in the fixture's fresh temporary folder.
 * It writes a file's text directly, calls Load and Save, and compares either the file's bytes or
 * the loaded record. Saves are expected to leave config.json as the only entry in the settings
 * folder. A client secret is expected to be stored in protected form, and a secret that cannot be
 * read back is expected to survive a load and save unchanged.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/internal.h"
#include "config_fixture.h"

namespace nimbrel::config {
namespace {

// kFullFile is the exact text Save is expected to emit: keys in a fixed order, two-space indent
// and no final line feed; the Load half checks that every field, nested accounts and profiles
// included, survives the trip.
TEST_F(ConfigTest, EveryFieldIsWrittenInOrderAndReadBack) {
  ASSERT_TRUE(Save(fullConfig()));
  EXPECT_EQ(ReadFile(SettingsFile()), kFullFile);

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, fullConfig());
}

TEST_F(ConfigTest, FilesRoundTripByteExactly) {
  struct Case {
    const char* name;
    std::string file;
    std::string saved;  // what Save writes back; empty: the file itself
  };
  // A record with no drive list is saved with an explicit null, not with the key left out, so both
  // an empty object and a null document come back in this form.
  const std::string kNullProfiles = "{\n  \"profiles\": null\n}";
  const Case cases[] = {
      {"every field", kFullFile, ""},
      {"empty object", "{}", kNullProfiles},
      {"null document", "null", kNullProfiles},
      {"no drive list", kNullProfiles, ""},
      {"emptied drive list", "{\n  \"profiles\": []\n}", ""},
      {"escapes",
       "{\n  \"profiles\": [\n    {\n      \"label\": \"\\u003cb\\u003e \\u0026 \\\"q\\\" \\\\ \\n\\r\\t "
       "\\u0001\\u001f\\u0008\\u000c \x7f \\u2028\\u2029 é ✓ 😀\",\n      \"backend\": \"demo\",\n      "
       "\"icon\": \"\",\n      \"colour\": \"\",\n      \"read_only\": false,\n      \"auto_mount\": false\n    }\n  "
       "]\n}",
       ""},
      {"other escapes read and written in the usual form",
       R"({"profiles": [{"label": "a\/b \u00e9 \u0041 < > & \ud83d\ude00 \b\f", "backend": "demo"}]})",
       "{\n  \"profiles\": [\n    {\n      \"label\": \"a/b é A \\u003c \\u003e \\u0026 😀 \\u0008\\u000c\",\n      "
       "\"backend\": \"demo\",\n      \"icon\": \"\",\n      \"colour\": \"\",\n      \"read_only\": false,\n      "
       "\"auto_mount\": false\n    }\n  ]\n}"},
      {"keys in any case",
       R"({"PROFILES": [{"Label": "x", "BACKEND": "demo", "Icon": "drive", "COLOUR": "Teal", "Read_Only": true,
           "auto_MOUNT": true, "MANUAL_remount": true, "Drive_ID": "d", "ſource": "s"}],
          "Accounts": [{"ID": "a", "Name": "n", "Remote": "r", "KIND": "google", "EMAIL": "e"}],
          "INTEGRATION": "nfs", "Hide_Explorer_Entries": true, "Google_Client_ID": "id"})",
       R"({
  "accounts": [
    {
      "id": "a",
      "name": "n",
      "email": "e",
      "remote": "r",
      "kind": "google"
    }
  ],
  "profiles": [
    {
      "label": "x",
      "backend": "demo",
      "drive_id": "d",
      "source": "s",
      "icon": "drive",
      "colour": "Teal",
      "read_only": true,
      "auto_mount": true,
      "manual_remount": true
    }
  ],
  "integration": "nfs",
  "hide_explorer_entries": true,
  "google_client_id": "id"
})"},
      {"unknown keys ignored",
       R"({"version": 3, "extra": {"a": [1, 2.5, null]}, "profiles": [],
          "accounts": [{"id": "a", "name": "n", "remote": "r", "token": {"x": 1}}], "readonly": "yes"})",
       "{\n  \"accounts\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"n\",\n      \"remote\": \"r\"\n    }\n  "
       "],\n  \"profiles\": []\n}"},
      {"null values leave fields empty",
       R"({"accounts": null, "profiles": [null, {"label": null, "read_only": null, "backend": "demo"}],
          "integration": null, "no_auto_update": null})",
       "{\n  \"profiles\": [\n    {\n      \"label\": \"\",\n      \"backend\": \"\",\n      \"icon\": \"\",\n      "
       "\"colour\": \"\",\n      \"read_only\": false,\n      \"auto_mount\": false\n    },\n    {\n      \"label\": "
       "\"\",\n      \"backend\": \"demo\",\n      \"icon\": \"\",\n      \"colour\": \"\",\n      \"read_only\": "
       "false,\n      \"auto_mount\": false\n    }\n  ]\n}"},
      {"the last of duplicate keys wins",
       R"({"profiles": [{"label": "gone"}], "integration": "nfs", "Profiles": null, "INTEGRATION": "provider",
          "integration": "x"})",
       "{\n  \"profiles\": null,\n  \"integration\": \"x\"\n}"},
      {"empty and false values are left out",
       R"({"accounts": [{"id": "", "name": "", "email": "", "remote": "", "kind": "", "detail": "", "root": ""}],
          "profiles": [], "integration": "", "login_item_app": "", "hide_finder_icons": false,
          "hide_explorer_entries": false, "no_auto_update": false, "google_client_id": "",
          "google_client_secret": ""})",
       "{\n  \"accounts\": [\n    {\n      \"id\": \"\",\n      \"name\": \"\",\n      \"remote\": \"\"\n    }\n  ],\n"
       "  \"profiles\": []\n}"},
      {"surrounding blanks and a final line feed", " \n{ \"profiles\" : [ ] }\n\n", "{\n  \"profiles\": []\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(SettingsFile(), c.file);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    ASSERT_TRUE(Save(*loaded));
    // An empty saved field means the file is already in Save's own form and must come back
    // unchanged; otherwise saved holds the normalised text, e.g. the empty object becomes
    // kNullProfiles.
    EXPECT_EQ(ReadFile(SettingsFile()), c.saved.empty() ? c.file : c.saved);
    // What was written reads back as the same record.
    auto again = Load();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, *loaded);
  }
}

// Profiles is optional: an absent key leaves it with no list at all, which is distinct from an
// empty list and is what makes Save write null rather than [].
TEST_F(ConfigTest, EmptyObjectLoadsAsEmptyRecordWithNoDriveList) {
  WriteFile(SettingsFile(), "{}");
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, Config{});
  EXPECT_FALSE(loaded->Profiles.has_value());
}

// After the last drive is removed the list still exists, so Save writes [] and not null, which
// keeps a cleared list apart from a file that never had one.
TEST_F(ConfigTest, RemovingTheLastDriveSavesAnEmptyList) {
  Config c;
  c.Profiles = std::vector<Profile>{{.Label = "A", .Backend = "demo"}};
  ASSERT_TRUE(Save(c));
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  loaded->Profiles->clear();
  ASSERT_TRUE(Save(*loaded));
  EXPECT_EQ(ReadFile(SettingsFile()), "{\n  \"profiles\": []\n}");
}

TEST_F(ConfigTest, TextThatIsNotUtf8) {
  // In memory: each stray byte is written as \ufffd.
  Config c;
  c.Integration =
      "a\xff"
      "b\xe2\x82"
      "c\xed\xa0\x80"
      "d\xef\xbf\xbd";
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(
      ReadFile(SettingsFile()),
      "{\n  \"profiles\": null,\n  \"integration\": \"a\\ufffdb\\ufffd\\ufffdc\\ufffd\\ufffd\\ufffdd\xef\xbf\xbd\"\n}");

  // In a file: each stray byte inside a text reads as U+FFFD.
  WriteFile(SettingsFile(), "{\"integration\": \"x\xc3y\xff\"}");
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // In the file, 0xc3 followed by y is a cut-short two-byte sequence and 0xff is never valid, so
  // each one reads as the three bytes ef bf bd.
  EXPECT_EQ(loaded->Integration, "x\xef\xbf\xbdy\xef\xbf\xbd");
}

TEST_F(ConfigTest, UnknownKeysHoldAnythingAndLoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string file;
    std::string label;  // of the one drive
  };
  const Case cases[] = {
      {R"({"x": 1e999, "profiles": [{"label": "a"}]})", "a"},
      {R"({"x": [-1e400, 1E+999, 0.5e-999], "profiles": [{"label": "a", "y": )" + std::string(400, '9') + "}]}",
       "a"},
      {R"({"profiles": [{"label": "a\ud800b"}]})", "a\xef\xbf\xbd" "b"},
      {R"({"profiles": [{"label": "a\udc00\ud800"}]})", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"profiles": [{"label": "\ud800\\ud800"}]})", "\xef\xbf\xbd\\ud800"},
      // A pair stays one character; numbers and escapes inside texts are texts.
      {R"({"profiles": [{"label": "\ud83d\ude00 1e999 \"\\"}]})", "\xf0\x9f\x98\x80 1e999 \"\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(SettingsFile(), c.file);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    ASSERT_TRUE(loaded->Profiles.has_value());
    ASSERT_EQ(loaded->Profiles->size(), 1u);
    EXPECT_EQ(loaded->Profiles->front().Label, c.label);
  }
  // A known field still refuses a number, however large.
  WriteFile(SettingsFile(), R"({"integration": 1e999})");
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  // The overflow of 1e999 does not hide the type error: the message still names the field and says
  // it must be text.
  EXPECT_NE(loaded.error().Message().find(R"("integration" must be text)"), std::string::npos)
      << loaded.error().Message();
}

TEST_F(ConfigTest, UnreadableSecretSurvivesLoadAndSave) {
  // Protected forms this user cannot read back: a blob of the other system
  // and a blob of nobody.
  for (const std::string stored : {"enc:v1:c2VjcmV0IG9mIGFub3RoZXIga2V5IGF0IGFsbCBldmVudHM=", "dpapi:bm90IGEgYmxvYg=="}) {
    SCOPED_TRACE(stored);
    // The file is built in Save's own form, so a byte comparison after saving shows that the
    // unreadable value went back unchanged.
    const std::string file = "{\n  \"profiles\": null,\n  \"google_client_id\": \"id\",\n  \"google_client_secret\": \"" +
                             stored + "\"\n}";
    WriteFile(SettingsFile(), file);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->GoogleClientSecret, "");
    // Load keeps the stored text it could not decrypt in UnreadableGoogleClientSecret, and the
    // following Save writes that text back, so the file stays byte-identical.
    EXPECT_EQ(loaded->UnreadableGoogleClientSecret, stored);
    ASSERT_TRUE(Save(*loaded));
    EXPECT_EQ(ReadFile(SettingsFile()), file);
  }
}

// A missing file is not an error, and Load creates neither the folder nor the file.
TEST_F(ConfigTest, MissingFileLoadsAsEmptyRecordAndCreatesNothing) {
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, Config{});
  EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

TEST_F(ConfigTest, BadFilesFailNamingFileAndProblemAndStayUntouched) {
  struct Case {
    std::string file;
    std::string problem;
  };
  // Each problem must follow the fixed prefix that names the file, and the file must be left as it
  // was; field errors name the key in lower case and count items from 1, e.g. the second entry of
  // accounts is item 2, and 5000 levels of nesting must fail as invalid JSON.
  const Case cases[] = {
      {"", "not valid JSON: "},
      {"not json", "not valid JSON: parse error at line 1, column 2"},
      {"{\"profiles\": [", "not valid JSON: "},
      {"{\"profiles\": []} x", "not valid JSON: "},
      {"{\"profiles\": [],}", "not valid JSON: "},
      {"[]", "the settings must be a JSON object"},
      {"\"text\"", "the settings must be a JSON object"},
      {R"({"profiles": {}})", R"("profiles" must be a list)"},
      {R"({"Profiles": "none"})", R"("profiles" must be a list)"},
      {R"({"accounts": {"id": "a"}})", R"("accounts" must be a list)"},
      {R"({"accounts": [{"id": "a"}, 7]})", R"("accounts" item 2 must be an object)"},
      {R"({"accounts": [{"id": 5}]})", R"("accounts" item 1: "id" must be text)"},
      {R"({"profiles": [{"label": "a"}, {"read_only": "yes"}]})",
       R"("profiles" item 2: "read_only" must be true or false)"},
      {R"({"integration": 5})", R"("integration" must be text)"},
      {R"({"no_auto_update": "true"})", R"("no_auto_update" must be true or false)"},
      {R"({"google_client_secret": ["x"]})", R"("google_client_secret" must be text)"},
      {std::string(5000, '[') + std::string(5000, ']'), "not valid JSON: "},
  };
  const std::string prefix = "load settings " + PathText(SettingsFile()) + ": ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 60));
    WriteFile(SettingsFile(), c.file);
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message().substr(0, prefix.size()), prefix);
    // The search starts after the prefix, so text in the file path cannot satisfy it; the first
    // check already pins the message to start with the prefix.
    EXPECT_NE(loaded.error().Message().find(c.problem, prefix.size()), std::string::npos) << loaded.error().Message();
    EXPECT_EQ(ReadFile(SettingsFile()), c.file);
  }
}

TEST_F(ConfigTest, ParseErrorsDoNotQuoteTheFile) {
  // Each file holds "GOCSPX" in a place where the parser stops; texts that
  // look like the parser's own wording must not lead it to quote them.
  for (const std::string file : {
           R"({"google_client_secret": "GOCSPX-secret\q"})",
           R"({"google_client_secret": "abc; expected xyz GOCSPX\q"})",
           R"({"google_client_secret": "; last read: 'GOCSPX'; expected x\q"})",
           "{\"google_client_secret\": \"GOCSPX\n\"}",
           R"({"google_client_secret": "GOCSPX)",
           R"({"google_client_secret": GOCSPX})",
       }) {
    SCOPED_TRACE(file);
    WriteFile(SettingsFile(), file);
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    // The marker sits at or before the point where parsing stops, so any quotation of the input
    // would reveal it; the message must still say where parsing stopped.
    EXPECT_EQ(loaded.error().Message().find("GOCSPX"), std::string::npos) << loaded.error().Message();
    EXPECT_NE(loaded.error().Message().find("not valid JSON: parse error at line "), std::string::npos)
        << loaded.error().Message();
  }
}

TEST_F(ConfigTest, AccountsAndRemotes) {
  Config none;
  // With no accounts, the empty id maps to a fixed remote name and any other id to empty text.
  EXPECT_EQ(none.RemoteFor(""), "tsr-auth");
  EXPECT_EQ(none.RemoteFor("x"), "");
  EXPECT_FALSE(none.Account("x").has_value());

  Config c;
  c.Accounts = {{.ID = "a", .Remote = "tsr-acct-1"}, {.ID = "b", .Remote = "tsr-acct-2"}, {.ID = "out"}};
  c.Profiles = std::vector<Profile>{{.Label = "1", .Account = "b"}, {.Label = "2"}, {.Label = "3", .Account = "b"}};
  struct Case {
    std::string id;
    std::string remote;
    bool found;
    int drives;
  };
  // The empty id takes the first account's remote but is not itself an account; ids match exactly,
  // so A does not find a; drive counts are profiles whose Account equals the id, so profile 2,
  // which has no account, counts for the empty id.
  const Case cases[] = {
      {"", "tsr-acct-1", false, 1}, {"a", "tsr-acct-1", true, 0}, {"b", "tsr-acct-2", true, 2},
      {"out", "", true, 0},         {"A", "", false, 0},          {"nobody", "", false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(c.RemoteFor(k.id), k.remote);
    EXPECT_EQ(c.DrivesFor(k.id), k.drives);
    auto account = c.Account(k.id);
    ASSERT_EQ(account.has_value(), k.found);
    if (account) {
      EXPECT_EQ(account->ID, k.id);
    }
  }
  // With Profiles absent there is nothing to count, even for the empty id.
  EXPECT_EQ(Config{}.DrivesFor(""), 0);
}

TEST_F(ConfigTest, RecordAccessors) {
  // An empty Kind reads as microsoft; Subtitle prefers Email and falls back to Detail.
  EXPECT_EQ(Account{}.KindOf(), "microsoft");
  EXPECT_EQ(Account{.Kind = "s3"}.KindOf(), "s3");
  EXPECT_EQ((Account{.Email = "e", .Detail = "d"}.Subtitle()), "e");
  EXPECT_EQ(Account{.Detail = "S3 · 127.0.0.1 · bucket"}.Subtitle(), "S3 · 127.0.0.1 · bucket");

  // Remounting is automatic unless ManualRemount is set; RemotePath joins remote and path with a
  // colon and keeps the colon when Path is empty.
  EXPECT_TRUE(Profile{}.AutoRemount());
  EXPECT_FALSE(Profile{.ManualRemount = true}.AutoRemount());
  EXPECT_EQ((Profile{.Remote = "tsr-acct-3", .Path = "Team/Docs"}.RemotePath()), "tsr-acct-3:Team/Docs");
  EXPECT_EQ(Profile{.Remote = "tsr-acct-3"}.RemotePath(), "tsr-acct-3:");

  struct Case {
    std::string integration;
    bool with_true;
    bool with_false;
  };
  // Only the exact lower-case values decide: nfs turns the provider off and provider turns it on,
  // while any other value, NFS and empty text included, returns the argument, e.g.
  // UseProvider(false) with empty Integration is false.
  for (const Case& k : {Case{"nfs", false, false}, Case{"provider", true, true}, Case{"", true, false},
                        Case{"NFS", true, false}, Case{"other", true, false}}) {
    SCOPED_TRACE(k.integration);
    Config c;
    c.Integration = k.integration;
    EXPECT_EQ(c.UseProvider(true), k.with_true);
    EXPECT_EQ(c.UseProvider(false), k.with_false);
  }

  Config c;
  EXPECT_TRUE(c.ExplorerEntries());
  EXPECT_TRUE(c.FinderIcons());
  EXPECT_TRUE(c.AutoUpdateOn());
  // The three flags are stored as negatives, so each accessor reads true by default and false once
  // its flag is set.
  c.HideExplorerEntries = c.HideFinderIcons = c.NoAutoUpdate = true;
  EXPECT_FALSE(c.ExplorerEntries());
  EXPECT_FALSE(c.FinderIcons());
  EXPECT_FALSE(c.AutoUpdateOn());
}

TEST_F(ConfigTest, FirstDriveAndTheDefault) {
  // First returns this built-in profile when there is no list or the list is empty; the comparison
  // is by value, so every field listed here matters.
  const Profile kDefault{
      .Label = "Team Files", .Backend = "demo", .Icon = "drive", .Colour = "Teams purple", .AutoMount = true};
  Config c;
  EXPECT_EQ(c.First(), kDefault);
  c.Profiles = std::vector<Profile>{};
  EXPECT_EQ(c.First(), kDefault);

  Profile a{.Label = "A", .Backend = "rclone"};
  // SetFirst on an empty list appends, and on a record with no list it creates one.
  c.SetFirst(a);
  ASSERT_TRUE(c.Profiles.has_value());
  EXPECT_EQ(*c.Profiles, std::vector<Profile>{a});

  Config none;
  none.SetFirst(a);
  ASSERT_TRUE(none.Profiles.has_value());
  EXPECT_EQ(*none.Profiles, std::vector<Profile>{a});

  Profile b{.Label = "B", .Backend = "graph"};
  c.Profiles->push_back(Profile{.Label = "second"});
  // With entries present, SetFirst replaces entry 0 and leaves the others in place.
  c.SetFirst(b);
  ASSERT_EQ(c.Profiles->size(), 2u);
  EXPECT_EQ(c.First(), b);
  EXPECT_EQ((*c.Profiles)[1].Label, "second");
}

TEST_F(ConfigTest, LegacyFolderMovesWhenItIsTheOnlyOne) {
  std::filesystem::path legacy = ConfigHome() / "Tessoral";
  WriteFile(legacy / "config.json", R"({"integration": "nfs"})");
  WriteFile(legacy / "logs" / "app.log", "old log");

  // With only the legacy folder present, Load moves it to the new name with everything in it, logs
  // included, and then reads its settings.
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Integration, "nfs");
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(ReadFile(SettingsDir() / "logs" / "app.log"), "old log");
}

TEST_F(ConfigTest, LogDirMovesTheLegacyFolderBeforeCreatingItsOwn) {
  std::filesystem::path legacy = ConfigHome() / "Tessoral";
  WriteFile(legacy / "config.json", R"({"integration": "nfs"})");

  // LogDir moves the legacy folder before making its own logs folder; making the new folder first
  // would leave both in place, and with both present nothing moves.
  auto dir = LogDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, SettingsDir() / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(ReadFile(SettingsFile()), R"({"integration": "nfs"})");
}

TEST_F(ConfigTest, WithBothFoldersNothingMoves) {
  std::filesystem::path legacy = ConfigHome() / "Tessoral";
  WriteFile(legacy / "config.json", R"({"integration": "nfs"})");
  WriteFile(SettingsFile(), R"({"integration": "provider"})");

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Integration, "provider");
  // Neither Load nor LogDir touches the legacy folder here, and LogDir adds nothing inside it.
  ASSERT_TRUE(LogDir());
  EXPECT_EQ(ReadFile(legacy / "config.json"), R"({"integration": "nfs"})");
  EXPECT_EQ(Names(legacy), std::set<std::string>{"config.json"});
}

TEST_F(ConfigTest, PathOverrideIsUsedUnchangedAndLeavesTheLogFolderAlone) {
  std::filesystem::path custom = Root() / "elsewhere" / "service.json";
  SetPathOverride(custom);
  WriteFile(ConfigHome() / "Tessoral" / "config.json", "{}");

  auto path = Path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, custom);
  // The override skips the folder move; LogDir still does it.
  EXPECT_TRUE(std::filesystem::exists(ConfigHome() / "Tessoral"));

  Config c;
  c.Integration = "nfs";
  ASSERT_TRUE(Save(c));
  // The override is used as given with no folder name appended, and Save creates the missing
  // parent folder.
  EXPECT_EQ(ReadFile(custom), "{\n  \"profiles\": null,\n  \"integration\": \"nfs\"\n}");
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Integration, "nfs");

  auto logs = LogDir();
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, SettingsDir() / "logs");

  // Clearing the override brings Path back to the folder named by the variables.
  SetPathOverride({});
  EXPECT_EQ(*Path(), SettingsFile());
}

TEST_F(ConfigTest, WithoutAConfigurationFolderEverythingFails) {
  // With these three variables unset, the test expects every entry point to fail instead of
  // choosing another location.
  for (const char* name : {"XDG_CONFIG_HOME", "HOME", "APPDATA"}) Setenv(name, std::nullopt);
  EXPECT_FALSE(Path());
  EXPECT_FALSE(LogDir());
  EXPECT_FALSE(Load());
  EXPECT_FALSE(Save(Config{}));
}

TEST_F(ConfigTest, FailedReplaceKeepsWhatWasThereAndLeavesNoTemporaryFile) {
  // The settings path is taken by a folder with content: writing the new file
  // succeeds, replacing the old entry does not.
  WriteFile(SettingsFile() / "keep.txt", "keep");
  auto saved = Save(fullConfig());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("save settings " + PathText(SettingsFile())), std::string::npos)
      << saved.error().Message();
  EXPECT_EQ(ReadFile(SettingsFile() / "keep.txt"), "keep");
  // The new text first goes to another file in the folder; after the failed replace that file must
  // be gone, so only the blocking config.json folder remains.
  EXPECT_EQ(Names(SettingsDir()), std::set<std::string>{"config.json"});
}

TEST_F(ConfigTest, SaveCreatesTheFolderAndReplacesTheOldFile) {
  ASSERT_TRUE(Save(fullConfig()));
  Config c;
  c.Integration = "nfs";
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(ReadFile(SettingsFile()), "{\n  \"profiles\": null,\n  \"integration\": \"nfs\"\n}");
  // The second save replaces the file as a whole: nothing of the first record remains and no
  // backup or temporary file stays beside it.
  EXPECT_EQ(Names(SettingsDir()), std::set<std::string>{"config.json"});
}

TEST_F(ConfigTest, PlainSecretFromAnOlderFileIsWrittenProtected) {
  const std::string kSecret = "GOCSPX-abc_DEF-123<&>";
  // The older file holds the secret in plain form with JSON escapes; Load decodes them to <, & and
  // >, and Save rewrites the secret protected so no plain text remains.
  WriteFile(SettingsFile(),
            "{\"google_client_id\": \"id\", \"google_client_secret\": \"GOCSPX-abc_DEF-123\\u003c"
            "\\u0026\\u003e\"}");
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->GoogleClientSecret, kSecret);

  ASSERT_TRUE(Save(*loaded));
  std::string text = ReadFile(SettingsFile());
  EXPECT_EQ(text.find("GOCSPX"), std::string::npos) << text;
  auto stored = decodeConfig(text);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(isProtected(stored->GoogleClientSecret)) << stored->GoogleClientSecret;
  EXPECT_EQ(stored->GoogleClientID, "id");

  auto again = Load();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->GoogleClientSecret, kSecret);
  EXPECT_EQ(again->GoogleClientID, "id");
}

TEST_F(ConfigTest, SecretThatCannotBeReadBackLoadsAsEmptyText) {
  Config c;
  c.GoogleClientID = "id";
  c.GoogleClientSecret = "GOCSPX-original";
  ASSERT_TRUE(Save(c));
  auto stored = decodeConfig(ReadFile(SettingsFile()));
  ASSERT_TRUE(stored);
  std::string tampered = stored->GoogleClientSecret;
  // Flip one bit well inside the encrypted part.
  size_t at = tampered.size() - 10;
  // Picking B when the character is already A guarantees that the text changes.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';

  // Besides the tampered value, the cases are a marker followed by text that is not base64, a very
  // short payload, a Windows-marked blob this system cannot open, and a bare marker; each loads
  // with an empty secret and the other fields intact.
  const std::string cases[] = {
      tampered,
      std::string(kLinuxSecretMarker) + "not base64!",
      std::string(kLinuxSecretMarker) + "AAAA",
      std::string(kWindowsSecretMarker) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      std::string(kWindowsSecretMarker),
  };
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    // quoteJson escapes the value, so each case yields valid JSON whose only odd part is the
    // secret.
    WriteFile(SettingsFile(), "{\"google_client_id\": \"id\", \"google_client_secret\": " + quoteJson(value) + "}");
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->GoogleClientSecret, "");
    EXPECT_EQ(loaded->GoogleClientID, "id");
  }
}

TEST_F(ConfigTest, EachSaveProtectsAfresh) {
  Config c;
  c.GoogleClientSecret = "GOCSPX-same";
  ASSERT_TRUE(Save(c));
  std::string first = ReadFile(SettingsFile());
  ASSERT_TRUE(Save(c));
  // Two saves of the same record give different file text, so the protected form is not fixed for
  // a given secret; the last save still loads back to it.
  EXPECT_NE(ReadFile(SettingsFile()), first);
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GoogleClientSecret, "GOCSPX-same");
}

TEST_F(ConfigTest, ConfigurationFolderWithNonAsciiName) {
  std::filesystem::path home = Root() / PathFromText("Zoë ✓ 設定");
  std::filesystem::create_directories(home);
  Setenv("XDG_CONFIG_HOME", PathText(home));
  Setenv("APPDATA", PathText(home));
  // A folder name that is not ASCII must survive conversion between path and text both ways: the
  // legacy folder under it is moved, the settings are saved there and the logs folder is made
  // there.
  WriteFile(home / "Tessoral" / "config.json", "{\"integration\": \"nfs\"}");

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Integration, "nfs");
  ASSERT_TRUE(Save(fullConfig()));
  EXPECT_EQ(ReadFile(home / "Nimbrel" / "config.json"), kFullFile);
  auto logs = LogDir();
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(home / "Nimbrel" / "logs"));
}

}  // namespace
}  // namespace nimbrel::config
