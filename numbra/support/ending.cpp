#include "numbra/support/ending.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace numbra::ending {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t next = 1;
  struct Entry {
    std::function<void()> post;
    std::function<void()> fallback;
    bool pending = false;
    bool begun = false;
    bool in_fallback = false;
  };
  std::map<std::uint64_t, Entry> entries;
};

Registry& registry() {
  static auto* r = new Registry;  // the watching thread may outlive static destruction
  return *r;
}

}  // namespace

EndWork::EndWork(std::function<void()> post, std::function<void()> fallback) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.entries.emplace(id_, Registry::Entry{std::move(post), std::move(fallback), false});
}

EndWork::~EndWork() {
  Registry& r = registry();
  {
    std::unique_lock lock(r.mu);
    // A running fallback uses the owner.
    r.changed.wait(lock, [&] {
      auto it = r.entries.find(id_);
      return it == r.entries.end() || !it->second.in_fallback;
    });
    r.entries.erase(id_);
  }
  r.changed.notify_all();
}

void EndWork::begin() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // A fallback already running writes older state: the owner's newer work comes after it.
  r.changed.wait(lock, [&] {
    auto it = r.entries.find(id_);
    return it == r.entries.end() || !it->second.in_fallback;
  });
  auto it = r.entries.find(id_);
  if (it != r.entries.end()) it->second.begun = true;
}

void EndWork::done() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.entries.find(id_);
    if (it != r.entries.end()) it->second.pending = false;
  }
  r.changed.notify_all();
}

bool run_end_work(std::chrono::milliseconds timeout, std::chrono::milliseconds busy_after) {
  Registry& r = registry();
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(r.mu);
  // Posted under the lock: an owner being destroyed waits until its post is handed over,
  // and its thread then drops what was posted to it. A post that throws leaves its owner
  // pending; the others are still asked.
  for (auto& [id, entry] : r.entries) {
    entry.pending = true;
    entry.begun = false;
    try {
      if (entry.post) entry.post();
    } catch (...) {
    }
  }
  const auto all_done = [&] {
    for (const auto& [id, entry] : r.entries)
      if (entry.pending) return false;
    return true;
  };
  if (r.changed.wait_for(lock, std::min(busy_after, timeout), all_done)) return true;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> late;
  for (auto& [id, entry] : r.entries) {
    if (!entry.pending || entry.begun || !entry.fallback || entry.in_fallback) continue;
    entry.in_fallback = true;
    late.emplace_back(id, entry.fallback);
  }
  lock.unlock();
  for (auto& [id, fallback] : late)
    std::thread([&r, id = id, fallback = std::move(fallback)] {
      try {
        fallback();
      } catch (...) {
      }
      {
        std::lock_guard guard(r.mu);
        auto it = r.entries.find(id);
        if (it != r.entries.end()) it->second.in_fallback = false, it->second.pending = false;
      }
      r.changed.notify_all();
    }).detach();
  lock.lock();
  return r.changed.wait_until(lock, start + timeout, all_done);
}

}  // namespace numbra::ending
