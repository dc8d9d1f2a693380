/*
 * BufferPlayer keeps its state in a shared PlaybackCore: the sample buffer, position, read index,
 * play state and a generation counter, all guarded by the core's mutex. start claims a new
 * generation under the lock, enters Loading and spawns a worker that runs open. open checks for an
 * output device and, only if its generation is still current and the state is still Loading, moves
 * to Playing or Paused and calls detail::open_and_start. pause, resume, stop, set_volume and
 * snapshot pass straight to the shared detail helpers.
 */
#include "numbra/audio/io/buffer_player.h"

#include <algorithm>
#include <cmath>

#include "numbra/audio/io/player_core.h"
#include "numbra/audio/types.h"
#include "numbra/support/format.h"

namespace numbra::audio {

using detail::State;

BufferPlayer::BufferPlayer(std::vector<float> buffer, double volume, DeviceFactory device_factory,
                           std::optional<int> sample_rate)
    : core_(std::make_shared<detail::PlaybackCore>()) {
  if (buffer.empty()) throw AudioError("没有可播放的样本（合成结果为空）", PHASE_PLAY);
  // Integer division: a trailing partial frame, when the size is not a multiple of CHANNELS, is
  // dropped.
  frames_ = static_cast<long>(buffer.size()) / CHANNELS;
  rate_ = sample_rate.value_or(SAMPLE_RATE);
  // For example, 22050 frames at the default 22050 Hz give a duration of 1.0 s.
  duration_ = static_cast<double>(frames_) / rate_;
  core_->buffer = std::make_shared<const std::vector<float>>(std::move(buffer));
  core_->frames = frames_;
  core_->duration = duration_;
  core_->sample_rate = rate_;
  core_->factory = std::move(device_factory);
  // A NaN volume becomes silence (0); any other value is clamped to [0, 1].
  core_->volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
}

BufferPlayer::~BufferPlayer() { stop(); }

void BufferPlayer::start(double position) {
  std::lock_guard lock(core_->mu);
  detail::PlaybackCore& c = *core_;
  // While a playback is loading, playing or paused, start does nothing; from any other state it
  // begins again.
  if (c.state == State::Loading || c.state == State::Playing || c.state == State::Paused) return;
  c.state = State::Loading;
  c.paused = false;
  c.error.clear();
  c.position = std::clamp(std::isnan(position) ? 0.0 : position, 0.0, duration_);
  // Rounded half to even and capped at frames; for example, 1.5 s at 22050 Hz gives index 33075,
  // and a position at the very end gives frames.
  c.read_index = std::min<long>(frames_, static_cast<long>(fmtx::round_half_even_int(c.position * rate_)));
  ++c.seek_count;
  // The generation is taken before the worker exists, so a later change makes this worker's open
  // return without touching the state.
  const std::uint64_t gen = ++c.generation;
  // The lambda holds its own copy of the core pointer, so the core outlives the player for as long
  // as the worker runs.
  c.worker = detail::spawn_worker(BUFFER_PLAYER_THREAD_NAME, [core = core_, gen]() { open(core, gen); });
}

void BufferPlayer::open(const std::shared_ptr<detail::PlaybackCore>& core, std::uint64_t gen) {
  try {
    if (!output_available()) {
      core->fail(gen, OUTPUT_MISSING_MESSAGE);
      return;
    }
    {
      std::lock_guard lock(core->mu);
      if (gen != core->generation || core->state != State::Loading) return;  // a stop came first
      // If pausing set paused while the device was loading, playback begins in Paused rather than
      // Playing.
      core->state = core->paused ? State::Paused : State::Playing;
    }
    // Called outside the lock.
    detail::open_and_start(core, gen);
  } catch (const std::exception& e) {
    // A failure is recorded against this worker's generation.
    core->fail(gen, e);
  }
}

void BufferPlayer::pause() { detail::pause(*core_); }
void BufferPlayer::resume() { detail::resume(*core_); }

void BufferPlayer::stop() {
  // The callback rewinds the position to 0 as part of stopping.
  detail::stop(*core_, [](detail::PlaybackCore& c) { c.position = 0.0; });
}

void BufferPlayer::seek(double seconds) {
  std::lock_guard lock(core_->mu);
  detail::PlaybackCore& c = *core_;
  c.position = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, duration_);
  c.read_index = std::min<long>(frames_, static_cast<long>(fmtx::round_half_even_int(c.position * rate_)));
  ++c.seek_count;
  // A seek after the end turns Eof into Paused, so resume continues from the new position.
  if (c.state == State::Eof) {
    c.paused = true;
    c.state = State::Paused;
  }
}

void BufferPlayer::set_volume(double volume) { detail::set_volume(*core_, volume); }
PlayerSnapshot BufferPlayer::snapshot() { return detail::snapshot(*core_); }

}  // namespace numbra::audio
