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
  // (thread-safe); the work calls done() when finished, on any thread. `fallback`, when
  // given, runs on the watching thread instead once the owner has not answered in time; the
  // owner is not destroyed while it runs.
  explicit EndWork(std::function<void()> post, std::function<void()> fallback = {});
  ~EndWork();  // an end in progress stops waiting for this owner
  EndWork(const EndWork&) = delete;
  EndWork& operator=(const EndWork&) = delete;
  void done();

 private:
  std::uint64_t id_;
};

// How long an owner's thread may take to answer before its fallback runs.
inline constexpr std::chrono::milliseconds BUSY_AFTER{1000};

// On the watching thread: posts every registered work and waits until each is done, or
// gone, or until `timeout`; the fallbacks of those still pending after `busy_after` run
// then and count as done. True when all finished in time.
bool run_end_work(std::chrono::milliseconds timeout, std::chrono::milliseconds busy_after = BUSY_AFTER);

}  // namespace numbra::ending
