#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
