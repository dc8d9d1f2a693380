#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "numbra/support/files.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
namespace fs = std::filesystem;
using test_support::SmallDisk;
using test_support::TempDir;

namespace {

using test_support::slurp;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a failed write threw: its reason, or "<no error>".
std::string reason_of(const fs::path& target, std::string_view bytes) {
  try {
    files::write_bytes(target, bytes);
  } catch (const files::WriteError& e) {
    EXPECT_EQ(std::string(e.what()), e.reason() + ": " + target.string());
    return e.reason();
  }
  return "<no error>";
}

// Stands in for a disk that fills up after the first few bytes.
ssize_t full_after_a_few_bytes(int fd, const void* data, std::size_t n) {
  static thread_local std::size_t written = 0;
  if (written >= 100) {
    written = 0;
    errno = ENOSPC;
    return -1;
  }
  const std::size_t take = std::min<std::size_t>(n, 100 - written);
  written += take;
  return ::write(fd, data, take);
}

}  // namespace

TEST(atomic_file, replaces_the_whole_file_and_leaves_nothing_beside_it) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "song.png";
  files::write_bytes(target, "first version");  // missing folders are made
  ::chmod(target.c_str(), 0640);
  files::write_bytes(target, "second");
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"song.png"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its permissions";

  // A link is followed: the file it names is replaced and the link stays a link.
  const fs::path link = dir.path() / "link.png";
  fs::create_symlink(target, link);
  files::write_bytes(link, "through the link");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "through the link");

  // Left without a commit, nothing changes.
  {
    files::AtomicFile half(target);
    half.write("never committed");
  }
  EXPECT_EQ(slurp(target), "through the link");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"song.png"});
}

TEST(atomic_file, paths_that_cannot_take_a_file_fail_with_the_system_reason) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0644), 0);
  // A device node of its own (where allowed), so that a fault can never replace /dev/null.
  const bool device = ::mknod((dir.path() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  files::write_bytes(dir.path() / "plain", "a file, not a folder");
  SmallDisk read_only(64 * 1024, true);
  struct Case {
    fs::path target;
    std::string reason;
  } cases[] = {
      {dir.path() / "folder", system_error_text(EISDIR)},
      {dir.path() / "pipe", "不是普通文件（是管道）"},
      {dir.path() / "plain" / "sub" / "r.json", system_error_text(ENOTDIR)},
      {dir.path() / (std::string(300, 'n') + ".json"), system_error_text(ENAMETOOLONG)},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_of(c.target, "{}"), c.reason) << c.target;
  if (device) {
    EXPECT_EQ(reason_of(dir.path() / "null", "{}"), "不是普通文件（是设备）");
    EXPECT_TRUE(fs::is_character_file(dir.path() / "null"));
    fs::remove(dir.path() / "null");
  }
  EXPECT_EQ(slurp(dir.path() / "plain"), "a file, not a folder");
  EXPECT_TRUE(fs::is_fifo(dir.path() / "pipe"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "pipe", "plain"}));
  if (read_only.ok()) {
    EXPECT_EQ(reason_of(read_only.path() / "r.json", "{}"), system_error_text(EROFS));
  }
}

TEST(atomic_file, a_full_disk_keeps_the_old_file_whole) {
  SmallDisk disk(64 * 1024);
  TempDir fallback;
  const fs::path dir = disk.ok() ? disk.path() : fallback.path();
  const fs::path target = dir / "song_white.png";
  const std::string old(20000, 'o');
  files::write_bytes(target, old);
  if (!disk.ok()) files::testing::set_write_call(full_after_a_few_bytes);
  EXPECT_EQ(reason_of(target, std::string(100000, 'n')), system_error_text(ENOSPC));
  EXPECT_FALSE(files::write_atomic(target, std::string(100000, 'n')));
  files::testing::set_write_call(nullptr);
  EXPECT_EQ(slurp(target), old);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"song_white.png"});
}

