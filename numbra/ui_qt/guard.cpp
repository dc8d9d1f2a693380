#include "numbra/ui_qt/guard.h"

#include <cstdio>
#include <exception>
#include <string>

#include "numbra/config/config.h"

namespace numbra::ui_qt {

bool barrier(const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    try {
      if (stream_exists(2)) {
        const std::string report = format_exception(std::current_exception());
        std::fputs(report.c_str(), stderr);
        std::fflush(stderr);
      }
    } catch (...) {
    }
    return false;
  }
}

}  // namespace numbra::ui_qt
