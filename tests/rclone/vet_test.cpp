/*
 * Tests for the checks run before the service mounts an rclone location. parseLocation splits a
 * location into remote name, connection parameters and path the way rclone reads it, or marks it
 * local. vetRemote follows a location through a table of configuration sections, including
 * aliases, crypts, unions and combines. It refuses anything that runs a program or reaches this
 * computer's files, and on success returns environment variables that pin the checked settings.
 * parseDump turns rclone's configuration dump into those sections.
 */
#include <gtest/gtest.h>

#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ParseLocation, ReadsLocationsAsRcloneDoes) {
  // Each row gives the location, whether drive letters are honoured, and the expected split; local
  // rows check nothing else. Values may be quoted with double or single quotes, a doubled single
  // quote inside single quotes is one quote, and a bare key reads as true. A leading colon names a
  // backend made on the fly, while ./a:b stays a local path.
  struct Case {
    std::string location;
    bool drive_letters;
    bool local;
    std::string name;
    std::map<std::string, std::string> params;
    std::string path;
  } cases[] = {
      {"r:dir/sub", false, false, "r", {}, "dir/sub"},
      {"tsr-acct-1,drive_id=b!x,drive_type=documentLibrary:Docs",
       false,
       false,
       "tsr-acct-1",
       {{"drive_id", "b!x"}, {"drive_type", "documentLibrary"}},
       "Docs"},
      {R"(r,a="x,y:z",b='it''s',flag:p)", false, false, "r", {{"a", "x,y:z"}, {"b", "it's"}, {"flag", "true"}}, "p"},
      {":webdav,url='http://h:1/':", false, false, ":webdav", {{"url", "http://h:1/"}}, ""},
      {"/etc/passwd", false, true, "", {}, ""},
      {"relative", false, true, "", {}, ""},
      {"./a:b", false, true, "", {}, ""},
      {"C:\\Windows", true, true, "", {}, ""},
      {"C:\\Windows", false, false, "C", {}, "\\Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = parseLocation(c.location, c.drive_letters);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->local, c.local);
    if (c.local) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->params, c.params);
    EXPECT_EQ(got->path, c.path);
  }
  // These are refused: an empty key, an unclosed quote or text after a closing quote, a key with a
  // hyphen, and a bare colon, two colons or an on-the-fly name containing a slash.
  for (const std::string bad : {"r,=1:", "r,a='x:", "r,a='x'y:", "r,bad-key=1:", ":", "::", ":a/b:"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseLocation(bad, false));
  }
}

class VetTest : public ::testing::Test {
 protected:
  // These sections are laid out as rclone's configuration would hold them. Some pass, and others
  // hide a program-running or local-file setting behind one or more layers of wrapping. loop_a and
  // loop_b point at each other.
  const Sections sections_ = {
      {"plain", {{"type", "webdav"}, {"url", "https://dav.example"}}},
      {"wd", {{"type", "webdav"}, {"url", "https://dav.example"}, {"bearer_token_command", "calc.exe"}}},
      {"loud", {{"type", "webdav"}, {"BEARER-TOKEN-COMMAND", "calc.exe"}}},
      {"al", {{"type", "alias"}, {"remote", "wd:sub"}}},
      {"cr", {{"type", "crypt"}, {"remote", "al:enc"}, {"password", "xyz"}}},
      {"cr_ok", {{"type", "crypt"}, {"remote", "plain:enc"}, {"password", "xyz"}}},
      {"s3", {{"type", "s3"}, {"provider", "Other"}, {"access_key_id", "AK"}, {"secret_access_key", "SK"}}},
      {"drv", {{"type", "drive"}, {"scope", "drive"}, {"token", "{}"}}},
      {"od", {{"type", "onedrive"}, {"drive_id", "b!x"}, {"drive_type", "documentLibrary"}, {"token", "{}"}}},
      {"sa", {{"type", "drive"}, {"service_account_file", "C:\\Windows\\System32\\config\\SAM"}}},
      {"sf", {{"type", "sftp"}, {"host", "h"}, {"key_file", "/root/.ssh/id_ed25519"}}},
      {"sf_ok", {{"type", "sftp"}, {"host", "h"}, {"md5sum_command", "md5sum"}, {"key_file", ""}}},
      {"loc", {{"type", "local"}}},
      {"to_root", {{"type", "alias"}, {"remote", "C:\\"}}},
      {"ca", {{"type", "cache"}, {"remote", "plain:"}}},
      {"un", {{"type", "union"}, {"upstreams", "plain: \"wd:a b\":ro"}}},
      {"un_ok", {{"type", "union"}, {"upstreams", "plain:x:ro cr_ok:"}}},
      {"comb", {{"type", "combine"}, {"upstreams", "docs=plain: media=al:"}}},
      {"loop_a", {{"type", "alias"}, {"remote", "loop_b:"}}},
      {"loop_b", {{"type", "alias"}, {"remote", "loop_a:"}}},
      {":webdav", {{"bearer_token_command", "calc.exe"}}},
  };

