/*
 * These tests cover ScorePlayService. The service checks a play plan and renders its events into a
 * sample buffer through an injected renderer. Rendering finishes after start returns, so the
 * service reports Loading until a player exists. It then builds a player through an injected
 * factory and maps that player's snapshot to a PlayState in poll. FakePlayer records every call
 * under its own mutex. Harness supplies both hooks, can hold renders behind a gate until
 * open_gate, and keeps each player it makes. Tests call wait_for to poll until a state appears.
 */
#include "numbra/app/score_play_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "numbra/audio/types.h"

using namespace numbra;
using namespace numbra::app;
using namespace std::chrono_literals;

namespace {

// A player that records what the service asked of it.
class FakePlayer : public ScorePlayer {
 public:
  // frames is the buffer length, which the Harness renderer makes one per event, so a test can
  // tell which plan a player was rendered from.
  explicit FakePlayer(std::vector<float> buffer, double volume) : frames(buffer.size()), volume(volume) {}
  // Keeps the start position the service passes, so tests can check how it was clamped.
  void start(double position) override {
    std::lock_guard lock(mu);
    started = true;
    snap.state = audio::STATE_PLAYING;
    snap.position = position;
  }
  void pause() override {
    std::lock_guard lock(mu);
    snap.state = audio::STATE_PAUSED;
  }
  void resume() override {
    std::lock_guard lock(mu);
    snap.state = audio::STATE_PLAYING;
  }
  void stop() override {
    std::lock_guard lock(mu);
    stopped = true;
    snap.state = audio::STATE_IDLE;
  }
  void seek(double seconds) override {
    std::lock_guard lock(mu);
    snap.position = seconds;
  }
  void set_volume(double v) override {
    std::lock_guard lock(mu);
    volume = v;
  }
  audio::PlayerSnapshot snapshot() override {
    std::lock_guard lock(mu);
    return snap;
  }
  // Lets a test put the player into EOF or a failure, with optional error text, as if the device
  // had done it.
  void set_state(const std::string& state, const std::string& error = {}) {
    std::lock_guard lock(mu);
    snap.state = state;
    snap.error = error;
  }

  // Guards the fields below, which the service's calls and the test's reads may touch from
  // different threads.
  std::mutex mu;
  std::size_t frames;
  double volume;
  bool started = false;
  bool stopped = false;
  audio::PlayerSnapshot snap;
};

// Renders one sample per event, optionally waiting for a gate to open.
struct Harness {
  // mu guards gated, renders, players and last_timbre; cv wakes a renderer waiting on the gate.
  std::mutex mu;
  std::condition_variable cv;
  bool gated = false;
  int renders = 0;
  std::vector<std::shared_ptr<FakePlayer>> players;
  std::string last_timbre;

  int render_count() {
    std::lock_guard lock(mu);
    return renders;
  }

  // Clears the gate under the lock before notifying, so a waiting renderer's predicate sees the
  // change.
  void open_gate() {
    {
      std::lock_guard lock(mu);
      gated = false;
    }
    cv.notify_all();
  }

  // Both hooks capture this, so the Harness must outlive any service built from these options.
  ScorePlayService::Options options(double volume = DEFAULT_PLAY_VOLUME) {
    ScorePlayService::Options o;
    o.volume = volume;
    // Blocks while the gate is shut, then returns one 0.1 sample per event and records the timbre
    // it was asked for.
    o.renderer = [this](const std::vector<audio::TimedNoteEvent>& events, const std::string& timbre) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !gated; });
      ++renders;
      last_timbre = timbre;
      return std::vector<float>(events.size(), 0.1f);
    };
    // Builds a FakePlayer from the buffer and keeps it in players, under the lock, for later
    // checks.
    o.player_factory = [this](std::vector<float> buffer, double volume) -> std::shared_ptr<ScorePlayer> {
      auto p = std::make_shared<FakePlayer>(std::move(buffer), volume);
      std::lock_guard lock(mu);
      players.push_back(p);
      return p;
    };
    return o;
  }
};

// Places notes every 0.5 s, four to a measure, all at MIDI 72. plan_of(8) therefore lasts 4.0 s
// across measures 0 and 1. fill_starts runs after the events are complete.
std::shared_ptr<const ScorePlayPlan> plan_of(int notes) {
  ScorePlayPlan p;
  for (int i = 0; i < notes; ++i) {
    ScoreEvent e;
    e.measure = i / 4;
    e.slot = i % 4;
    e.start = i * 0.5;
    e.duration = 0.5;
    e.midi = 72;
    p.events.push_back(e);
  }
  p.seconds = notes * 0.5;
  p.note_count = notes;
  p.fill_starts();
  return std::make_shared<const ScorePlayPlan>(p);
}

