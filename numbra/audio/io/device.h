#pragma once
// Output devices: the players' device fed by a pull source and the key-map pad's device fed
// by a plain callback, both mono float32 on the default output through one SDL2 backend.
#include <functional>
#include <memory>
#include <mutex>

namespace numbra::audio {

inline constexpr int DEVICE_BUFFER_MS = 200;
inline constexpr int DEVICE_PERIODS = 3;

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

// Fills out with exactly n frames.
using PullFn = std::function<void(float* out, long n)>;

// A low-latency device: a buffer length in milliseconds split into periods.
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
