#include "numbra/support/ending.h"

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
    bool pending = false;
  };
  std::map<std::uint64_t, Entry> entries;
};

Registry& registry() {
  static auto* r = new Registry;  // the watching thread may outlive static destruction
  return *r;
}

}  // namespace

EndWork::EndWork(std::function<void()> post) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.entries.emplace(id_, Registry::Entry{std::move(post), false});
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

bool run_end_work(std::chrono::milliseconds timeout) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // Posted under the lock: an owner being destroyed waits until its post is handed over,
  // and its thread then drops what was posted to it.
  for (auto& [id, entry] : r.entries) {
    entry.pending = true;
    if (entry.post) entry.post();
  }
  return r.changed.wait_for(lock, timeout, [&] {
    for (const auto& [id, entry] : r.entries)
      if (entry.pending) return false;
    return true;
  });
}

}  // namespace numbra::ending
