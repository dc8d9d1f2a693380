/*
 * Draws the page a preview shows in place of a score. It has a heading, the message and an
 * optional detail wrapped to the page width, and a footer pinned to the bottom margin that names
 * the page. Wrapping breaks text one character at a time by measured font advance, so text without
 * spaces still wraps. The page size is resolved from the named preset, then from the default page,
 * then from a fixed 1080 x 1440. Colours come from the named theme, or from "white" when the name
 * is unknown.
 */
#include "numbra/shell/placeholder.h"

#include <algorithm>

#include "numbra/engrave/layout.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"
#include "numbra/engrave/theme.h"

namespace numbra::shell {

std::vector<std::string> wrap_text_lines(std::string_view text, const imaging::Font& font,
                                         double width) {
  std::vector<std::string> lines;
  for (const std::string& paragraph : text::split(text, "\n")) {
    if (paragraph.empty()) {
      lines.emplace_back();
      continue;
    }
    std::string line;
    for (char32_t c : text::to_u32(paragraph)) {
      // The whole candidate line is measured again for each added character, rather than summing
      // the advances of single characters.
      std::string candidate = line;
      text::append_utf8(candidate, c);
      // An empty line always takes its first character, so the loop always moves forward. For
      // example, at width 10 with characters 6 wide, "a" is taken, "ab" measures 12 and fails, "a"
      // is pushed, and "b" starts the next line.
      if (font.advance(candidate) <= width || line.empty()) {
        line = std::move(candidate);
        continue;
      }
      lines.push_back(std::move(line));
      line.clear();
      text::append_utf8(line, c);
    }
    lines.push_back(std::move(line));
  }
  // Keeps at least one line even when the split yields no paragraphs.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

imaging::Box placeholder_page_box(std::string_view page) {
  // Page resolution errors become an empty result, so an unknown or bad page never makes the
  // placeholder throw.
  auto size_of = [](std::string_view name) -> std::optional<ResolvedPageSize> {
    try {
      return resolve_page_size(Page{std::string(name)});
    } catch (const Error&) {
      return std::nullopt;
    }
  };
  const bool preset = std::any_of(std::begin(PAGE_PRESETS), std::end(PAGE_PRESETS),
                                  [&](const PagePreset& p) { return p.name == page; });
  auto resolved = size_of(preset ? page : DEFAULT_PAGE);
  if (!resolved) resolved = size_of(DEFAULT_PAGE);
  // A failed default, or a resolved size that lacks a width or a height, gets the fixed 1080 x
  // 1440 box.
  if (!resolved || !resolved->width || !resolved->height) return imaging::Box{0, 0, 1080, 1440};
  return imaging::Box{0, 0, static_cast<double>(*resolved->width),
                      static_cast<double>(*resolved->height)};
}

imaging::Canvas make_placeholder_image(std::string_view message, const PlaceholderOptions& options) {
  const std::string scheme_name = find_theme(options.theme_name) ? options.theme_name : "white";
  const ThemeColours scheme = *find_theme(scheme_name);
  const imaging::Rgb bg = imaging::parse_hex_colour(scheme.bg);
  const imaging::Rgb fg = imaging::parse_hex_colour(scheme.fg);
  const imaging::Rgb muted = imaging::parse_hex_colour(scheme.muted);
  // Error text has one fixed colour on the white scheme and another on every other scheme; other
  // text uses the muted colour.
  const imaging::Rgb body_colour =
      options.is_error ? imaging::parse_hex_colour(scheme_name == "white" ? "#b00020" : "#ff8a80")
                       : muted;

  const imaging::Box box = placeholder_page_box(options.page);
  const int w = static_cast<int>(box.width());
  const int h = static_cast<int>(box.height());
  imaging::Canvas canvas(w, h, bg);

  // Sizes grow with page width but have floors. At w = 1080 the margin is max(48, 60) = 60, the
  // heading 38, the body 30 and the small font 25.
  const int margin = std::max(48, w / 18);
  const auto heading_font = get_font(std::max(28, w / 28));
  const auto body_font = get_font(std::max(22, w / 36));
  const auto small_font = get_font(std::max(18, w / 42));
  // A font without a size (the built-in one may say so) spaces as these sizes would.
  auto size_or = [](const imaging::Font& f, double fallback) { return f.size().value_or(fallback); };

  int y = margin;
  const std::string heading = !options.heading.empty() ? options.heading : options.is_error ? "谱面有误" : "提示";
  canvas.text(margin, y, heading, *heading_font, fg);
  y += static_cast<int>(size_or(*heading_font, 28) * 1.8);

  const double wrap_width = w - 2 * margin;
  auto draw_block = [&](std::string_view block, const imaging::Font& font) {
    const int line_h = static_cast<int>(size_or(font, 24) * 1.45);
    for (const std::string& line : wrap_text_lines(block, font, wrap_width)) {
      // A line that would cross the bottom margin ends the block, and the lines after it are
      // dropped too.
      if (y + line_h > h - margin) break;
      canvas.text(margin, y, line, font, body_colour);
      y += line_h;
    }
    // Each block is followed by half a line of space.
    y += line_h / 2;
  };
  draw_block(message, *body_font);
  if (!options.detail.empty()) draw_block(options.detail, *small_font);

  const std::string footer = "页面 " + options.page + "｜修改编辑器谱面后将自动恢复预览";
  const auto footer_lines = wrap_text_lines(footer, *small_font, wrap_width);
  const int step = static_cast<int>(size_or(*small_font, 18) * 1.4);
  // Starts the footer so that its last line ends at the bottom margin. For example, with h = 1440,
  // margin 60 and step 35, two lines start at 1310.
  int fy = h - margin - static_cast<int>(footer_lines.size()) * step;
  for (const std::string& line : footer_lines) {
    canvas.text(margin, fy, line, *small_font, muted);
    fy += step;
  }
  return canvas;
}

}  // namespace numbra::shell
