/*
 * Plays a segment of an audio file through a shared PlaybackCore guarded by its mutex.
 * Player::start marks the core Loading, bumps its generation and spawns a detached loader that
 * decodes the file, cuts the start–end segment, publishes it and then opens and starts an output
 * device through open_and_start. The device's callback pulls blocks through a PullSource tied to
 * that generation, which reads the buffer, read_index, volume and pause flag under the lock. stop
 * bumps the generation, so a superseded loader, source or failure report changes nothing, while
 * pause, resume, seek and snapshot only read or change the core under the lock.
 */
#include "numbra/audio/io/player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "numbra/audio/audio.h"
#include "numbra/audio/io/decode.h"
#include "numbra/audio/io/player_core.h"
#include "numbra/audio/types.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/format.h"
#include "numbra/support/threads.h"

namespace numbra::audio {

// True only when component_found accepts every entry of OUTPUT_REQUIREMENTS; an empty list gives
// true.
bool output_available() {
  for (const auto& req : OUTPUT_REQUIREMENTS)
    if (!component_found(req)) return false;
  return true;
}

// The first matching cast wins, so a type listed earlier takes precedence over any base of it
// listed later; unknown types fall through to the generic name.
std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const FileNotFoundError*>(&e)) return "FileNotFoundError";
  if (dynamic_cast<const OSError*>(&e)) return "OSError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const RuntimeError*>(&e)) return "RuntimeError";
  if (dynamic_cast<const Error*>(&e)) return "Error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

// ---- shared machinery --------------------------------------------------------------------

namespace detail {

const char* state_text(State s) {
  switch (s) {
    case State::Idle: return STATE_IDLE;
    case State::Loading: return STATE_LOADING;
    case State::Playing: return STATE_PLAYING;
    case State::Paused: return STATE_PAUSED;
    case State::Eof: return STATE_EOF;
    case State::Failed: return STATE_FAILED;
  }
  // Reached only for a value outside the enumerators.
  return STATE_IDLE;
}

PlayerSnapshot PlaybackCore::snapshot_locked() const {
  PlayerSnapshot s;
  // A pause asked for while loading is kept and shown at once.
  const State shown = state == State::Loading && paused ? State::Paused : state;
  s.state = state_text(shown);
  s.position = position;
  s.duration = duration;
  s.error = error;
  // Loading counts as playing unless a pause was asked, so the UI shows a run as active before its
  // device starts.
  s.playing = shown == State::Loading || shown == State::Playing;
  return s;
}

void PlaybackCore::fail(std::uint64_t gen, const std::string& message) {
  std::lock_guard lock(mu);
  if (gen != generation) return;  // superseded runs never report
  state = State::Failed;
  error = message;
}

void PlaybackCore::fail(std::uint64_t gen, const std::exception& e) {
  // An AudioError's text is already worded for the user and passes unchanged; anything else gets a
  // play-failure label and its failure_kind name in front.
  if (auto* ae = dynamic_cast<const AudioError*>(&e)) {
    fail(gen, std::string(ae->what()));
    return;
  }
  fail(gen, "播放失败：" + failure_kind(e) + ": " + e.what());
}

void open_and_start(const std::shared_ptr<PlaybackCore>& core, std::uint64_t gen) {
  std::shared_ptr<OutputDevice> device;
  try {
    // A null factory means the default SDL device.
    DeviceFactory factory = core->factory ? core->factory : DeviceFactory(open_default_device);
    device = factory(SampleFormat::Float32, CHANNELS, core->sample_rate);
    if (!device) throw RuntimeError("no output device");
  } catch (const std::exception& e) {
    core->fail(gen, e);
    return;
  }
  // Bound to gen, the source ends itself once a stop or a new run bumps the generation.
  auto source = std::make_shared<PullSource>(core, gen);
  std::shared_ptr<OutputDevice> previous;
  bool attached = false;
  {
    std::lock_guard lock(core->mu);
    // Attaches only while this run is current and loading has finished; Idle, Loading or Failed
    // here means a stop or failure arrived while the device was opening.
    attached = gen == core->generation && (core->state == State::Playing || core->state == State::Paused);
    if (attached) {
      // A device left open by an earlier run is taken out here and closed below,
      // outside the lock its callback may be waiting for.
      previous = std::move(core->device);
      core->device = device;
      core->source = source;
    }
  }
  if (previous) previous->close();
  if (!attached) {
    device->close();  // a stop or a new run came meanwhile
    return;
  }
  try {
    device->start(source);  // a no-op when a stop closed it meanwhile
  } catch (const std::exception& e) {
    // The device is detached only if it is still the one published for this generation, so a newer
    // run's device is left alone; closing happens outside the lock.
    bool ours = false;
    {
      std::lock_guard lock(core->mu);
      if (gen == core->generation && core->device == device) {
        ours = true;
        core->device.reset();
        core->source.reset();
      }
    }
    device->close();
    if (ours) core->fail(gen, e);
  }
}

// Completion flag shared by a detached thread and whoever joins it; id lets a join notice it is
// running on that thread.
struct Worker {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread::id id;
};

std::shared_ptr<Worker> spawn_worker(const char* name, std::function<void()> body) {
  auto w = std::make_shared<Worker>();
  // Held until id is written, so the thread cannot set done, and no joiner can read id, before
  // spawn_worker returns.
  std::lock_guard lock(w->m);
  std::thread t([w, name, body = std::move(body)]() {
    set_current_thread_name(name);
    try {
      body();
    } catch (...) {
      // bodies report their own failures; nothing escapes a worker
    }
    {
      std::lock_guard l(w->m);
      w->done = true;
    }
    w->cv.notify_all();
  });
  w->id = t.get_id();
  t.detach();  // a daemon: stop waits for it only so long
  return w;
}

void join_worker(const std::shared_ptr<Worker>& worker, double timeout) {
  if (!worker) return;
  std::unique_lock lock(worker->m);
  // A worker joining itself would only wait out the timeout, since done cannot be set while it
  // waits.
  if (worker->id == std::this_thread::get_id()) return;
  // Waits at most timeout seconds; a worker still running after that keeps its own reference to w
  // and finishes unobserved.
  worker->cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return worker->done; });
}

