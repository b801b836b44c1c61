/*
 * Tests the shell helpers that have no platform files behind them. guidFor turns a label into a
 * name-based GUID that ignores case, quoteArgs builds a command line, and runShell rejects missing
 * or unknown subcommands with exact messages.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <regex>

namespace nimbrel::shell {
namespace {

TEST(GuidForTest, NameBasedGuidOfTheLowerCasedLabel) {
  // Expected values computed independently: SHA-1 of
  // "app.nimbrel.Nimbrel.sidebar:" + the lower-cased label, version and
  // variant bits set, printed in the registry form.
  struct Case {
    std::string label;
    std::string guid;
  };
  const Case cases[] = {
      {"Team Files", "{6C7104E0-51B8-5911-A870-BAD75656C4D2}"},
      {"team files", "{6C7104E0-51B8-5911-A870-BAD75656C4D2}"},
      {"TEAM FILES", "{6C7104E0-51B8-5911-A870-BAD75656C4D2}"},
      {"Ärger", "{D59F4898-31B3-5ED1-9075-9F2A8E596206}"},
      {"ärger", "{D59F4898-31B3-5ED1-9075-9F2A8E596206}"},
      {"A", "{F16A07EA-2A66-5F4A-BBB3-5E87B2F09CBD}"},
  };
  // Upper-case hex in braces; the third group must start with 5, and the fourth with 8, 9, A or B.
  const std::regex form("^\\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string g = guidFor(c.label);
    EXPECT_EQ(g, c.guid);
    EXPECT_TRUE(std::regex_match(g, form)) << g;
  }
  // Labels that differ in more than case must give different GUIDs.
  EXPECT_NE(guidFor("Team Files"), guidFor("Team Files 2"));
}

TEST(QuoteArgsTest, QuotesWhatTheCommandLineWouldSplit) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An empty argument is written as nothing, so {"x", "", "y"} gives "x  y" with two spaces.
  // Quoting happens only for a space, a tab or a quote character.
  const Case cases[] = {
      {{}, ""},
      {{"service", "install"}, "service install"},
      {{"a b"}, "\"a b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"\""}, R"("\"")"},
      {{""}, ""},
      {{"x", "", "y"}, "x  y"},
      // Backslashes are literal, except before a quote, where they are doubled
      // so the quote (or the closing quote) keeps its meaning.
      {{R"(C:\Program Files\Nimbrel\)"}, R"("C:\Program Files\Nimbrel\\")"},
      {{R"(C:\plain\path)"}, R"(C:\plain\path)"},
      {{R"(a b\"c)"}, R"("a b\\\"c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteArgs(c.args), c.want);
  }
}

TEST(RunShellTest, UsageAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Subcommands match case-sensitively. An unknown word is echoed in quotes, with its quote and
  // line break escaped so the message stays on one line.
  const Case cases[] = {
      {{}, "usage: nimbrel shell register|unregister"},
      {{"bogus"}, "unknown shell command \"bogus\""},
      {{"Register"}, "unknown shell command \"Register\""},
      {{"say \"x\"\n"}, R"(unknown shell command "say \"x\"\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Status s = runShell(c.args);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace nimbrel::shell
