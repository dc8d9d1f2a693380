#pragma once
// A bounded parallel load for the window benchmarks: child processes that only spin, started
// for one measurement and ended by their ids when it is over (or with this process).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace bench {

class BusyLoad {
 public:
  explicit BusyLoad(int processes) {
    for (int k = 0; k < processes; ++k) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        for (;;) __asm__ volatile("" ::: "memory");  // a spin the compiler keeps
      }
      if (child > 0) pids_.push_back(child);
    }
    ::usleep(100 * 1000);  // every spinner running before the first figure
  }
  ~BusyLoad() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench
