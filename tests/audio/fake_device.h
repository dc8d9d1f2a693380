#pragma once
// An output device driven by hand: the test calls the pull source itself.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "numbra/audio/player.h"

namespace fakes {

using namespace numbra::audio;

class FakeFactory;

class FakeDevice : public OutputDevice {
 public:
  FakeFactory* owner = nullptr;
  std::function<void(FakeDevice&)> on_start;  // may throw, may block
  std::function<void(FakeDevice&)> on_close;
  std::shared_ptr<PullSource> source;
  int starts = 0;
  int closes = 0;
  ~FakeDevice() override { close(); }

  std::vector<float> request(long n) { return source->request(n); }

 protected:
  void do_start(std::shared_ptr<PullSource> s) override;
  void do_close() override;
};

// Hands out FakeDevices and lets tests wait for the worker thread's steps.
class FakeFactory {
 public:
  std::function<void()> before_open;  // runs on the opening thread; may throw or block
  std::function<void(FakeDevice&)> on_start;
  std::function<void(FakeDevice&)> on_close;

  DeviceFactory factory() {
    return [this](SampleFormat, int channels, int rate) -> std::shared_ptr<OutputDevice> {
      if (before_open) before_open();
      auto d = std::make_shared<FakeDevice>();
      d->owner = this;
      d->on_start = on_start;
      d->on_close = on_close;
      std::lock_guard lock(m);
      this->channels = channels;
      this->rate = rate;
      devices.push_back(d);
      cv.notify_all();
      return d;
    };
  }

  void notify() {
    std::lock_guard lock(m);
    cv.notify_all();
  }

  // Waits (bounded, for a hung build only) until pred holds under the factory's lock.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
  // The n-th device once it has been started.
  std::shared_ptr<FakeDevice> started(std::size_t n = 0) {
    wait([&] { return devices.size() > n && devices[n]->starts > 0; });
    std::lock_guard lock(m);
    return devices.size() > n ? devices[n] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return devices.size();
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeDevice>> devices;
  int channels = 0;
  int rate = 0;
};

inline void FakeDevice::do_start(std::shared_ptr<PullSource> s) {
  if (on_start) on_start(*this);
  FakeFactory* f = owner;
  if (f) {
    std::lock_guard lock(f->m);
    source = std::move(s);
    ++starts;
    f->cv.notify_all();
  } else {
    source = std::move(s);
    ++starts;
  }
}

inline void FakeDevice::do_close() {
  if (on_close) on_close(*this);
  FakeFactory* f = owner;
  if (f) {
    std::lock_guard lock(f->m);
    ++closes;
    f->cv.notify_all();
  } else {
    ++closes;
  }
}

// Waits until a player's snapshot satisfies pred (bounded for a hung build only).
template <class P, class Pred>
bool wait_state(P& player, Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (pred(player.snapshot())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A one-shot gate between threads.
class Latch {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace fakes
