#pragma once
// Texts of the window frame that both desktop shells compose alike: the window title, the
// header's file title and the status line.
#include <string>
#include <string_view>

namespace numbra::shell {

// The brand that ends every window title.
inline constexpr std::string_view WINDOW_TITLE_MARK = "Vellastro";

struct FrameTitle {
  std::string name;  // file base name, or "未命名曲谱"
  bool dirty = false;
  int active_index = 0;
  int tab_count = 1;
};

// "{name}{ *}{ (i/n)}": the counter only with more than one tab.
std::string header_title(const FrameTitle& t);
// header_title + " — Vellastro".
std::string window_title(const FrameTitle& t);

// The message trimmed; with bullet, a non-empty text not starting with "●" gets "● ".
std::string status_line_text(std::string_view message, bool bullet);

}  // namespace numbra::shell
