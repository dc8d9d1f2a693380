#pragma once
// Child processes without a shell: an argument vector, both output pipes drained at
// once (so a chatty child never blocks on a full pipe), a time-out and a clean kill.
#include <optional>
#include <string>
#include <vector>

#include "numbra/support/errors.h"

namespace numbra::process {

struct RunOptions {
  std::optional<double> timeout_seconds = std::nullopt;  // absent: wait as long as it takes
  std::optional<std::string> cwd = std::nullopt;  // working folder of the child
};

struct RunResult {
  int exit_code = 0;       // the exit status; 128 + signal number when killed by a signal
  bool timed_out = false;  // the time-out passed; the child's process group was killed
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

// Runs argv[0] with standard input from /dev/null (a path; the search path is not consulted) with the arguments. The child
// leads its own process group, so a time-out ends it and everything it started.
// Raises StartError when exec fails and OSError when fork or pipes fail.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The absolute path of an executable found on PATH, or absent.
std::optional<std::string> which(const std::string& name);

}  // namespace numbra::process