// Polls up to 400 times at 5 ms, about two seconds. If the state never appears it returns the last
// poll, so the caller's assertion shows the real state.
ScorePoll wait_for(const ScorePlayService& s, PlayState state) {
  for (int i = 0; i < 400; ++i) {
    const ScorePoll p = s.poll();
    if (p.state == state) return p;
    std::this_thread::sleep_for(5ms);
  }
  return s.poll();
}

}  // namespace

TEST(score_play_service, refuses_plans_that_cannot_play) {
  Harness h;
  ScorePlayService s(h.options());
  // start returns an empty string on success or a message. A null plan, a plan carrying an error,
  // and a plan with no events each have their own message.
  EXPECT_EQ(s.start(nullptr), "还没有可演奏的谱面");
  ScorePlayPlan bad;
  bad.error = "谱面里还没有小节";
  EXPECT_EQ(s.start(bad), "谱面里还没有小节");
  EXPECT_EQ(s.start(ScorePlayPlan{}), "谱面里没有能发声的音");
  EXPECT_EQ(s.poll().state, PlayState::Idle);

  // A refused start leaves the current playback untouched.
  auto plan = plan_of(8);
  ASSERT_EQ(s.start(plan), "");
  wait_for(s, PlayState::Playing);
  EXPECT_EQ(s.start(bad), "谱面里还没有小节");
  EXPECT_EQ(s.poll().state, PlayState::Playing);
  EXPECT_EQ(s.plan(), plan);
}

