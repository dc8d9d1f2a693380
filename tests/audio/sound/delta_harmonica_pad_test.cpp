/*
 * Drives PadTonePlayer through a fake PadEnvironment so that no audio hardware is involved. Env
 * records each device-open attempt as (ms, periods), fails a chosen number of them, counts closes,
 * and serves one optional recording for every key lookup. FakeDevice never calls back, so each
 * test pulls sample blocks by hand and then inspects voices, gains and device state. The last test
 * uses the default environment instead.
 */
#include "numbra/audio/sound/delta_harmonica_pad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "numbra/support/errors.h"

using namespace numbra;
using namespace numbra::audio;

namespace {

// A device that never calls back: tests pull blocks by hand.
class FakeDevice : public audio::CallbackDevice {
 public:
  explicit FakeDevice(int* closes) : closes_(closes) {}
  void start() override {}
  void close() override {
    // The flag makes each device count at most one close, even if close is called again.
    if (!closed_) ++*closes_;
    closed_ = true;
  }

 private:
  int* closes_;
  bool closed_ = false;
};

struct Env {
  std::vector<std::pair<int, int>> attempts;
  int fail_attempts = 0;
  int closes = 0;
  std::string readiness;
  std::optional<PadRecording> recording;
  std::atomic<int> lookups{0};  // the warm-up thread looks up keys too

