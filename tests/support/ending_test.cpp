#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "numbra/support/ending.h"

using namespace numbra;
using namespace std::chrono_literals;

namespace {

// An owner's thread with a queue of calls, as a window's event loop.
class OwnerThread {
 public:
  OwnerThread() : thread_([this] { run(); }) {}
  ~OwnerThread() {
    post({});
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !calls_.empty(); });
        fn = std::move(calls_.front());
        calls_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  std::thread thread_;
};

}  // namespace

// The end waits for each owner's work on the owner's own thread, stops waiting for an owner
// that goes away meanwhile, and gives up after its time when one never answers.
TEST(end_work, waits_for_every_owner_on_its_own_thread) {
  OwnerThread a_thread, b_thread;
  std::atomic<int> written{0};
  std::atomic<bool> on_own_thread{false};
  std::optional<ending::EndWork> a, b;
  a.emplace([&] {
    a_thread.post([&] {
      std::this_thread::sleep_for(50ms);
      ++written;
      a->done();
    });
  });
  const std::thread::id watcher = std::this_thread::get_id();
  b.emplace([&] {
    b_thread.post([&] {
      on_own_thread = std::this_thread::get_id() != watcher;
      ++written;
      b->done();
    });
  });
  EXPECT_TRUE(ending::run_end_work(5s));
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(on_own_thread);

  // An owner that never answers holds the end only for its time; one destroyed meanwhile
  // holds it not at all.
  std::optional<ending::EndWork> silent;
  silent.emplace([] {});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ending::run_end_work(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  std::thread gone([&] {
    std::this_thread::sleep_for(50ms);
    silent.reset();
  });
  EXPECT_TRUE(ending::run_end_work(5s));
  gone.join();
}

// An owner whose thread is busy has its fallback run on the watching thread once it has not
// answered in time; one that answers in time never has it run.
TEST(end_work, a_busy_owner_gets_its_fallback_run_for_it) {
  std::atomic<bool> busy_fallback{false}, quick_fallback{false}, busy_answered{false};
  std::optional<ending::EndWork> busy, quick;
  OwnerThread busy_thread, quick_thread;  // joined before the works go
  busy_thread.post([] { std::this_thread::sleep_for(1500ms); });  // a long export
  busy.emplace(
      [&] {
        busy_thread.post([&] {
          busy_answered = true;
          busy->done();
        });
      },
      [&] { busy_fallback = true; });
  quick.emplace([&] { quick_thread.post([&] { quick->done(); }); }, [&] { quick_fallback = true; });
  EXPECT_TRUE(ending::run_end_work(5s, 200ms));
  EXPECT_TRUE(busy_fallback);
  EXPECT_FALSE(busy_answered) << "the end did not wait for the busy thread";
  EXPECT_FALSE(quick_fallback);
}

// Once the owner's own work has begun, its fallback (older state) never runs over it, however
// long the work takes; a fallback that stalls (a hung disk) or a post that throws cannot hold
// the end past its time.
TEST(end_work, a_begun_owner_keeps_its_fallback_off_and_a_stalled_fallback_ends_in_time) {
  {
    OwnerThread slow_thread;
    std::atomic<bool> fallback_ran{false}, written{false};
    std::optional<ending::EndWork> slow;
    slow.emplace(
        [&] {
          slow_thread.post([&] {
            slow->begin();
            std::this_thread::sleep_for(400ms);  // a slow disk
            written = true;
            slow->done();
          });
        },
        [&] { fallback_ran = true; });
    EXPECT_TRUE(ending::run_end_work(5s, 100ms));
    EXPECT_TRUE(written);
    EXPECT_FALSE(fallback_ran);
  }
  {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::optional<ending::EndWork> stalled, thrower;
    stalled.emplace([] {}, [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
    thrower.emplace([] { throw std::runtime_error("post failed"); });
    // The disk comes back long after the end's time: the end must not have waited for it.
    std::atomic<bool> released{false};
    std::thread disk([&] {
      std::this_thread::sleep_for(3s);
      released = true;
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    });
    EXPECT_FALSE(ending::run_end_work(300ms, 50ms));
    EXPECT_FALSE(released) << "the stalled fallback held the end";
    disk.join();
    stalled.reset();  // waits for its fallback to return
  }
}
