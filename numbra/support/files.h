#pragma once
// Whole-file reads and crash-safe writes.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "numbra/support/errors.h"

namespace numbra::files {

// The whole file as bytes, or absent when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

// A failed write: what() is "<reason>: <path>", reason() the system's text alone.
class WriteError : public OSError {
 public:
  WriteError(std::string reason, const std::filesystem::path& path);
  ~WriteError() override;
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// What a path that exists but is no regular file is: "文件夹", "管道", "设备", "套接字" or
// "特殊文件" (links followed); absent for a regular file or a missing path.
std::optional<std::string> non_file_kind(const std::filesystem::path& path);

// The reason text for a path that exists but cannot take a file's bytes (a folder, a pipe, a
// device), or absent when the path is missing or a regular file (links followed).
std::optional<std::string> not_a_file_reason(const std::filesystem::path& path);

// One output file that appears at its path whole or not at all. The bytes go to a temporary
// file of a name of its own in the target's folder, locked while it is written; commit()
// syncs it, renames it over the target and syncs the folder. Creating one first removes the
// temporaries that writers cut off by a crash left in that folder: only files of the writer's
// own name pattern that carry the mark it gives each temporary it makes (an attribute naming
// that very file), never a file a user named alike. Destroyed without a commit, or after any failure, it removes
// the temporary file and leaves an existing target as it was. A link at the path is followed,
// so the file it points to is the one replaced. Every failure throws WriteError.
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target);  // creates missing parent folders
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  void commit();
  const std::filesystem::path& target() const { return target_; }

 private:
  [[noreturn]] void fail(int err);
  void forget_temp();
  std::filesystem::path target_, real_, temp_;
  int fd_ = -1, lock_fd_ = -1;
};

// Whether a file name has the pattern of the writer's temporaries, "<name>.numbra-Ab3xY9.tmp";
// and whether it is one made for `target_name` (a long name cut short included), or the
// "<target_name>.Ab3xY9.tmp" of earlier versions.
bool is_temporary_name(std::string_view name);
bool is_temporary_of(std::string_view name, std::string_view target_name);

// For an end of the process on a signal: removes the temporaries of every writer in
// flight. From then on a writer that would start or finish waits for the end instead.
void discard_temporaries();


// The running program's file; empty when the system does not say.
std::filesystem::path executable_path();
// The folder that holds the running program; the current folder when the system does not say.
std::filesystem::path program_folder();

// AtomicFile in one call; throws WriteError.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The same, answering false instead of throwing (the target is then untouched).
bool write_atomic(const std::filesystem::path& path, std::string_view bytes);

namespace testing {
// Replaces the write(2) the writer calls, so a test can make a disk run full where it cannot
// mount a small one; nullptr restores the system call.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t n);
void set_write_call(WriteCall call);
}  // namespace testing

}  // namespace numbra::files
