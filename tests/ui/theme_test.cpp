/*
 * Checks the theme helpers against fixed expectations: Initials turns a name into up to two
 * upper-case letters, Blend mixes two colours channel by channel, BadgeFor maps an exact kind
 * string to a letter and colour, and PaletteFor gives fixed colours for the light and dark
 * variants. Every constant is spelled out, so a change to any theme value shows up here.
 */
#include "ui/model/theme.h"

#include <gtest/gtest.h>

namespace nimbrel::ui::model {
namespace {

// From the cases, only words that begin with a letter count: "3M" and "(draft)" are skipped. Runs
// of spaces and tabs are ignored, a single word gives one letter, and a name with no usable word
// gives "?".
TEST(InitialsTest, FirstLettersOfTheFirstTwoWordsThatCount) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Ada Lovelace", "AL"},
      {"ada", "A"},
      {"Jean Paul Sartre", "JP"},
      {"3M Company", "C"},  // a word starting with a digit gives nothing
      {"\xC3\xA9lan vital", "\xC3\x89V"},
      {"", "?"},
      {"   \t ", "?"},
      {"  grace   hopper  ", "GH"},
      {"(draft) report", "R"},
      {"\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E", "\xE5\xB1\xB1\xE5\xA4\xAA"},  // beyond ASCII counts as is
      {"a\xE2\x80\x83" "b", "AB"},  // an em space separates words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Initials(c.name), c.want);
  }
}

TEST(BlendTest, ChannelsMixAndRoundHalfUp) {
  const Colour off{201, 201, 206, 255}, accent{91, 95, 199, 255};
  EXPECT_EQ(Blend(off, accent, 0), off);
  EXPECT_EQ(Blend(off, accent, 1), accent);
  // 201 * 0.5 + 91 * 0.5 = 146; 201/2 + 95/2 = 148; 206/2 + 199/2 = 202.5 -> 203.
  EXPECT_EQ(Blend(off, accent, 0.5), (Colour{146, 148, 203, 255}));
  // The alpha channel is mixed like the others: 255 * 0.08 = 20.4, which rounds to 20 on every
  // channel.
  EXPECT_EQ(Blend({0, 0, 0, 0}, {255, 255, 255, 255}, 0.08), (Colour{20, 20, 20, 20}));
}

// Kinds match exactly and case-sensitively. "Teams" gets the same empty look with an all-zero
// colour as the unknown "planner", while the empty kind has a look of its own.
TEST(BadgeTest, KindsLettersAndColours) {
  struct Case {
    const char* kind;
    BadgeLook want;
  };
  const Case cases[] = {
      {"teams", {"T", {91, 95, 199, 255}}},
      {"sharepoint", {"S", {3, 131, 135, 255}}},
      {"onedrive", {"O", {0, 120, 212, 255}}},
      {"noaccess", {"\xE2\x80\x93", {176, 176, 176, 255}}},
      {"", {"\xC2\xB7", {224, 224, 224, 255}}},
      {"Teams", {"", {0, 0, 0, 0}}},  // kinds are exact
      {"planner", {"", {0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(BadgeFor(c.kind), c.want);
  }
}

// The light primary equals the accent in BlendTest and the teams badge colour. The light
// switch_off equals the off colour that BlendTest and the toggle test use.
TEST(PaletteTest, AccentAndBackgroundOfBothVariants) {
  EXPECT_EQ(PaletteFor(Variant::kDark).primary, (Colour{140, 143, 234, 255}));
  EXPECT_EQ(PaletteFor(Variant::kDark).background, (Colour{27, 27, 30, 255}));
  EXPECT_EQ(PaletteFor(Variant::kLight).primary, (Colour{91, 95, 199, 255}));
  EXPECT_EQ(PaletteFor(Variant::kLight).background, (Colour{243, 243, 246, 255}));
  EXPECT_EQ(PaletteFor(Variant::kDark).card, (Colour{42, 42, 46, 255}));
  EXPECT_EQ(PaletteFor(Variant::kLight).card, (Colour{255, 255, 255, 255}));
  EXPECT_EQ(PaletteFor(Variant::kLight).switch_off, (Colour{201, 201, 206, 255}));
  EXPECT_EQ(PaletteFor(Variant::kDark).switch_off, (Colour{94, 94, 99, 255}));
}

}  // namespace
}  // namespace nimbrel::ui::model
