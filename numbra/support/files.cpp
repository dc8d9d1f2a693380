#include "numbra/support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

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

// The writer's temporary: "<name>.numbra-Ab3xY9.tmp", the name cut short when needed.
constexpr std::string_view TEMP_MARK = ".numbra-";
constexpr std::string_view TEMP_END = ".tmp";
constexpr std::size_t TEMP_RANDOM = 6;
constexpr std::size_t TEMP_EXTRA = TEMP_MARK.size() + TEMP_RANDOM + TEMP_END.size();

bool random_part(std::string_view s) {
  if (s.size() != TEMP_RANDOM) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The longest start of `name` of at most `bytes` bytes that ends between characters.
std::string_view utf8_prefix(std::string_view name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  std::size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

std::size_t name_max(const fs::path& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// Temporaries of this process's writers in flight, so that an end on a signal can take them
// along. Once discarded, no writer makes a new one.
struct LiveTemporaries {
  std::mutex mu;
  std::set<std::string> paths;
  bool closed = false;
};
LiveTemporaries& live() {
  static auto* l = new LiveTemporaries;  // a late writer thread may still touch it
  return *l;
}

// The process is ending on a signal: the writer waits for its end instead of going on.
[[noreturn]] void park() {
  for (;;) ::pause();
}

// A temporary nobody writes any more: no writer holds its lock, and it is older than any
// plausible pause of a writer (a backstop where locks are not shared between machines).
constexpr auto STALE_AGE = std::chrono::minutes(10);

// The writer marks each temporary it makes with an attribute naming that very file (its
// device and inode), so that a sweep removes only files it can prove the writer made: a
// user's file of a like name, or a copy of a temporary, carries no mark of its own. Where
// the file system keeps no such attributes the temporaries go unmarked and are never swept.
constexpr const char* TEMP_XATTR = "user.numbra.temporary";

std::string mark_of(const struct stat& st) {
  return "numbra-temporary " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

void mark_temporary(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::string mark = mark_of(st);
  ::fsetxattr(fd, TEMP_XATTR, mark.data(), mark.size(), 0);
}

bool carries_own_mark(int fd, const struct stat& st) {
  char buf[96];
  const ssize_t n = ::fgetxattr(fd, TEMP_XATTR, buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == mark_of(st);
}

bool stale(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool out = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && carries_own_mark(fd, st)) {
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    struct stat now {};
    out = age > STALE_AGE && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
          ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
  }
  if (out) ::unlinkat(dir, name, 0);  // still locked here: no writer can take it meanwhile
  ::close(fd);
  return out;
}

// Removes what earlier writers cut off by a crash or a kill left in the folder: files of
// the writer's own pattern that carry its mark, once a minute per folder at most.
void sweep_stale(const fs::path& folder) {
  static std::mutex mu;
  static std::map<std::string, std::chrono::steady_clock::time_point> swept;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    auto [it, fresh] = swept.try_emplace(folder.string(), now);
    if (!fresh && now - it->second < std::chrono::minutes(1)) return;
    it->second = now;
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const int dir = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (is_temporary_name(e->d_name)) stale(dir, e->d_name);
  }
  ::closedir(d);
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (name.size() <= TEMP_EXTRA || name.substr(name.size() - TEMP_END.size()) != TEMP_END) return false;
  const std::string_view tail = name.substr(name.size() - TEMP_EXTRA);
  return tail.substr(0, TEMP_MARK.size()) == TEMP_MARK &&
         random_part(tail.substr(TEMP_MARK.size(), TEMP_RANDOM));
}

bool is_temporary_of(std::string_view name, std::string_view target_name) {
  if (target_name.empty()) return false;
  if (is_temporary_name(name)) {
    // A name too long to take the pattern whole was cut to a start of itself.
    const std::string_view stem = name.substr(0, name.size() - TEMP_EXTRA);
    return stem == target_name || (target_name.size() + TEMP_EXTRA > 255 && stem.size() < target_name.size() &&
                                   target_name.substr(0, stem.size()) == stem);
  }
  // The form of earlier versions: "<target>.Ab3xY9.tmp".
  const std::size_t old_extra = 1 + TEMP_RANDOM + TEMP_END.size();
  return name.size() == target_name.size() + old_extra && name.substr(0, target_name.size()) == target_name &&
         name[target_name.size()] == '.' && random_part(name.substr(target_name.size() + 1, TEMP_RANDOM)) &&
         name.substr(name.size() - TEMP_END.size()) == TEMP_END;
}

void discard_temporaries() {
  LiveTemporaries& l = live();
  std::lock_guard lock(l.mu);
  l.closed = true;
  for (const std::string& p : l.paths) ::unlink(p.c_str());
  l.paths.clear();
}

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
  if (*kind == "文件夹") return system_error_text(EISDIR);
  return "不是普通文件（是" + *kind + "）";
}

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
  const fs::path real = resolve_links(target_);
  // Renaming over a pipe or a device would replace the node itself (/dev/null included).
  if (auto reason = not_a_file_reason(real)) throw WriteError(*reason, target_);
  const fs::path folder = real.has_parent_path() ? real.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw WriteError(system_error_text(ec.value()), target_);
  const std::string final_name = real.filename().string();
  const std::size_t limit = name_max(folder);
  // Found out before the bytes are written, not at the rename.
  if (final_name.size() > limit) throw WriteError(system_error_text(ENAMETOOLONG), target_);
  sweep_stale(folder);
  // A name of its own per write: two processes saving the same file never share a temporary.
  // A long final name is cut, so the temporary's name is never longer than the folder allows.
  const std::string stem(utf8_prefix(final_name, limit - std::min(limit, TEMP_EXTRA)));
  LiveTemporaries& l = live();
  for (int attempt = 0;; ++attempt) {
    std::unique_lock lock(l.mu);
    if (l.closed) {
      lock.unlock();
      park();
    }
    std::string name = (folder / stem).string() + std::string(TEMP_MARK) + "XXXXXX" + std::string(TEMP_END);
    const int fd = ::mkostemps(name.data(), static_cast<int>(TEMP_END.size()), O_CLOEXEC);
    if (fd < 0) throw WriteError(system_error_text(errno), target_);
    // Locked while it is written, so another process's sweep knows it is alive; a sweep
    // that took it in the moment before is seen by the name no longer naming the file.
    struct stat mine {}, named {};
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && ::fstat(fd, &mine) == 0 && ::stat(name.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev) {
      mark_temporary(fd);
      fd_ = fd;
      temp_ = name;
      l.paths.insert(name);
      break;
    }
    ::close(fd);
    if (attempt >= 8) throw WriteError(system_error_text(EEXIST), target_);
  }
  struct stat st {};
  const mode_t mode = ::stat(real.c_str(), &st) == 0 ? (st.st_mode & 07777) : default_file_mode();
  if (::fchmod(fd_, mode) != 0) fail(errno);
  real_ = real;
}

AtomicFile::~AtomicFile() {
  forget_temp();
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void AtomicFile::forget_temp() {
  if (temp_.empty()) return;
  LiveTemporaries& l = live();
  std::lock_guard lock(l.mu);
  if (l.paths.erase(temp_.string())) ::unlink(temp_.c_str());
  temp_.clear();
}

void AtomicFile::fail(int err) {
  const fs::path target = target_;
  forget_temp();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  throw WriteError(system_error_text(err), target);
}

void AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) throw WriteError(system_error_text(EBADF), target_);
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
  if (fd_ < 0) throw WriteError(system_error_text(EBADF), target_);
  // The finished file is the user's: it keeps no mark of a temporary.
  ::fremovexattr(fd_, TEMP_XATTR);
  if (::fsync(fd_) != 0) fail(errno);
  // The lock outlives the close, whose failure counts, until the rename is done.
  lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  {
    LiveTemporaries& l = live();
    std::unique_lock lock(l.mu);
    if (l.closed) {
      lock.unlock();
      park();
    }
    if (::rename(temp_.c_str(), real_.c_str()) != 0) {
      const int err = errno;
      lock.unlock();
      fail(err);
    }
    l.paths.erase(temp_.string());
    temp_.clear();
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  // The rename itself must reach the disk, or a power cut can bring the old file back.
  const fs::path folder = real_.has_parent_path() ? real_.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const int synced = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (synced != 0 && err != EINVAL) throw WriteError(system_error_text(err), target_);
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
