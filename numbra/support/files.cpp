#include "numbra/support/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace numbra::files {

namespace fs = std::filesystem;

namespace {

std::atomic<testing::WriteCall> g_write_call{nullptr};

ssize_t write_call(int fd, const void* data, std::size_t n) {
  const testing::WriteCall call = g_write_call.load(std::memory_order_relaxed);
  return call ? call(fd, data, n) : ::write(fd, data, n);
}

// The creation mode an ordinary open would give: 0666 less the process's umask. Read from
// /proc, since umask(2) can only be read by changing it, which would race other threads.
mode_t default_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        break;
      }
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Follows links so that a linked file is replaced where it lies, not the link itself.
fs::path resolve_links(const fs::path& path) {
  std::error_code ec;
  fs::path p = path;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

}  // namespace

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

WriteError::WriteError(std::string reason, const fs::path& path)
    : Error(reason + ": " + path.string()), OSError(reason + ": " + path.string()),
      reason_(std::move(reason)) {}
WriteError::~WriteError() = default;

std::optional<std::string> non_file_kind(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::string("文件夹");
  if (S_ISFIFO(st.st_mode)) return std::string("管道");
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return std::string("设备");
  if (S_ISSOCK(st.st_mode)) return std::string("套接字");
  return std::string("特殊文件");
}

std::optional<std::string> not_a_file_reason(const fs::path& path) {
  const auto kind = non_file_kind(path);
  if (!kind) return std::nullopt;
  if (*kind == "文件夹") return std::string(std::strerror(EISDIR));
  return "不是普通文件（是" + *kind + "）";
}

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
  const fs::path real = resolve_links(target_);
  // Renaming over a pipe or a device would replace the node itself (/dev/null included).
  if (auto reason = not_a_file_reason(real)) throw WriteError(*reason, target_);
  const fs::path folder = real.has_parent_path() ? real.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw WriteError(ec.message(), target_);
  // A name of its own per write: two processes saving the same file never share a temporary.
  std::string name = (folder / real.filename()).string() + ".XXXXXX.tmp";
  fd_ = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd_ < 0) throw WriteError(std::strerror(errno), target_);
  temp_ = name;
  struct stat st {};
  const mode_t mode = ::stat(real.c_str(), &st) == 0 ? (st.st_mode & 07777) : default_file_mode();
  if (::fchmod(fd_, mode) != 0) fail(errno);
  real_ = real;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::fail(int err) {
  const fs::path target = target_;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  throw WriteError(std::strerror(err), target);
}

void AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) throw WriteError(std::strerror(EBADF), target_);
  while (!bytes.empty()) {
    const ssize_t n = write_call(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) fail(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) throw WriteError(std::strerror(EBADF), target_);
  if (::fsync(fd_) != 0) fail(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  if (::rename(temp_.c_str(), real_.c_str()) != 0) fail(errno);
  temp_.clear();
  // Earlier versions wrote through one fixed "<name>.tmp"; one cut short is stale now.
  fs::path legacy = real_;
  legacy += ".tmp";
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(legacy, ec))) fs::remove(legacy, ec);
  // The rename itself must reach the disk, or a power cut can bring the old file back.
  const fs::path folder = real_.has_parent_path() ? real_.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const int synced = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (synced != 0 && err != EINVAL) throw WriteError(std::strerror(err), target_);
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path program_folder() {
  const std::filesystem::path exe = executable_path();
  if (!exe.empty()) return exe.parent_path();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

bool write_atomic(const fs::path& path, std::string_view bytes) {
  try {
    write_bytes(path, bytes);
    return true;
  } catch (const Error&) {
    return false;
  }
}

namespace testing {
void set_write_call(WriteCall call) { g_write_call.store(call); }
}  // namespace testing

}  // namespace numbra::files