  // Expects vetRemote to refuse the location and returns its message. If the location passes, it
  // records a failure and returns an empty string.
  std::string refusal(const std::string& location, bool drive_letters = true) {
    auto got = vetRemote(sections_, location, drive_letters);
    EXPECT_FALSE(got) << location;
    return got ? "" : got.error().Message();
  }
};

TEST_F(VetTest, OrdinaryStorageRemotesPass) {
  // These use only ordinary settings: an empty key_file and md5sum_command are allowed, and an
  // on-the-fly s3 with plain parameters passes.
  for (const std::string location : {"s3:bucket/dir", "drv:", "od,drive_id=b!y,drive_type=documentLibrary:Docs",
                                     "plain:", "cr_ok:", "sf_ok:", "un_ok:", ":s3,provider=Other:bucket"}) {
    SCOPED_TRACE(location);
    auto got = vetRemote(sections_, location, true);
    EXPECT_TRUE(got) << got.error().Message();
  }
}

TEST_F(VetTest, RemotesThatRunAProgramOrReachThisComputersFilesAreRefused) {
  // Every refusal starts with the location quoted, with backslashes doubled, then names the
  // offending remote and the setting or backend. A nested remote is reported by the location
  // string its wrapper holds, as wd:sub is for al:x.
  const std::string runs = "bearer_token_command, which runs a program on this computer";
  const std::string files = "whose files the service would reach with its own rights";
  struct Case {
    std::string location;
    std::string error;
  } cases[] = {
      {"wd:", "the service does not mount \"wd:\": it is a webdav remote that sets " + runs},
      // Through an alias, a crypt over the alias, a union and a combine.
      {"al:x", "the service does not mount \"al:x\": its remote \"wd:sub\" is a webdav remote that sets " + runs},
      {"cr:", "the service does not mount \"cr:\": its remote \"wd:sub\" is a webdav remote that sets " + runs},
      {"un:", "the service does not mount \"un:\": its remote \"wd:a b\" is a webdav remote that sets " + runs},
      {"comb:", "the service does not mount \"comb:\": its remote \"wd:sub\" is a webdav remote that sets " + runs},
      // The location's own parameters, on a named remote and on one made on the fly.
      {"plain,bearer_token_command='calc.exe':",
       "the service does not mount \"plain,bearer_token_command='calc.exe':\": it is a webdav remote that sets " +
           runs},
      {":webdav,url='https://h',bearer_token_command=calc:",
       "the service does not mount "
       "\":webdav,url='https://h',bearer_token_command=calc:\": "
       "it is a webdav remote that sets " +
           runs},
      // A section named after the on-the-fly backend is read by rclone too.
      {":webdav,url='https://h':",
       "the service does not mount \":webdav,url='https://h':\": it is a webdav remote "
       "that sets " +
           runs},
      // Keys in other spellings count as well.
      {"loud:",
       "the service does not mount \"loud:\": it is a webdav remote that sets BEARER-TOKEN-COMMAND, which "
       "runs a program on this computer"},
      // The type itself is a parameter rclone takes from the location.
      {"plain,type=local:/", "the service does not mount \"plain,type=local:/\": it uses the local backend, " + files},
      {"loc:", "the service does not mount \"loc:\": it uses the local backend, " + files},
      {"/etc", "the service does not mount \"/etc\": it is a path of this computer, " + files},
      {"C:\\Windows", "the service does not mount \"C:\\\\Windows\": it is a path of this computer, " + files},
      {"to_root:",
       "the service does not mount \"to_root:\": its remote \"C:\\\\\" is a path of this computer, " + files},
      {"sa:",
       "the service does not mount \"sa:\": it is a drive remote that sets service_account_file, which names a "
       "file or folder of this computer"},
      {"sf:",
       "the service does not mount \"sf:\": it is a sftp remote that sets key_file, which names a file or "
       "folder of this computer"},
      {"s3,shared_credentials_file=x:b",
       "the service does not mount \"s3,shared_credentials_file=x:b\": it is a s3 "
       "remote that sets shared_credentials_file, which names a file or folder of "
       "this computer"},
      {"ca:",
       "the service does not mount \"ca:\": it uses the cache backend, which keeps files at places of this "
       "computer"},
      {"loop_a:", "the service does not mount \"loop_a:\": its remote \"loop_b:\" nests remotes more than 16 deep"},
      {"missing:x",
       "the service does not mount \"missing:x\": it names the remote \"missing\", which is not in "
       "rclone's configuration"},
      {"plain,a='x:",
       "the service does not mount \"plain,a='x:\": it cannot be read: a remote or parameter without "
       "its closing \":\""},
  };
  // The cases cover each refusal reason: a program-running key in any spelling, the local or cache
  // backend, a plain path, and a key that names a file. They also cover nesting deeper than 16, as
  // with the alias loop, an unknown remote and an unreadable location.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(refusal(c.location), c.error);
  }
  // Without drive letters (Linux) "C:" is a remote of that name.
  EXPECT_EQ(refusal("C:\\Windows", false),
            "the service does not mount \"C:\\\\Windows\": it names the remote \"C\", "
            "which is not in rclone's configuration");
}

