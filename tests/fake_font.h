/*
 * Replaces imaging::Font in renderer tests with plain arithmetic, so layouts measure the same on
 * any machine without font files; fake_fonts fills every role of RenderFonts with one at its own
 * size.
 */
#pragma once
// A font without glyphs: every character advances 0.85 of the size, and the ink boxes of
// the sizes the renderer measures are the typical ones its layout defaults assume.
#include <memory>

#include "numbra/imaging/imaging.h"
#include "numbra/renderer.h"
#include "numbra/support/text.h"

namespace fixture {

class FakeFont : public numbra::imaging::Font {
 public:
  explicit FakeFont(double size) : size_(size) {}
  std::optional<double> size() const override { return size_; }
  double advance(std::string_view text) const override {
    return char_advance() * double(numbra::text::length(text));
  }
  // Ink runs from the first character's ink left to the last one's ink right, then shifts by a
  // two-letter anchor: 'r' moves it left by the advance, and 't', 'm' or 'b' lift it by ink top,
  // half of ascender plus descender, or ink bottom. Example: size 40, text of length 2, anchor
  // "rb": advance 68, box {6, 7, 62, 40}, moved by -68 and -40 to {-62, -33, -6, 0}.
  numbra::imaging::Box ink_box(std::string_view text, std::string_view anchor = "la") const override {
    const double adv = advance(text);
    if (adv == 0) return {};
    const Ink ink = char_ink();
    numbra::imaging::Box b{ink.left, ink.top, adv - (char_advance() - ink.right), ink.bottom};
    double dx = anchor.size() == 2 && anchor[0] == 'r' ? -adv : 0;
    double dy = 0;
    if (anchor.size() == 2) {
      if (anchor[1] == 't') dy = -ink.top;
      if (anchor[1] == 'm') dy = -(ascender() + descender()) / 2;
      if (anchor[1] == 'b') dy = -ink.bottom;
    }
    return {b.left + dx, b.top + dy, b.right + dx, b.bottom + dy};
  }
  double ascender() const override { return size_; }
  double descender() const override { return size_ * 0.25; }
  std::string source() const override { return "fake"; }

 private:
  struct Ink {
    double left, top, right, bottom;
  };
  double char_advance() const { return size_ * 0.85; }
  // Sizes outside the table scale with the size; for example, 22 gives {2.2, 4.4, 16.5, 22}.
  Ink char_ink() const {
    if (size_ == 40) return {6, 7, 28, 40};
    if (size_ == 24) return {2, 5, 17, 29};
    if (size_ == 26) return {4, 5, 18, 26};
    if (size_ == 28) return {5, 7, 23, 33};
    return {0.1 * size_, 0.2 * size_, 0.75 * size_, size_};
  }
  double size_;
};

inline numbra::detail::RenderFonts fake_fonts() {
  auto f = [](double size) { return std::make_shared<FakeFont>(size); };
  numbra::detail::RenderFonts r;
  r.digit = f(40), r.sharp = f(24), r.title = f(56), r.page_title = f(42), r.legend = f(22);
  r.small = f(18), r.meta = f(24), r.meter = f(18), r.music = f(22), r.chord = f(26);
  r.lyric = f(22), r.mark = f(28), r.hole = f(20), r.grace = f(26), r.grace_sharp = f(17);
  return r;
}

}  // namespace fixture
