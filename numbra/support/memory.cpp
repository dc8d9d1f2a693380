/*
 * Rounds the range inward to 2 MiB boundaries and advises only that part.
 */
#include "numbra/support/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace numbra {

void prefer_huge_pages(const void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t HUGE = std::uintptr_t{1} << 21;
  // For example, p 0x201000 and 4 MiB give begin 0x400000 and end 0x600000: one huge page.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE - 1);
  if (p && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace numbra
