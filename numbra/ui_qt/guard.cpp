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
      const std::exception_ptr error = std::current_exception();
      const std::string report = format_exception(error);
      // The log file is what crash reports and bug reports are read from.
      log_with_stack(*logger(), spdlog::level::err, "窗口事件处理出错：" + exception_message(error), report);
      if (stream_exists(2)) {
        std::fputs(report.c_str(), stderr);
        std::fflush(stderr);
      }
    } catch (...) {
    }
    return false;
  }
}

}  // namespace numbra::ui_qt