void set_volume(PlaybackCore& c, double volume) {
  // std::clamp returns NaN unchanged, so NaN becomes silence first.
  if (std::isnan(volume)) volume = 0.0;
  std::lock_guard lock(c.mu);
  c.volume = std::clamp(volume, 0.0, 1.0);
}

PlayerSnapshot snapshot(PlaybackCore& c) {
  std::lock_guard lock(c.mu);
  return c.snapshot_locked();
}

void pause(PlaybackCore& c) {
  std::lock_guard lock(c.mu);
  // While loading only the flag changes; load reads it when it publishes the buffer.
  if (c.state == State::Loading) {
    c.paused = true;  // the loader starts paused
    return;
  }
  if (c.state != State::Playing) return;
  c.paused = true;
  c.state = State::Paused;
}

void resume(PlaybackCore& c) {
  std::lock_guard lock(c.mu);
  if (c.state == State::Loading) {
    c.paused = false;
    return;
  }
  // Resume acts only on Paused; Idle, Eof and Failed are left as they are.
  if (c.state != State::Paused) return;
  c.paused = false;
  c.state = State::Playing;
}

void stop(PlaybackCore& c, const std::function<void(PlaybackCore&)>& reset) {
  std::shared_ptr<OutputDevice> device;
  std::shared_ptr<PullSource> source;
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(c.mu);
    // The generation bump invalidates the loader, its PullSource and any pending fail call; the
    // seek_count bump stops a source crediting its last block.
    ++c.generation;
    c.state = State::Idle;
    c.paused = false;
    c.error.clear();
    c.read_index = 0;
    ++c.seek_count;
    reset(c);
    device = std::move(c.device);
    source = std::move(c.source);
    worker = std::move(c.worker);
  }
  // Closed outside the lock, because closing waits for a running callback, and pull takes c.mu.
  if (device) device->close();
  source.reset();
  join_worker(worker, LOADER_JOIN_TIMEOUT);
}

}  // namespace detail

// ---- pull source ---------------------------------------------------------------------------

PullSource::PullSource(std::shared_ptr<detail::PlaybackCore> core, std::uint64_t generation)
    : core_(std::move(core)), generation_(generation) {}

