/*
 * Moves the switch's knob along a stored slide: Tap or SetOn start it, and Tick advances it with
 * the caller's time. The track colour and layout read the position that Tick leaves.
 */
#include "ui/model/toggle.h"

#include <algorithm>

namespace nimbrel::ui::model {

float EaseInOut(float t) {
  t = std::clamp(t, 0.f, 1.f);
  // The two halves meet at 0.5; t = 0.25 gives 0.125.
  if (t < 0.5f) return 2 * t * t;
  return -1 + (4 - 2 * t) * t;
}

void Toggle::Tap(TimePoint now) {
  if (disabled_) return;
  on_ = !on_;
  slide(now);
  if (OnChanged) OnChanged(on_);
}

void Toggle::SetOn(bool on, TimePoint now) {
  if (on == on_) return;
  on_ = on;
  slide(now);
}

void Toggle::slide(TimePoint now) {
  // A new slide replaces a running one and starts wherever the knob stands.
  anim_ = Slide{now, pos_, on_ ? 1.f : 0.f};
}

bool Toggle::Tick(TimePoint now) {
  if (!anim_) return false;
  const float span = std::chrono::duration<float>(kSlide).count();
  const float elapsed = std::chrono::duration<float>(now - anim_->start).count();
  const float progress = std::clamp(elapsed / span, 0.f, 1.f);
  pos_ = anim_->from + (anim_->to - anim_->from) * EaseInOut(progress);
  // At 70 ms into the 140 ms slide from 0 to 1, the knob stands at 0.5. The finishing tick snaps
  // it to the target and returns false.
  if (progress >= 1.f) {
    pos_ = anim_->to;
    anim_.reset();
  }
  return anim_.has_value();
}

Colour Toggle::TrackColour(Variant v) const {
  const Palette& p = PaletteFor(v);
  Colour track = Blend(p.switch_off, p.primary, pos_);
  if (disabled_) return p.disabled;
  if (hovered_) track = Blend(track, p.foreground, 0.08);
  return track;
}

Toggle::Layout Toggle::LayoutFor(float height) const {
  const float y = (height - kHeight) / 2;
  // In a 32-unit cell the track starts at y = 4. At position 1 the knob starts at x = 22, leaving
  // 2 units on each side.
  return {0, y, kWidth, kHeight, 2 + kKnob * pos_, y + 2, kKnob};
}

}  // namespace nimbrel::ui::model
