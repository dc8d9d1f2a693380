#pragma once
// Child processes without a shell: an argument vector, both output pipes drained at
// once (so a chatty child never blocks on a full pipe), a time-out and a clean kill.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "numbra/support/errors.h"

namespace numbra::process {

struct RunOptions {
  std::optional<double> timeout_seconds = std::nullopt;  // absent: wait as long as it takes
  std::optional<std::string> cwd = std::nullopt;  // working folder of the child
  // Asked at least every 0.1 s while the child runs; true ends the child with its process
  // group and the run (RunResult::cancelled).
  std::function<bool()> cancel = {};
  // When set, the child's exit ends the run: what is left of its process group is killed and
  // the pipes are read for at most this many seconds more, so that a detached grandchild
  // still holding them cannot hang the caller. Absent: the pipes are read until they close.
  std::optional<double> exit_grace_seconds = std::nullopt;
  // When set, standard output goes to it as it is read instead of into RunResult::out, so
  // that a long output is never held whole. What it throws ends the child and the run.
  std::function<void(const char* data, std::size_t size)> on_output = {};
};

struct RunResult {
  int exit_code = 0;       // the exit status; 128 + signal number when killed by a signal
  bool timed_out = false;  // the time-out passed; the child's process group was killed
  bool cancelled = false;  // the cancel hook asked; the child's process group was killed
  std::string out;         // standard output, bytes as read
  std::string err;         // standard error, bytes as read
};

// The executable could not be started (exec failed in the child); errno_value says why.
class StartError : public OSError {
 public:
  StartError(const std::string& message, int errno_value)
      : Error(message), OSError(message), errno_value_(errno_value) {}
  ~StartError() override;
  int errno_value() const { return errno_value_; }

 private:
  int errno_value_;
};

// A call of the parent failed; what() is "<call>: <reason>".
class SystemError : public OSError {
 public:
  SystemError(const std::string& call, int errno_value);
  ~SystemError() override;
  const std::string& call() const { return call_; }  // "pipe", "fork" or "poll"
  int errno_value() const { return errno_value_; }

 private:
  std::string call_;
  int errno_value_;
};

// Runs argv[0] with standard input from /dev/null (a path; the search path is not consulted) with the arguments. The child
// leads its own process group, so a time-out ends it and everything it started.
// Raises StartError when exec fails and SystemError when pipe, fork or poll fail.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The absolute path of an executable found on PATH, or absent.
std::optional<std::string> which(const std::string& name);

}  // namespace numbra::process
