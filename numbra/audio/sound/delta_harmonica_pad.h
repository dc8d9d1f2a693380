#pragma once
// The key-map pad's real-time tone mixer: one voice per held MIDI note, from the nearest
// diatonic harmonica recording (looped while held) or a triangle tone, on a low-latency
// device kept open while the pad is visible. No window toolkit here.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "numbra/audio/io/device.h"

namespace numbra::audio {

inline constexpr double LOOP_CROSSFADE_SECONDS = 0.01;
inline constexpr const char* PAD_WARMUP_THREAD_NAME = "numbra-pad-warmup";

// The looped read position and its seam partner (-1 when none).
std::pair<double, double> loop_wrap(double position, double loop_start, double loop_end, double seam);

// A recording as the pad needs it.
struct PadRecording {
  std::shared_ptr<const std::vector<float>> samples;
  int rate = 44100;
  int midi = 60;
  long loop_start = 0;
  long loop_end = 0;
};

// What the tone player needs from the outside; every member has a real default.
struct PadEnvironment {
  // "" when the output side can be used, else the text note_on returns.
  std::function<std::string()> readiness;
  // The nearest diatonic recording for a pitch, or absent.
  std::function<std::optional<PadRecording>(int midi)> lookup;
  // Loads the diatonic set into the bank's caches.
  std::function<void()> prefetch;
  // Opens a device (buffer ms, periods); raises on failure.
  std::function<std::unique_ptr<audio::CallbackDevice>(int sample_rate, int buffer_ms, int periods,
                                                       audio::PullFn pull)>
      open_device;
};
PadEnvironment default_pad_environment();

struct PadVoice {
  explicit PadVoice(int midi_) : midi(midi_) {}
  int midi;
  std::shared_ptr<const std::vector<float>> samples;
  // Fields both threads touch are atomics: a release seen mid-block applies next block.
  std::atomic<double> index{0.0};
  double rate = 1.0;
  std::atomic<double> phase{0.0};
  std::atomic<double> gain{0.0};
  std::atomic<double> target_gain{0.22};
  std::atomic<bool> releasing{false};
  std::atomic<bool> ended{false};
  long loop_start = 0;
  long loop_end = 0;
  long xfade = 0;
  std::atomic<double> release_step{0.0};
};

class PadTonePlayer {
 public:
  static constexpr double ATTACK_SECONDS = 0.006;
  static constexpr double RELEASE_SECONDS = 0.12;
  static constexpr double SAMPLE_AMP = 0.85;
  static constexpr double OSC_AMP = 0.22;
  static constexpr int BUFFER_MSEC = 20;
  static constexpr int PREWARM_MIDI_LO = 48;
  static constexpr int PREWARM_MIDI_HI = 84;
  static constexpr long DEFAULT_BLOCK = 256;

  PadTonePlayer();
  explicit PadTonePlayer(PadEnvironment env);
  ~PadTonePlayer();
  PadTonePlayer(const PadTonePlayer&) = delete;
  PadTonePlayer& operator=(const PadTonePlayer&) = delete;

  double volume() const;
  void set_volume(double value);
  void set_keep_alive(bool flag);
  void warmup();
  std::string note_on(int midi);
  void note_off(std::optional<int> midi = std::nullopt);
  void stop_all();

  // For tests and the benchmark: the pull source the device is fed by.
  void pull(float* out, long n);
  bool running() const;
  std::size_t voice_count() const;
  std::shared_ptr<PadVoice> voice(int midi) const;
  bool resolved(int midi) const;
  // Mixes n frames of the given voices (outside any lock).
  void mix(const std::vector<std::shared_ptr<PadVoice>>& voices, double volume, float* out, long n) const;

 private:
  struct Resolved {
    std::shared_ptr<const std::vector<float>> samples;
    double rate = 1.0;
    long loop_start = 0, loop_end = 0, seam = 0;
    double gain = OSC_AMP;
  };
  std::string check_ready();
  std::string open_device();
  void close_device();
  Resolved resolve(int midi);

  PadEnvironment env_;
  mutable std::mutex mu_;
  double volume_ = 0.7;
  std::map<int, std::shared_ptr<PadVoice>> voices_;
  std::unique_ptr<audio::CallbackDevice> device_;
  bool running_ = false;
  std::atomic<bool> keep_alive_{false};
  int device_rate_ = 44100;
  bool ready_fixed_ = false;
  double attack_step_ = 0.0;
  double release_step_ = 0.0;
  std::thread warmup_thread_;
  std::shared_ptr<std::atomic<bool>> warmup_running_ = std::make_shared<std::atomic<bool>>(false);
  std::map<int, Resolved> resolved_;
};

}  // namespace numbra::audio
