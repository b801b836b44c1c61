/*
 * Drives the Toggle switch model without drawing it. A tap flips the value, reports it through
 * OnChanged and starts a knob slide that Tick advances. SetOn changes the value without reporting,
 * and Disable blocks taps. TrackColour and LayoutFor derive the colour and geometry from the
 * state. Every time is passed in, so each animation step is exact.
 */
#include "ui/model/toggle.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::ui::model {
namespace {

using namespace std::chrono_literals;
using TP = Toggle::TimePoint;

// An arbitrary fixed instant. Each tick is an offset from it, so no real clock is read.
const TP t0 = TP(1000s);

// From the ticks, a slide lasts 140 ms and follows an ease-in-out curve. At 70 ms it is half way,
// and at 35 ms it is EaseInOut(0.25). Tick returns true while the slide runs and false once it
// ends. Pos stays 0 until the first tick.
TEST(ToggleTest, TapFlipsSlidesAndReports) {
  Toggle t(false);
  std::vector<bool> got;
  t.OnChanged = [&](bool v) { got.push_back(v); };
  t.Tap(t0);
  EXPECT_TRUE(t.On());
  EXPECT_EQ(got, std::vector<bool>{true});
  EXPECT_TRUE(t.Animating());
  EXPECT_FLOAT_EQ(t.Pos(), 0);
  EXPECT_TRUE(t.Tick(t0 + 70ms));
  EXPECT_NEAR(t.Pos(), 0.5f, 1e-4);  // half way in time is half way on the curve
  // An earlier time than the last tick is accepted, because the position comes from the slide's
  // start time and not from the previous tick.
  EXPECT_TRUE(t.Tick(t0 + 35ms));
  EXPECT_NEAR(t.Pos(), EaseInOut(0.25f), 1e-4);
  EXPECT_FALSE(t.Tick(t0 + 140ms));
  EXPECT_FLOAT_EQ(t.Pos(), 1);
  EXPECT_FALSE(t.Animating());
}

// While disabled, a tap neither flips the value, nor starts a slide, nor calls OnChanged. Enable
// brings taps back.
TEST(ToggleTest, DisabledTapChangesNothing) {
  Toggle t(true);
  int calls = 0;
  t.OnChanged = [&](bool) { ++calls; };
  t.Disable();
  EXPECT_TRUE(t.Disabled());
  t.Tap(t0);
  EXPECT_TRUE(t.On());
  EXPECT_FALSE(t.Animating());
  EXPECT_EQ(calls, 0);
  t.Enable();
  t.Tap(t0);
  EXPECT_FALSE(t.On());
  EXPECT_EQ(calls, 1);
}

// SetOn with the current value starts no slide. With a new value it slides, but it never calls
// OnChanged.
TEST(ToggleTest, SetOnSlidesOnlyOnChangeAndNeverReports) {
  Toggle t(false);
  int calls = 0;
  t.OnChanged = [&](bool) { ++calls; };
  t.SetOn(false, t0);
  EXPECT_FALSE(t.Animating());
  t.SetOn(true, t0);
  EXPECT_TRUE(t.On());
  EXPECT_TRUE(t.Animating());
  t.Tick(t0 + 200ms);
  EXPECT_FLOAT_EQ(t.Pos(), 1);
  EXPECT_EQ(calls, 0);
}

// The reverse slide starts at the knob's current position and lasts a full 140 ms. At 140 ms it is
// half way in time, and since the curve is 0.5 there, Pos is mid / 2. At 210 ms it reaches 0.
TEST(ToggleTest, SecondTapReversesFromWhereTheKnobIs) {
  Toggle t(false);
  std::vector<bool> got;
  t.OnChanged = [&](bool v) { got.push_back(v); };
  t.Tap(t0);
  t.Tick(t0 + 70ms);
  const float mid = t.Pos();
  // These bounds make sure the reversal starts mid-slide. From the first test, mid is 0.5.
  ASSERT_GT(mid, 0.1f);
  ASSERT_LT(mid, 0.9f);
  t.Tap(t0 + 70ms);
  EXPECT_FALSE(t.On());
  EXPECT_EQ(got, (std::vector<bool>{true, false}));
  // No jump: the new slide starts at the knob's position and goes to 0.
  t.Tick(t0 + 70ms);
  EXPECT_FLOAT_EQ(t.Pos(), mid);
  t.Tick(t0 + 140ms);
  EXPECT_NEAR(t.Pos(), mid / 2, 1e-4);
  t.Tick(t0 + 210ms);
  EXPECT_FLOAT_EQ(t.Pos(), 0);
}

// An off switch uses switch_off, and hovering blends it 8% toward the foreground. An on switch
// uses primary. A disabled switch uses disabled, whatever its hover or value.
TEST(ToggleTest, TrackColourFollowsPositionHoverAndDisabled) {
  const Palette& light = PaletteFor(Variant::kLight);
  const Palette& dark = PaletteFor(Variant::kDark);
  Toggle off(false);
  EXPECT_EQ(off.TrackColour(Variant::kLight), light.switch_off);
  EXPECT_EQ(off.TrackColour(Variant::kDark), dark.switch_off);
  off.SetHovered(true);
  EXPECT_EQ(off.TrackColour(Variant::kLight), Blend({201, 201, 206, 255}, light.foreground, 0.08));
  Toggle on(true);
  EXPECT_EQ(on.TrackColour(Variant::kDark), dark.primary);
  on.SetHovered(true);
  on.Disable();
  EXPECT_EQ(on.TrackColour(Variant::kDark), dark.disabled);
}

// The 44 by 24 track is centred vertically: (40 - 24) / 2 = 8. The 20 px knob sits 2 px inside it,
// so knob_y = 8 + 2 = 10 and the off knob_x = 2. When on, knob_x = 44 - 2 - 20 = 22; at height 24,
// track_y is 0.
TEST(ToggleTest, LayoutCentresTheTrackAndMovesTheKnob) {
  Toggle t(false);
  Toggle::Layout l = t.LayoutFor(40);
  EXPECT_FLOAT_EQ(l.track_x, 0);
  EXPECT_FLOAT_EQ(l.track_y, 8);
  EXPECT_FLOAT_EQ(l.track_w, 44);
  EXPECT_FLOAT_EQ(l.track_h, 24);
  EXPECT_FLOAT_EQ(l.knob_x, 2);
  EXPECT_FLOAT_EQ(l.knob_y, 10);
  EXPECT_FLOAT_EQ(l.knob_d, 20);
  Toggle on(true);
  EXPECT_FLOAT_EQ(on.LayoutFor(24).knob_x, 22);
}

}  // namespace
}  // namespace nimbrel::ui::model
