#pragma once
// Audio output shared by both players: constants, states, the snapshot record, the
// output device interface with its pull source, and Player, which plays a span of
// an audio file. Positions of a Player are file seconds.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace numbra::audio {

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int CHANNELS = 1;
inline constexpr long CHUNK_FRAMES = 1024;
inline constexpr double DEFAULT_VOLUME = 0.9;
inline constexpr double LOADER_JOIN_TIMEOUT = 0.5;
inline constexpr int DEVICE_BUFFER_MS = 200;
inline constexpr int DEVICE_PERIODS = 3;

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

enum class SampleFormat { Float32 };

class PullSource;

// One output device. start and close are serialised by the device itself: a start
// after close does nothing, close is idempotent and waits for a running callback.
class OutputDevice {
 public:
  virtual ~OutputDevice();
  void start(std::shared_ptr<PullSource> source);
  void close();
  bool closed() const;

 protected:
  virtual void do_start(std::shared_ptr<PullSource> source) = 0;
  virtual void do_close() = 0;

 private:
  mutable std::mutex lifecycle_;
  bool closed_ = false;
};

using DeviceFactory = std::function<std::shared_ptr<OutputDevice>(SampleFormat format, int channels, int sample_rate)>;

// Opens the default output device through SDL2 with a 200 ms buffer.
std::shared_ptr<OutputDevice> open_default_device(SampleFormat format, int channels, int sample_rate);

// A human name for an exception's kind ("RuntimeError", "ValueError", ...).
std::string failure_kind(const std::exception& e);

namespace detail {

enum class State { Idle, Loading, Playing, Paused, Eof, Failed };
const char* state_text(State s);

struct Worker;

// What a player's lock guards, shared with its worker thread and its pull sources so
// that either may outlive the player object.
struct PlaybackCore {
  std::mutex mu;
  State state = State::Idle;
  std::string error;
  double offset = 0.0;  // file seconds of buffer frame 0 (the segment start)
  double position = 0.0;
  double duration = 0.0;
  std::shared_ptr<const std::vector<float>> buffer;
  long frames = 0;
  long read_index = 0;
  std::uint64_t seek_count = 0;
  bool paused = false;
  double volume = DEFAULT_VOLUME;
  std::shared_ptr<OutputDevice> device;
  std::shared_ptr<PullSource> source;
  std::shared_ptr<Worker> worker;
  std::uint64_t generation = 0;  // bumped by every start and stop
  int sample_rate = SAMPLE_RATE;
  DeviceFactory factory;

  PlayerSnapshot snapshot_locked() const;
  // Marks the run failed unless it was superseded.
  void fail(std::uint64_t gen, const std::string& message);
  void fail(std::uint64_t gen, const std::exception& e);
};

// Opens the device, attaches a pull source and starts it, for run gen.
void open_and_start(const std::shared_ptr<PlaybackCore>& core, std::uint64_t gen);

// Starts a detached worker named name running body; its handle joins with a time-out.
std::shared_ptr<Worker> spawn_worker(const char* name, std::function<void()> body);
// Waits for the worker at most timeout seconds, unless called on the worker itself.
void join_worker(const std::shared_ptr<Worker>& worker, double timeout);

// The shared operations of both players.
void set_volume(PlaybackCore& c, double volume);
PlayerSnapshot snapshot(PlaybackCore& c);
void pause(PlaybackCore& c);
void resume(PlaybackCore& c);
// Takes device, source and worker out under the lock (after reset), then closes and joins outside it.
void stop(PlaybackCore& c, const std::function<void(PlaybackCore&)>& reset);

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
  int sample_rate() const { return core_->sample_rate; }

 private:
  static void load(const std::shared_ptr<detail::PlaybackCore>& core, std::uint64_t gen, std::string path,
                   double start, std::optional<double> end);
  std::string path_;
  double start_;
  std::optional<double> end_;
  std::shared_ptr<detail::PlaybackCore> core_;
};

}  // namespace numbra::audio
