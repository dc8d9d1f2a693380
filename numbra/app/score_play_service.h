#pragma once
// Plays a score play plan: renders it on a "numbra-score-play" thread, hands the buffer to
// a buffer player and answers the shell's poll with state, position and the lit note.
// Returns texts instead of raising.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "numbra/app/score_play.h"
#include "numbra/audio/io/player.h"

namespace numbra::app {

inline constexpr std::array<const char*, 4> PLAY_TIMBRES = {"auto", "osc", "sample", "hybrid"};
inline constexpr const char* DEFAULT_PLAY_TIMBRE = "auto";
inline constexpr const char* SCORE_PLAY_THREAD_NAME = "numbra-score-play";

// What a poll reports; a player's snapshot names the same states in text.
enum class PlayState { Idle, Loading, Playing, Paused, Eof, Failed };

struct ScorePoll {
  PlayState state = PlayState::Idle;
  double position = 0.0;
  double duration = 0.0;
  std::optional<PlayKey> note_key;
  std::string error;
};

// What the service needs of a player; BufferPlayer is the real one.
class ScorePlayer {
 public:
  virtual ~ScorePlayer() = default;
  virtual void start(double position) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  virtual void seek(double seconds) = 0;
  virtual void set_volume(double volume) = 0;
  virtual audio::PlayerSnapshot snapshot() = 0;
};

using ScoreRenderer =
    std::function<std::vector<float>(const std::vector<audio::TimedNoteEvent>& events, const std::string& timbre)>;
using ScorePlayerFactory = std::function<std::shared_ptr<ScorePlayer>(std::vector<float> buffer, double volume)>;

// Empty when the audio components are installed, else why score playback is unavailable.
std::string unavailable_reason();
inline std::string score_play_unavailable_reason() { return unavailable_reason(); }

// Trimmed, lower-cased; anything outside PLAY_TIMBRES gives "auto".
std::string normalize_play_timbre(std::optional<std::string_view> name);

class ScorePlayService {
 public:
  struct Options {
    ScoreRenderer renderer;          // default: the timbres' event renderer
    ScorePlayerFactory player_factory;  // default: a BufferPlayer over the buffer
    double volume = DEFAULT_PLAY_VOLUME;
    std::string timbre = DEFAULT_PLAY_TIMBRE;
  };
  ScorePlayService();
  explicit ScorePlayService(Options options);
  ~ScorePlayService();
  ScorePlayService(const ScorePlayService&) = delete;
  ScorePlayService& operator=(const ScorePlayService&) = delete;

  double volume() const;
  std::string timbre() const;
  void set_timbre(std::optional<std::string_view> name);
  std::shared_ptr<const ScorePlayPlan> plan() const;
  PlayState state() const;
  ScorePoll poll() const;

  std::string start(std::shared_ptr<const ScorePlayPlan> plan, double position = 0.0);
  std::string start(const ScorePlayPlan& plan, double position = 0.0);
  std::string toggle(std::shared_ptr<const ScorePlayPlan> plan);
  void pause();
  void resume();
  void stop();
  void seek(double seconds);
  void set_volume(double volume);

 private:
  // Shared with render threads, which may outlive the service.
  struct Shared {
    mutable std::mutex mu;
    std::uint64_t token = 0;
    std::shared_ptr<ScorePlayer> player;
    std::shared_ptr<const ScorePlayPlan> plan;
    std::string error;
    double volume = DEFAULT_PLAY_VOLUME;
    std::string timbre = DEFAULT_PLAY_TIMBRE;
    ScoreRenderer renderer;
    ScorePlayerFactory factory;
  };
  static void render_step(std::shared_ptr<Shared> shared, std::uint64_t token,
                          std::shared_ptr<const ScorePlayPlan> plan, double position);
  std::shared_ptr<ScorePlayer> current_player() const;

  std::shared_ptr<Shared> shared_;
  bool replaced_ = false;
};

}  // namespace numbra::app
