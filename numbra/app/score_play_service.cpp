/*
 * Runs score playback without blocking the caller. start bumps a shared token, takes the old
 * player out and detaches a thread that renders the plan's timed events into a float buffer, wraps
 * it in a player from the factory and starts it. The service and its render threads share one
 * Shared block under its mutex. Before each publish the thread checks the token, so a later start
 * or stop makes its work stale, and a stale player is stopped rather than stored. poll copies
 * player, plan and error under the lock, then maps the player's snapshot to a PlayState and the
 * lit note; failures become stored texts, never exceptions.
 */
#include "numbra/app/score_play_service.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "numbra/audio/audio.h"
#include "numbra/audio/io/buffer_player.h"
#include "numbra/audio/types.h"
#include "numbra/support/text.h"

namespace numbra::app {
namespace {

// Forwards each ScorePlayer call unchanged to an audio::BufferPlayer, which holds the rendered
// buffer.
class BufferScorePlayer : public ScorePlayer {
 public:
  BufferScorePlayer(std::vector<float> buffer, double volume) : player_(std::move(buffer), volume) {}
  void start(double position) override { player_.start(position); }
  void pause() override { player_.pause(); }
  void resume() override { player_.resume(); }
  void stop() override { player_.stop(); }
  void seek(double seconds) override { player_.seek(seconds); }
  void set_volume(double volume) override { player_.set_volume(volume); }
  audio::PlayerSnapshot snapshot() override { return player_.snapshot(); }

