#include "numbra/config/config.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <typeinfo>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "numbra/config/log_sink.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"
#include "numbra/config/version.h"

#ifdef NUMBRA_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#ifndef NUMBRA_SOURCE_DIR
#define NUMBRA_SOURCE_DIR ""
#endif
#ifndef NUMBRA_BINARY_DIR
#define NUMBRA_BINARY_DIR ""
#endif

namespace fs = std::filesystem;

namespace numbra {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Like os.path.abspath: absolute, normalised, no trailing separator.
Path absolute_normal(const Path& p) {
  std::error_code ec;
  Path a = fs::absolute(p, ec);
  if (ec) a = p;
  a = a.lexically_normal();
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

Path home_dir() {
  const std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

// ---- folders ----------------------------------------------------------------------------

bool is_frozen() {
  const Path exe = files::executable_path();
  const Path build = NUMBRA_BINARY_DIR;
  const Path source = NUMBRA_SOURCE_DIR;
  if (exe.empty() || build.empty() || source.empty()) return true;
  std::error_code ec;
  const bool in_build_tree = exe.parent_path().lexically_normal() == build.lexically_normal();
  return !(in_build_tree && fs::is_directory(source / "numbra", ec));
}

Path app_dir() {
  if (!is_frozen()) return absolute_normal(NUMBRA_SOURCE_DIR);
  const Path exe = files::executable_path();
  return exe.empty() ? absolute_normal(".") : exe.parent_path();
}

Path score_dir() { return app_dir() / "score"; }
Path image_dir() { return app_dir() / "image"; }

Path user_config_dir() {
  const std::string custom = env(std::string(USER_DIR_ENV).c_str());
  if (!custom.empty()) return absolute_normal(custom);
  const std::string appdata = env("APPDATA");
  if (!appdata.empty()) return Path(appdata) / APP_NAME;
  return home_dir() / ".config" / APP_NAME;
}

Path ensure_user_dir() {
  const Path dir = user_config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Path settings_path() { return user_config_dir() / SETTINGS_NAME; }
Path autosave_dir() { return user_config_dir() / AUTOSAVE_DIR_NAME; }
Path autosave_path() { return autosave_dir() / AUTOSAVE_NAME; }
Path crash_log_path() { return user_config_dir() / CRASH_LOG_NAME; }
Path log_path() { return user_config_dir() / LOG_NAME; }

// ---- settings file ----------------------------------------------------------------------

namespace {

enum class FileState { missing, ok, unreadable };

struct SettingsRead {
  FileState state = FileState::missing;
  json::Json data = json::Json::object();
};

SettingsRead read_settings_file(const Path& path) {
  SettingsRead out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return out;
  out.state = FileState::unreadable;
  auto bytes = files::read_bytes(path);
  if (!bytes || fs::is_directory(path, ec)) return out;
  std::string_view text = *bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!text::is_valid_utf8(text)) return out;
  try {
    json::Json data = json::loads(text);
    if (!data.is_object()) return out;
    out.data = std::move(data);
    out.state = FileState::ok;
  } catch (const Error&) {
  }
  return out;
}

// Moves an unreadable settings file aside under the first free ".bad" name.
bool keep_unreadable(const Path& path) {
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    Path bad = path;
    bad += n == 1 ? std::string(".bad") : fmt::format(".bad.{}", n);
    if (fs::exists(fs::symlink_status(bad, ec))) continue;
    fs::rename(path, bad, ec);
    if (ec) return false;
    logger()->warn("设置文件读不出来，原文件已另存为 {}", bad.string());
    return true;
  }
  return false;
}

}  // namespace

json::Json load_settings() { return read_settings_file(settings_path()).data; }

bool save_settings(const json::Json& data) {
  ensure_user_dir();
  const Path target = settings_path();
  std::string text;
  try {
    text = json::dumps(data);
  } catch (const Error&) {
    return false;
  }
  if (read_settings_file(target).state == FileState::unreadable && !keep_unreadable(target))
    return false;
  return files::write_atomic(target, text);
}

namespace {

bool is_real_number(const json::Json& v) { return v.is_number(); }  // booleans are not numbers

json::Json audio_defaults() {
  return json::Json{{"last_dir", ""},          {"grid", 0.5},        {"engine", ""},
                    {"range", "auto"},         {"measures_per_line", 4},
                    {"beat_shift", 0.0},       {"trim_intro", true}};
}

}  // namespace

json::Json clean_audio_prefs(const json::Json& value) {
  json::Json out = audio_defaults();
  if (!value.is_object()) return out;
  if (auto it = value.find("last_dir"); it != value.end() && it->is_string())
    out["last_dir"] = text::strip(it->get_ref<const std::string&>());
  if (auto it = value.find("grid"); it != value.end() && is_real_number(*it)) {
    const double g = it->get<double>();
    if (g == 0.5 || g == 0.25) out["grid"] = g;
  }
  if (auto it = value.find("engine"); it != value.end() && it->is_string()) {
    const std::string e = text::lower_ascii(text::strip(it->get_ref<const std::string&>()));
    if (e == "light" || e == "keyvane") out["engine"] = e;
  }
  if (auto it = value.find("range"); it != value.end() && it->is_string()) {
    const std::string r = text::strip(it->get_ref<const std::string&>());
    if (r == "auto" || r == "vocal" || r == "instrument" || r == "high") out["range"] = r;
  }
  if (auto it = value.find("measures_per_line"); it != value.end() && it->is_number_integer()) {
    const auto m = it->get<std::int64_t>();
    if (m == 2 || m == 4 || m == 8) out["measures_per_line"] = static_cast<int>(m);
  }
  if (auto it = value.find("beat_shift"); it != value.end() && is_real_number(*it)) {
    const double s = it->get<double>();
    if (s == std::round(s) && s >= -3 && s <= 3) out["beat_shift"] = s;
  }
  if (auto it = value.find("trim_intro"); it != value.end() && it->is_boolean())
    out["trim_intro"] = it->get<bool>();
  return out;
}

json::Json audio_prefs() {
  const json::Json data = load_settings();
  auto it = data.find(AUDIO_PREFS_KEY);
  return clean_audio_prefs(it == data.end() ? json::Json() : *it);
}

bool update_audio_prefs(const json::Json& changes) {
  json::Json data = load_settings();
  auto it = data.find(AUDIO_PREFS_KEY);
  const json::Json current = clean_audio_prefs(it == data.end() ? json::Json() : *it);
  json::Json merged = current;
  if (changes.is_object())
    for (const auto& [key, value] : changes.items()) merged[key] = value;
  const json::Json cleaned = clean_audio_prefs(merged);
  if (cleaned == current) return true;
  data[std::string(AUDIO_PREFS_KEY)] = cleaned;
  return save_settings(data);
}

std::string audio_last_dir() {
  const std::string dir = audio_prefs()["last_dir"].get<std::string>();
  std::error_code ec;
  if (!dir.empty() && fs::is_directory(dir, ec)) return dir;
  return "";
}

bool remember_audio_dir(const Path& path) {
  if (path.empty()) return false;
  const Path abs = absolute_normal(path);
  std::error_code ec;
  const Path folder = fs::is_directory(abs, ec) ? abs : abs.parent_path();
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  if (audio_prefs()["last_dir"].get<std::string>() == folder.string()) return true;
  return update_audio_prefs(json::Json{{"last_dir", folder.string()}});
}

// ---- migration --------------------------------------------------------------------------

namespace detail {

std::vector<std::string> migrate_legacy_state(const Path& old_dir, const Path& user_dir) {
  std::error_code ec;
  fs::create_directories(user_dir, ec);
  struct Pair {
    Path from, to;
    const char* label;
    // Set for a file that is taken over only once: the user's copy is deleted on a clean
    // exit, and copying the old one again would offer the same stale draft at every start.
    std::optional<Path> done_marker;
  };
  const Pair pairs[] = {
      {old_dir / SETTINGS_NAME, user_dir / SETTINGS_NAME, "settings.json", std::nullopt},
      {old_dir / AUTOSAVE_DIR_NAME / AUTOSAVE_NAME, user_dir / AUTOSAVE_DIR_NAME / AUTOSAVE_NAME,
       "autosave/draft.json", user_dir / AUTOSAVE_DIR_NAME / LEGACY_DRAFT_MARKER_NAME},
  };
  std::vector<std::string> copied;
  for (const Pair& p : pairs) {
    if (!fs::is_regular_file(p.from, ec)) continue;
    if (p.done_marker && fs::exists(fs::symlink_status(*p.done_marker, ec))) continue;
    bool done = fs::exists(fs::symlink_status(p.to, ec));
    if (!done) {
      // Through a ".tmp" sibling: a copy cut short never counts as the migrated file.
      const auto bytes = files::read_bytes(p.from);
      done = bytes && files::write_atomic(p.to, *bytes);
      if (done) copied.emplace_back(p.label);
    }
    // Once the user folder has its own copy the old file is superseded for good.
    if (done && p.done_marker) files::write_atomic(*p.done_marker, p.from.string() + "\n");
  }
  return copied;
}

}  // namespace detail

std::vector<std::string> migrate_legacy_state() {
  return detail::migrate_legacy_state(app_dir(), ensure_user_dir());
}

// ---- logging ----------------------------------------------------------------------------

namespace {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

class LogFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const std::time_t t = system_clock::to_time_t(msg.time);
    const auto ms = duration_cast<milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    fmt::format_to(std::back_inserter(dest), "{},{:03d} {} {}: ", stamp, static_cast<int>(ms),
                   level_name(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LogFormatter>(); }
};

using ConsoleSink = spdlog::sinks::stderr_sink_mt;

struct LogState {
  std::mutex mutex;  // guards the handler bookkeeping below (the dist sink has its own lock)
  std::shared_ptr<spdlog::sinks::dist_sink_mt> handlers = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> audio;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> attached;

  LogState() {
    main = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME), handlers);
    audio = std::make_shared<spdlog::logger>(std::string(AUDIO_LOGGER_NAME), handlers);
    for (auto& l : {main, audio}) {
      l->set_level(spdlog::level::info);
      l->flush_on(spdlog::level::trace);
    }
  }
};

// Never destroyed: workers may still log while the process ends.
LogState& log_state() {
  static LogState* state = new LogState();
  return *state;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() { return std::make_unique<LogFormatter>(); }

RotatingFileSink::RotatingFileSink(Path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  set_formatter_(make_log_formatter());
  file_ = std::fopen(path_.c_str(), "ab");
  if (!file_) throw OSError(system_error_text(errno) + ": " + path_.string());
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
}

RotatingFileSink::~RotatingFileSink() {
  if (file_) std::fclose(file_);
}

void RotatingFileSink::rotate() {
  std::error_code ec;
  if (file_) std::fclose(file_);
  file_ = nullptr;
  auto numbered = [&](int n) {
    Path p = path_;
    p += "." + std::to_string(n);
    return p;
  };
  for (int i = backups_ - 1; i >= 1; --i) {
    if (fs::exists(numbered(i), ec)) {
      fs::remove(numbered(i + 1), ec);
      fs::rename(numbered(i), numbered(i + 1), ec);
    }
  }
  fs::remove(numbered(1), ec);
  fs::rename(path_, numbered(1), ec);
  file_ = std::fopen(path_.c_str(), "ab");
  size_ = 0;
  if (file_) {
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // An empty file is not rotated, so one oversized record cannot push out every backup.
  if (backups_ > 0 && max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
  if (!file_) return;
  const std::size_t n = std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += n;
}

void RotatingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

std::shared_ptr<spdlog::logger> logger() { return log_state().main; }
std::shared_ptr<spdlog::logger> audio_logger() { return log_state().audio; }

void add_log_handler(std::shared_ptr<spdlog::sinks::sink> handler) {
  LogState& s = log_state();
  std::lock_guard lock(s.mutex);
  if (std::find(s.attached.begin(), s.attached.end(), handler) != s.attached.end()) return;
  s.attached.push_back(handler);
  s.handlers->add_sink(std::move(handler));
}

void remove_log_handler(const std::shared_ptr<spdlog::sinks::sink>& handler) {
  LogState& s = log_state();
  std::lock_guard lock(s.mutex);
  s.attached.erase(std::remove(s.attached.begin(), s.attached.end(), handler), s.attached.end());
  s.handlers->remove_sink(handler);
}

std::vector<std::shared_ptr<spdlog::sinks::sink>> log_handlers() {
  LogState& s = log_state();
  std::lock_guard lock(s.mutex);
  return s.attached;
}

std::shared_ptr<spdlog::logger> setup_logging(spdlog::level::level_enum level) {
  LogState& s = log_state();
  s.main->set_level(level);
  s.audio->set_level(level);
  const Path path = absolute_normal(log_path());

  std::vector<std::shared_ptr<spdlog::sinks::sink>> handlers = log_handlers();
  bool has_console = false;
  for (const auto& h : handlers) {
    if (auto file = std::dynamic_pointer_cast<RotatingFileSink>(h)) {
      if (file->path() == path) return s.main;
      remove_log_handler(h);
    } else if (std::dynamic_pointer_cast<ConsoleSink>(h)) {
      has_console = true;
    }
  }
  try {
    ensure_user_dir();
    add_log_handler(std::make_shared<RotatingFileSink>(path, LOG_MAX_BYTES, LOG_BACKUP_COUNT));
  } catch (const std::exception&) {
    // No log file then; the program works without one.
  }
  // Only ever one console handler, however often this runs.
  if (!has_console && stream_exists(STDERR_FILENO)) {
    auto console = std::make_shared<ConsoleSink>();
    console->set_formatter(make_log_formatter());
    add_log_handler(console);
  }
  return s.main;
}

void log_with_stack(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message,
                    std::string_view stack) {
  std::string text(message);
  const std::string tail = text::rstrip(stack);
  if (!tail.empty()) text += "\n" + tail;
  log.log(level, "{}", text);
}

// ---- errors and crash reports -----------------------------------------------------------

namespace {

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
  const auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  const std::string module = Path(s.substr(0, open)).filename().string();
  std::string inside = s.substr(open + 1, close - open - 1);
  const auto plus = inside.rfind('+');
  std::string symbol = inside.substr(0, plus);
  const std::string offset = plus == std::string::npos ? "" : inside.substr(plus);
  if (symbol.empty()) return fmt::format("{} ({}{})", s.substr(close + 2), module, offset);
  return fmt::format("{}{} ({})", demangle(symbol.c_str()), offset, module);
}

struct Frame {
  std::string text;
};

#ifdef NUMBRA_HAVE_LIBBACKTRACE
backtrace_state* symbolizer() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}
#endif

// Frames from the caller of capture_stack outwards, most recent first. With libbacktrace
// they carry file and line (inlined calls included); otherwise the symbol table's names.
__attribute__((noinline)) std::vector<Frame> collect_frames(int skip) {
  std::vector<Frame> frames;
#ifdef NUMBRA_HAVE_LIBBACKTRACE
  if (backtrace_state* state = symbolizer()) {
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
    if (!frames.empty()) return frames;
  }
#endif
  void* raw[128];
  const int n = ::backtrace(raw, 128);
  char** symbols = ::backtrace_symbols(raw, n);
  for (int i = skip; i < n; ++i)
    frames.push_back({symbols ? frame_text(symbols[i]) : fmt::format("{}", raw[i])});
  std::free(symbols);
  return frames;
}

__attribute__((noinline)) std::string capture_stack(int skip) {
  const std::vector<Frame> frames = collect_frames(skip + 1);
  std::string out = "Traceback (most recent call last):\n";
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) out += "  at " + it->text + "\n";
  return out;
}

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
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

void print_out(const std::string& line) {
  if (!stream_exists(STDOUT_FILENO)) return;
  std::cout << line << '\n';
  std::cout.flush();
  std::cout.clear();
}

}  // namespace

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
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return "";
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.close();
  if (!out) return "";
  return path.string();
}

int report_crash(const std::exception_ptr& error) {
  const std::string message = exception_message(error);
  const std::string trace = capture_stack(2) + exception_type(error) + ": " + message + "\n";
  print_out("错误：" + message);
  print_out(text::rstrip(trace));
  const std::string written = write_crash_log(error, trace);
  if (!written.empty()) {
    print_out("完整栈已写入：" + written);
  } else {
    print_out("（崩溃日志写不进 " + crash_log_path().string() + "，上面的栈是唯一一份）");
  }
  try {
    log_with_stack(*logger(), spdlog::level::err, "未捕获异常：" + message, trace);
  } catch (...) {
  }
  return 1;
}

void bootstrap() {
  ensure_user_dir();
  const std::vector<std::string> copied = migrate_legacy_state();
  setup_logging();
  if (!copied.empty())
    logger()->info("已把 {} 从程序目录搬到 {}", text::join(copied, ", "), user_config_dir().string());
}

}  // namespace numbra