  PadEnvironment make() {
    PadEnvironment e;
    e.readiness = [this] { return readiness; };
    e.lookup = [this](int) {
      ++lookups;
      return recording;
    };
    e.prefetch = [] {};
    e.open_device = [this](int, int ms, int periods, audio::PullFn) -> std::unique_ptr<audio::CallbackDevice> {
      attempts.emplace_back(ms, periods);
      // attempts.size() keeps growing across presses, so fail_attempts is compared with the
      // running total of attempts, not with a per-press count.
      if (static_cast<int>(attempts.size()) <= fail_attempts) throw RuntimeError("设备忙");
      return std::make_unique<FakeDevice>(&closes);
    };
    return e;
  }
};

// Fills a mono buffer with a 0.5-amplitude sine and wraps it as a 44100 Hz recording of MIDI note
// 60 with the given loop frames.
PadRecording sine_recording(std::size_t frames, long loop_start, long loop_end) {
  auto s = std::make_shared<std::vector<float>>(frames);
  for (std::size_t i = 0; i < frames; ++i) (*s)[i] = static_cast<float>(0.5 * std::sin(i * 0.05));
  return PadRecording{s, 44100, 60, loop_start, loop_end};
}

std::vector<float> pull(PadTonePlayer& p, long n) {
  std::vector<float> out(static_cast<std::size_t>(n));
  p.pull(out.data(), n);
  return out;
}

float peak(const std::vector<float>& b) {
  float m = 0;
  for (float x : b) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

TEST(pad_loop_wrap, wraps_and_finds_the_seam_partner) {
  // A loop from 100 to 1000 with a 50-frame seam repeats 850 frames, so 1100 maps to 1100 - 850 =
  // 250. At 980, 30 frames into the seam that starts at 950, the partner is 100 + 30 = 130. A
  // 50-frame loop leaves no room for the seam and 500 lies outside it, so both report -1.
  struct Case { double pos, ls, le, seam, want_pos, want_partner; } cases[] = {
      {1100, 100, 1000, 50, 250, -1},
      {980, 100, 1000, 50, 980, 130},
      {120, 100, 150, 50, 120, -1},
      {500, 100, 1000, 50, 500, -1},
  };
  for (const auto& c : cases) {
    const auto [p, partner] = loop_wrap(c.pos, c.ls, c.le, c.seam);
    EXPECT_DOUBLE_EQ(p, c.want_pos);
    EXPECT_DOUBLE_EQ(partner, c.want_partner);
  }
}

TEST(pad_tone_player, readiness_and_device_attempts) {
  Env env;
  env.readiness = "未安装 SDL2，无法试吹（hint）";
  PadTonePlayer p(env.make());
  EXPECT_EQ(p.note_on(60), "未安装 SDL2，无法试吹（hint）");
  EXPECT_EQ(p.voice_count(), 0u);

  Env env2;
  env2.fail_attempts = 3;
  PadTonePlayer p2(env2.make());
  EXPECT_EQ(p2.note_on(60), "播放失败：设备忙");
  // Each failed attempt asks for a larger buffer, and the message of the last failure ends up in
  // the returned text.
  EXPECT_EQ(env2.attempts, (std::vector<std::pair<int, int>>{{20, 2}, {40, 2}, {80, 3}}));
  EXPECT_FALSE(p2.running());
  EXPECT_EQ(p2.voice_count(), 0u);
  // The next press tries again.
  env2.fail_attempts = 4;
  // With fail_attempts at 4, the fourth attempt overall still throws, so this press can only
  // succeed on a later attempt within the same call.
  EXPECT_EQ(p2.note_on(60), "");
  EXPECT_TRUE(p2.running());

  p2.set_volume(2);
  // Volume is clamped to at most 1.
  EXPECT_DOUBLE_EQ(p2.volume(), 1.0);
}

TEST(pad_tone_player, triangle_voices_restart_keep_phase_and_release) {
  Env env;  // no recordings at all: every key is a triangle voice
  PadTonePlayer p(env.make());
  ASSERT_EQ(p.note_on(69), "");
  auto v = p.voice(69);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->samples);
  // A triangle voice has no samples, starts silent and ramps toward its target of 0.22.
  EXPECT_DOUBLE_EQ(v->gain, 0.0);
  EXPECT_DOUBLE_EQ(v->target_gain, 0.22);
  pull(p, 512);
  EXPECT_NEAR(v->gain, 0.22, 1e-12);  // climbs in about 1.6 ms
  const double phase = v->phase;
  ASSERT_EQ(p.note_on(69), "");
  EXPECT_EQ(p.voice_count(), 1u);
  // A second press on a sounding key replaces the voice object but carries its phase over.
  EXPECT_NE(p.voice(69), v);
  EXPECT_DOUBLE_EQ(p.voice(69)->phase, phase);

  p.note_off(70);  // no voice: nothing happens
  EXPECT_FALSE(p.voice(69)->releasing);
  p.note_off();
  EXPECT_TRUE(p.voice(69)->releasing);
  // 2560 frames are pulled, which is well past the time the release needs.
  for (int i = 0; i < 10; ++i) pull(p, 256);  // about 31 ms to silence
  EXPECT_EQ(p.voice_count(), 0u);
}

TEST(pad_tone_player, held_sampled_voice_loops_until_released) {
  Env env;
  env.recording = sine_recording(20000, 2000, 19990);  // loop ends near the recording's end
  PadTonePlayer p(env.make());
  ASSERT_EQ(p.note_on(60), "");
  auto v = p.voice(60);
  ASSERT_TRUE(v->samples);
  // A sampled voice starts at 0.85 with no ramp, and its seam crossfade is 441 frames, 10 ms at
  // 44100 Hz.
  EXPECT_DOUBLE_EQ(v->gain, 0.85);
  EXPECT_EQ(v->xfade, 441);
  // Two seconds of holding: far longer than the recording.
  for (int i = 0; i < 350; ++i) pull(p, 256);
  ASSERT_EQ(p.voice_count(), 1u);
  EXPECT_FALSE(v->ended);
  EXPECT_GT(peak(pull(p, 256)), 0.1f);

  p.note_off(60);
  // Releasing a sampled voice sets a positive per-frame release step. The loop below stops as soon
  // as the voice is gone, with 200 blocks as the upper bound.
  EXPECT_GT(v->release_step, 0.0);
  for (int i = 0; i < 200 && p.voice_count() > 0; ++i) pull(p, 256);
  EXPECT_EQ(p.voice_count(), 0u);
}

TEST(pad_tone_player, blocks_are_peak_limited) {
  Env env;
  auto s = std::make_shared<std::vector<float>>(50000, 0.9f);
  // Loop points 0 and 0. Three voices of a constant 0.9 sum far above 1, and the mixed block is
  // limited to a peak of 0.95.
  env.recording = PadRecording{s, 44100, 60, 0, 0};
  PadTonePlayer p(env.make());
  p.set_volume(1.0);
  for (int m : {60, 62, 64}) ASSERT_EQ(p.note_on(m), "");
  const auto block = pull(p, 256);
  EXPECT_NEAR(peak(block), 0.95f, 1e-6);
}

TEST(pad_tone_player, keep_alive_and_stop_all) {
  Env env;
  PadTonePlayer p(env.make());
  p.set_keep_alive(true);
  // Turning keep-alive on opens the device before any note is pressed.
  EXPECT_TRUE(p.running());
  ASSERT_EQ(p.note_on(60), "");
  p.stop_all();
  EXPECT_EQ(p.voice_count(), 0u);
  EXPECT_TRUE(p.running());  // keep-alive leaves the device open
  EXPECT_EQ(env.closes, 0);
  p.set_keep_alive(false);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(env.closes, 1);
  ASSERT_EQ(p.note_on(60), "");
  p.stop_all();
  EXPECT_FALSE(p.running());
  EXPECT_EQ(env.closes, 2);
  // Without a device the pull source hands back silence.
  EXPECT_EQ(peak(pull(p, 64)), 0.0f);
}

TEST(pad_tone_player, warmup_resolves_the_pad_range_and_later_keys_on_demand) {
  Env env;
  PadTonePlayer p(env.make());
  p.warmup();
  // Polls up to 400 times at 5 ms each for the background warm-up to reach key 84, the top of the
  // range it resolves. Key 85 lies outside that range and is resolved by the press itself.
  for (int i = 0; i < 400 && !p.resolved(84); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(p.resolved(48));
  EXPECT_TRUE(p.resolved(84));
  EXPECT_FALSE(p.resolved(85));
  ASSERT_EQ(p.note_on(85), "");
  EXPECT_TRUE(p.resolved(85));
}

TEST(pad_tone_player, default_environment_plays_the_generated_diatonic_set) {
  // The real sample bank and the real device path under SDL's dummy driver.
  PadTonePlayer p;
  p.set_keep_alive(true);
  ASSERT_EQ(p.note_on(60), "");
  auto v = p.voice(60);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->samples) << "no diatonic recording was found for C4";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.note_off();
  p.set_keep_alive(false);
  p.stop_all();
  EXPECT_FALSE(p.running());
}
