#pragma once
// FreeType fonts shared by measuring and drawing (private to the imaging library).
#include <cairo.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "numbra/imaging/imaging.h"

typedef struct FT_FaceRec_* FT_Face;

namespace numbra::imaging::detail {

struct GlyphInfo {
  unsigned index = 0;
  double advance = 0;
  // Ink relative to the pen on the baseline, y up; empty when has_ink is false.
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  bool has_ink = false;
};

// Glyphs of a text placed from the origin on the baseline (y down, cairo's convention).
struct Layout {
  std::vector<cairo_glyph_t> glyphs;
  double advance = 0;
  bool has_ink = false;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // y down from the baseline
};

class FtFont final : public Font {
 public:
  // Takes ownership of both faces (one measures, one is handed to Cairo for drawing).
  FtFont(FT_Face measure_face, FT_Face draw_face, double size, std::string source);
  ~FtFont() override;

  std::optional<double> size() const override { return size_; }
  double advance(std::string_view text) const override;
  Box ink_box(std::string_view text, std::string_view anchor = "la") const override;
  double ascender() const override { return ascender_; }
  double descender() const override { return descender_; }
  std::string source() const override { return source_; }

  // Lays the text out on the baseline from x = 0 with kerning.
  void layout(std::string_view text, Layout& out) const;
  cairo_scaled_font_t* scaled_font() const { return scaled_; }

 private:
  const GlyphInfo& glyph_locked(char32_t c) const;

  double size_;
  std::string source_;
  double ascender_ = 0, descender_ = 0;
  bool kerning_ = false;
  FT_Face face_;
  cairo_font_face_t* cairo_face_ = nullptr;
  cairo_scaled_font_t* scaled_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::array<GlyphInfo, 128> ascii_{};
  mutable std::array<bool, 128> ascii_known_{};
  mutable std::unordered_map<char32_t, GlyphInfo> glyphs_;
};

}  // namespace numbra::imaging::detail

namespace numbra::imaging::detail {
// Offset from an anchored point to the text origin, given the text's advance and its ink
// box with the default anchor.
Point anchor_offset(std::string_view anchor, double advance, const Box& la_box, double ascender,
                    double descender);
}  // namespace numbra::imaging::detail
