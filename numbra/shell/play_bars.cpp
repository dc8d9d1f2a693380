/*
 * Turns playback state into what the score and segment play bars show, without any toolkit types.
 * It builds the time labels, slider positions in hundredths of a second, which controls are
 * enabled, the tooltips and hint, and the step a window takes after a segment poll or a service
 * answer. Every function reads only its arguments and returns plain values or structs for the
 * window to apply.
 */
#include "numbra/shell/play_bars.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "numbra/audio/span.h"
#include "numbra/shell/status.h"

namespace numbra::shell {
namespace {

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string fmt_mmss(double seconds) {
  // nearbyint uses the current rounding mode, which is ties-to-even by default. For example, 59.5
  // s gives "1:00", −3 s gives "0:00", and NaN or infinity also give "0:00".
  const long whole = std::isfinite(seconds) ? std::max(0L, static_cast<long>(std::nearbyint(seconds))) : 0L;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", whole / 60, whole % 60);
  return buf;
}

std::string play_time_text(double position, double total) { return fmt_mmss(position) + " / " + fmt_mmss(total); }

int slider_value(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  // Hundredths of a second, so 1.5 s is 150. NaN and negative values give 0.
  return static_cast<int>(std::nearbyint(std::max(0.0, seconds) * 100.0));
}

int slider_maximum(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  // The 0.01 s floor and the minimum of 1 keep the slider range non-empty: 0 s gives 1, and 2.5 s
  // gives 250.
  return std::max(1, static_cast<int>(std::nearbyint(std::max(seconds, 0.01) * 100.0)));
}

std::string score_plan_info(const app::ScorePlayPlan& plan) {
  std::string info = "BPM " + std::to_string(plan.bpm);
  if (!plan.key.empty()) info += " · 1=" + plan.key;
  if (!plan.time_signature.empty()) info += " · " + plan.time_signature;
  return info;
}

std::string timbre_status_name(std::string_view timbre) {
  if (timbre == "auto") return "自动";
  if (timbre == "osc") return "示意音";
  if (timbre == "sample") return "口琴采样";
  return std::string(timbre);
}

ScoreBarView score_bar_view(const ScoreBarInput& in) {
  ScoreBarView v;
  const bool playable = in.plan && in.plan->playable();
  const bool ready = in.reason.empty();
  using app::PlayState;
  const bool busy = in.state == PlayState::Loading || in.state == PlayState::Playing || in.state == PlayState::Paused;
  // Play needs only a playable plan and no missing components. Span needs that and a bar that is
  // not busy. The slider is enabled only while playing or paused.
  v.play = playable && ready;
  v.stop = busy;
  v.span = playable && ready && !busy;
  v.slider = playable && (in.state == PlayState::Playing || in.state == PlayState::Paused);
  v.pause_icon = in.state == PlayState::Loading || in.state == PlayState::Playing;

  char pct[48];
  // Volume is clamped to [0, 1] before it becomes a percentage, so 0.6 shows as 60% and 1.4 as
  // 100%.
  std::snprintf(pct, sizeof pct, "演奏音量：%d%%", static_cast<int>(std::nearbyint(std::clamp(in.volume, 0.0, 1.0) * 100.0)));
  v.volume_tip = pct;
  // An unknown timbre is described as automatic here, while timbre_status_name shows the raw name.
  const std::string timbre_name = in.timbre == "auto"     ? "自动（有采样用口琴，否则示意音）"
                                  : in.timbre == "osc"    ? "示意音"
                                  : in.timbre == "sample" ? "口琴采样（缺文件的音回落示意音）"
                                                          : "自动";
  v.timbre_tip = "演奏音色：" + timbre_name;

  const std::string info = playable ? score_plan_info(*in.plan) : std::string();
  // The hint is chosen in priority order: missing components first, then the plan's error or a
  // default text, then the play state.
  if (!ready)
    v.hint = in.reason;
  else if (!playable)
    v.hint = in.plan && !in.plan->error.empty() ? in.plan->error : std::string("还没有可演奏的音");
  else if (in.state == PlayState::Loading)
    v.hint = "正在合成…";
  else if (in.state == PlayState::Playing)
    v.hint = "▶ " + info;
  else if (in.state == PlayState::Paused)
    v.hint = "⏸ " + info;
  else
    v.hint = info;
  // A plan warning replaces the hint only while idle or at the end, so the state hint stays while
  // loading, playing or paused.
  if (playable && !in.plan->warning.empty() && (in.state == PlayState::Idle || in.state == PlayState::Eof)) v.hint = in.plan->warning;
  return v;
}

std::string segment_info_text(const app::PlayContext& context, double duration) {
  const std::string end = context.end_seconds ? audio::format_clock(*context.end_seconds) : std::string("结尾");
  const long seconds = std::isfinite(duration) ? static_cast<long>(std::nearbyint(std::max(0.0, duration))) : 0L;
  return "源 " + audio::format_clock(context.start_seconds) + "–" + end + " · 已转谱 " + std::to_string(seconds) + " 秒";
}

SegmentPollStep segment_poll_step(const app::PlayPollResult& result) {
  switch (result.kind) {
    case app::PollKind::Idle: return {SegmentPollStep::Teardown, {}, false};
    case app::PollKind::Invalid: return {SegmentPollStep::Invalidate, result.reason, false};
    case app::PollKind::Failed:
      // A failure with a reason goes through play_failure_text; one without a reason gets a
      // generic text. Only failures set the error flag.
      return {SegmentPollStep::Teardown, result.reason.empty() ? std::string("播放失败") : play_failure_text(result.reason),
              true};
    case app::PollKind::Eof: return {SegmentPollStep::Teardown, "播放结束", false};
    case app::PollKind::Continue: break;
  }
  // Continue gives the default step: keep polling, no status.
  return {};
}

SegmentAnswer segment_toggle_answer(std::string_view answer) {
  SegmentAnswer a;
  // The answer is classified by substrings of the service's message. An error, or the text saying
  // the segment was stopped, asks for a refresh of the bar.
  a.error = holds(answer, "找不到") || holds(answer, "没有安装");
  a.refresh_bar = a.error || holds(answer, "已停用");
  return a;
}

SegmentAnswer segment_seek_answer(std::string_view answer) {
  SegmentAnswer a;
  a.error = holds(answer, "找不到") || holds(answer, "没有安装") || holds(answer, "失败");
  // Any non-empty seek answer refreshes the bar; an empty answer means success and polling goes
  // on.
  a.refresh_bar = !answer.empty();
  return a;
}

}  // namespace numbra::shell
