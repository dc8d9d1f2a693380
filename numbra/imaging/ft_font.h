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
typedef struct FT_SizeRec_* FT_Size;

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

// One face of a font file, shared by every size: opening a large CJK collection costs
// tens of milliseconds. We measure with our own FreeType face; Cairo draws from another,
// which it locks and sizes itself.
struct SharedFace {
  FT_Face measure = nullptr;
  cairo_font_face_t* cairo_face = nullptr;
  std::mutex mutex;  // guards `measure` and the glyph caches of every size
};

class FtFont final : public Font {
 public:
  // `size_object` is a size of face->measure, owned from now on.
  FtFont(SharedFace* face, FT_Size size_object, double size, std::string source);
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
  SharedFace* shared_;
  FT_Face face_;
  FT_Size size_object_;
  cairo_scaled_font_t* scaled_ = nullptr;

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
