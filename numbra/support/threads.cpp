#include "numbra/support/threads.h"

#include <pthread.h>

#include <string>

namespace numbra {

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  while (!n.empty() && n.size() < name.size() && (static_cast<unsigned char>(name[n.size()]) & 0xC0) == 0x80)
    n.pop_back();
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace numbra
