/*
 * Table-driven checks of the text helpers. They cover building a connection string from a remote,
 * sorted parameters and a path, and turning display names into prefixed remote slugs. They also
 * cover reducing rclone output to one explanatory sentence and taking the last non-blank line of
 * output. Each case is traced by its input or expected text, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {
namespace {

TEST(ConnectionStringTest, Forms) {
  struct Case {
    const char* remote;
    std::map<std::string, std::string> params;
    const char* path;
    const char* want;
  };
  // A value holding a space, comma, colon or double quote is wrapped in double quotes, with inner
  // quotes doubled. An empty value and a tab stay bare, as the last two rows show.
  const Case cases[] = {
      {"tsr-acct-1", {}, "General/Reports", "tsr-acct-1:General/Reports"},
      {"r", {}, "", "r:"},
      // Keys in byte order whatever the order they were given in.
      {"r",
       {{"drive_type", "documentLibrary"}, {"drive_id", "b!x"}},
       "Docs",
       "r,drive_id=b!x,drive_type=documentLibrary:Docs"},
      {"r", {{"Z", "1"}, {"a", "2"}}, "p", "r,Z=1,a=2:p"},
      {"r", {{"k", "two words"}}, "", "r,k=\"two words\":"},
      {"r", {{"k", "say \"hi\""}}, "", "r,k=\"say \"\"hi\"\"\":"},
      {"r", {{"k", "a,b"}}, "", "r,k=\"a,b\":"},
      {"r", {{"k", "c:d"}}, "x", "r,k=\"c:d\":x"},
      {"r", {{"k", ""}}, "x", "r,k=:x"},
      {"r", {{"k", "tab\there"}}, "x", "r,k=tab\there:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ConnectionString(c.remote, c.params, c.path), c.want);
  }
}

TEST(SlugTest, Names) {
  // After lowering, each run of bytes that are not ASCII letters or digits becomes one hyphen,
  // including multi-byte and invalid sequences. Hyphens at either end are dropped, and an empty
  // remainder gives tsr-drive; for example --a---b-- becomes a-b, then tsr-a-b.
  const std::pair<const char*, const char*> cases[] = {
      {"Team Files", "tsr-team-files"},
      {"\xC3\x9Cn\xC3\xAF"
       "code!!",
       "tsr-n-code"},  // Ünïcode!!
      {"***", "tsr-drive"},
      {"", "tsr-drive"},
      {"--a---b--", "tsr-a-b"},
      {"Q3 / 2026: Reports", "tsr-q3-2026-reports"},
      {"\xE2\x84\xAA"
       "elvin",
       "tsr-kelvin"},  // KELVIN SIGN lowers to k
      {"caf\xC3\xA9"
       "s",
       "tsr-caf-s"},
      {"\xF0\x9F\x98\x80"
       "x",
       "tsr-x"},  // one emoji, four bytes, one "-"
      {"a\xFF"
       "b",
       "tsr-a-b"},  // an invalid byte
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Slug(in), want);
  }
}

TEST(ExplainTest, Sentences) {
  const std::string quota =
      "Google's API quota is used up right now (the shared sign-in key is rate limited); it clears within a "
      "minute. Your own Google client ID avoids this: sign in again to set one";
  // Output is cut to its last meaningful line, and text up to the first "ERROR : " marker is
  // removed. Trailing JSON lines are skipped, while a line ending in an opening brace is kept. The
  // rate-limit phrases are matched case-sensitively and replaced by fixed advice, and blank or
  // all-JSON input gives unknown error.
  const std::pair<const char*, std::string> cases[] = {
      {"", "unknown error"},
      {"  \n\n  ", "unknown error"},
      {"}\n]\n\"a\": 1", "unknown error"},
      {"first\nsecond\n", "second"},
      {"2026/12/16 09:30:01 ERROR : Docs: error listing: directory not found",
       "Docs: error listing: directory not found"},
      {"ERROR : plain message", "plain message"},
      {"a ERROR : b ERROR : c", "b ERROR : c"},
      // A JSON dump at the end is skipped back to the line before it.
      {"Failed to about: googleapi: Error 403: no access\n{\n  \"error\": {\n    \"code\": 403\n  }\n}\n",
       "Failed to about: googleapi: Error 403: no access"},
      {"[\n]\n", "unknown error"},
      {"Failed: got HTTP response code 403 with body: {\n  \"error\": \"denied\"\n}",
       "Failed: got HTTP response code 403 with body: {"},
      {"googleapi: Error 403: Quota exceeded for quota metric", quota},
      {"reason: rateLimitExceeded", quota},
      {"reason: userRateLimitExceeded", "Google is rate limiting this account; it clears within a minute"},
      // Phrases are matched with their case.
      {"quota exceeded", "quota exceeded"},
      {"line one\r\nline two\r\n", "line two"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Explain(in), want);
  }
}

TEST(LastLineTest, Lines) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"   ", ""}, {"one", "one"}, {"one\ntwo\n\n", "two"}, {"  one\r\ntwo  \r\n", "two"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(lastLine(in), want);
  }
}

}  // namespace
}  // namespace nimbrel::rclone