 private:
  audio::BufferPlayer player_;
};

// NaN fails every comparison, so std::clamp would return it unchanged; mapping it to 0 keeps
// stored volumes inside [0, 1].
double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// The failure's type name, the audio layer's own kinds first.
std::string kind_name(const std::exception& e) {
  // Tested in this order, so when an exception matches more than one audio kind the earlier one is
  // named; anything else goes to audio::failure_kind.
  if (dynamic_cast<const audio::AudioCancelled*>(&e)) return "AudioCancelled";
  if (dynamic_cast<const audio::AudioUnavailableError*>(&e)) return "AudioUnavailableError";
  if (dynamic_cast<const audio::AudioDecodeError*>(&e)) return "AudioDecodeError";
  if (dynamic_cast<const audio::AudioError*>(&e)) return "AudioError";
  return audio::failure_kind(e);
}

std::string failure_text(const char* head, const std::exception& e) {
  // For example, head "音频合成失败：" with an AudioDecodeError whose what() is "bad" gives
  // "音频合成失败：AudioDecodeError: bad".
  return std::string(head) + kind_name(e) + ": " + e.what();
}

}  // namespace

std::string unavailable_reason() {
  // Libraries found stay for the process's life, and each look costs the caller (a window's
  // thread, on every preview landing) a millisecond or more: only a miss is looked for again.
  static std::atomic<bool> all_found{false};
  // Relaxed order is enough because the flag guards no other data; a stale false only costs one
  // more look.
  if (all_found.load(std::memory_order_relaxed)) return {};
  std::vector<std::string> missing;
  // Reads front(), so AUDIO_REQUIREMENTS must not be empty; only its first entry is checked here,
  // along with every output requirement.
  const auto& numeric = audio::AUDIO_REQUIREMENTS.front();
  if (!audio::component_found(numeric)) missing.push_back(numeric.package);
  for (const auto& req : audio::OUTPUT_REQUIREMENTS)
    if (!audio::component_found(req)) missing.push_back(req.package);
  if (missing.empty()) {
    all_found.store(true, std::memory_order_relaxed);
    return {};
  }
  // The flag stays false on this path, so the next call looks for the packages again.
  return "没有安装音频依赖（" + text::join_list(missing) + "），谱面演奏暂不可用";
}

// An absent name gives the default; " OSC " becomes "osc", while an unknown name becomes "auto".
std::string normalize_play_timbre(std::optional<std::string_view> name) {
  if (!name) return DEFAULT_PLAY_TIMBRE;
  const std::string t = text::lower_ascii(text::strip(*name));
  for (const char* known : PLAY_TIMBRES)
    if (t == known) return t;
  return DEFAULT_PLAY_TIMBRE;
}

ScorePlayService::ScorePlayService() : ScorePlayService(Options{}) {}

ScorePlayService::ScorePlayService(Options options) : shared_(std::make_shared<Shared>()) {
  // When either hook is supplied, start skips the unavailable_reason check.
  replaced_ = static_cast<bool>(options.renderer) || static_cast<bool>(options.player_factory);
  shared_->volume = clamp01(options.volume);
  shared_->timbre = normalize_play_timbre(options.timbre);
  shared_->renderer = options.renderer ? std::move(options.renderer)
                                       : [](const std::vector<audio::TimedNoteEvent>& events, const std::string& timbre) {
                                           return audio::render_events(events, timbre);
                                         };
  shared_->factory = options.player_factory
                         ? std::move(options.player_factory)
                         : [](std::vector<float> buffer, double volume) -> std::shared_ptr<ScorePlayer> {
                             return std::make_shared<BufferScorePlayer>(std::move(buffer), volume);
                           };
}

// stop bumps the token, so a render thread still working finds itself stale and stops any player
// it made; that thread holds its own shared_ptr to Shared.
ScorePlayService::~ScorePlayService() { stop(); }

double ScorePlayService::volume() const {
  std::lock_guard lock(shared_->mu);
  return shared_->volume;
}

std::string ScorePlayService::timbre() const {
  std::lock_guard lock(shared_->mu);
  return shared_->timbre;
}

void ScorePlayService::set_timbre(std::optional<std::string_view> name) {
  const std::string t = normalize_play_timbre(name);
  std::lock_guard lock(shared_->mu);
  shared_->timbre = t;
}

std::shared_ptr<const ScorePlayPlan> ScorePlayService::plan() const {
  std::lock_guard lock(shared_->mu);
  return shared_->plan;
}

std::shared_ptr<ScorePlayer> ScorePlayService::current_player() const {
  std::lock_guard lock(shared_->mu);
  return shared_->player;
}

// Goes through a full poll, so the answer reflects the player's current snapshot.
PlayState ScorePlayService::state() const { return poll().state; }

// Cases in order: a stored error gives Failed, no plan gives the default Idle, a plan without a
// player means the render thread has not published yet (Loading), else the player's snapshot
// decides.
ScorePoll ScorePlayService::poll() const {
  std::shared_ptr<ScorePlayer> player;
  std::shared_ptr<const ScorePlayPlan> plan;
  std::string error;
  {
    std::lock_guard lock(shared_->mu);
    player = shared_->player;
    plan = shared_->plan;
    error = shared_->error;
  }
  ScorePoll out;
  if (!error.empty()) {
    out.state = PlayState::Failed;
    out.error = error;
    return out;
  }
  if (!plan) return out;
  out.duration = plan->seconds;
  if (!player) {
    out.state = PlayState::Loading;
    return out;
  }
  // Called after the lock is released; the local shared_ptr keeps the player alive even if stop
  // clears the shared one meanwhile.
  const audio::PlayerSnapshot snap = player->snapshot();
  if (snap.state == audio::STATE_FAILED) {
    out.state = PlayState::Failed;
    out.error = snap.error.empty() ? "播放失败" : snap.error;
  } else if (snap.state == audio::STATE_EOF) {
    out.state = PlayState::Eof;
    // At end of file the position is pinned to the plan's full length, not the player's last
    // position.
    out.position = plan->seconds;
  } else if (snap.state == audio::STATE_IDLE) {
    out.state = PlayState::Idle;
  } else {
    out.state = snap.state == audio::STATE_PAUSED ? PlayState::Paused : PlayState::Playing;
    out.position = snap.position;
    // A plan of zero seconds falls back to the length the player reports.
    if (plan->seconds == 0) out.duration = snap.duration;
    out.note_key = plan->note_at(snap.position);
  }
  return out;
}

std::string ScorePlayService::start(const ScorePlayPlan& plan, double position) {
  return start(std::make_shared<const ScorePlayPlan>(plan), position);
}

// Returns "" on success, otherwise the reason playback did not start; checks run before any shared
// state changes.
std::string ScorePlayService::start(std::shared_ptr<const ScorePlayPlan> plan, double position) {
  if (!plan) return "还没有可演奏的谱面";
  if (!plan->error.empty()) return plan->error;
  if (plan->events.empty()) return "谱面里没有能发声的音";
  if (!replaced_) {
    if (std::string reason = unavailable_reason(); !reason.empty()) return reason;
  }
  double pos = std::isfinite(position) ? position : 0.0;
  // For example NaN becomes 0, and 120 on a 90-second plan becomes 90; the max guards a negative
  // plan length.
  pos = std::clamp(pos, 0.0, std::max(0.0, plan->seconds));
  std::uint64_t token;
  std::shared_ptr<ScorePlayer> old;
  {
    std::lock_guard lock(shared_->mu);
    // The new token makes any render thread from an earlier start stale.
    token = ++shared_->token;
    old = std::move(shared_->player);
    shared_->player.reset();
    shared_->plan = plan;
    shared_->error.clear();
  }
  // Stopped outside the lock, after the shared player has been cleared.
  if (old) old->stop();
  // The thread receives its own shared_ptrs to Shared and the plan, so both outlive this call and
  // the service; detaching lets start return at once.
  std::thread(render_step, shared_, token, std::move(plan), pos).detach();
  return {};
}

void ScorePlayService::render_step(std::shared_ptr<Shared> shared, std::uint64_t token,
                                   std::shared_ptr<const ScorePlayPlan> plan, double position) {
  pthread_setname_np(pthread_self(), SCORE_PLAY_THREAD_NAME);
  // Writes only while the token is still current, so an old thread's failure never overwrites the
  // state of a newer start.
  auto store_failure = [&](const std::string& message) {
    std::lock_guard lock(shared->mu);
    if (shared->token != token) return;
    shared->player.reset();
    shared->error = message;
  };
  std::string timbre;
  ScoreRenderer renderer;
  ScorePlayerFactory factory;
  {
    // Hooks and timbre are copied under the lock and called outside it, so rendering does not hold
    // the mutex.
    std::lock_guard lock(shared->mu);
    timbre = shared->timbre;
    renderer = shared->renderer;
    factory = shared->factory;
  }
  std::vector<float> buffer;
  try {
    buffer = renderer(plan->timed_events(), timbre);
  } catch (const std::exception& e) {
    store_failure(failure_text("音频合成失败：", e));
    return;
  }
  double volume;
  {
    std::lock_guard lock(shared->mu);
    // A start or stop during rendering makes the buffer stale; the thread returns before creating
    // a player.
    if (shared->token != token) return;
    volume = shared->volume;
  }
  std::shared_ptr<ScorePlayer> player;
  try {
    player = factory(std::move(buffer), volume);
    // A factory that returns null is treated as a failure like a thrown one.
    if (!player) throw RuntimeError("没有创建播放器");
  } catch (const std::exception& e) {
    store_failure(failure_text("播放器初始化失败：", e));
    return;
  }
  {
    std::lock_guard lock(shared->mu);
    if (shared->token != token) return;
    // A volume change while loading applies to the player that starts.
    volume = shared->volume;
  }
  player->set_volume(volume);
  player->start(position > 0 ? position : 0.0);
  bool stale;
  {
    std::lock_guard lock(shared->mu);
    // Publishes only if still current; otherwise nothing else holds this player, so it is stopped
    // here.
    stale = shared->token != token;
    if (!stale) shared->player = player;
  }
  if (stale) player->stop();
}

// Playing pauses, Paused resumes, Loading is ignored, and Idle, Eof or Failed start the plan from
// 0.
std::string ScorePlayService::toggle(std::shared_ptr<const ScorePlayPlan> plan) {
  const PlayState s = state();
  if (s == PlayState::Playing) {
    pause();
    return {};
  }
  if (s == PlayState::Paused) {
    resume();
    return {};
  }
  if (s == PlayState::Loading) return {};
  return start(std::move(plan), 0.0);
}

void ScorePlayService::pause() {
  // Does nothing while loading, since no player is stored yet.
  if (auto p = current_player()) p->pause();
}

void ScorePlayService::resume() {
  if (auto p = current_player()) p->resume();
}

void ScorePlayService::stop() {
  std::shared_ptr<ScorePlayer> old;
  {
    std::lock_guard lock(shared_->mu);
    // Bumping the token cancels any render in flight; clearing the plan makes poll report Idle.
    ++shared_->token;
    old = std::move(shared_->player);
    shared_->player.reset();
    shared_->plan.reset();
    shared_->error.clear();
  }
  if (old) old->stop();
}

void ScorePlayService::seek(double seconds) {
  std::shared_ptr<ScorePlayer> player;
  double end = 0.0;
  {
    std::lock_guard lock(shared_->mu);
    player = shared_->player;
    if (shared_->plan) end = shared_->plan->seconds;
  }
  if (!player) return;
  const double s = std::isfinite(seconds) ? seconds : 0.0;
  // Clamped the same way as start's position, to [0, plan seconds].
  player->seek(std::clamp(s, 0.0, std::max(0.0, end)));
}

void ScorePlayService::set_volume(double volume) {
  std::shared_ptr<ScorePlayer> player;
  const double v = clamp01(volume);
  {
    std::lock_guard lock(shared_->mu);
    // Stored even without a player, so a render thread still loading picks it up before starting
    // its player.
    shared_->volume = v;
    player = shared_->player;
  }
  if (player) player->set_volume(v);
}

}  // namespace numbra::app
