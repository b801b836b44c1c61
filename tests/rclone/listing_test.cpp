/*
 * Tests ListDirs and Check against the fixture's rclone, with listings and failures scripted
 * through SetState and FailCommand. ListDirs runs `lsjson` on one remote path, parses the JSON
 * list into Entry values and sorts them by lower-cased name. Check probes an S3 remote with a
 * listing and other kinds of remote through their token.
 */
#include <gtest/gtest.h>

#include "rclone/auth.h"
#include "rclone/rclone.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using Args = std::vector<std::string>;

class ListDirsTest : public testing::FakeRcloneTest {};

// Contract line played: `lsjson --dirs-only --no-mimetype --no-modtime REMOTE:PATH`
// prints a JSON list of entries.
TEST_F(ListDirsTest, ParsesAndSortsByLowerCaseName) {
  // The input mixes upper and lower case names, a file entry, entries with and without Size, and
  // an extra ID field.
  SetState("lsjson.json", R"([
{"Path":"b","Name":"b","Size":-1,"IsDir":true},
{"Path":"\u00c9z","Name":"\u00c9z","Size":-1,"IsDir":true},
{"Path":"A","Name":"A","Size":0,"IsDir":true,"ID":"x"},
{"Path":"\u00e9a","Name":"\u00e9a","Size":12,"IsDir":false},
{"Path":"c","Name":"c","IsDir":true},
{"Path":"\u0531b","Name":"\u0531b","IsDir":true},
{"Path":"\u0561a","Name":"\u0561a","IsDir":true}
])");
  // The remote string, with its comma override and '!', is passed through unchanged after "--".
  auto got = ListDirs(Context::Background(), "tsr-acct-1,drive_id=b!x:Shared");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Calls().back(),
            (Args{"lsjson", "--dirs-only", "--no-mimetype", "--no-modtime", "--", "tsr-acct-1,drive_id=b!x:Shared"}));
  // A missing Size becomes 0, while -1 is kept. The file entry survives despite --dirs-only. Order
  // follows the lower case of each name, so "A" comes before "b".
  std::vector<Entry> want = {
      {"A", "A", 0, true},
      {"b", "b", -1, true},
      {"c", "c", 0, true},
      {"\xC3\xA9"
       "a",
       "\xC3\xA9"
       "a",
       12, false},
      {"\xC3\x89"
       "z",
       "\xC3\x89"
       "z",
       -1, true},
      // Armenian: ordered by the lower case of the capital, not its code point.
      {"\xD5\xA1"
       "a",
       "\xD5\xA1"
       "a",
       0, true},
      {"\xD4\xB1"
       "b",
       "\xD4\xB1"
       "b",
       0, true},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(ListDirsTest, EmptyListingIsNoError) {
  // An empty array, with or without a newline, and JSON null all give an empty list without error.
  for (const char* empty : {"[]", "[]\n", "null"}) {
    SCOPED_TRACE(empty);
    SetState("lsjson.json", empty);
    auto got = ListDirs(Context::Background(), "r:");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->empty());
  }
}

TEST_F(ListDirsTest, Failures) {
  // No listing file: the stand-in fails as rclone does for a missing folder,
  // with exit status 3 and log lines on standard error.
  auto got = ListDirs(Context::Background(), "r:missing");
  ASSERT_FALSE(got);
  // The error quotes rclone's standard error behind "rclone: ", and As still finds the ExitStatus
  // with rclone's own code.
  EXPECT_EQ(got.error().Message(),
            "rclone: 2026/12/16 09:30:01 Failed to lsjson with 2 errors: last error was: error in ListJSON: "
            "directory not found");
  ASSERT_NE(As<ExitStatus>(got.error()), nullptr);
  EXPECT_EQ(As<ExitStatus>(got.error())->code, 3);

  // A logged ERROR line loses its timestamp and level prefix, and only the text after "ERROR : "
  // is kept.
  FailCommand("lsjson", "2026/12/16 09:30:01 ERROR : Shared: error reading source root directory: forbidden");
  got = ListDirs(Context::Background(), "r:Shared");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone: Shared: error reading source root directory: forbidden");

  // Only blanks on standard error explain nothing, and say so; the exit
  // status stays reachable.
  FailCommand("lsjson", " ");
  got = ListDirs(Context::Background(), "r:");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone: unknown error");
  ASSERT_NE(As<ExitStatus>(got.error()), nullptr);
  EXPECT_EQ(As<ExitStatus>(got.error())->code, 1);

  FailCommand("none");
  // The listing runs succeed here, so each error comes from parsing: truncated JSON, an object
  // instead of a list, and a string where Size needs a number.
  for (const char* bad : {"[{\"Name\":", "{\"Name\":\"x\"}", "[{\"Size\":\"big\"}]"}) {
    SCOPED_TRACE(bad);
    SetState("lsjson.json", bad);
    got = ListDirs(Context::Background(), "r:");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("rclone lsjson: ")) << got.error().Message();
  }
}

TEST_F(ListDirsTest, CheckListsS3AndRefreshesOtherKinds) {
  SetState("lsjson.json", "[]");
  // For an s3 remote, Check lists the folders at "remote:bucket".
  Status st = Check(Context::Background(), "tsr-acct-2", "s3", "bucket");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Calls().back(),
            (Args{"lsjson", "--dirs-only", "--no-mimetype", "--no-modtime", "--", "tsr-acct-2:bucket"}));

  // For other kinds, Check reads the token instead. With "tsr-acct-1" not configured, it fails
  // after `config dump` with the not-found message.
  st = Check(Context::Background(), "tsr-acct-1", "microsoft", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "remote \"tsr-acct-1\" not found");
  EXPECT_EQ(Calls().back(), (Args{"config", "dump"}));
}

}  // namespace
}  // namespace nimbrel::rclone
