/*
 * Table-driven tests of FlagSet. They bind a string flag and a bool flag, parse Go-style arguments
 * into them, and check the values, the leftover arguments and the exact error messages. A second
 * test checks the sorted usage listing and the defaults it shows.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace nimbrel::cli {
namespace {

TEST(FlagSetTest, ParsesGoForms) {
  struct Case {
    std::vector<std::string> args;
    std::string show;
    bool verbose;
    std::vector<std::string> rest;
    std::string error;  // empty: success
  };
  // "-show=a=b" splits at the first '=' only. "--" ends the flags and is dropped, while a lone "-"
  // is kept as an argument and stops parsing. Parsing also stops at the first non-flag ("rest"),
  // so a later "-v" is left in Args. "-h" fails with the help-requested error even though no h
  // flag is defined.
  const Case cases[] = {
      {{}, "", false, {}, ""},
      {{"-v"}, "", true, {}, ""},
      {{"--v"}, "", true, {}, ""},
      {{"-v=false"}, "", false, {}, ""},
      {{"-v=T", "-show", "drives"}, "drives", true, {}, ""},
      {{"-show=a=b"}, "a=b", false, {}, ""},
      {{"--show", ""}, "", false, {}, ""},
      {{"-show", "x", "rest", "-v"}, "x", false, {"rest", "-v"}, ""},
      {{"--", "-v"}, "", false, {"-v"}, ""},
      {{"-", "-v"}, "", false, {"-", "-v"}, ""},
      {{"-show"}, "", false, {}, "flag needs an argument: -show"},
      {{"-x"}, "", false, {}, "flag provided but not defined: -x"},
      {{"---v"}, "", false, {}, "bad flag syntax: ---v"},
      {{"-=v"}, "", false, {}, "bad flag syntax: -=v"},
      {{"-v=2"}, "", false, {}, "invalid boolean value \"2\" for -v: invalid syntax"},
      {{"-h"}, "", false, {}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::string show;
    bool verbose = false;
    // A fresh FlagSet and fresh variables are made for each case, so no value carries over from an
    // earlier case.
    FlagSet flags("tray");
    flags.String("show", &show, "page");
    flags.Bool("v", &verbose, "verbose logging");
    Status st = flags.Parse(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(show, c.show);
      EXPECT_EQ(verbose, c.verbose);
      EXPECT_EQ(flags.Args(), c.rest);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(FlagSetTest, ListsFlagsSortedWithDefaults) {
  std::string out = "out.ico";
  std::string label;
  bool ro = true;
  FlagSet flags("mount");
  flags.String("o", &out, "write the icon here");
  flags.String("label", &label, "drive label\nas shown");
  flags.Bool("ro", &ro, "read-only");
  // Flags are listed by name (label, o, ro). Each line of a multi-line usage gets its own "    \t"
  // indent. A default is shown only for a non-empty string or a true bool, so the empty label
  // shows none.
  EXPECT_EQ(flags.Usage(),
            "Usage of mount:\n"
            "  -label string\n"
            "    \tdrive label\n"
            "    \tas shown\n"
            "  -o string\n"
            "    \twrite the icon here (default \"out.ico\")\n"
            "  -ro\n"
            "    \tread-only (default true)\n");
}

}  // namespace
}  // namespace nimbrel::cli
