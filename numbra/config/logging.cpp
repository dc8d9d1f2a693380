// The program logger: its handlers, the log file with its rotation, the record format.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "numbra/config/config.h"
#include "numbra/config/config_internal.h"
#include "numbra/config/log_sink.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra {

using detail::absolute_normal;

namespace {

// spdlog's off level and any other value print as NOTSET.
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
    // Only the sub-second part is kept. For example, 1700000000123 ms gives 123, and 5 ms prints
    // as ",005" because of {:03d}.
    const auto ms = duration_cast<milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    fmt::format_to(std::back_inserter(dest), "{},{:03d} {} {}: ", stamp, static_cast<int>(ms),
                   level_name(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    // The payload is copied as is and the newline is added here, so each record is exactly one
    // line unless its text holds line breaks.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // The formatter has no state, so a fresh instance is a full copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LogFormatter>(); }
};

using ConsoleSink = spdlog::sinks::stderr_sink_mt;

struct LogState {
  std::mutex mutex;  // guards the handler bookkeeping below (the dist sink has its own lock)
  // Both loggers share this one distributing sink, so a handler added once receives the records of
  // both.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> handlers = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> audio;
  // This mirrors the sinks given to the dist sink so that duplicates can be refused and the
  // handlers listed.
  std::vector<std::shared_ptr<spdlog::sinks::sink>> attached;

  LogState() {
    main = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME), handlers);
    audio = std::make_shared<spdlog::logger>(std::string(AUDIO_LOGGER_NAME), handlers);
    for (auto& l : {main, audio}) {
      l->set_level(spdlog::level::info);
      // Flushing at trace level flushes after every record.
      l->flush_on(spdlog::level::trace);
    }
  }
};

// Never destroyed: workers may still log while the process ends.
LogState& log_state() {
  // The pointer is leaked on purpose so the state outlives static destruction.
  static LogState* state = new LogState();
  return *state;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() { return std::make_unique<LogFormatter>(); }

RotatingFileSink::RotatingFileSink(Path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  // The formatter is set before the open, and the open may throw.
  set_formatter_(make_log_formatter());
  file_ = std::fopen(path_.c_str(), "ab");
  if (!file_) throw OSError(system_error_text(errno) + ": " + path_.string());
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  // Starting from the existing size means earlier content counts toward rotation. An unreadable
  // size counts as 0.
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
  // With 3 backups: ".2" moves to ".3", then ".1" moves to ".2", each target being removed first.
  // Then the live file becomes ".1". All file-system errors are ignored.
  for (int i = backups_ - 1; i >= 1; --i) {
    if (fs::exists(numbered(i), ec)) {
      fs::remove(numbered(i + 1), ec);
      fs::rename(numbered(i), numbered(i + 1), ec);
    }
  }
  fs::remove(numbered(1), ec);
  fs::rename(path_, numbered(1), ec);
  // If the reopen fails, file_ stays null and sink_it_ drops records until a later rotation
  // succeeds.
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
  // Only bytes actually written are counted, and each record is flushed at once.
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
  // Handlers are compared by pointer, so adding the same one twice is ignored.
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
  // A copy is returned so callers can iterate without holding the lock.
  return s.attached;
}

std::shared_ptr<spdlog::logger> setup_logging(spdlog::level::level_enum level) {
  LogState& s = log_state();
  // The level is applied first, so it takes effect even on the early return below.
  s.main->set_level(level);
  s.audio->set_level(level);
  // The path is normalised so it can be compared with the path held by an existing file sink.
  const Path path = absolute_normal(log_path());

  std::vector<std::shared_ptr<spdlog::sinks::sink>> handlers = log_handlers();
  bool has_console = false;
  for (const auto& h : handlers) {
    if (auto file = std::dynamic_pointer_cast<RotatingFileSink>(h)) {
      // The same file is already attached, so this returns at once and adds no console handler in
      // this call either.
      if (file->path() == path) return s.main;
      // A file sink for another path, such as after the user folder changed, is detached.
      // Iterating the copy keeps the loop unaffected.
      remove_log_handler(h);
    } else if (std::dynamic_pointer_cast<ConsoleSink>(h)) {
      has_console = true;
    }
  }
  try {
    ensure_user_dir();
    // RotatingFileSink throws OSError when the file cannot be opened, and that is caught below.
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
  // Trailing line breaks of the stack are dropped because the formatter already ends each record
  // with one.
  const std::string tail = text::rstrip(stack);
  if (!tail.empty()) text += "\n" + tail;
  // Passing the text through "{}" keeps braces in the message from being read as format fields.
  log.log(level, "{}", text);
}

}  // namespace numbra
