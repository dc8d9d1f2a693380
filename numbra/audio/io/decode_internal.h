#pragma once
// Internals of decoding, shared by its back ends: the window each keeps, the streaming
// resampler, the failures in the program's words, and the back ends that decode_track
// chooses between (libsndfile in decode_sndfile.cpp, the ffmpeg child process in
// decode_ffmpeg.cpp, libsoxr in resample.cpp).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "numbra/audio/io/decode.h"
#include "numbra/support/memory.h"

struct soxr;

namespace numbra::audio::detail {

// Keeps the samples of a stream that fall inside a window and counts all that pass.
class WindowKeeper {
 public:
  WindowKeeper(SampleWindow window, std::size_t reserve) : window_(window) {
    if (reserve > 0) reserve_huge(kept_, reserve);
  }
  // Counts the next n samples of the stream; `fill(offset, count, out)` writes those of them
  // that the window keeps.
  template <class Fill>
  void add_with(std::size_t n, Fill&& fill) {
    const std::size_t lo = std::clamp(window_.first, seen_, seen_ + n) - seen_;
    const std::size_t hi = std::clamp(window_.stop, seen_, seen_ + n) - seen_;
    if (hi > lo) {
      const std::size_t at = kept_.size();
      kept_.resize(at + (hi - lo));
      fill(lo, hi - lo, kept_.data() + at);
    }
    seen_ += n;
  }
  void add(const float* s, std::size_t n) {
    add_with(n, [s](std::size_t off, std::size_t count, float* out) {
      std::memcpy(out, s + off, count * sizeof(float));
    });
  }
  bool full() const { return seen_ >= window_.stop; }
  std::size_t seen() const { return seen_; }
  std::vector<float> take() { return std::move(kept_); }

 private:
  SampleWindow window_;
  std::size_t seen_ = 0;
  std::vector<float> kept_;
};

// The room to make for the kept samples when the stream is expected to hold `expected`.
inline std::size_t kept_to_reserve(std::size_t expected, SampleWindow window) {
  if (expected == 0) return 0;
  const std::size_t end = std::min(expected + 4096, window.stop);
  return end > window.first ? end - window.first : 0;
}

// How many frames to make room for at once is capped by the file's bytes: no more than even
// silence, compressed as tightly as any format here does it, could fill from each byte.
inline constexpr std::size_t FRAMES_PER_BYTE = 64;

// How many samples the resampler gives in all for `frames` input frames: its flush rounds
// frames × to ÷ from half up.
std::size_t resampled_count(std::size_t frames, int from_rate, int to_rate);

// Resamples a stream of mono chunks on a worker thread, so that decoding the next
// chunks and resampling the previous ones overlap. Only a few chunks wait at a time and
// their buffers go back to the reader: otherwise, on one CPU, the reader would run ahead
// and hold the whole file in fresh memory before the worker got its turn. Only the output
// inside the window is kept; once it is full, what still comes is dropped unread.
class StreamResampler {
 public:
  // `reserve`: the room to make for the kept output at once (0 if not known).
  StreamResampler(int from_rate, int to_rate, SampleWindow window, std::size_t reserve);
  ~StreamResampler();
  // Waits while the queue is full (unless the worker has stopped on a failure).
  void push(std::vector<float> chunk);
  // A buffer for the next chunk, one the worker is done with if there is one.
  std::vector<float> spare();
  // The window's output is all there: the rest of the input is not needed.
  bool full() const { return full_.load(std::memory_order_acquire); }
  // Flushes (unless the window is full) and returns the kept output and the count of all
  // output produced; rethrows a failure of the worker.
  WindowedSamples take(int rate);

 private:
  static constexpr std::size_t MAX_WAITING = 3;

  void finish();
  void process(const float* in, std::size_t n);
  void run();

  double ratio_;
  ::soxr* soxr_ = nullptr;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::vector<float>> queue_;
  std::vector<std::vector<float>> spares_;
  bool done_ = false, stopped_ = false;
  std::atomic<bool> full_{false};
  std::vector<float> block_;
  WindowKeeper kept_;
  std::exception_ptr error_;
};

// The version text of the resampler.
std::string resampler_version();

inline std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The failures of a back end as the user reads them.
[[noreturn]] void decode_failed(const std::string& path, const std::string& why);
[[noreturn]] void out_of_memory(const std::string& path);

// The back ends, each keeping only the window: libsndfile in-process, and ffmpeg for the
// suffixes it alone reads.
WindowedSamples decode_in_process(const std::string& path, int sample_rate, SampleWindow window);
WindowedSamples decode_ffmpeg(const std::string& path, int sample_rate, SampleWindow window);

}  // namespace numbra::audio::detail
