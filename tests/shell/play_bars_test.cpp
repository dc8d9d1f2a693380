/*
 * Covers the pure helpers behind the play bars: clock text and slider units, the score bar view
 * built from a play plan, a reason and a play state, the volume and timbre tooltips, the segment
 * info line, and how a segment poll result or a toggle or seek answer becomes a step for the
 * window. Each test drives a table of inputs through one helper and checks every field it returns.
 */
#include <gtest/gtest.h>

#include "numbra/shell/play_bars.h"

using namespace numbra;
using namespace numbra::shell;
using numbra::app::PlayState;

// Slider units are hundredths of a second, rounded half to even: 2.5 s shows 0:02 and 3.5 s shows
// 0:04, 0.125 s gives 12, negatives clamp to zero, and minutes never roll into hours, so 3600 s is
// 60:00.
TEST(play_bars, clock_and_slider_units_round_half_to_even) {
  struct Case {
    double seconds;
    const char* text;
    int value;
  } cases[] = {
      {0.0, "0:00", 0},     {75.4, "1:15", 7540}, {2.5, "0:02", 250}, {3.5, "0:04", 350},
      {-4.0, "0:00", 0},    {3600.0, "60:00", 360000}, {4500.0, "75:00", 450000}, {0.125, "0:00", 12}
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_mmss(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(slider_value(c.seconds), c.value) << c.seconds;
  }
  EXPECT_EQ(play_time_text(75.4, 3600.0), "1:15 / 60:00");
  // A zero or negative length still gives a slider maximum of 1, and 12.345 s gives 1234.
  EXPECT_EQ(slider_maximum(0.0), 1);
  EXPECT_EQ(slider_maximum(-3.0), 1);
  EXPECT_EQ(slider_maximum(12.345), 1234);
}

TEST(play_bars, score_bar_follows_plan_state_and_components) {
  // One default event is enough for the plan to count as playable here; bpm, key and time
  // signature feed the hint.
  app::ScorePlayPlan playable;
  playable.events.push_back({});
  playable.bpm = 96;
  playable.key = "G";
  playable.time_signature = "3/4";
  app::ScorePlayPlan warned = playable;
  warned.warning = "反复太多";
  app::ScorePlayPlan broken;
  broken.error = "谱面太长";
  const app::ScorePlayPlan empty;

  // No plan or an empty one turns everything off; a plan error or a non-empty reason replaces the
  // hint and turns play off. Idle and Eof show the span, Loading shows stop and the pause icon but
  // no slider, Playing and Paused show the slider with a ▶ or ⏸ prefix, and a warning shows at Eof
  // but gives way to the info while playing.
  struct Case {
    const app::ScorePlayPlan* plan;
    const char* reason;
    app::PlayState state;
    bool play, stop, span, slider, pause_icon;
    const char* hint;
  } cases[] = {
      {nullptr, "", PlayState::Idle, false, false, false, false, false, "还没有可演奏的音"},
      {&empty, "", PlayState::Idle, false, false, false, false, false, "还没有可演奏的音"},
      {&broken, "", PlayState::Idle, false, false, false, false, false, "谱面太长"},
      {&playable, "", PlayState::Idle, true, false, true, false, false, "BPM 96 · 1=G · 3/4"},
      {&playable, "", PlayState::Loading, true, true, false, false, true, "正在合成…"},
      {&playable, "", PlayState::Playing, true, true, false, true, true, "▶ BPM 96 · 1=G · 3/4"},
      {&playable, "", PlayState::Paused, true, true, false, true, false, "⏸ BPM 96 · 1=G · 3/4"},
      {&warned, "", PlayState::Eof, true, false, true, false, false, "反复太多"},
      {&warned, "", PlayState::Playing, true, true, false, true, true, "▶ BPM 96 · 1=G · 3/4"},
      {&playable, "没有安装音频依赖（SDL2），谱面演奏暂不可用", PlayState::Idle, false, false, false, false, false,
       "没有安装音频依赖（SDL2），谱面演奏暂不可用"},
  };
  for (const auto& c : cases) {
    const ScoreBarView v = score_bar_view({c.plan, c.reason, c.state, 0.6, "auto"});
    EXPECT_EQ(v.play, c.play) << c.hint << " " << static_cast<int>(c.state);
    EXPECT_EQ(v.stop, c.stop) << c.hint << " " << static_cast<int>(c.state);
    EXPECT_EQ(v.span, c.span) << c.hint << " " << static_cast<int>(c.state);
    EXPECT_EQ(v.slider, c.slider) << c.hint << " " << static_cast<int>(c.state);
    EXPECT_EQ(v.pause_icon, c.pause_icon) << c.hint << " " << static_cast<int>(c.state);
    EXPECT_EQ(v.hint, c.hint) << static_cast<int>(c.state);
  }
  app::ScorePlayPlan bare;
  bare.events.push_back({});
  // Without key or time signature the hint lists only the tempo, 80 when the plan leaves bpm
  // unset.
  EXPECT_EQ(score_bar_view({&bare, "", PlayState::Idle, 0.6, "auto"}).hint, "BPM 80");
}

TEST(play_bars, tooltips_and_names) {
  // Volume 0.255 reads 26% and 0 reads 0%; the timbre has no effect on this tip.
  EXPECT_EQ(score_bar_view({nullptr, "", PlayState::Idle, 0.255, "auto"}).volume_tip, "演奏音量：26%");
  EXPECT_EQ(score_bar_view({nullptr, "", PlayState::Idle, 0.0, "osc"}).volume_tip, "演奏音量：0%");
  const std::pair<const char*, const char*> tips[] = {{"auto", "演奏音色：自动（有采样用口琴，否则示意音）"},
                                                      {"osc", "演奏音色：示意音"},
                                                      {"sample", "演奏音色：口琴采样（缺文件的音回落示意音）"},
                                                      {"hybrid", "演奏音色：自动"}};
  // An unrecognised timbre gets the plain automatic tip, while timbre_status_name hands such a
  // name back unchanged.
  for (const auto& [timbre, tip] : tips) EXPECT_EQ(score_bar_view({nullptr, "", PlayState::Idle, 1.0, timbre}).timbre_tip, tip);
  EXPECT_EQ(timbre_status_name("sample"), "口琴采样");
  EXPECT_EQ(timbre_status_name("hybrid"), "hybrid");
}

TEST(play_bars, segment_info_names_the_span) {
  app::PlayContext ctx;
  ctx.start_seconds = 65.0;
  ctx.end_seconds = 130.4;
  // The span prints as m:ss, so 130.4 s shows as 2:10, and the transcribed length as whole
  // seconds, 65.4 as 65 and 12.5 as 12; with no end time the span ends in the end-of-source word.
  EXPECT_EQ(segment_info_text(ctx, 65.4), "源 1:05–2:10 · 已转谱 65 秒");
  ctx.end_seconds.reset();
  EXPECT_EQ(segment_info_text(ctx, 12.5), "源 1:05–结尾 · 已转谱 12 秒");
}

TEST(play_bars, segment_poll_steps_and_answers) {
  using Step = SegmentPollStep;
  struct Case {
    app::PollKind kind;
    const char* reason;
    Step::Kind step;
    const char* status;
    bool error;
  } cases[] = {
      {app::PollKind::Idle, "", Step::Teardown, "", false},
      {app::PollKind::Invalid, "谱面已修改", Step::Invalidate, "谱面已修改", false},
      {app::PollKind::Failed, "播放失败：坏了", Step::Teardown, "播放失败：坏了", true},
      {app::PollKind::Failed, "", Step::Teardown, "播放失败", true},
      {app::PollKind::Eof, "", Step::Teardown, "播放结束", false},
      {app::PollKind::Continue, "", Step::Continue, "", false},
  };
  // Only Invalid leads to Invalidate and only Continue to Continue; Idle, Failed and Eof all tear
  // down, a failure without a reason gets the generic failure text, and only failures count as
  // errors.
  for (const auto& c : cases) {
    app::PlayPollResult r;
    r.kind = c.kind;
    r.reason = c.reason;
    const Step s = segment_poll_step(r);
    EXPECT_EQ(s.kind, c.step) << c.status;
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.error, c.error) << c.status;
  }
  // A toggle styles missing things as errors and stops on them and on a stale body; a seek
  // also calls a failure an error and refreshes the bar on any answer.
  EXPECT_FALSE(segment_toggle_answer("已暂停").refresh_bar);
  EXPECT_TRUE(segment_toggle_answer("谱面已修改，选段播放已停用（重新生成可恢复）").refresh_bar);
  EXPECT_FALSE(segment_toggle_answer("谱面已修改，选段播放已停用（重新生成可恢复）").error);
  EXPECT_TRUE(segment_toggle_answer("找不到源音频：x.wav").error);
  EXPECT_FALSE(segment_toggle_answer("定位失败：x").error);
  EXPECT_TRUE(segment_seek_answer("定位失败：x").error);
  EXPECT_TRUE(segment_seek_answer("没有安装音频播放依赖（SDL2），无法播放").error);
  // An empty seek answer leaves the bar as it is.
  EXPECT_FALSE(segment_seek_answer("").refresh_bar);
}
