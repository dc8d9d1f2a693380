#pragma once
// The log file handler behind setup_logging; config.cpp and its tests use it directly.
#include <cstddef>
#include <cstdio>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "numbra/config/config.h"

namespace numbra {

// A size-rotating file: before a record that would make the file reach max_bytes, the file
// becomes "<name>.1", older backups move up to "<name>.<backups>".
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (appends to) the file; throws numbra::OSError when it cannot.
  RotatingFileSink(Path path, std::size_t max_bytes, int backups);
  ~RotatingFileSink() override;
  const Path& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  Path path_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace numbra
