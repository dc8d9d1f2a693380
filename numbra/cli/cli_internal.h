#pragma once
// What the command line's own files share: the printing and option-value helpers.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace numbra::cli::detail {

// Every line the command line prints goes out at once.
inline void say(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

inline bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

inline std::string absolute_text(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return (ec ? p : a).lexically_normal().string();
}

}  // namespace numbra::cli::detail