std::vector<float> PullSource::request(long n) {
  // A non-positive request yields one block of CHUNK_FRAMES.
  if (n <= 0) n = CHUNK_FRAMES;
  std::vector<float> block(static_cast<std::size_t>(n));
  pull(block.data(), n);
  return block;
}

bool PullSource::pull(float* out, long n) {
  using detail::State;
  if (n <= 0) return !ended_;
  // Zeroed first, so every early return below leaves silence.
  std::fill(out, out + n, 0.0f);
  if (ended_) return false;
  std::shared_ptr<const std::vector<float>> buffer;
  long index = 0;
  bool paused = false;
  double volume = 1.0;
  std::uint64_t seek = 0;
  {
    detail::PlaybackCore& c = *core_;
    std::lock_guard lock(c.mu);
    const bool superseded = c.generation != generation_;
    if (has_previous_) {
      if (superseded || c.state == State::Idle || c.state == State::Failed) {
        ended_ = true;
        return false;
      }
      // The previous block is credited now, and only if no seek or stop moved the index meanwhile.
      // Example: 512 frames copied from index 1000, no seek: read_index becomes 1512 and position
      // offset + 1512 / sample_rate.
      if (!previous_paused_ && c.read_index == previous_index_ && c.seek_count == previous_seek_) {
        c.read_index += previous_carried_;
        c.position = c.offset + static_cast<double>(c.read_index) / c.sample_rate;
      }
    }
    if (superseded || c.state == State::Idle || c.state == State::Loading || c.state == State::Failed) {
      ended_ = true;
      return false;
    }
    paused = c.paused;
    index = c.read_index;
    volume = c.volume;
    buffer = c.buffer;
    seek = c.seek_count;
    has_previous_ = true;
    previous_index_ = index;
    previous_seek_ = seek;
    // Past the end a Playing run becomes Eof with position at the segment's end; a Paused one
    // stays Paused and keeps outputting silence.
    if (!buffer || index >= c.frames) {
      if (c.state == State::Playing) {
        c.state = State::Eof;
        c.position = c.offset + c.duration;
      }
      previous_paused_ = true;
      previous_carried_ = 0;
      return true;
    }
  }
  if (paused) {
    previous_paused_ = true;
    previous_carried_ = 0;
    return true;
  }
  const long available = static_cast<long>(buffer->size()) - index;
  // Example: n = 1024 with 300 frames left copies 300; the other 724 stay zero.
  const long count = std::min(n, available);
  const float* src = buffer->data() + index;
  // Below 0.999 the block is scaled; otherwise it is copied exactly.
  if (volume < 0.999) {
    const float v = static_cast<float>(volume);
    for (long i = 0; i < count; ++i) out[i] = src[i] * v;
  } else {
    std::memcpy(out, src, static_cast<std::size_t>(count) * sizeof(float));
  }
  previous_paused_ = false;
  previous_carried_ = count;
  return true;
}

// ---- segment player --------------------------------------------------------------------------

Player::Player(std::string path, std::optional<double> start, std::optional<double> end,
               DeviceFactory device_factory, std::optional<int> sample_rate)
    : path_(std::move(path)), start_(start.value_or(0.0)), end_(end), core_(std::make_shared<detail::PlaybackCore>()) {
  if (start_ < 0)
    throw AudioError("播放起点不能是负数：" + fmtx::format_g(start_) + " 秒", PHASE_PLAY);
  if (end_ && *end_ <= start_)
    throw AudioError("播放终点（" + fmtx::format_g(*end_) + " 秒）必须晚于起点（" + fmtx::format_g(start_) + " 秒）",
                     PHASE_PLAY);
  core_->factory = std::move(device_factory);
  core_->sample_rate = sample_rate.value_or(SAMPLE_RATE);
  core_->offset = start_;
  core_->position = start_;
}

Player::~Player() { stop(); }

