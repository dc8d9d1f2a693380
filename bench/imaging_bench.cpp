// Drawing and encoding speed of a long score page: prints milliseconds per step.
#include <chrono>
#include <cstdio>

#include "numbra/imaging/imaging.h"
#include "numbra/engrave/theme.h"

using namespace numbra;
using namespace numbra::imaging;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Tallies of what draw_page asked the canvas to draw, counted by hand for the printout. The title
// counts as 6 glyphs, and each row number as 2 whatever its digits.
struct Counts {
  int glyphs = 0, texts = 0, lines = 0, dots = 0;
};

// A page like a long score: rows of digits with sharps, dots, underlines, bar lines,
// ties and a lyric line under each row.
Counts draw_page(Canvas& c) {
  Counts n;
  auto digit = get_font(40), sharp = get_font(24), lyric = get_font(22), small = get_font(18);
  auto title = get_font(56, "serif");
  const Rgb fg{0, 0, 0};
  c.text(c.width() / 2.0, 28, "小星星变奏曲", *title, fg, "ma");
  n.texts++, n.glyphs += 6;
  static const char* digits[] = {"1", "2", "3", "4", "5", "6", "7", "0"};
  static const char* words[] = {"一", "闪", "亮", "晶", "满", "天", "都", "是"};
  int row = 0;
  // Rows are 150 px apart from y = 160, drawn while a whole row still fits. A 5000 px canvas gets
  // 32 rows, the last at y = 4810.
  for (double y0 = 160; y0 + 150 < c.height(); y0 += 150, ++row) {
    c.text(36, y0 + 4, std::to_string(row + 1), *small, fg);
    n.texts++, n.glyphs += 2;
    double x = 80;
    // Eight measures of four notes 30 px apart, with a bar line and 10 px more after each measure,
    // so a row advances x by 1040 px from 80.
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < 4; ++k, x += 30) {
        // Row, measure and note are mixed so the digits vary. Index 3 ("4") gets a sharp, index 5
        // ("6") a dot, and index 7 is the rest "0".
        int i = (row * 7 + m * 3 + k) % 8;
        c.text(x, y0, digits[i], *digit, fg);
        n.texts++, n.glyphs++;
        if (i == 3) {
          c.text(x - 14, y0 + 2, "#", *sharp, fg);
          n.texts++, n.glyphs++;
        }
        if (i == 5) {
          c.ellipse({x + 8, y0 - 8, x + 14, y0 - 2}, fg);
          n.dots++;
        }
        if (k % 2 == 0) {
          c.line({{x - 1, y0 + 52}, {x + 50, y0 + 52}}, fg, 2);
          n.lines++;
        }
        c.text(x + 11, y0 + 80, words[i], *lyric, fg, "ma");
        n.texts++, n.glyphs++;
      }
      c.line({{x, y0 + 2}, {x, y0 + 50}}, fg, 2);
      n.lines++;
      x += 10;
    }
    // A five-point arc over the row's last 300 px stands for a tie.
    double a = x - 300;
    c.line({{a, y0 - 10}, {a + 20, y0 - 17}, {a + 40, y0 - 20}, {a + 60, y0 - 17}, {a + 80, y0 - 10}}, fg, 2);
    n.lines++;
  }
  return n;
}

}  // namespace

int main() {
  auto t0 = Clock::now();
  // The five fonts draw_page uses are fetched first, so their lookup and loading are timed apart
  // from drawing.
  get_font(40), get_font(24), get_font(22), get_font(18), get_font(56, "serif");
  std::printf("font lookup and load (first time): %.1f ms\n", ms_since(t0));

  t0 = Clock::now();
  // This first page is drawn once with cold glyph caches, and its canvas is then reused for every
  // encoder, the resize and rgba_bytes.
  Canvas warm(1080, 5000, Rgb{255, 255, 255});
  draw_page(warm);  // fills the glyph caches
  std::printf("first page (cold glyph caches):    %.1f ms\n", ms_since(t0));

  const int runs = 10;
  double create = 0, draw = 0;
  Counts n;
  for (int i = 0; i < runs; ++i) {
    t0 = Clock::now();
    Canvas c(1080, 5000, Rgb{255, 255, 255});
    create += ms_since(t0);
    t0 = Clock::now();
    n = draw_page(c);
    draw += ms_since(t0);
  }
  std::printf("canvas 1080x5000 create+fill:      %.2f ms\n", create / runs);
  std::printf("draw page (%d texts, %d glyphs, %d lines, %d dots): %.2f ms\n", n.texts, n.glyphs, n.lines, n.dots,
              draw / runs);

  t0 = Clock::now();
  std::string png = encode_png(warm, 300);
  std::printf("encode_png:   %.1f ms (%zu bytes)\n", ms_since(t0), png.size());
  t0 = Clock::now();
  std::string jpg = encode_jpeg(warm, 90, 300);
  std::printf("encode_jpeg:  %.1f ms (%zu bytes)\n", ms_since(t0), jpg.size());
  t0 = Clock::now();
  std::string webp = encode_webp(warm, 90);
  std::printf("encode_webp:  %.1f ms (%zu bytes)\n", ms_since(t0), webp.size());
  t0 = Clock::now();
  Canvas half = warm.resized(540, 2500);
  std::printf("lanczos to 540x2500: %.1f ms\n", ms_since(t0));
  t0 = Clock::now();
  auto rgba = warm.rgba_bytes();
  std::printf("rgba_bytes:   %.1f ms\n", ms_since(t0));

  t0 = Clock::now();
  // At 40000 px high, the same row rule gives 265 rows.
  Canvas tall(1080, 40000, Rgb{255, 255, 255});
  Counts tn = draw_page(tall);
  std::printf("tiled page 1080x40000 (%d glyphs): %.1f ms\n", tn.glyphs, ms_since(t0));
  // Returns 1 unless the resized canvas is 540 px wide and the RGBA bytes are non-empty.
  return half.width() == 540 && !rgba.empty() ? 0 : 1;
}
