#include "numbra/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace numbra::process {

StartError::~StartError() = default;

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

[[noreturn]] void throw_sys(const char* what) {
  std::string msg = what;
  msg += ": ";
  msg += std::strerror(errno);
  throw OSError(msg);
}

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

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw OSError("run: empty argument vector");
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  Fd out_r, out_w, err_r, err_w, exec_r, exec_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(exec_r, exec_w);  // carries errno when exec fails; closed by a successful exec

  const auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw_sys("fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_w.fd, 1);
    ::dup2(err_w.fd, 2);
    int e = 0;
    if (cwd && ::chdir(cwd) != 0) e = errno;
    if (e == 0) {
      ::execv(cargv[0], cargv.data());
      e = errno;
    }
    ssize_t ignored = ::write(exec_w.fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also in the parent, so a kill right away reaches the group
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw StartError(std::strerror(child_errno), child_errno);
  }

  RunResult result;
  std::optional<Clock::time_point> deadline;
  if (options.timeout_seconds)
    deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.timeout_seconds));

  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
  };
  auto kill_group = [&]() {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[2];
    int nfds = 0;
    Fd* owners[2];
    for (Fd* f : {&out_r, &err_r}) {
      if (f->fd < 0) continue;
      fds[nfds] = pollfd{f->fd, POLLIN, 0};
      owners[nfds++] = f;
    }
    int wait_ms = remaining_ms();
    if (deadline && wait_ms == 0) {
      result.timed_out = true;
      break;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      kill_group();
      int saved = errno;
      int status = 0;
      ::waitpid(pid, &status, 0);
      errno = saved;
      throw_sys("poll");
    }
    for (int i = 0; i < nfds; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (owners[i] == &out_r ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }

  // Pipes are closed (or time ran out); wait for the exit within what is left.
  int status = 0;
  for (;;) {
    if (result.timed_out) {
      kill_group();
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.exit_code = decode_status(status);
      break;
    }
    pid_t w = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (w == pid) {
      result.exit_code = decode_status(status);
      break;
    }
    if (w < 0 && errno != EINTR) {
      result.exit_code = -1;
      break;
    }
    if (deadline && remaining_ms() == 0) {
      result.timed_out = true;
      continue;
    }
    if (deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Anything the group left behind goes with it.
  if (result.timed_out) ::kill(-pid, SIGKILL);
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
