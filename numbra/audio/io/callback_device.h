#pragma once
// A low-latency output device fed by a plain callback: mono float32, a buffer length in
// milliseconds split into periods. The key-map pad uses it; the players keep their own
// pull-source device.
#include <functional>
#include <memory>

namespace numbra::audio {

// Fills out with exactly n frames.
using PullFn = std::function<void(float* out, long n)>;

class CallbackDevice {
 public:
  virtual ~CallbackDevice() = default;
  virtual void start() = 0;
  // Idempotent; waits for a running callback.
  virtual void close() = 0;
};

// Opens the default output device through SDL2; raises RuntimeError when it cannot.
std::unique_ptr<CallbackDevice> open_callback_device(int sample_rate, int buffer_ms, int periods, PullFn pull);

}  // namespace numbra::audio
