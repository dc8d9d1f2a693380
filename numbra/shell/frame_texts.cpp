/*
 * Composes the header title, window title and status line text from plain values.
 */
#include "numbra/shell/frame_texts.h"

#include <fmt/format.h>

#include "numbra/support/text.h"

namespace numbra::shell {

std::string header_title(const FrameTitle& t) {
  std::string out = t.name;
  if (t.dirty) out += " *";
  // The counter is one-based: the third of five tabs reads " (3/5)".
  if (t.tab_count > 1) out += fmt::format(" ({}/{})", t.active_index + 1, t.tab_count);
  return out;
}

std::string window_title(const FrameTitle& t) {
  return header_title(t) + " — " + std::string(WINDOW_TITLE_MARK);
}

std::string status_line_text(std::string_view message, bool bullet) {
  std::string text = text::strip(message);
  // Trimming comes first, so a blank message stays empty without a bullet.
  if (bullet && !text.empty() && !text.starts_with("●")) text = "● " + text;
  return text;
}

}  // namespace numbra::shell
