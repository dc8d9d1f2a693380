#pragma once
// Large buffers that are filled once: a fresh page costs a fault on first touch, which on
// some machines (virtual ones above all) costs more than filling the page, so such buffers
// ask for huge pages where the kernel allows them.
#include <cstddef>
#include <vector>

namespace numbra {

// Asks that the whole 2 MiB pages inside [p, p + bytes) be backed by huge pages. Only pages
// not yet touched benefit; a no-op where the system has no such advice.
void prefer_huge_pages(const void* p, std::size_t bytes);

// reserve(n), the reserved storage advised as above. For a vector about to be filled.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  prefer_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace numbra
