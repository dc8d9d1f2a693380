#pragma once
// Thread names as the system's own tools show them, and work spread over the CPUs.
#include <cstddef>
#include <functional>
#include <string_view>

namespace numbra {

// Names the calling thread; the kernel keeps 15 bytes, so longer names are cut there
// (at a UTF-8 character boundary).
void set_current_thread_name(std::string_view name);

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

// Runs task(0) .. task(n - 1) on up to `threads` threads (the caller's among them), each
// index once, and returns when all are done. The first failure by index is rethrown after
// every started task has ended; tasks not yet started when a failure is seen are skipped.
// A helper thread that had not started when the last task was taken is not waited for.
void parallel_for(std::size_t n, int threads, const std::function<void(std::size_t)>& task);

}  // namespace numbra
