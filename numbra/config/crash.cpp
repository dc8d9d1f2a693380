// Errors and crash reports: the error's text and stack, the crash log, the crash barrier.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <typeinfo>

#include <fmt/format.h>

#include "numbra/config/config.h"
#include "numbra/config/version.h"
#include "numbra/support/text.h"

#ifdef NUMBRA_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace fs = std::filesystem;

namespace numbra {

namespace {

// abi::__cxa_demangle returns a malloc'd buffer that must be freed. A non-zero status (for example
// a plain C name such as "main") makes the name come back unchanged.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// One backtrace_symbols line "module(mangled+0x1f) [0xaddr]" as "name+0x1f (module)".
std::string frame_text(const char* raw) {
  const std::string s(raw);
  const auto open = s.find('(');
  // The search for ')' starts at the '(' so that an earlier ')' in the module path is not taken.
  const auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  const std::string module = Path(s.substr(0, open)).filename().string();
  std::string inside = s.substr(open + 1, close - open - 1);
  const auto plus = inside.rfind('+');
  // With no '+' the whole text inside the parentheses is the symbol and the offset stays empty.
  std::string symbol = inside.substr(0, plus);
  const std::string offset = plus == std::string::npos ? "" : inside.substr(plus);
  // substr(close + 2) skips the ") " that follows the parentheses, leaving the bracketed address.
  if (symbol.empty()) return fmt::format("{} ({}{})", s.substr(close + 2), module, offset);
  return fmt::format("{}{} ({})", demangle(symbol.c_str()), offset, module);
}

struct Frame {
  std::string text;
};

#ifdef NUMBRA_HAVE_LIBBACKTRACE
// Created once per process with threading enabled, and its error callback discards every message.
// A null state makes collect_frames use the symbol-table path instead.
backtrace_state* symbolizer() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}
#endif

// Frames from the caller of capture_stack outwards, most recent first. With libbacktrace
// they carry file and line (inlined calls included); otherwise the symbol table's names.
__attribute__((noinline)) std::vector<Frame> collect_frames(int skip) {
  // The noinline attribute keeps this function and capture_stack as real frames, so the skip
  // counts passed by callers stay right.
  std::vector<Frame> frames;
#ifdef NUMBRA_HAVE_LIBBACKTRACE
  if (backtrace_state* state = symbolizer()) {
    // Returning 0 tells libbacktrace to keep walking. A frame without debug information falls back
    // to the dynamic symbol name, then to the raw address.
    auto on_frame = [](void* data, uintptr_t pc, const char* file, int line, const char* function) -> int {
      auto& out = *static_cast<std::vector<Frame>*>(data);
      if (pc == static_cast<uintptr_t>(-1)) return 0;  // the unwinder's end marker
      std::string name = function ? demangle(function) : std::string();
      if (name.empty()) {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) name = demangle(info.dli_sname);
      }
      if (name.empty()) name = fmt::format("0x{:x}", pc);
      if (file) {
        out.push_back({fmt::format("{} ({}:{})", name, file, line)});
      } else {
        Dl_info info{};
        const bool known = ::dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_fname;
        out.push_back({known ? fmt::format("{} ({})", name, Path(info.dli_fname).filename().string()) : name});
      }
      return 0;
    };
    backtrace_full(state, skip, on_frame, [](void*, const char*, int) {}, &frames);
    // An empty result from libbacktrace falls through to execinfo, so a stack is produced either
    // way.
    if (!frames.empty()) return frames;
  }
#endif
  // Only the 128 innermost frames are captured, so the outermost callers of a deeper stack are
  // lost.
  void* raw[128];
  const int n = ::backtrace(raw, 128);
  // backtrace_symbols may return null, and then raw addresses are printed. The whole array is one
  // allocation, freed with a single free.
  char** symbols = ::backtrace_symbols(raw, n);
  for (int i = skip; i < n; ++i)
    frames.push_back({symbols ? frame_text(symbols[i]) : fmt::format("{}", raw[i])});
  std::free(symbols);
  return frames;
}

