#pragma once
// Window title, header title and tab texts of an open score, the same in both windows.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace numbra::shell {

inline constexpr std::string_view UNNAMED_SCORE = "未命名曲谱";

struct TitleTexts {
  std::string header;  // name, dirty mark and counter
  std::string window;  // header + " — " + brand
};

// name = base name of the file, else "未命名曲谱"; " *" when dirty; " (i/n)" from two scores on.
inline TitleTexts title_texts(const std::optional<std::string>& current_file, bool dirty, int active_index,
                              int count, std::string_view brand) {
  std::string name = std::string(UNNAMED_SCORE);
  if (current_file && !current_file->empty()) name = std::filesystem::path(*current_file).filename().string();
  std::string header = name + (dirty ? " *" : "");
  if (count >= 2) header += " (" + std::to_string(active_index + 1) + "/" + std::to_string(count) + ")";
  return {header, header + " — " + std::string(brand)};
}

// A tab shows the score's display name and the dirty mark.
inline std::string tab_text(std::string_view display_name, bool dirty) {
  return std::string(display_name) + (dirty ? " *" : "");
}

}  // namespace numbra::shell
