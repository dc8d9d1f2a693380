#pragma once
// Whole-file reads and crash-safe writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace numbra::files {

// The whole file as bytes, or absent when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

// Writes to a sibling "<name>.tmp", flushes it and renames it over the target, so a crash
// leaves either the old or the new file. Creates missing parent folders. Returns false on
// any failure (the target is then untouched and the temporary removed).
bool write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The running program's file; empty when the system does not say.
std::filesystem::path executable_path();
// The folder that holds the running program; the current folder when the system does not say.
std::filesystem::path program_folder();

// Plain write (truncate), throwing OSError with the system's reason on failure.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace numbra::files
