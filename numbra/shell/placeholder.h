#pragma once
// The hint or error page a preview shows instead of a score, and the character wrapping
// it uses.
#include <string>
#include <string_view>
#include <vector>

#include "numbra/imaging/imaging.h"

namespace numbra::shell {

inline constexpr std::string_view EMPTY_BODY_HINT = "在中间编辑器输入谱面后，这里会实时显示简谱图";

// The text broken into lines that fit the width: line breaks are kept, characters are
// added while the measured width fits, a character wider than the width stands alone.
// Never empty (an empty text is one empty line).
std::vector<std::string> wrap_text_lines(std::string_view text, const imaging::Font& font,
                                         double width);

// Page size of the placeholder: the preset's size, "9:16" for a name that is no preset,
// 1080 x 1440 for "auto" (no fixed size).
imaging::Box placeholder_page_box(std::string_view page);

struct PlaceholderOptions {
  std::string detail;
  bool is_error = false;
  std::string page = "9:16";
  std::string theme_name = "white";
  // Instead of "提示" / "谱面有误" (a refused size says "谱面过大").
  std::string heading;
};

// Heading "提示" or "谱面有误" (or the options' own), the message, the detail in the small font, and the footer
// naming the page, in the score colour scheme (unknown names draw "white").
imaging::Canvas make_placeholder_image(std::string_view message,
                                       const PlaceholderOptions& options = {});

}  // namespace numbra::shell
