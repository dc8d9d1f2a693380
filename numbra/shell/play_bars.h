#pragma once
// What the score and segment play bars show, decided without a toolkit: the slider's
// centisecond units, the "m:ss / m:ss" label, the score bar's enabled controls, tooltips
// and hint, the segment bar's info text, and what a window does with a segment poll or
// with the segment service's answer to a toggle or seek.
#include <optional>
#include <string>
#include <string_view>

#include "numbra/app/play_service.h"
#include "numbra/app/playback.h"
#include "numbra/app/score_play.h"
#include "numbra/app/score_play_service.h"

namespace numbra::shell {

// Milliseconds between the play bars' polls.
inline constexpr int PLAY_POLL_MS = 60;

// Whole seconds (halves to even, negatives 0) as "%d:%02d"; an hour reads "60:00".
std::string fmt_mmss(double seconds);
// "%s / %s" of position and total.
std::string play_time_text(double position, double total);
// Slider value of a position: round(max(0, s) × 100).
int slider_value(double seconds);
// Slider maximum for a length: max(1, round(max(d, 0.01) × 100)).
int slider_maximum(double seconds);

struct ScoreBarInput {
  const app::ScorePlayPlan* plan = nullptr;  // the window's plan of the current body
  std::string reason;                        // missing audio components, or ""
  app::PlayState state = app::PlayState::Idle;
  double volume = 0.6;
  std::string timbre = "auto";
};

struct ScoreBarView {
  bool play = false, stop = false, span = false, slider = false;
  bool pause_icon = false;  // loading or playing
  std::string volume_tip, timbre_tip, hint;
};

ScoreBarView score_bar_view(const ScoreBarInput& in);
// "BPM %d · 1=%s · %s" with the empty parts left out.
std::string score_plan_info(const app::ScorePlayPlan& plan);
// The timbre as the status line names it: "自动", "示意音", "口琴采样", else the name.
std::string timbre_status_name(std::string_view timbre);

// "源 %s–%s · 已转谱 %d 秒" for a segment of that many seconds.
std::string segment_info_text(const app::PlayContext& context, double duration);

// One segment poll as the window's next step: tear the playback down, disable the bar with
// the reason (the status text), or go on polling. Failures and the end write a status.
struct SegmentPollStep {
  enum Kind { Teardown, Invalidate, Continue } kind = Continue;
  std::string status;  // empty: no status
  bool error = false;
};
SegmentPollStep segment_poll_step(const app::PlayPollResult& result);

// How a window shows the segment service's answer to a toggle or a seek (empty: success).
// `refresh_bar`: refresh the bar instead of polling.
struct SegmentAnswer {
  bool error = false;
  bool refresh_bar = false;
};
SegmentAnswer segment_toggle_answer(std::string_view answer);
SegmentAnswer segment_seek_answer(std::string_view answer);

}  // namespace numbra::shell
