/*
 * Mixes the pad's held notes in real time. note_on resolves a pitch to a recording, or to the
 * oscillator fallback, and installs a PadVoice; the device callback pull copies the voice list
 * under mu_, mixes it outside the lock and then prunes finished voices. Resolutions are cached per
 * MIDI note and can be prefilled by warmup's thread. The device opens lazily, and keep-alive
 * decides whether it closes once sound stops.
 */
#include "numbra/audio/sound/delta_harmonica_pad.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numbra/audio/audio.h"
#include "numbra/audio/io/player.h"
#include "numbra/audio/sound/sample_bank.h"

namespace numbra::audio {

// Past loop_end the position folds back into [loop_start + seam, loop_end) with period loop_end -
// loop_start - seam; in the last seam frames the partner runs over [loop_start, loop_start +
// seam). With start 100, end 200, seam 10: 215 becomes 125, and 195 gets partner 105, so the fade
// finishes where 200 folds to 110.
std::pair<double, double> loop_wrap(double position, double loop_start, double loop_end, double seam) {
  // A loop no longer than the seam plus two frames is treated as not looping.
  if (loop_end <= loop_start + seam + 2) return {position, -1.0};
  double pos = position;
  if (pos >= loop_end) {
    const double span = loop_end - loop_start - seam;
    pos = loop_start + seam + std::fmod(pos - loop_end, span);
  }
  if (pos >= loop_end - seam) return {pos, loop_start + (pos - (loop_end - seam))};
  return {pos, -1.0};
}

namespace {

// Linear interpolation; reads past the end give 0, and the last sample interpolates toward 0.
double read_at(const std::vector<float>& s, double x) {
  const auto i = static_cast<std::size_t>(x);
  if (i >= s.size()) return 0.0;
  const double frac = x - static_cast<double>(i);
  const double a = s[i];
  const double b = i + 1 < s.size() ? s[i + 1] : 0.0;
  return a + (b - a) * frac;
}

}  // namespace

PadTonePlayer::PadTonePlayer() : PadTonePlayer(default_pad_environment()) {}

PadTonePlayer::PadTonePlayer(PadEnvironment env) : env_(std::move(env)) {}

PadTonePlayer::~PadTonePlayer() {
  // Joins the warm-up thread first, since it calls resolve on this object.
  if (warmup_thread_.joinable()) warmup_thread_.join();
  close_device();
}

double PadTonePlayer::volume() const {
  std::lock_guard lock(mu_);
  return volume_;
}

void PadTonePlayer::set_volume(double value) {
  // NaN becomes silence; other values are clamped to 0..1.
  const double v = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  std::lock_guard lock(mu_);
  volume_ = v;
}

bool PadTonePlayer::running() const {
  std::lock_guard lock(mu_);
  return running_ && device_ != nullptr;
}

std::size_t PadTonePlayer::voice_count() const {
  std::lock_guard lock(mu_);
  return voices_.size();
}

std::shared_ptr<PadVoice> PadTonePlayer::voice(int midi) const {
  std::lock_guard lock(mu_);
  auto it = voices_.find(midi);
  return it == voices_.end() ? nullptr : it->second;
}

bool PadTonePlayer::resolved(int midi) const {
  std::lock_guard lock(mu_);
  return resolved_.count(midi) > 0;
}

std::string PadTonePlayer::check_ready() {
  if (env_.readiness) {
    std::string reason = env_.readiness();
    if (!reason.empty()) return reason;
  }
  std::lock_guard lock(mu_);
  // The rate and ramp steps are fixed once: attack 0.85 / (0.006 x 44100) is about 0.0032 and
  // release 0.85 / 5292 about 0.00016 of gain per frame.
  if (!ready_fixed_) {
    device_rate_ = audio::SAMPLE_RATE;
    attack_step_ = SAMPLE_AMP / std::max(1.0, ATTACK_SECONDS * device_rate_);
    release_step_ = SAMPLE_AMP / std::max(1.0, RELEASE_SECONDS * device_rate_);
    ready_fixed_ = true;
  }
  return {};
}

std::string PadTonePlayer::open_device() {
  int rate;
  {
    std::lock_guard lock(mu_);
    if (running_ && device_) return {};
    rate = device_rate_;
  }
  // Tried in order, from lowest latency up; the first that opens and starts is kept.
  static constexpr std::pair<int, int> kAttempts[] = {{BUFFER_MSEC, 2}, {40, 2}, {80, 3}};
  std::string last = "未知原因";
  for (const auto& [ms, periods] : kAttempts) {
    std::unique_ptr<audio::CallbackDevice> dev;
    try {
      dev = env_.open_device(rate, ms, periods, [this](float* out, long n) { pull(out, n); });
      if (!dev) throw RuntimeError("没有打开设备");
      audio::CallbackDevice* raw = dev.get();
      {
        std::lock_guard lock(mu_);
        device_ = std::move(dev);
        running_ = true;
      }
      try {
        raw->start();
      } catch (...) {
        std::lock_guard lock(mu_);
        // Moves the device back out so the catch below closes it.
        dev = std::move(device_);
        running_ = false;
        throw;
      }
      return {};
    } catch (const std::exception& e) {
      last = e.what();
      if (dev) {
        try {
          dev->close();
        } catch (...) {
        }
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    device_.reset();
    running_ = false;
  }
  return "播放失败：" + last;
}

void PadTonePlayer::close_device() {
  std::unique_ptr<audio::CallbackDevice> dev;
  {
    std::lock_guard lock(mu_);
    dev = std::move(device_);
    running_ = false;
    voices_.clear();
  }
  if (dev) {
    try {
      dev->close();
    } catch (...) {
    }
  }
}

PadTonePlayer::Resolved PadTonePlayer::resolve(int midi) {
  int device_rate;
  {
    std::lock_guard lock(mu_);
    // Cached results include failed lookups, which resolve to the oscillator.
    if (auto it = resolved_.find(midi); it != resolved_.end()) return it->second;
    device_rate = device_rate_ > 0 ? device_rate_ : audio::SAMPLE_RATE;
  }
  Resolved r;
  try {
    if (auto rec = env_.lookup ? env_.lookup(midi) : std::nullopt; rec && rec->samples) {
      r.samples = rec->samples;
      // Source frames per device frame: the rate ratio times the semitone shift, so a 44100
      // recording of MIDI 60 played as 62 on a 44100 device steps 2^(2/12), about 1.122.
      r.rate = static_cast<double>(rec->rate) / device_rate * std::pow(2.0, (midi - rec->midi) / 12.0);
      r.loop_start = rec->loop_start;
      r.loop_end = rec->loop_end;
      const long by_time = std::lround(LOOP_CROSSFADE_SECONDS * rec->rate);
      const long by_region = std::max(0L, (rec->loop_end - rec->loop_start) / 4);
      // Seam of 10 ms of recording, at most a quarter of the loop: 441 frames at 44100, cut to 250
      // for a 1000-frame loop.
      r.seam = std::max(0L, std::min(by_time, by_region));
      r.gain = SAMPLE_AMP;
    }
  } catch (...) {
    r = Resolved{};
  }
  std::lock_guard lock(mu_);
  resolved_[midi] = r;
  return r;
}

void PadTonePlayer::warmup() {
  if (!check_ready().empty()) return;
  open_device();  // a failure is reported by the next note_on
  if (warmup_running_->load()) return;
  // An earlier, finished thread must be joined before the handle is reassigned, since assigning to
  // a joinable std::thread terminates the program.
  if (warmup_thread_.joinable()) warmup_thread_.join();
  warmup_running_->store(true);
  warmup_thread_ = std::thread([this, flag = warmup_running_] {
    pthread_setname_np(pthread_self(), PAD_WARMUP_THREAD_NAME);
    try {
      if (env_.prefetch) env_.prefetch();
      // Fills the resolve cache for MIDI 48..84 so first presses skip the lookup.
      for (int m = PREWARM_MIDI_LO; m <= PREWARM_MIDI_HI; ++m) resolve(m);
    } catch (...) {
    }
    flag->store(false);
  });
}

void PadTonePlayer::set_keep_alive(bool flag) {
  keep_alive_ = flag;
  if (flag) {
    warmup();
    return;
  }
  bool sounding;
  {
    std::lock_guard lock(mu_);
    sounding = !voices_.empty();
  }
  // While voices sound the device stays open; stop_all closes it later.
  if (!sounding) close_device();
}

std::string PadTonePlayer::note_on(int midi) {
  if (std::string r = check_ready(); !r.empty()) return r;
  if (std::string r = open_device(); !r.empty()) return r;
  const Resolved res = resolve(midi);
  auto v = std::make_shared<PadVoice>(midi);
  v->samples = res.samples;
  v->rate = res.rate;
  // A recording starts at full gain with no ramp; the oscillator ramps up from 0 by the attack
  // step.
  v->gain = res.samples ? res.gain : 0.0;
  v->target_gain = res.gain;
  v->loop_start = res.loop_start;
  v->loop_end = res.loop_end;
  v->xfade = res.seam;
  std::lock_guard lock(mu_);
  // Pressing a held note again keeps the oscillator phase; a recording restarts from index 0.
  if (auto it = voices_.find(midi); it != voices_.end()) v->phase = it->second->phase.load();
  voices_[midi] = std::move(v);
  return {};
}

void PadTonePlayer::note_off(std::optional<int> midi) {
  std::lock_guard lock(mu_);
  auto release = [](PadVoice& v) {
    v.releasing = true;
    v.target_gain = 0.0;
    if (v.samples && v.loop_end - v.loop_start > 2) {
      // A looped recording spreads its fade over the recording frames left: gain 0.85 with 10000
      // frames left falls by 0.000085 per frame.
      const double left = std::max(1.0, static_cast<double>(v.samples->size()) - v.index.load());
      v.release_step = std::max(v.gain.load(), 0.02) / left;
    }
  };
  if (midi) {
    if (auto it = voices_.find(*midi); it != voices_.end()) release(*it->second);
  } else {
    for (auto& [m, v] : voices_) release(*v);
  }
}

void PadTonePlayer::stop_all() {
  {
    std::lock_guard lock(mu_);
    voices_.clear();
  }
  // Voices were cut at once, with no release.
  if (!keep_alive_) close_device();
}

void PadTonePlayer::pull(float* out, long n) {
  if (n <= 0) return;
  std::vector<std::shared_ptr<PadVoice>> voices;
  double volume;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      std::fill(out, out + n, 0.0f);
      return;
    }
    volume = volume_;
    voices.reserve(voices_.size());
    for (const auto& [m, v] : voices_) voices.push_back(v);
  }
  // Mixed outside the lock, so note_on and note_off do not wait for a whole block.
  mix(voices, volume, out, n);
  if (voices.empty()) return;
  std::lock_guard lock(mu_);
  for (auto it = voices_.begin(); it != voices_.end();) {
    const PadVoice& v = *it->second;
    // Drops voices whose release has faded below 0.0001 or whose recording ran out.
    if ((v.releasing && v.gain <= 0.0001) || v.ended) it = voices_.erase(it);
    else ++it;
  }
}

void PadTonePlayer::mix(const std::vector<std::shared_ptr<PadVoice>>& voices, double volume, float* out,
                        long n) const {
  std::fill(out, out + n, 0.0f);
  if (voices.empty()) return;
  const double attack = attack_step_;
  const double global_fall = release_step_;
  const double rate_out = device_rate_ > 0 ? device_rate_ : audio::SAMPLE_RATE;
  for (const auto& vp : voices) {
    PadVoice& v = *vp;
    const bool releasing = v.releasing;
    const double target = releasing ? 0.0 : v.target_gain.load();
    double gain = v.gain;
    if (v.samples) {
      const std::vector<float>& s = *v.samples;
      const double len = static_cast<double>(s.size());
      const auto ls = static_cast<double>(v.loop_start), le = static_cast<double>(v.loop_end);
      const auto seam = static_cast<double>(v.xfade);
      // A releasing voice stops looping and plays on toward the recording's end while fading.
      const bool loops = !releasing && le > ls + seam + 2;
      // A gain already at its target skips the per-frame ramp.
      const bool locked = !releasing && std::fabs(gain - target) <= 1e-9;
      const double own_fall = v.release_step;
      const double fall = own_fall > 0 ? own_fall : global_fall;
      const double step = v.rate > 0 ? v.rate : 1.0;
      double pos = v.index;
      bool ended = false;
      for (long i = 0; i < n; ++i) {
        // Wrap before testing for the end, so a loop ending near the recording's end
        // keeps sounding while the key is held.
        auto [p, partner] = loops ? loop_wrap(pos, ls, le, seam) : std::pair<double, double>{pos, -1.0};
        // Reaching the last frame ends the voice; pull removes it afterwards.
        if (p >= len - 1) {
          ended = true;
          pos = p;
          break;
        }
        double value = read_at(s, p);
        if (partner >= 0 && seam > 0) {
          const double amount = (p - (le - seam)) / seam;
          // Raised-cosine weight from 0 to 1 across the seam, blending into the partner.
          const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * amount);
          value = value * (1 - w) + read_at(s, partner) * w;
        }
        out[i] += static_cast<float>(value * gain * volume);
        pos = p + step;
        if (!locked) {
          if (gain < target) gain = std::min(target, gain + attack);
          else if (gain > target) gain = std::max(target, gain - fall);
        }
      }
      v.index = pos;
      if (ended) v.ended = true;
    } else {
      const double freq = 440.0 * std::pow(2.0, (v.midi - 69) / 12.0);
      const double dphi = 2 * std::numbers::pi * freq / rate_out;
      double phi = v.phase;
      for (long i = 0; i < n; ++i) {
        // A triangle wave from asin(sin) plus a fifth of the second harmonic.
        const double value = (2 / std::numbers::pi) * std::asin(std::sin(phi)) + 0.2 * std::sin(2 * phi);
        out[i] += static_cast<float>(value * gain * volume);
        phi += dphi;
        if (phi >= 2 * std::numbers::pi) phi -= 2 * std::numbers::pi;
        if (gain < target) gain = std::min(target, gain + attack);
        else if (gain > target) gain = std::max(target, gain - global_fall);
      }
      v.phase = phi;
    }
    v.gain = gain;
  }
  float peak = 0.0f;
  for (long i = 0; i < n; ++i) peak = std::max(peak, std::fabs(out[i]));
  // Limits the block as a whole: a peak of 1.9 scales every frame by 0.5.
  if (peak > 0.95f) {
    const float scale = 0.95f / peak;
    for (long i = 0; i < n; ++i) out[i] *= scale;
  }
}

PadEnvironment default_pad_environment() {
  PadEnvironment env;
  env.readiness = [] () -> std::string {
    // The first missing output component gives the message.
    for (const auto& req : audio::OUTPUT_REQUIREMENTS)
      if (!audio::component_found(req))
        return "未安装 " + req.package + "，无法试吹（" + audio::INSTALL_HINT + "）";
    return {};
  };
  env.lookup = [](int midi) -> std::optional<PadRecording> {
    auto info = audio::lookup_nearest_midi("diatonic", midi);
    if (!info || !info->samples) return std::nullopt;
    return PadRecording{info->samples, info->sample_rate, info->midi, info->loop_start, info->loop_end};
  };
  env.prefetch = [] { audio::prefetch("diatonic"); };
  env.open_device = [](int rate, int ms, int periods, audio::PullFn pull) {
    return audio::open_callback_device(rate, ms, periods, std::move(pull));
  };
  return env;
}

}  // namespace numbra::audio
