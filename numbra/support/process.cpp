#include "numbra/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace numbra::process {

StartError::~StartError() = default;

SystemError::SystemError(const std::string& call, int errno_value)
    : Error(call + ": " + std::strerror(errno_value)),
      OSError(call + ": " + std::strerror(errno_value)),
      call_(call),
      errno_value_(errno_value) {}
SystemError::~SystemError() = default;

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

[[noreturn]] void throw_sys(const char* call) { throw SystemError(call, errno); }

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw_sys("pipe");
  r.fd = p[0];
  w.fd = p[1];
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Both pipes of a child and the one that reports a failed exec.
struct Pipes {
  Fd out_r, out_w, err_r, err_w, exec_r, exec_w;
};

Pipes pipes_opened() {
  Pipes p;
  make_pipe(p.out_r, p.out_w);
  make_pipe(p.err_r, p.err_w);
  make_pipe(p.exec_r, p.exec_w);  // carries errno when exec fails; closed by a successful exec
  return p;
}

// When the run must end, from its start and the time-out.
struct Deadline {
  std::optional<Clock::time_point> at;

  Deadline(Clock::time_point started, const std::optional<double>& seconds) {
    if (seconds)
      at = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
  }
  // Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
  int remaining_ms() const {
    if (!at) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
  }
  bool passed() const { return at && remaining_ms() == 0; }
};

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode_status(status);
}

// Forks and execs; returns once exec is known to have succeeded. The parent keeps only the
// reading ends. Raises StartError when exec failed (the child is reaped).
pid_t child_started(const std::vector<std::string>& argv, const std::optional<std::string>& cwd_option, Pipes& pipes) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const char* cwd = cwd_option ? cwd_option->c_str() : nullptr;

  pid_t pid = ::fork();
  if (pid < 0) throw_sys("fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(pipes.out_w.fd, 1);
    ::dup2(pipes.err_w.fd, 2);
    int e = 0;
    if (cwd && ::chdir(cwd) != 0) e = errno;
    if (e == 0) {
      ::execv(cargv[0], cargv.data());
      e = errno;
    }
    ssize_t ignored = ::write(pipes.exec_w.fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also in the parent, so a kill right away reaches the group
  pipes.out_w.reset();
  pipes.err_w.reset();
  pipes.exec_w.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipes.exec_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    reap(pid);
    throw StartError(system_error_text(child_errno), child_errno);
  }
  return pid;
}

// How often the cancel hook and the child's exit are looked at.
constexpr int CHECK_MS = 100;

// The sooner of two poll waits (-1: none).
int sooner(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// The child has ended; it is left unreaped, so its process group can still be killed.
bool exited_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Reads both pipes into the result until both have closed, the deadline passed (timed_out),
// the cancel hook asked (cancelled) or the grace after the child's exit ran out.
void outputs_drained(pid_t pid, Pipes& pipes, const Deadline& deadline, const RunOptions& options,
                     RunResult& result) {
  const bool checking = options.cancel || options.exit_grace_seconds;
  std::optional<Deadline> grace;  // from the child's exit on
  char buf[65536];
  while (pipes.out_r.fd >= 0 || pipes.err_r.fd >= 0) {
    pollfd fds[2];
    int nfds = 0;
    Fd* owners[2];
    for (Fd* f : {&pipes.out_r, &pipes.err_r}) {
      if (f->fd < 0) continue;
      fds[nfds] = pollfd{f->fd, POLLIN, 0};
      owners[nfds++] = f;
    }
    if (deadline.passed()) {
      result.timed_out = true;
      return;
    }
    if (options.exit_grace_seconds) {
      if (!grace && exited_unreaped(pid)) {
        ::kill(-pid, SIGKILL);
        grace.emplace(Clock::now(), *options.exit_grace_seconds);
      }
      if (grace && grace->passed()) return;
    }
    if (!grace && options.cancel && options.cancel()) {
      result.cancelled = true;
      return;
    }
    int wait_ms = deadline.remaining_ms();
    if (grace) wait_ms = sooner(wait_ms, grace->remaining_ms());
    if (checking) wait_ms = sooner(wait_ms, CHECK_MS);
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      kill_group(pid);
      int status = 0;
      ::waitpid(pid, &status, 0);
      errno = saved;
      throw_sys("poll");
    }
    for (int i = 0; i < nfds; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        const auto n = static_cast<std::size_t>(got);
        if (owners[i] == &pipes.out_r && options.on_output) {
          try {
            options.on_output(buf, n);
          } catch (...) {
            kill_group(pid);
            reap(pid);
            throw;
          }
        } else {
          (owners[i] == &pipes.out_r ? result.out : result.err).append(buf, n);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
}

// Waits for the exit within what is left of the deadline, asking the cancel hook meanwhile,
// and records the exit code; a child that outlives either is killed with its group.
void child_reaped(pid_t pid, const Deadline& deadline, const RunOptions& options, RunResult& result) {
  const bool polling = deadline.at || options.cancel;
  int status = 0;
  for (;;) {
    if (result.timed_out || result.cancelled) {
      kill_group(pid);
      result.exit_code = reap(pid);
      break;
    }
    pid_t w = ::waitpid(pid, &status, polling ? WNOHANG : 0);
    if (w == pid) {
      result.exit_code = decode_status(status);
      break;
    }
    if (w < 0 && errno != EINTR) {
      result.exit_code = -1;
      break;
    }
    if (deadline.passed()) {
      result.timed_out = true;
      continue;
    }
    if (options.cancel && options.cancel()) {
      result.cancelled = true;
      continue;
    }
    if (polling) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Anything the group left behind goes with it.
  if (result.timed_out || result.cancelled) ::kill(-pid, SIGKILL);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw OSError("run: empty argument vector");
  Pipes pipes = pipes_opened();
  const Deadline deadline(Clock::now(), options.timeout_seconds);
  const pid_t pid = child_started(argv, options.cwd, pipes);
  RunResult result;
  outputs_drained(pid, pipes, deadline, options, result);
  child_reaped(pid, deadline, options, result);
  return result;
}

std::optional<std::string> which(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::absolute(name).string();
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path dir = end > pos ? std::filesystem::path(dirs.substr(pos, end - pos)) : std::filesystem::path(".");
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return std::filesystem::absolute(candidate).lexically_normal().string();
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace numbra::process