__attribute__((noinline)) std::string capture_stack(int skip) {
  // The + 1 drops collect_frames itself. For example, format_exception passes 2, which becomes 3:
  // collect_frames, capture_stack and format_exception are skipped, so the stack starts at
  // format_exception's caller.
  const std::vector<Frame> frames = collect_frames(skip + 1);
  std::string out = "Traceback (most recent call last):\n";
  // Frames arrive innermost first and are printed reversed, so the most recent call is last.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) out += "  at " + it->text + "\n";
  return out;
}

// Rethrowing inside try is the only way to reach the stored exception. typeid of a std::exception
// reference gives the most-derived type, and anything else is named from the exception currently
// being handled.
std::string exception_type(const std::exception_ptr& error) {
  if (!error) return "Error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return demangle(typeid(e).name());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? demangle(t->name()) : "unknown";
  }
}

std::string local_time_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string runtime_text() {
  std::string compiler;
#if defined(__clang__)
  compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
  compiler = "GCC " __VERSION__;
#endif
  std::string s = fmt::format("运行时：C++ {} ({}), glibc {}", __cplusplus, compiler, ::gnu_get_libc_version());
  // Compiler version strings may hold line breaks, so the runtime stays on one line of the crash
  // block.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

void print_out(const std::string& line) {
  // Nothing is printed when the process has no standard output.
  if (!stream_exists(STDOUT_FILENO)) return;
  std::cout << line << '\n';
  std::cout.flush();
  // clear() resets a failed stream so later lines are still attempted.
  std::cout.clear();
}

}  // namespace

// Only EBADF means the descriptor is absent; any other fcntl failure still counts as present.
bool stream_exists(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::string exception_message(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知异常";
  }
}

std::string format_exception(const std::exception_ptr& error) {
  // Frames of this function and of backtrace itself are left out.
  return capture_stack(2) + exception_type(error) + ": " + exception_message(error) + "\n";
}

std::string write_crash_log(const std::exception_ptr& error, std::optional<std::string> stack) {
  std::string trace = stack ? *stack : format_exception(error);
  // Every trace ends with a line break so the blank line that closes the block separates it from
  // the next one.
  if (trace.empty() || trace.back() != '\n') trace.push_back('\n');
  const std::string rule(72, '=');
  std::error_code ec;
  std::string block = rule + "\n";
  block += fmt::format("{} v{} 崩溃报告\n", PRODUCT_NAME, VERSION);
  block += "时间：" + local_time_text() + "\n";
  block += runtime_text() + "\n";
  block += std::string("冻结运行：") + (is_frozen() ? "True" : "False") + "\n";
  block += "程序目录：" + app_dir().string() + "\n";
  block += "工作目录：" + fs::current_path(ec).string() + "\n";
  block += rule + "\n" + trace + "\n";
  const Path path = crash_log_path();
  // Directory-creation errors are ignored; a failed open below then returns "".
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return "";
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.close();
  // The stream is checked again after close so a failed write or flush also reports "".
  if (!out) return "";
  return path.string();
}

int report_crash(const std::exception_ptr& error) {
  const std::string message = exception_message(error);
  // The trace is built here rather than through format_exception, so the stack starts at
  // report_crash's caller. The same text goes to the console, the crash log and the logger.
  const std::string trace = capture_stack(2) + exception_type(error) + ": " + message + "\n";
  print_out("错误：" + message);
  print_out(text::rstrip(trace));
  const std::string written = write_crash_log(error, trace);
  if (!written.empty()) {
    print_out("完整栈已写入：" + written);
  } else {
    print_out("（崩溃日志写不进 " + crash_log_path().string() + "，上面的栈是唯一一份）");
  }
  // A throw while logging is swallowed so that nothing escapes the crash barrier, and 1 is still
  // returned.
  try {
    log_with_stack(*logger(), spdlog::level::err, "未捕获异常：" + message, trace);
  } catch (...) {
  }
  return 1;
}

}  // namespace numbra
