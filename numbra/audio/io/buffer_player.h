#pragma once
// Plays one finished buffer of mono float samples; positions are seconds from its start.
#include <memory>
#include <optional>
#include <vector>

#include "numbra/audio/io/player.h"

namespace numbra::audio {

class BufferPlayer {
 public:
  // Raises AudioError (phase "播放") for an empty buffer.
  explicit BufferPlayer(std::vector<float> buffer, double volume = DEFAULT_VOLUME, DeviceFactory device_factory = {},
                        std::optional<int> sample_rate = std::nullopt);
  ~BufferPlayer();
  BufferPlayer(const BufferPlayer&) = delete;
  BufferPlayer& operator=(const BufferPlayer&) = delete;

  double duration() const { return duration_; }
  long frames() const { return frames_; }
  int sample_rate() const { return rate_; }

  void start(double position = 0.0);
  void pause();
  void resume();
  void stop();
  void seek(double seconds);
  void set_volume(double volume);
  PlayerSnapshot snapshot();

 private:
  static void open(const std::shared_ptr<detail::PlaybackCore>& core, std::uint64_t gen);
  long frames_;
  int rate_;
  double duration_;
  std::shared_ptr<detail::PlaybackCore> core_;
};

}  // namespace numbra::audio
