#pragma once
// A one-way flag that threads can wait for (the cancel and finished events of a job), and
// the progress callback of long audio work.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace numbra::audio {

class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True once set; false when the timeout (seconds) passed first.
  bool wait(std::optional<double> timeout = std::nullopt) const {
    std::unique_lock lock(mutex_);
    if (!timeout) {
      cv_.wait(lock, [&] { return set_; });
      return true;
    }
    return cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout)), [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Called on entering a stage with its word and the cumulative fraction (0 to 1).
using ProgressFn = std::function<void(const std::string& phase, double fraction)>;

}  // namespace numbra::audio
