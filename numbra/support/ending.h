#pragma once
// Work that must be done before the process ends on a termination signal (SIGTERM, SIGHUP:
// a logout, `kill`): a window writes the drafts of its unsaved tabs. The signal itself is
// only noted in its handler; the thread that watches for it asks every registered owner to
// do its part on its own thread, and ends the process once all said done or time ran out.
#include <chrono>
#include <cstdint>
#include <functional>

namespace numbra::ending {

// One owner's part, registered while the object lives.
class EndWork {
 public:
  // `post` runs on the watching thread and must only hand the work to the owner's thread
  // (thread-safe); the work calls done() when finished, on any thread.
  explicit EndWork(std::function<void()> post);
  ~EndWork();  // an end in progress stops waiting for this owner
  EndWork(const EndWork&) = delete;
  EndWork& operator=(const EndWork&) = delete;
  void done();

 private:
  std::uint64_t id_;
};

// On the watching thread: posts every registered work and waits until each is done, or
// gone, or until `timeout`. True when all finished in time.
bool run_end_work(std::chrono::milliseconds timeout);

}  // namespace numbra::ending
