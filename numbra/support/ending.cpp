#include "numbra/support/ending.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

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
    std::lock_guard lock(r.mu);
    r.entries.erase(id_);
  }
  r.changed.notify_all();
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
  // and its thread then drops what was posted to it.
  for (auto& [id, entry] : r.entries) {
    entry.pending = true;
    if (entry.post) entry.post();
  }
  const auto all_done = [&] {
    for (const auto& [id, entry] : r.entries)
      if (entry.pending) return false;
    return true;
  };
  if (r.changed.wait_for(lock, std::min(busy_after, timeout), all_done)) return true;
  // Still under the lock, so that no owner goes while its fallback runs.
  for (auto& [id, entry] : r.entries) {
    if (!entry.pending || !entry.fallback) continue;
    entry.fallback();
    entry.pending = false;
  }
  return r.changed.wait_until(lock, start + timeout, all_done);
}

}  // namespace numbra::ending
