#include "numbra/support/threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace numbra {

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  while (!n.empty() && n.size() < name.size() && (static_cast<unsigned char>(name[n.size()]) & 0xC0) == 0x80)
    n.pop_back();
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

void parallel_for(std::size_t n, int threads, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  const std::size_t workers = std::min<std::size_t>(n, std::size_t(std::max(1, threads)));
  // Helpers join in when they get a CPU. The caller takes tasks too and, once none is left,
  // waits only for the helpers that took part: on a busy machine a thread just started may
  // wait a scheduler slice before it first runs, and by then there is nothing for it to do.
  // A helper that comes after the caller closed the crew touches nothing but the crew.
  struct Crew {
    std::mutex mutex;
    std::condition_variable left;
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::size_t failed_at = 0;
    std::exception_ptr failure;
    int inside = 0;
    bool closed = false;

    void run() {
      for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < n;) {
        try {
          (*task)(i);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (i < failed_at) failed_at = i, failure = std::current_exception();
          failed = true;
        }
      }
    }
  };
  auto crew = std::make_shared<Crew>();
  crew->task = &task;
  crew->n = n;
  crew->failed_at = n;
  for (std::size_t w = 1; w < workers; ++w) {
    std::thread([crew] {
      {
        std::lock_guard lock(crew->mutex);
        if (crew->closed) return;
        ++crew->inside;
      }
      crew->run();
      std::lock_guard lock(crew->mutex);
      if (--crew->inside == 0) crew->left.notify_all();
    }).detach();
  }
  crew->run();
  std::unique_lock lock(crew->mutex);
  crew->closed = true;
  crew->left.wait(lock, [&] { return crew->inside == 0; });
  if (crew->failure) std::rethrow_exception(crew->failure);
}

}  // namespace numbra
