// The on/off switch: its value, the knob's slide, hover and disabled state,
// and the track colour. Time is passed in, so the slide is tested without
// waiting; the window ticks it once per frame.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "ui/model/theme.h"

namespace nimbrel::ui::model {

// The toolkit's ease-in-out curve: slow start, slow end.
float EaseInOut(float t);

class Toggle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kSlide{140};
  static constexpr float kWidth = 44, kHeight = 24, kKnob = 20;

  Toggle() = default;
  // A switch that starts at `on` with its knob already in place.
  explicit Toggle(bool on) : on_(on), pos_(on ? 1.f : 0.f) {}

  bool On() const { return on_; }
  // Called after a user's tap with the new value.
  std::function<void(bool)> OnChanged;

  // A user's tap: ignored while disabled; otherwise flips the value, starts
  // the slide and calls OnChanged.
  void Tap(TimePoint now);
  // Sets the value from the program; slides when it changes; OnChanged is not
  // called.
  void SetOn(bool on, TimePoint now);

  void Disable() { disabled_ = true; }
  void Enable() { disabled_ = false; }
  bool Disabled() const { return disabled_; }
  void SetHovered(bool hovered) { hovered_ = hovered; }
  bool Hovered() const { return hovered_; }

  // Moves the knob to where the slide is at `now`; true while a slide runs.
  bool Tick(TimePoint now);
  bool Animating() const { return anim_.has_value(); }
  float Pos() const { return pos_; }

  // The track's colour in a variant: the off colour blended towards the
  // accent by the knob's position; the disabled colour while disabled; a
  // touch of the foreground while hovered.
  Colour TrackColour(Variant v) const;

  // Where the track and the knob go in a cell `height` units high.
  struct Layout {
    float track_x, track_y, track_w, track_h;
    float knob_x, knob_y, knob_d;
  };
  Layout LayoutFor(float height) const;

 private:
  struct Slide {
    TimePoint start;
    float from, to;
  };
  void slide(TimePoint now);

  bool on_ = false;
  bool disabled_ = false;
  bool hovered_ = false;
  float pos_ = 0;
  std::optional<Slide> anim_;
};

}  // namespace nimbrel::ui::model
