#pragma once
// The machinery both players share: the state a player's lock guards and the operations on
// it. Only the two players include it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "numbra/audio/io/player.h"

namespace numbra::audio {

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

}  // namespace numbra::audio