// Linux takes names of up to 255 bytes; the temporary must fit whatever the final name.
TEST(atomic_file, names_up_to_the_limit_are_writable) {
  TempDir dir;
  std::string chinese;
  for (int i = 0; i < 83; ++i) chinese += "谱";  // 249 bytes
  for (const std::string& name : {std::string(250, 'a'), std::string(255, 'b'), chinese + ".png"}) {
    const fs::path target = dir.path() / name;
    EXPECT_EQ(reason_of(target, "whole"), "<no error>") << name.size() << " bytes";
    EXPECT_EQ(slurp(target), "whole");
    fs::remove(target);
  }
  EXPECT_TRUE(names_in(dir.path()).empty()) << "no temporary left";
  EXPECT_EQ(reason_of(dir.path() / std::string(256, 'c'), "x"), system_error_text(ENAMETOOLONG));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// What writers cut off by a kill left behind goes at the next write into that folder; the
// temporaries of live writers, fresh ones and every file the writer did not make stay, even
// under its own name pattern: a user may name a file anything.
TEST(atomic_file, the_next_write_removes_only_temporaries_it_can_prove_are_its_own) {
  TempDir dir;
  const auto age = [](const fs::path& p, int minutes) {
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::minutes(minutes));
    return p;
  };
  const auto user_file = [&](const std::string& name, int minutes) {
    std::ofstream(dir.path() / name) << std::string(1000, 't');
    return age(dir.path() / name, minutes);
  };
  // A writer killed between its first bytes and its commit (aged afterwards: each writer
  // sweeps the folder itself).
  const auto cut_off = [&](const std::string& target) {
    const std::vector<std::string> before = names_in(dir.path());
    const pid_t pid = ::fork();
    if (pid == 0) {
      files::AtomicFile f(dir.path() / target);
      f.write("half");
      ::_exit(0);  // no destructor: the temporary stays, as after a kill
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const std::string& n : names_in(dir.path()))
      if (std::find(before.begin(), before.end(), n) == before.end()) return dir.path() / n;
    ADD_FAILURE() << "no temporary left";
    return fs::path();
  };
  const fs::path stale = cut_off("song_white.png");
  const fs::path stale_other = cut_off("other.json");
  const fs::path fresh = cut_off("song_black.png");
  const fs::path held = cut_off("song_black.png");
  for (const fs::path& p : {stale, stale_other, held}) age(p, 60);
  ASSERT_TRUE(files::is_temporary_name(stale.filename().string()));
  // A copy that kept the attribute is another file: the mark names the original.
  const fs::path copy = user_file("copy.png.numbra-C0py42.tmp", 60);
  {
    char mark[128];
    const ssize_t n = ::getxattr(stale_other.c_str(), "user.numbra.temporary", mark, sizeof mark);
    ASSERT_GT(n, 0) << "the writer marks its temporaries";
    ASSERT_EQ(::setxattr(copy.c_str(), "user.numbra.temporary", mark, static_cast<std::size_t>(n), 0), 0);
  }
  const std::vector<std::string> users = {"song_white.png.numbra-Ab3xY9.tmp", "song_white.png.tmp",
                                          "song_white.png.Zz09aB.tmp", "notes.backup.tmp"};
  for (const std::string& n : users) user_file(n, 60);
  const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);  // a live writer's
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  files::write_bytes(dir.path() / "song_white.png", "new");
  std::vector<std::string> left = users;
  for (const fs::path& p : {fresh, held, copy}) left.push_back(p.filename().string());
  left.push_back("song_white.png");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir.path()), left);
  ::close(lock);
  // The finished file carries no mark: renamed later to a temporary's name, it stays.
  char buf[8];
  EXPECT_LT(::getxattr((dir.path() / "song_white.png").c_str(), "user.numbra.temporary", buf, sizeof buf), 0);
  EXPECT_TRUE(files::is_temporary_of("song_white.png.numbra-Ab3xY9.tmp", "song_white.png"));
  EXPECT_FALSE(files::is_temporary_of("song_white.png.numbra-Ab3xY9.tmp", "song.png"));
}

// An end on a signal takes the temporaries of the writers in flight along.
TEST(atomic_file, discarding_removes_the_temporaries_in_flight) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    files::AtomicFile a(dir.path() / "a.png");
    files::AtomicFile b(dir.path() / "b.png");
    a.write("half");
    files::discard_temporaries();
    ::_exit(names_in(dir.path()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// The windows show these reasons as they are: in the user's language, never "Permission denied".
TEST(atomic_file, a_folder_without_write_permission_is_reported_in_chinese) {
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root may write anywhere: the check runs as nobody.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    ::_exit(reason_of(locked / "r.json", "{}") == "没有权限" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(system_error_text(EACCES), "没有权限");
  EXPECT_EQ(system_error_text(ENOSPC), "磁盘空间不足");
}
