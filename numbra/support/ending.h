#pragma once
// Work that must be done before the process ends on a signal (Ctrl+C, SIGTERM, SIGHUP: a
// logout, `kill`): a window writes the drafts of its unsaved tabs. The signal itself is only
// noted in its handler; the thread that watches for it asks every registered owner to do its
// part on its own thread, and ends the process once all said done or time ran out. An owner
// whose thread is busy (a long export) can leave a fallback that does the part from there.
#include <chrono>
#include <cstdint>
#include <functional>

namespace numbra::ending {

// One owner's part, registered while the object lives.
class EndWork {
 public:
  // `post` runs on the watching thread and must only hand the work to the owner's thread
  // (thread-safe); the work calls begin() as it starts and done() when finished, on any
  // thread. `fallback`, when given, runs on a thread of its own instead once the owner has not
  // begun in time; the owner's destructor waits for a running fallback.
  explicit EndWork(std::function<void()> post, std::function<void()> fallback = {});
  ~EndWork();  // an end in progress stops waiting for this owner
  EndWork(const EndWork&) = delete;
  EndWork& operator=(const EndWork&) = delete;
  // The owner's own work starts: its fallback, which would write older state over it, no
  // longer runs; one already running is waited for first.
  void begin();
  void done();

 private:
  std::uint64_t id_;
};

// How long an owner's thread may take to answer before its fallback runs.
inline constexpr std::chrono::milliseconds BUSY_AFTER{1000};

// On the watching thread: posts every registered work and waits until each is done, or
// gone, or until `timeout`; the fallbacks of those not begun after `busy_after` run then,
// each on a thread of its own so that a stalled one cannot hold the end past `timeout`, and
// count as done once they return. True when all finished in time.
bool run_end_work(std::chrono::milliseconds timeout, std::chrono::milliseconds busy_after = BUSY_AFTER);

}  // namespace numbra::ending