TEST(score_play_service, reports_loading_until_the_started_player_is_published) {
  Harness h;
  // The gate is shut before start, so the render cannot finish until open_gate.
  h.gated = true;
  ScorePlayService s(h.options());
  auto plan = plan_of(8);
  ASSERT_EQ(s.start(plan), "");
  for (int i = 0; i < 5; ++i) {
    const ScorePoll p = s.poll();
    EXPECT_EQ(p.state, PlayState::Loading);
    // The duration comes from the plan itself (8 × 0.5), so it is known before any player exists.
    EXPECT_DOUBLE_EQ(p.duration, 4.0);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(s.toggle(plan), "");  // toggling while loading changes nothing
  EXPECT_EQ(s.poll().state, PlayState::Loading);
  // A volume change while loading applies when the player starts.
  s.set_volume(0.25);
  h.open_gate();
  const ScorePoll p = wait_for(s, PlayState::Playing);
  EXPECT_EQ(p.state, PlayState::Playing);
  // Playback starts at 0, so the lit note is measure 0, note 0.
  EXPECT_EQ(p.note_key, (PlayKey{0, 0}));
  ASSERT_EQ(h.players.size(), 1u);
  EXPECT_TRUE(h.players[0]->started);
  EXPECT_DOUBLE_EQ(h.players[0]->volume, 0.25);
}

TEST(score_play_service, only_the_latest_start_becomes_audible) {
  Harness h;
  h.gated = true;
  ScorePlayService s(h.options());
  auto first = plan_of(4), second = plan_of(12);
  ASSERT_EQ(s.start(first), "");
  // The second start comes while the first render is still held, so both renders end up running.
  ASSERT_EQ(s.start(second), "");
  h.open_gate();
  wait_for(s, PlayState::Playing);
  // Waits until both renders have run, then waits a little longer so the service can act on the
  // stale result.
  for (int i = 0; i < 200 && h.render_count() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(h.mu);
  // The first render's buffer is dropped before a player is made, or its player is stopped.
  for (const auto& p : h.players) {
    // Only the first plan renders four frames, which identifies its player.
    if (p->frames == 4) {
      EXPECT_TRUE(!p->started || p->stopped);
    }
  }
  EXPECT_EQ(s.plan(), second);
}

TEST(score_play_service, stop_while_rendering_discards_the_result) {
  Harness h;
  h.gated = true;
  ScorePlayService s(h.options());
  ASSERT_EQ(s.start(plan_of(4)), "");
  // stop comes while the render is still held at the gate.
  s.stop();
  h.open_gate();
  for (int i = 0; i < 200 && h.render_count() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.poll().state, PlayState::Idle);
  // The late render result is dropped: no player is made and the plan is cleared.
  EXPECT_EQ(s.plan(), nullptr);
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(h.players.empty());
}

TEST(score_play_service, maps_player_states_and_failures) {
  Harness h;
  ScorePlayService s(h.options());
  auto plan = plan_of(8);
  ASSERT_EQ(s.start(plan, 99), "");  // a position past the end starts at the end
  wait_for(s, PlayState::Playing);
  auto player = h.players.back();
  // 99 s is clamped to the plan's 4.0 s end.
  EXPECT_DOUBLE_EQ(player->snapshot().position, 4.0);

  s.pause();
  EXPECT_EQ(s.poll().state, PlayState::Paused);
  EXPECT_EQ(s.toggle(plan), "");
  EXPECT_EQ(s.poll().state, PlayState::Playing);
  // A negative seek is clamped to 0.
  s.seek(-3);
  EXPECT_DOUBLE_EQ(player->snapshot().position, 0.0);

  player->set_state(audio::STATE_EOF);
  ScorePoll p = s.poll();
  EXPECT_EQ(p.state, PlayState::Eof);
  // At EOF poll reports the position at the end, equal to the duration.
  EXPECT_DOUBLE_EQ(p.position, 4.0);
  EXPECT_DOUBLE_EQ(p.duration, 4.0);
  // toggle after eof starts again from 0 with a new player.
  EXPECT_EQ(s.toggle(plan), "");
  wait_for(s, PlayState::Playing);
  EXPECT_EQ(h.players.size(), 2u);
  EXPECT_TRUE(player->stopped);

  h.players.back()->set_state(audio::STATE_FAILED);
  p = s.poll();
  EXPECT_EQ(p.state, PlayState::Failed);
  // A failure without error text gets the default message; when the player supplies text, that
  // text is passed through.
  EXPECT_EQ(p.error, "播放失败");
  h.players.back()->set_state(audio::STATE_FAILED, "设备坏了");
  EXPECT_EQ(s.poll().error, "设备坏了");
}

TEST(score_play_service, render_and_factory_failures_become_the_error) {
  ScorePlayService::Options o;
  // A throwing renderer becomes a Failed state whose error is "音频合成失败：" followed by the
  // exception's class name and message.
  o.renderer = [](const std::vector<audio::TimedNoteEvent>&, const std::string&) -> std::vector<float> {
    throw audio::AudioUnavailableError("缺少组件", "合成", "");
  };
  o.player_factory = [](std::vector<float>, double) -> std::shared_ptr<ScorePlayer> { return nullptr; };
  ScorePlayService s(o);
  ASSERT_EQ(s.start(plan_of(2)), "");
  ScorePoll p = wait_for(s, PlayState::Failed);
  EXPECT_EQ(p.state, PlayState::Failed);
  EXPECT_EQ(p.error, "音频合成失败：AudioUnavailableError: 缺少组件");

  ScorePlayService::Options o2;
  o2.renderer = [](const std::vector<audio::TimedNoteEvent>&, const std::string&) { return std::vector<float>(); };
  o2.player_factory = [](std::vector<float>, double) -> std::shared_ptr<ScorePlayer> {
    // A throwing factory is reported the same way, with the prefix "播放器初始化失败：".
    throw numbra::ValueError("坏缓冲");
  };
  ScorePlayService s2(o2);
  ASSERT_EQ(s2.start(plan_of(2)), "");
  p = wait_for(s2, PlayState::Failed);
  EXPECT_EQ(p.error, "播放器初始化失败：ValueError: 坏缓冲");
  // stop takes a failed service back to Idle.
  s2.stop();
  EXPECT_EQ(s2.poll().state, PlayState::Idle);
}

TEST(score_play_service, timbre_and_volume_are_normalised) {
  Harness h;
  // Volumes are clamped to 0–1: 3.0 reads as 1.0 and −1 as 0.0.
  ScorePlayService s(h.options(3.0));
  EXPECT_DOUBLE_EQ(s.volume(), 1.0);
  s.set_volume(-1);
  EXPECT_DOUBLE_EQ(s.volume(), 0.0);
  // Timbre is trimmed and lower-cased. An unlisted value such as "piano", or no value at all,
  // becomes "auto".
  s.set_timbre(" Sample ");
  EXPECT_EQ(s.timbre(), "sample");
  s.set_timbre("piano");
  EXPECT_EQ(s.timbre(), "auto");
  s.set_timbre(std::nullopt);
  EXPECT_EQ(s.timbre(), "auto");
  s.set_timbre("osc");
  ASSERT_EQ(s.start(plan_of(2)), "");
  wait_for(s, PlayState::Playing);
  // The chosen timbre reaches the renderer.
  EXPECT_EQ(h.last_timbre, "osc");
  EXPECT_EQ(score_play_unavailable_reason(), "");  // the test machine has the components
}
