#pragma once
// The box a drawing call may paint, in image pixels (private to the imaging library). The
// canvas picks its tiles by it and the strip image the strips that a call reaches, so both
// must agree on it.
#include <string_view>
#include <vector>

#include "numbra/imaging/ft_font.h"

namespace numbra::imaging::detail {

struct Reach {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// Lays out a text anchored at (x, y) into `out` with its glyphs at their image positions.
// Returns false when it has no ink, and nothing is to be painted.
bool place_text(const FtFont& font, std::string_view text, double x, double y, std::string_view anchor,
                Layout& out, Reach& reach);
// The reach alone of a text laid out at the origin as `l` (its glyphs are not read), anchored
// at (x, y): the same as place_text's. False when it has no ink.
bool text_reach(const FtFont& font, const Layout& l, double x, double y, std::string_view anchor, Reach& reach);
// False for a line with nothing to paint (no points, or no positive width).
bool line_reach(const std::vector<Point>& points, double width, Reach& reach);
Reach ellipse_reach(const Box& box);

// The font a canvas draws with: one this library loaded, or a RuntimeError.
const FtFont& drawable_font(const Font& font);

}  // namespace numbra::imaging::detail