void Player::start() {
  using detail::State;
  std::lock_guard lock(core_->mu);
  // Ignored while a run is active; from Idle, Eof or Failed it starts a fresh load from start_.
  if (core_->state == State::Loading || core_->state == State::Playing || core_->state == State::Paused) return;
  core_->state = State::Loading;
  core_->paused = false;
  core_->error.clear();
  core_->position = start_;
  // This value is the loader's only right to publish; any later stop or start makes it stale.
  const std::uint64_t gen = ++core_->generation;
  core_->worker = detail::spawn_worker(PLAYER_THREAD_NAME,
                                       [core = core_, gen, path = path_, start = start_, end = end_]() {
                                         load(core, gen, path, start, end);
                                       });
}

void Player::load(const std::shared_ptr<detail::PlaybackCore>& core, std::uint64_t gen, std::string path, double start,
                  std::optional<double> end) {
  using detail::State;
  try {
    if (auto problem = audio_path_problem(path, "（空）")) {
      core->fail(gen, *problem);
      return;
    }
    if (!output_available()) {
      core->fail(gen, OUTPUT_MISSING_MESSAGE);
      return;
    }
    const int rate = core->sample_rate;
    std::vector<float> samples;
    // Suffixes handled by ffmpeg go through decode_track; the rest are read whole into memory and
    // decoded in process.
    if (is_ffmpeg_suffix(file_suffix(path))) {
      samples = decode_track(path, rate, 0.0).samples;
    } else {
      auto bytes = files::read_bytes(path);
      if (!bytes) throw OSError(std::string("无法读取文件：") + path);
      samples = detail::decode_bytes(*bytes, rate).samples;
    }
    const long total = static_cast<long>(samples.size());
    // Example: start 1.5 s at 44100 Hz gives first = 66150; last is capped at the decoded length.
    const long first = std::max(0L, static_cast<long>(fmtx::round_half_even_int(start * rate)));
    long last = total;
    if (end) last = std::min(total, static_cast<long>(fmtx::round_half_even_int(*end * rate)));
    // Also covers a start beyond the file's end, where first exceeds total.
    if (last <= first) {
      core->fail(gen, "这段选段里没有音频（起点超出了文件长度）");
      return;
    }
    auto segment = std::make_shared<const std::vector<float>>(samples.begin() + first, samples.begin() + last);
    // Frees the full decode before the segment is published.
    samples = {};
    {
      std::lock_guard lock(core->mu);
      if (gen != core->generation || core->state != State::Loading) return;  // stopped while decoding
      core->buffer = std::move(segment);
      core->frames = last - first;
      core->duration = static_cast<double>(core->frames) / rate;
      core->read_index = 0;
      ++core->seek_count;
      core->position = core->offset;
      // A pause asked while loading is honoured here.
      core->state = core->paused ? State::Paused : State::Playing;
    }
    detail::open_and_start(core, gen);
  } catch (const std::exception& e) {
    // Any decoding or reading failure is reported only if this generation is still current.
    core->fail(gen, e);
  }
}

void Player::pause() { detail::pause(*core_); }
void Player::resume() { detail::resume(*core_); }

void Player::stop() {
  // Runs under the core's lock inside detail::stop.
  detail::stop(*core_, [this](detail::PlaybackCore& c) {
    c.buffer.reset();
    c.frames = 0;
    c.position = start_;
  });
}

void Player::seek(double seconds) {
  std::lock_guard lock(core_->mu);
  detail::PlaybackCore& c = *core_;
  if (!c.buffer) return;
  // NaN means the segment start; the value is clamped to the segment. Example: offset 2, duration
  // 10, seek 20 gives 12 and read_index = frames.
  double pos = std::clamp(std::isnan(seconds) ? c.offset : seconds, c.offset, c.offset + c.duration);
  c.position = pos;
  // position is in file seconds while read_index counts frames from the segment start, hence the
  // offset subtracted.
  c.read_index = std::min<long>(c.frames, static_cast<long>(fmtx::round_half_even_int((pos - c.offset) * c.sample_rate)));
  ++c.seek_count;
  // Eof turns into Paused so that resume, which acts only on Paused, plays on from the new
  // position.
  if (c.state == detail::State::Eof) {
    c.paused = true;
    c.state = detail::State::Paused;
  }
}

void Player::set_volume(double volume) { detail::set_volume(*core_, volume); }
PlayerSnapshot Player::snapshot() { return detail::snapshot(*core_); }
int Player::sample_rate() const { return core_->sample_rate; }

}  // namespace numbra::audio
