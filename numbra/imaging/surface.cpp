// Colours, anchors and the recording surface.
#include "numbra/imaging/ft_font.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::imaging {

namespace {
// Returns the value of one hex digit in either case, or -1 for any other byte, which
// parse_hex_colour treats as failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Rgb parse_hex_colour(std::string_view hex) {
  // Only the form "#rrggbb" passes: exactly seven bytes with a leading '#', so "#fff" or a colour
  // name throws.
  bool ok = hex.size() == 7 && hex[0] == '#';
  int v[6] = {};
  // The digit is stored, then tested; once ok turns false the loop stops, leaving the rest of v at
  // zero.
  for (int i = 0; ok && i < 6; ++i) ok = (v[i] = hex_digit(hex[i + 1])) >= 0;
  if (!ok) throw ValueError("无效的颜色 " + text::repr(hex));
  // Each channel is its high digit times 16 plus its low one, e.g. "1a" gives 1 * 16 + 10 = 26.
  return Rgb{static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
             static_cast<std::uint8_t>(v[4] * 16 + v[5])};
}

Point anchored_origin(const Font& font, std::string_view text, double x, double y, std::string_view anchor) {
  // The "la" anchor returns the point as given, without measuring the text.
  if (anchor == "la") return Point{x, y};
  Box box;
  // The ink box is measured only for two-letter anchors whose second letter is 't' or 'b';
  // otherwise a default Box goes to anchor_offset.
  if (anchor.size() == 2 && (anchor[1] == 't' || anchor[1] == 'b')) box = font.ink_box(text);
  // The advance is measured only when the first letter of a two-letter anchor is not 'l'.
  double advance = (anchor.size() == 2 && anchor[0] != 'l') ? font.advance(text) : 0.0;
  Point d = detail::anchor_offset(anchor, advance, box, font.ascender(), font.descender());
  return Point{x + d.x, y + d.y};
}

void DisplayList::text(double x, double y, std::string_view text, const Font& font, Rgb colour,
                       std::string_view anchor) {
  DrawOp op{};
  op.kind = DrawOp::Text;
  op.colour = colour;
  op.text = std::string(text);
  op.anchor = std::string(anchor);
  // Only the font's address is kept, not a copy of the font.
  op.font = &font;
  op.points = {Point{x, y}};
  ops_.push_back(std::move(op));
}

void DisplayList::line(const std::vector<Point>& points, Rgb colour, double width) {
  DrawOp op{};
  op.kind = DrawOp::Line;
  op.colour = colour;
  op.points = points;
  op.width = width;
  ops_.push_back(std::move(op));
}

void DisplayList::ellipse(const Box& box, Rgb fill) {
  DrawOp op{};
  op.kind = DrawOp::Ellipse;
  op.colour = fill;
  op.box = box;
  ops_.push_back(std::move(op));
}

}  // namespace numbra::imaging