TEST_F(VetTest, TheEnvironmentPinsWhatWasChecked) {
  // On success the environment sets TYPE and the wrapped remote for each remote reached, with
  // names upper-cased. It blanks the program- and file-related options, so what rclone runs with
  // matches what was checked.
  auto got = vetRemote(sections_, "cr_ok:", true);
  ASSERT_TRUE(got) << got.error().Message();
  const Env& env = *got;
  EXPECT_EQ(env.at("RCLONE_CONFIG_CR_OK_TYPE"), "crypt");
  EXPECT_EQ(env.at("RCLONE_CONFIG_CR_OK_REMOTE"), "plain:enc");
  EXPECT_EQ(env.at("RCLONE_CONFIG_PLAIN_TYPE"), "webdav");
  for (const std::string remote : {"CR_OK", "PLAIN"}) {
    for (const std::string option : {"BEARER_TOKEN_COMMAND", "SSH", "SERVICE_ACCOUNT_FILE", "KEY_FILE"}) {
      const std::string name = "RCLONE_CONFIG_" + remote + "_" + option;
      ASSERT_TRUE(env.contains(name)) << name;
      EXPECT_EQ(env.at(name), "");
    }
  }
  // Nothing the remote holds besides its type and what it wraps.
  EXPECT_FALSE(env.contains("RCLONE_CONFIG_CR_OK_PASSWORD"));
  EXPECT_FALSE(env.contains("RCLONE_CONFIG_PLAIN_URL"));

  // Two remotes rclone would read from one environment name cannot both be pinned.
  Sections clash = {{"a-b", {{"type", "alias"}, {"remote", "a_b:"}}}, {"a_b", {{"type", "webdav"}}}};
  auto refused = vetRemote(clash, "a-b:", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the service does not mount \"a-b:\": two of its remotes have names that rclone "
            "cannot tell apart in its environment (RCLONE_CONFIG_A_B_TYPE)");
}

TEST(ParseDump, ReadsEveryRemotesOptions) {
  // A non-string value such as the number 1 is kept as its text, and an empty object gives a
  // remote with no options. A top level that is not an object is refused, as is a remote that is
  // not an object.
  auto got = parseDump(R"({"a":{"type":"s3","n":1},"b":{}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Sections{{"a", {{"type", "s3"}, {"n", "1"}}}, {"b", {}}}));
  EXPECT_FALSE(parseDump("[]"));
  EXPECT_FALSE(parseDump(R"({"a":"x"})"));
}

}  // namespace
}  // namespace nimbrel::rclone
