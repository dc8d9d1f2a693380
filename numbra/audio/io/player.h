#pragma once
// Audio output shared by both players: constants, states, the snapshot record, the pull
// source that feeds a device, and Player, which plays a span of an audio file. Positions
// of a Player are file seconds.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "numbra/audio/io/device.h"

namespace numbra::audio {

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int CHANNELS = 1;
inline constexpr long CHUNK_FRAMES = 1024;
inline constexpr double DEFAULT_VOLUME = 0.9;
inline constexpr double LOADER_JOIN_TIMEOUT = 0.5;

inline constexpr const char* STATE_IDLE = "idle";
inline constexpr const char* STATE_LOADING = "loading";
inline constexpr const char* STATE_PLAYING = "playing";
inline constexpr const char* STATE_PAUSED = "paused";
inline constexpr const char* STATE_EOF = "eof";
inline constexpr const char* STATE_FAILED = "failed";

inline constexpr const char* PLAYER_THREAD_NAME = "numbra-player";
inline constexpr const char* BUFFER_PLAYER_THREAD_NAME = "numbra-buffer-player";

inline constexpr const char* OUTPUT_MISSING_MESSAGE = "没有安装音频播放依赖（SDL2），无法播放";

struct PlayerSnapshot {
  std::string state = STATE_IDLE;
  double position = 0.0;
  double duration = 0.0;
  std::string error{};
  bool playing = false;  // "loading" or "playing"
};

// True when the audio output component is installed; probed without loading it.
bool output_available();

// A human name for an exception's kind ("RuntimeError", "ValueError", ...).
std::string failure_kind(const std::exception& e);

namespace detail {
struct PlaybackCore;  // what a player's lock guards; in player_core.h
}  // namespace detail

// Feeds one device: every request gets exactly n frames (n not positive counts as
// CHUNK_FRAMES). The previous block is accounted for at the next request unless a
// seek, a stop or a new run came meanwhile.
class PullSource {
 public:
  PullSource(std::shared_ptr<detail::PlaybackCore> core, std::uint64_t generation);
  // Fills out with n frames; returns false once the source has ended (then silence).
  bool pull(float* out, long n);
  std::vector<float> request(long n);
  bool ended() const { return ended_; }

 private:
  std::shared_ptr<detail::PlaybackCore> core_;
  std::uint64_t generation_;
  bool ended_ = false;
  bool has_previous_ = false;
  bool previous_paused_ = false;
  long previous_index_ = 0;
  long previous_carried_ = 0;
  std::uint64_t previous_seek_ = 0;
};

// Plays the span start..end of an audio file; decodes the whole file on a loader thread.
class Player {
 public:
  // Raises AudioError (phase "播放") for a negative start or an end not after it.
  explicit Player(std::string path, std::optional<double> start = std::nullopt,
                  std::optional<double> end = std::nullopt, DeviceFactory device_factory = {},
                  std::optional<int> sample_rate = std::nullopt);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void start();
  void pause();
  void resume();
  void stop();
  void seek(double seconds);
  void set_volume(double volume);
  PlayerSnapshot snapshot();

  const std::string& path() const { return path_; }
  double segment_start() const { return start_; }
  std::optional<double> segment_end() const { return end_; }
  int sample_rate() const;

 private:
  static void load(const std::shared_ptr<detail::PlaybackCore>& core, std::uint64_t gen, std::string path,
                   double start, std::optional<double> end);
  std::string path_;
  double start_;
  std::optional<double> end_;
  std::shared_ptr<detail::PlaybackCore> core_;
};

}  // namespace numbra::audio
