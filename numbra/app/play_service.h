#pragma once
// Segment playback of a drafted document's source recording with the drafted note that
// sounds now. Used from the GUI thread only; the player guards its own state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "numbra/audio/io/player.h"
#include "numbra/app/playback.h"

namespace numbra::app {

// Idle: no player, or no context; Invalid: the body or recording no longer fits; Continue:
// loading, playing or paused.
enum class PollKind { Idle, Invalid, Failed, Eof, Continue };

struct PlayPollResult {
  PollKind kind = PollKind::Idle;
  std::optional<audio::PlayerSnapshot> snapshot;
  std::string reason;
  double relative_position = 0.0;
  std::optional<audio::SpanEntry> note_key;
};

// Why segment playback no longer fits the body, or "".
std::string play_invalidation(const PlayContext& context, std::string_view body);

class PlayService {
 public:
  // The device factory is for tests; empty means the default output device.
  explicit PlayService(audio::DeviceFactory device_factory = {});
  ~PlayService();
  PlayService(const PlayService&) = delete;
  PlayService& operator=(const PlayService&) = delete;

  audio::Player* player() const { return player_.get(); }
  bool available() const;

  void stop();
  std::string start(const PlayContext& context, std::optional<double> start = std::nullopt);
  std::string start_with_body(const PlayContext& context, std::string_view body,
                              std::optional<double> start = std::nullopt);
  std::string toggle(const PlayContext& context, std::string_view body);
  std::string seek(const PlayContext& context, std::string_view body, double seconds);
  double duration(const PlayContext* context) const;
  PlayPollResult poll(const PlayContext* context, std::string_view body, bool dragging = false);

 private:
  audio::DeviceFactory device_factory_;
  std::unique_ptr<audio::Player> player_;
};

}  // namespace numbra::app
