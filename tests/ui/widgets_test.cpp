// The widgets' decisions without a window: keyboard selection in long lists,
// cutting text with an ellipsis, split panes, progress texts.
#include "ui/model/widgets.h"

#include <gtest/gtest.h>

namespace nimbrel::ui::model {
namespace {

TEST(WidgetsTest, KeysMoveTheSelectionWithinTheList) {
  struct Case {
    int selected, count;
    ListKey key;
    int want;
  };
  const Case cases[] = {
      // Nothing selected: the first key picks an end.
      {-1, 5000, ListKey::kDown, 0},
      {-1, 5000, ListKey::kUp, 4999},
      {-1, 5000, ListKey::kPageDown, 0},
      {-1, 5000, ListKey::kEnd, 4999},
      // Moves stop at the ends.
      {0, 5000, ListKey::kUp, 0},
      {4999, 5000, ListKey::kDown, 4999},
      {3, 5000, ListKey::kPageUp, 0},
      {4990, 5000, ListKey::kPageDown, 4999},
      {100, 5000, ListKey::kPageDown, 110},
      {100, 5000, ListKey::kPageUp, 90},
      {100, 5000, ListKey::kHome, 0},
      {100, 5000, ListKey::kEnd, 4999},
      // A selection left over from a longer listing is brought back in.
      {12, 5, ListKey::kDown, 0},
      // An empty list selects nothing.
      {-1, 0, ListKey::kDown, -1},
      {3, 0, ListKey::kEnd, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selected << " of " << c.count << " key " << static_cast<int>(c.key));
    EXPECT_EQ(MoveSelection(c.selected, c.count, c.key, 10), c.want);
  }
  // A page of no rows still moves by one.
  EXPECT_EQ(MoveSelection(5, 50, ListKey::kPageDown, 0), 6);
}

// Every character is 10 wide, the ellipsis too: widths are easy to reason
// about, and a cut inside a UTF-8 sequence would show as a wrong count.
float tenPerCharacter(std::string_view t) {
  float w = 0;
  for (unsigned char c : t) {
    if ((c & 0xC0) != 0x80) w += 10;
  }
  return w;
}

TEST(WidgetsTest, TextIsCutWithAnEllipsisBetweenCharacters) {
  struct Case {
    const char* text;
    float width;
    const char* want;
  };
  const Case cases[] = {
      {"Projects", 80, "Projects"},            // fits exactly
      {"Projects", 79, "Projec\xE2\x80\xA6"},  // 6 + ellipsis = 70
      {"Projects", 10, "\xE2\x80\xA6"},        // only the ellipsis
      {"Projects", 0, "\xE2\x80\xA6"},         // not even that: still the ellipsis
      {"", 0, ""},
      // Cyrillic, Greek and Chinese: two- and three-byte characters stay whole.
      {"Документы отдела", 60, "Докум\xE2\x80\xA6"},
      {"Έγγραφα", 40, "Έγγ\xE2\x80\xA6"},
      {"共享文档库", 30, "共享\xE2\x80\xA6"},
      // Blanks before the ellipsis go.
      {"Team site archive", 60, "Team\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = Ellipsize(c.text, c.width, tenPerCharacter);
    EXPECT_EQ(got, c.want);
    if (std::string_view(c.want) != c.text) {
      EXPECT_LE(tenPerCharacter(got), std::max(c.width, 10.f));
    }
  }
}

TEST(WidgetsTest, SplitPaneSidesFollowTheRatioWithinTheirMinimum) {
  struct Case {
    float total, ratio;
    float leading, trailing;
  };
  const Case cases[] = {
      {1009, 0.3f, 300, 700}, {1009, 0.5f, 500, 500}, {1009, 0.0f, 120, 880},  // held at the minimum
      {1009, 1.0f, 880, 120}, {1009, -3.f, 120, 880},                          // out-of-range ratios are held
      {209, 0.5f, 100, 100},  // no room for both minimums: the ratio alone
      {5, 0.5f, 0, 0},        // narrower than the divider
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " at " << c.ratio);
    const SplitSides s = SplitWidths(c.total, c.ratio, 9, 120);
    EXPECT_FLOAT_EQ(s.leading, c.leading);
    EXPECT_FLOAT_EQ(s.trailing, c.trailing);
  }
}

TEST(WidgetsTest, ProgressTextIsWholePercentAndNeverPastTheEnds) {
  const std::pair<double, const char*> cases[] = {
      {0, "0%"}, {0.42, "42%"}, {0.999, "99%"}, {1, "100%"}, {1.7, "100%"}, {-0.2, "0%"}, {0.29, "29%"},
  };
  for (const auto& [f, want] : cases) {
    SCOPED_TRACE(f);
    EXPECT_EQ(PercentText(f), want);
  }
}

}  // namespace
}  // namespace nimbrel::ui::model
