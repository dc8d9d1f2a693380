#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <array>
#include <algorithm>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <zlib.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>

#include "numbra/imaging/deflate_runs.h"
#include "numbra/imaging/imaging.h"
#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::imaging;
using test_support::error_of;

namespace {

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kRed{255, 0, 0};

std::shared_ptr<const Font> dejavu(double size) {
  auto f = load_font(kDejaVu, size);
  EXPECT_NE(f, nullptr);
  return f;
}

// Bounds of the pixels that differ from the background: (left, top, right, bottom), right
// and bottom exclusive; all -1 when nothing was drawn.
Box drawn_bounds(const Canvas& c, Rgb bg, int threshold = 64) {
  int l = c.width(), t = c.height(), r = -1, b = -1;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x) {
      Rgb p = c.pixel(x, y);
      int diff = std::abs(p.r - bg.r) + std::abs(p.g - bg.g) + std::abs(p.b - bg.b);
      if (diff < threshold) continue;
      l = std::min(l, x), t = std::min(t, y), r = std::max(r, x + 1), b = std::max(b, y + 1);
    }
  if (r < 0) return Box{-1, -1, -1, -1};
  return Box{double(l), double(t), double(r), double(b)};
}

void expect_box_near(const Box& a, const Box& b, double tol, const std::string& what) {
  EXPECT_NEAR(a.left, b.left, tol) << what;
  EXPECT_NEAR(a.top, b.top, tol) << what;
  EXPECT_NEAR(a.right, b.right, tol) << what;
  EXPECT_NEAR(a.bottom, b.bottom, tol) << what;
}

}  // namespace

TEST(fonts, load_font_caches_and_rejects_missing_or_broken_files) {
  auto a = load_font(kDejaVu, 40);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(load_font(kDejaVu, 40), a);
  EXPECT_NE(load_font(kDejaVu, 41), a);
  EXPECT_EQ(a->size(), 40.0);
  EXPECT_EQ(a->source(), kDejaVu);
  EXPECT_EQ(load_font("/nonexistent/font.ttf", 40), nullptr);
  EXPECT_EQ(load_font(kDejaVu, 40, 7), nullptr);  // no such face

  auto broken = std::filesystem::temp_directory_path() / "numbra_imaging_broken.ttf";
  std::ofstream(broken) << "not a font at all";
  EXPECT_EQ(load_font(broken.string(), 40), nullptr);
  std::filesystem::remove(broken);
}

TEST(fonts, builtin_font_is_embedded_and_measures_like_dejavu_sans) {
  auto b = builtin_font(40);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->source(), "");
  EXPECT_EQ(b->size(), 40.0);
  EXPECT_EQ(builtin_font(40), b);
  auto d = dejavu(40);
  EXPECT_DOUBLE_EQ(b->advance("1234 ♭♯♩"), d->advance("1234 ♭♯♩"));
  EXPECT_EQ(b->ink_box("5"), d->ink_box("5"));
  EXPECT_GT(b->ink_box("♩").width(), 5);
}

TEST(fonts, advance_sums_glyphs_with_kerning) {
  auto f = dejavu(40);
  EXPECT_DOUBLE_EQ(f->advance(""), 0);
  EXPECT_NEAR(f->advance("12"), f->advance("1") + f->advance("2"), 1e-9);
  // DejaVu Sans kerns "AV" tighter than its letters' advances.
  EXPECT_LT(f->advance("AV"), f->advance("A") + f->advance("V") - 0.5);
  EXPECT_GT(f->ascender(), 30);
  EXPECT_GT(f->descender(), 5);
}

TEST(canvas, text_lands_on_its_measured_ink_box_for_every_anchor) {
  auto f = dejavu(40);
  for (const char* text : {"5", "Ag", "1 = ♭E", "简"}) {
    for (const char* anchor : {"la", "lt", "lm", "lb", "ls", "ld", "ma", "mb", "ra", "rt", "rm", "rb"}) {
      Canvas c(300, 200, kWhite);
      c.text(150, 100, text, *f, kBlack, anchor);
      Box ink = f->ink_box(text, anchor);
      Box expected{150 + ink.left, 100 + ink.top, 150 + ink.right, 100 + ink.bottom};
      // Cairo puts glyphs on whole pixels, so edges may move by half a pixel, and
      // antialiasing spreads a slanted edge over one more.
      expect_box_near(drawn_bounds(c, kWhite, 48), expected, 1.5, std::string(text) + " " + anchor);
    }
  }
}

TEST(canvas, anchors_place_ink_edges_and_the_right_end) {
  auto f = dejavu(40);
  const double x = 50, y = 80;
  // "t" puts the ink top on y, "b" the ink bottom, "r" the advance end on x.
  EXPECT_NEAR(f->ink_box("5", "lt").top, 0, 1e-9);
  EXPECT_NEAR(f->ink_box("5", "lb").bottom, 0, 1e-9);
  EXPECT_NEAR(f->ink_box("5", "ra").right, f->ink_box("5").right - f->advance("5"), 1e-9);
  Point o = anchored_origin(*f, "5", x, y, "rb");
  EXPECT_NEAR(o.x, x - f->advance("5"), 1e-9);
  EXPECT_NEAR(o.y, y - f->ink_box("5").bottom, 1e-9);
  o = anchored_origin(*f, "5", x, y, "lm");
  EXPECT_NEAR(o.y, y - (f->ascender() + f->descender()) / 2, 1e-9);
  EXPECT_EQ(error_of([&] { f->ink_box("5", "xx"); }), "无效的文字锚点 xx");
}

TEST(canvas, drawn_text_stays_within_its_advance_and_follows_on) {
  auto f = dejavu(40);
  Canvas c(400, 100, kWhite);
  double a = f->advance("1234");
  c.text(10, 10, "1234", *f, kBlack);
  Box drawn = drawn_bounds(c, kWhite);
  EXPECT_GT(drawn.right, 10 + a - 6);
  EXPECT_LE(drawn.right, 10 + a + 1);
  // Text drawn at the advance continues exactly where the whole string would.
  Canvas whole(400, 100, kWhite), parts(400, 100, kWhite);
  whole.text(10, 10, "1234", *f, kBlack);
  parts.text(10, 10, "12", *f, kBlack);
  parts.text(10 + f->advance("12"), 10, "34", *f, kBlack);
  expect_box_near(drawn_bounds(parts, kWhite), drawn_bounds(whole, kWhite), 1.0, "parts");
}

TEST(canvas, lines_and_dots_paint_their_pixels_in_their_colour) {
  Canvas c(100, 100, kWhite);
  c.line({{10, 20}, {90, 20}}, kRed, 1);   // odd width: exactly row 20
  c.line({{10, 40}, {90, 40}}, kRed, 2);   // even width: rows 39 and 40
  c.line({{50, 50}, {50, 90}}, kBlack, 4); // columns 48..51
  c.ellipse({20, 70, 26, 76}, Rgb{0, 0, 255});
  EXPECT_EQ(c.pixel(50, 20), kRed);
  EXPECT_EQ(c.pixel(50, 19), kWhite);
  EXPECT_EQ(c.pixel(50, 21), kWhite);
  EXPECT_EQ(c.pixel(30, 39), kRed);
  EXPECT_EQ(c.pixel(30, 40), kRed);
  EXPECT_EQ(c.pixel(30, 38), kWhite);
  EXPECT_EQ(c.pixel(30, 41), kWhite);
  for (int x = 48; x <= 51; ++x) EXPECT_EQ(c.pixel(x, 70), kBlack) << x;
  EXPECT_EQ(c.pixel(47, 70), kWhite);
  EXPECT_EQ(c.pixel(52, 70), kWhite);
  // A segment ends where it is told to.
  EXPECT_EQ(c.pixel(50, 49), kWhite);
  EXPECT_EQ(c.pixel(50, 90), kWhite);
  EXPECT_EQ(c.pixel(50, 89), kBlack);
  // The dot covers pixels 20..26 around pixel 23.
  EXPECT_EQ(c.pixel(23, 73), (Rgb{0, 0, 255}));
  EXPECT_EQ(c.pixel(20, 73).b, 255);
  EXPECT_LT(c.pixel(20, 73).r, 200);
  EXPECT_EQ(c.pixel(18, 73), kWhite);
  EXPECT_EQ(c.pixel(28, 73), kWhite);
  EXPECT_EQ(drawn_bounds(c, kWhite, 1).left, 10);
}

TEST(canvas, polyline_joins_its_points) {
  Canvas c(100, 100, kWhite);
  c.line({{10, 50}, {50, 20}, {90, 50}}, kBlack, 2);
  EXPECT_EQ(c.pixel(50, 20), kBlack);  // the round join fills the apex
  EXPECT_LT(c.pixel(30, 35).r, 100);
  EXPECT_LT(c.pixel(70, 35).r, 100);
  EXPECT_EQ(c.pixel(50, 50), kWhite);
}

TEST(canvas, converts_to_rgb_and_rgba_bytes) {
  Canvas c(3, 2, Rgb{10, 20, 30});
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 6; ++i) rgb.insert(rgb.end(), {10, 20, 30});
  EXPECT_EQ(c.rgb_bytes(), rgb);
  auto rgba = c.rgba_bytes();
  ASSERT_EQ(rgba.size(), 24u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rgba[i * 4 + 0], 10);
    EXPECT_EQ(rgba[i * 4 + 1], 20);
    EXPECT_EQ(rgba[i * 4 + 2], 30);
    EXPECT_EQ(rgba[i * 4 + 3], 255);
  }
  EXPECT_EQ(c.pixels()[0], 0xff0a141eu);
  EXPECT_EQ(error_of([&] { c.pixel(3, 0); }), "像素坐标超出画布：(3, 0)");
  EXPECT_EQ(error_of([] { Canvas(-1, 5, kWhite); }), "画布尺寸无效：-1×5");
  EXPECT_EQ(error_of([] { Canvas(100000, 30000, kWhite); }), "画布太大：100000×30000 像素");
  Canvas copy = c.clone();
  copy.line({{0, 0}, {3, 0}}, kBlack, 2);
  EXPECT_EQ(copy.pixel(1, 0), kBlack);
  EXPECT_EQ(c.pixel(1, 0), (Rgb{10, 20, 30}));
  Canvas empty(0, 0, kWhite);
  empty.text(0, 0, "5", *builtin_font(20), kBlack);
  EXPECT_TRUE(empty.rgb_bytes().empty());
}

TEST(canvas, draws_across_tiles_beyond_the_cairo_size_limit) {
  Canvas c(40, 40000, kWhite);
  c.line({{20, 31000}, {20, 33000}}, kBlack, 2);
  for (int y : {31000, 31999, 32000, 32001, 32999}) {
    EXPECT_EQ(c.pixel(19, y), kBlack) << y;
    EXPECT_EQ(c.pixel(20, y), kBlack) << y;
    EXPECT_EQ(c.pixel(21, y), kWhite) << y;
  }
  EXPECT_EQ(c.pixel(20, 30999), kWhite);
  EXPECT_EQ(c.pixel(20, 33000), kWhite);
  // A dot and a text straddling the seam are drawn whole.
  c.ellipse({5, 31995, 15, 32005}, kRed);
  EXPECT_EQ(c.pixel(10, 31998), kRed);
  EXPECT_EQ(c.pixel(10, 32002), kRed);
  auto f = dejavu(40);
  Canvas t(100, 40000, kWhite), ref(100, 200, kWhite);
  t.text(10, 32000, "8", *f, kBlack, "lm");
  ref.text(10, 100, "8", *f, kBlack, "lm");
  Box a = drawn_bounds(ref, kWhite);
  for (int y = int(a.top); y < int(a.bottom); ++y)
    for (int x = int(a.left); x < int(a.right); ++x)
      ASSERT_EQ(t.pixel(x, y + 31900), ref.pixel(x, y)) << x << "," << y;
  // A line longer than any tile is drawn piecewise without seams or doubled edges.
  Canvas long_line(40, 70000, kWhite);
  long_line.line({{20.3, 10}, {20.3, 69990}}, kBlack, 3);
  Rgb left = long_line.pixel(19, 100), right = long_line.pixel(22, 100);  // partly covered
  EXPECT_NE(left, kWhite);
  EXPECT_NE(left, kBlack);
  EXPECT_NE(right, kWhite);
  for (int y : {29999, 30000, 31999, 32000, 59999, 60000, 62000, 69000}) {
    EXPECT_EQ(long_line.pixel(19, y), left) << y;
    EXPECT_EQ(long_line.pixel(20, y), kBlack) << y;
    EXPECT_EQ(long_line.pixel(22, y), right) << y;
  }
  // Wide canvases tile horizontally too.
  Canvas wide(65000, 4, kWhite);
  wide.line({{31990, 2}, {32010, 2}}, kBlack, 1);
  wide.line({{100, 1}, {64900, 1}}, kRed, 1);
  EXPECT_EQ(wide.pixel(31999, 2), kBlack);
  EXPECT_EQ(wide.pixel(32000, 2), kBlack);
  EXPECT_EQ(wide.pixel(32000, 3), kWhite);
  for (int x : {101, 29999, 30000, 32000, 60000, 64899}) EXPECT_EQ(wide.pixel(x, 1), kRed) << x;
  EXPECT_EQ(wide.pixel(64901, 1), kWhite);
}

TEST(canvas, threads_draw_with_one_font_on_their_own_canvases) {
  auto f = dejavu(26);
  Canvas ref(200, 60, kWhite);
  ref.text(5, 5, "1234567 ♯", *f, kBlack);
  std::vector<std::uint8_t> expected = ref.rgb_bytes();
  std::vector<std::thread> threads;
  std::vector<int> same(6, 0);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        Canvas c(200, 60, kWhite);
        c.text(5, 5, "1234567 ♯", *f, kBlack);
        same[i] += c.rgb_bytes() == expected;
      }
    });
  for (auto& t : threads) t.join();
  for (int n : same) EXPECT_EQ(n, 20);
}

TEST(canvas, lanczos_resize_keeps_flat_colour_and_averages_detail) {
  Canvas c(40, 20, Rgb{200, 100, 50});
  Canvas half = c.resized(20, 10);
  EXPECT_EQ(half.width(), 20);
  EXPECT_EQ(half.height(), 10);
  EXPECT_EQ(half.pixel(0, 0), (Rgb{200, 100, 50}));
  EXPECT_EQ(half.pixel(19, 9), (Rgb{200, 100, 50}));
  // Alternate black and white columns shrink to grey.
  Canvas stripes(40, 4, kWhite);
  for (int x = 0; x < 40; x += 2) stripes.line({{double(x), 0}, {double(x), 4}}, kBlack, 1);
  Canvas grey = stripes.resized(10, 4);
  EXPECT_NEAR(grey.pixel(5, 2).r, 128, 12);
  Canvas big = c.resized(80, 40);
  EXPECT_EQ(big.pixel(40, 20), (Rgb{200, 100, 50}));
}

// Tall pages are resampled in bands of rows on several threads: every row of every band is
// written, and a band's edge leaves no seam.
TEST(canvas, lanczos_resize_of_a_tall_page_has_no_band_seams) {
  Canvas tall(300, 1000, Rgb{10, 120, 240});
  for (auto [w, h] : {std::pair{160, 533}, std::pair{300, 700}, std::pair{450, 1500}}) {
    const Canvas out = tall.resized(w, h);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x : {0, w / 2, w - 1}) wrong += out.pixel(x, y) != Rgb{10, 120, 240};
    EXPECT_EQ(wrong, 0) << w << "x" << h;
  }
}

// A page of paper with a little ink: the resampler copies where its filter reads one colour
// and sums elsewhere; both must match a plain Lanczos-3, ink at the edges and lone dots too.
TEST(canvas, lanczos_resize_of_sparse_ink_matches_a_plain_filter) {
  auto kernel = [](int in, int out) {
    const double scale = double(in) / out, fs = std::max(scale, 1.0), support = 3 * fs;
    std::vector<std::vector<std::pair<int, double>>> k(out);
    for (int i = 0; i < out; ++i) {
      const double centre = (i + 0.5) * scale;
      const int lo = std::max(int(centre - support + 0.5), 0), hi = std::min(int(centre + support + 0.5), in);
      double total = 0;
      auto l3 = [](double x) {
        auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v); };
        return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
      };
      for (int j = lo; j < hi; ++j) k[i].push_back({j, l3((j - centre + 0.5) / fs)}), total += k[i].back().second;
      for (auto& [j, w] : k[i]) w /= total;
    }
    return k;
  };
  auto channel = [](double v) { return int(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); };
  Canvas page(230, 170, Rgb{250, 248, 240});
  page.line({{0, 0}, {0, 40}}, kBlack, 1);                // ink on the left edge
  page.line({{60, 80}, {140, 80}}, Rgb{200, 30, 30}, 3);  // a coloured rule
  page.ellipse({200, 150, 203, 153}, kBlack);             // a lone dot near a corner
  for (int x = 20; x < 120; x += 9) page.line({{double(x), 120}, {double(x), 130}}, Rgb{20, 20, 90}, 2);
  // Long filters too, and ones wider than the page, whose taps come in no multiple of 4.
  for (auto [w, h] : {std::pair{77, 57}, std::pair{230, 120}, std::pair{115, 170}, std::pair{400, 300}, std::pair{9, 6},
                      std::pair{2, 3}}) {
    const auto kh = kernel(page.width(), w), kv = kernel(page.height(), h);
    std::vector<std::array<int, 3>> mid(std::size_t(w) * page.height());
    for (int y = 0; y < page.height(); ++y)
      for (int x = 0; x < w; ++x) {
        // The same width is not resampled along the rows.
        const Rgb same = page.pixel(x % page.width(), y);
        double r = same.r, g = same.g, b = same.b;
        if (w != page.width()) {
          r = g = b = 0;
          for (auto [j, wt] : kh[x]) {
            const Rgb p = page.pixel(j, y);
            r += wt * p.r, g += wt * p.g, b += wt * p.b;
          }
        }
        mid[std::size_t(y) * w + x] = {channel(r), channel(g), channel(b)};
      }
    const Canvas out = page.resized(w, h);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::array<double, 3> sum{};
        for (auto [j, wt] : kv[y])
          for (int c = 0; c < 3; ++c) sum[c] += wt * mid[std::size_t(j) * w + x][c];
        const Rgb p = out.pixel(x, y);
        worst = std::max({worst, std::abs(p.r - channel(sum[0])), std::abs(p.g - channel(sum[1])),
                          std::abs(p.b - channel(sum[2]))});
      }
    EXPECT_LE(worst, 1) << w << "x" << h;
  }
}

// The preview scales only the band in view: from a window of the page that holds the rows
// its filters read, the band's rows equal those of the whole page resampled, to the bit,
// at the page's edges, in its middle, down and up.
TEST(canvas, lanczos_resize_of_a_window_equals_the_whole_page_resampled) {
  StripImage page(210, 1300, Rgb{250, 248, 240});
  for (int y = 5; y < 1300; y += 37) page.line({{3, double(y)}, {200, double(y + 11)}}, Rgb{20, 20, 90}, 2);
  for (int y = 0; y < 1300; y += 101) page.ellipse({double(y % 190), double(y), double(y % 190 + 9), double(y + 9)}, kBlack);
  page.line({{0, 0}, {209, 0}}, kRed, 1);        // ink on the top row
  page.line({{0, 1299}, {209, 1299}}, kRed, 1);  // and the bottom one
  const Canvas whole = page.paint_rows(0, 1300).window;
  struct Case {
    int w, h, y0, y1;  // shown size and shown rows
  } cases[] = {{140, 866, 0, 120}, {140, 866, 300, 517}, {140, 866, 700, 866}, {53, 325, 100, 101},
               {315, 1950, 0, 1950}, {315, 1950, 1000, 1333}};
  for (const Case& c : cases) {
    const Canvas reference = whole.resized(c.w, c.h);
    const auto [first, end] = resized_source_rows(1300, c.h, c.y0, c.y1);
    const StripImage::Band band = page.paint_rows(first, end - first);
    const auto [a, b] = resized_rows_within(1300, c.h, band.first, band.first + band.count);
    EXPECT_LE(a, c.y0) << c.w << "x" << c.h << " from " << c.y0;
    EXPECT_GE(b, c.y1) << c.w << "x" << c.h << " from " << c.y0;
    Canvas out(c.w, b - a, kWhite);
    band.window.resize_window_into(band.first - band.skip, 1300, out, a, c.h);
    int wrong = 0;
    for (int y = a; y < b; ++y)
      wrong += !std::equal(out.pixels() + std::size_t(y - a) * c.w, out.pixels() + std::size_t(y - a + 1) * c.w,
                           reference.pixels() + std::size_t(y) * c.w);
    EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " rows " << a << ".." << b;
  }
  // A window short of the rows a filter reads is refused, not read past.
  const StripImage::Band band = page.paint_rows(400, 50);
  Canvas out(140, 40, kWhite);
  EXPECT_THROW(band.window.resize_window_into(band.first - band.skip, 1300, out, 600, 866), ValueError);
}

TEST(display_list, records_calls_in_order) {
  auto f = builtin_font(18);
  DisplayList d(100, 50, kWhite);
  d.text(1, 2, "第 1 / 2 页", *f, kBlack, "ra");
  d.line({{0, 0}, {10, 0}}, kRed, 2);
  d.ellipse({1, 1, 5, 5}, kBlack);
  ASSERT_EQ(d.ops().size(), 3u);
  EXPECT_EQ(d.ops()[0].kind, DrawOp::Text);
  EXPECT_EQ(d.ops()[0].text, "第 1 / 2 页");
  EXPECT_EQ(d.ops()[0].anchor, "ra");
  EXPECT_EQ(d.ops()[0].font, f.get());
  EXPECT_DOUBLE_EQ(d.ops()[0].points[0].y, 2);
  EXPECT_EQ(d.ops()[1].kind, DrawOp::Line);
  EXPECT_EQ(d.ops()[1].colour, kRed);
  EXPECT_DOUBLE_EQ(d.ops()[1].width, 2);
  EXPECT_EQ(d.ops()[2].box, (Box{1, 1, 5, 5}));
  EXPECT_EQ(d.width(), 100);
  EXPECT_EQ(d.background(), kWhite);
}

TEST(colours, parse_hex_colour_takes_hash_and_six_digits) {
  EXPECT_EQ(parse_hex_colour("#ffffff"), kWhite);
  EXPECT_EQ(parse_hex_colour("#0A141e"), (Rgb{10, 20, 30}));
  EXPECT_EQ(error_of([] { parse_hex_colour("fff"); }), "无效的颜色 'fff'");
  EXPECT_EQ(error_of([] { parse_hex_colour("#ggg000"); }), "无效的颜色 '#ggg000'");
}

// ---- encoders ----

namespace {

Canvas sample_canvas() {
  Canvas c(64, 48, kWhite);
  c.line({{0, 10}, {64, 10}}, kRed, 4);
  c.ellipse({30, 25, 40, 35}, kBlack);
  return c;
}

struct PngInfo {
  int width = 0, height = 0;
  bool has_phys = false;
  png_uint_32 x_ppm = 0, y_ppm = 0;
  int unit = -1;
  std::vector<std::uint8_t> rgb;
};

struct PngSource {
  const std::string* data;
  std::size_t pos = 0;
};

PngInfo read_png(const std::string& bytes) {
  PngInfo out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    ADD_FAILURE() << "PNG does not decode";
    return out;
  }
  PngSource src{&bytes};
  png_set_read_fn(png, &src, [](png_structp p, png_bytep buf, png_size_t n) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
    if (s->pos + n > s->data->size()) png_error(p, "short");
    std::memcpy(buf, s->data->data() + s->pos, n);
    s->pos += n;
  });
  png_read_info(png, info);
  out.width = int(png_get_image_width(png, info));
  out.height = int(png_get_image_height(png, info));
  out.has_phys = png_get_pHYs(png, info, &out.x_ppm, &out.y_ppm, &out.unit) != 0;
  EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGB);
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) png_read_row(png, out.rgb.data() + std::size_t(y) * out.width * 3, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

struct JpegInfo {
  int width = 0, height = 0, unit = -1, x_density = 0, y_density = 0;
  std::vector<std::uint8_t> rgb;
};

JpegInfo read_jpeg(const std::string& bytes) {
  JpegInfo out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  out.unit = cinfo.density_unit;
  out.x_density = cinfo.X_density;
  out.y_density = cinfo.Y_density;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = int(cinfo.output_width);
  out.height = int(cinfo.output_height);
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  int m = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

}  // namespace

TEST(encode, png_is_lossless_and_records_dpi_as_phys) {
  Canvas c = sample_canvas();
  PngInfo plain = read_png(encode_png(c));
  EXPECT_EQ(plain.width, 64);
  EXPECT_EQ(plain.height, 48);
  EXPECT_FALSE(plain.has_phys);
  EXPECT_EQ(plain.rgb, c.rgb_bytes());
  EXPECT_FALSE(read_png(encode_png(c, 0)).has_phys);
  struct Case { int dpi; png_uint_32 ppm; } cases[] = {{72, 2835}, {300, 11811}, {1200, 47244}};
  for (const Case& k : cases) {
    PngInfo p = read_png(encode_png(c, k.dpi));
    EXPECT_TRUE(p.has_phys) << k.dpi;
    EXPECT_EQ(p.x_ppm, k.ppm) << k.dpi;
    EXPECT_EQ(p.y_ppm, k.ppm) << k.dpi;
    EXPECT_EQ(p.unit, PNG_RESOLUTION_METER);
  }
}

// Strict readers refuse a file whose chunk checksums are off, the empty IEND's included.
TEST(encode, png_chunks_carry_their_checksums) {
  for (std::optional<int> dpi : {std::optional<int>(), std::optional<int>(300)}) {
    const std::string png = encode_png(sample_canvas(), dpi);
    std::vector<std::string> types;
    for (std::size_t i = 8; i + 12 <= png.size();) {
      const auto u32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
      };
      const std::uint32_t n = u32(i);
      ASSERT_LE(i + 12 + n, png.size());
      const auto* typed = reinterpret_cast<const Bytef*>(png.data() + i + 4);
      const std::uint32_t want = std::uint32_t(crc32(crc32(0, Z_NULL, 0), typed, 4 + n));
      types.push_back(png.substr(i + 4, 4));
      EXPECT_EQ(u32(i + 8 + n), want) << types.back();
      i += 12 + n;
    }
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
  }
}

TEST(encode, jpeg_writes_jfif_density_and_follows_quality) {
  Canvas c = sample_canvas();
  JpegInfo j = read_jpeg(encode_jpeg(c, 90, 300));
  EXPECT_EQ(j.width, 64);
  EXPECT_EQ(j.height, 48);
  EXPECT_EQ(j.unit, 1);
  EXPECT_EQ(j.x_density, 300);
  EXPECT_EQ(j.y_density, 300);
  EXPECT_LT(max_difference(j.rgb, c.rgb_bytes()), 100);
  JpegInfo none = read_jpeg(encode_jpeg(c, 90));
  EXPECT_EQ(none.unit, 0);  // aspect ratio only
  // Higher quality: larger file, closer pixels.
  std::string low = encode_jpeg(c, 10), high = encode_jpeg(c, 100);
  EXPECT_LT(low.size(), high.size());
  EXPECT_LT(max_difference(read_jpeg(high).rgb, c.rgb_bytes()), max_difference(read_jpeg(low).rgb, c.rgb_bytes()));
}

TEST(encode, webp_round_trips_through_libwebp) {
  Canvas c = sample_canvas();
  std::string bytes = encode_webp(c, 90);
  int w = 0, h = 0;
  std::uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  std::vector<std::uint8_t> decoded(rgb, rgb + std::size_t(w) * h * 3);
  WebPFree(rgb);
  EXPECT_LT(max_difference(decoded, c.rgb_bytes()), 100);
  EXPECT_EQ(decoded[(5 * 64 + 5) * 3], 255);  // white stays white
  EXPECT_LT(encode_webp(c, 5).size(), encode_webp(c, 100).size());
}

TEST(encode, sizes_a_format_cannot_hold_are_value_errors) {
  EXPECT_EQ(error_of([] { encode_webp(Canvas(16384, 2, kWhite), 90); }),
            "图片尺寸 16384×2 超出 WebP 的上限：宽和高最多 16383 像素");
  EXPECT_EQ(error_of([] { encode_webp(Canvas(2, 20000, kWhite), 90); }),
            "图片尺寸 2×20000 超出 WebP 的上限：宽和高最多 16383 像素");
  EXPECT_EQ(error_of([] { encode_jpeg(Canvas(1, 65501, kWhite), 90); }),
            "图片尺寸 1×65501 超出 JPEG 的上限：宽和高最多 65500 像素");
  EXPECT_EQ(error_of([] { encode_png(Canvas(0, 3, kWhite)); }), "图片尺寸 0×3 为空，无法编码为 PNG");
  // The limits themselves are allowed.
  EXPECT_FALSE(encode_webp(Canvas(16383, 1, kWhite), 50).empty());
  EXPECT_FALSE(encode_jpeg(Canvas(1, 65500, kWhite), 50).empty());
  // PNG holds what Cairo cannot draw in one piece.
  PngInfo tall = read_png(encode_png(Canvas(2, 70000, kBlack)));
  EXPECT_EQ(tall.height, 70000);
}

namespace {

// The same calls on any surface: texts, dots, segments and polylines that straddle rows
// every few pixels, and a stretch beyond Cairo's surface limit with the tile seams in it.
void draw_sample(Surface& s, const Font& font) {
  const Rgb blue{20, 60, 200};
  for (int y = 3; y < s.height() - 40; y += 37) {
    const double yy = y + 0.3 * (y % 7);
    s.text(4, yy, "春1#", font, kBlack);
    s.text(60, yy + 11, "5'", font, blue, "mm");
    s.ellipse({30, yy + 20, 36, yy + 26}, kRed);
    s.line({{2, yy + 30}, {90, yy + 2}}, blue, 2);
    s.line({{40, yy}, {50, yy - 9}, {60, yy - 11}, {70, yy - 9}, {80, yy}}, kBlack, 1.5);
    s.line({{95, yy - 5}, {95, yy + 45}}, kBlack, 3);
  }
}

// Every row of a source, strip after strip, checked for order and joined.
std::vector<std::uint32_t> joined_rows(const RowSource& rows, int strip_rows) {
  std::vector<std::uint32_t> out;
  int next = 0;
  rows.paint(strip_rows, [&](const std::uint32_t* px, int first, int count) {
    EXPECT_EQ(first, next);
    EXPECT_EQ(count, std::min(strip_rows, rows.height - first));
    next = first + count;
    out.insert(out.end(), px, px + std::size_t(count) * rows.width);
  });
  EXPECT_EQ(next, rows.height);
  return out;
}

std::vector<std::uint32_t> canvas_words(const Canvas& c) {
  return std::vector<std::uint32_t>(c.pixels(), c.pixels() + std::size_t(c.width()) * c.height());
}

}  // namespace

// Whatever the strip height, a strip image's rows are exactly the pixels of a canvas given
// the same calls, across strip edges and across the canvas's own tile seams.
TEST(strip_image, strips_hold_the_pixels_of_the_whole_canvas) {
  auto f = dejavu(22);
  for (int height : {300, 33000}) {
    Canvas whole(100, height, kWhite);
    StripImage strips(100, height, kWhite);
    draw_sample(whole, *f);
    draw_sample(strips, *f);
    const auto expected = canvas_words(whole);
    for (int rows : height > 1000 ? std::vector<int>{4096} : std::vector<int>{1, 7, 64, 300, 1000})
      EXPECT_TRUE(joined_rows(strips.rows(), rows) == expected) << height << " in strips of " << rows;
    EXPECT_TRUE(joined_rows(rows_of(whole), 77) == expected);
  }
  // A window draws a taller image's rows in that image's coordinates.
  Canvas window(100, 60, kWhite, 148);
  window.text(4, 151, "春1#", *f, kBlack);
  window.ellipse({30, 170, 36, 176}, kRed);
  Canvas whole(100, 300, kWhite);
  whole.text(4, 151, "春1#", *f, kBlack);
  whole.ellipse({30, 170, 36, 176}, kRed);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x) ASSERT_EQ(window.pixel(x, y), whole.pixel(x, y + 148)) << x << "," << y;
}

// A band painted alone holds that band's pixels of the whole canvas, at either end of the
// image and across the canvas's tile seams, also while another thread paints other bands.
TEST(strip_image, a_band_painted_alone_holds_the_pixels_of_the_whole_canvas) {
  auto f = dejavu(22);
  const int height = 33000;
  Canvas whole(100, height, kWhite);
  StripImage strips(100, height, kWhite);
  draw_sample(whole, *f);
  draw_sample(strips, *f);
  const auto check = [&](int first, int count) {
    const StripImage::Band band = strips.paint_rows(first, count);
    const int end = std::min(height, first + count);
    for (int y = first; y < end; ++y)
      for (int x = 0; x < 100; ++x)
        if (band.window.pixel(x, y - first + band.skip) != whole.pixel(x, y)) return false;
    return true;
  };
  std::thread other([&] { EXPECT_TRUE(check(16000, 900)); });
  for (const auto& [first, count] : {std::pair{0, 1}, {0, 512}, {31, 7}, {32700, 200}, {32767, 1}, {32512, 900}})
    EXPECT_TRUE(check(first, count)) << first << "+" << count;
  other.join();
}

// Calls recorded in any order of rows paint in their drawing order where they overlap, with
// tops near one another and with one reaching from far above the image.
TEST(strip_image, calls_out_of_row_order_paint_as_the_canvas_does) {
  auto f = dejavu(22);
  for (const bool far_above : {false, true}) {
    Canvas whole(120, 900, kWhite);
    StripImage strips(120, 900, kWhite);
    for (Surface* s : std::initializer_list<Surface*>{&whole, &strips}) {
      for (int y = 860; y > 0; y -= 53) {
        s->ellipse({10, y + 0.5, 40, y + 30.5}, kRed);
        s->text(12, y - 8, "春1", *f, kBlack);
        s->line({{0, y + 20.0}, {119, y - 25.0}}, Rgb{20, 60, 200}, 3);
      }
      s->ellipse({20, 400, 34, 414}, kBlack);  // over what was drawn below and above it
      if (far_above) s->line({{60, -4e5}, {60, 450}}, kRed, 2);
    }
    for (const auto& [first, count] : {std::pair{0, 900}, {380, 64}, {0, 1}, {899, 1}}) {
      const StripImage::Band band = strips.paint_rows(first, count);
      for (int y = first; y < first + count; ++y)
        for (int x = 0; x < 120; ++x)
          ASSERT_EQ(band.window.pixel(x, y - first + band.skip), whole.pixel(x, y))
              << (far_above ? "far above " : "") << first << "+" << count << " at " << x << "," << y;
    }
  }
}

// An image taller than its table of row buckets at 256 rows a bucket (which then widens)
// still finds every call that reaches a band: a window of a canvas given the same calls
// paints the same pixels.
TEST(strip_image, a_band_of_a_very_tall_image_holds_the_calls_that_reach_it) {
  auto f = dejavu(22);
  const int height = 40'000'000;
  const auto draw = [&](Surface& s) {
    for (const double y : {5.0, 16'777'300.0, 20'000'000.0, 39'999'960.0}) {
      s.ellipse({4, y, 20, y + 16}, kRed);
      s.text(24, y + 14, "春1", *f, kBlack);
    }
    s.line({{40, 19'999'000.0}, {40, 20'000'030.0}}, Rgb{20, 60, 200}, 2);
  };
  StripImage strips(60, height, kWhite);
  draw(strips);
  for (const auto& [first, count] : {std::pair{0, 40}, {16'777'290, 40}, {19'999'990, 60}, {39'999'950, 50}}) {
    const StripImage::Band band = strips.paint_rows(first, count);
    Canvas window(60, count, kWhite, first);
    draw(window);
    for (int y = 0; y < count; ++y)
      for (int x = 0; x < 60; ++x)
        ASSERT_EQ(band.window.pixel(x, y + band.skip), window.pixel(x, y)) << first << "+" << count << " at " << x << "," << y;
  }
}

// Two recordings hold the same rows when the calls that reach them are the same calls: an
// edit elsewhere, even one whose call starts just outside the rows, is seen where it reaches.
TEST(strip_image, same_rows_sees_every_call_that_reaches_the_rows) {
  auto f = dejavu(22);
  auto page = [&](auto&& edit) {
    StripImage s(200, 600, kWhite);
    s.text(10, 100, "春1#", *f, kBlack);
    s.line({{0, 300}, {199, 310}}, kBlack, 2);
    s.ellipse({50, 400, 58, 408}, kRed);
    edit(s);
    return s;
  };
  const StripImage base = page([](StripImage&) {});
  struct Case {
    const char* what;
    std::function<void(StripImage&)> edit;
    bool rows_0_200, rows_250_350, rows_380_600;
  } cases[] = {
      {"nothing", [](StripImage&) {}, true, true, true},
      {"a dot far below", [](StripImage& s) { s.ellipse({10, 550, 14, 554}, kBlack); }, true, true, false},
      {"a line reaching into the rows from above", [](StripImage& s) { s.line({{0, 200}, {0, 252}}, kBlack, 1); },
       false, false, true},
      {"one more text", [&](StripImage& s) { s.text(10, 120, "1", *f, kBlack); }, false, true, true},
      {"a dot drawn over in black", [](StripImage& s) { s.ellipse({50, 400, 58, 408}, kBlack); }, true, true, false},
  };
  for (const Case& c : cases) {
    const StripImage edited = page(c.edit);
    EXPECT_EQ(edited.same_rows(base, 0, 200), c.rows_0_200) << c.what;
    EXPECT_EQ(edited.same_rows(base, 250, 350), c.rows_250_350) << c.what;
    EXPECT_EQ(edited.same_rows(base, 380, 600), c.rows_380_600) << c.what;
  }
  // Another width or paper colour paints other pixels whatever the calls.
  StripImage wider(201, 600, kWhite), yellow(200, 600, Rgb{255, 255, 200});
  EXPECT_FALSE(wider.same_rows(StripImage(200, 600, kWhite), 0, 600));
  EXPECT_FALSE(yellow.same_rows(StripImage(200, 600, kWhite), 0, 600));
}

// Rows that arrive in strips encode to the very bytes of the whole canvas, on any number of
// threads, and a PNG of several bands and strips still decodes to its pixels.
TEST(strip_image, encoders_write_the_same_files_from_strips) {
  auto f = dejavu(22);
  // Wide enough that a band is a few dozen rows, so the file has many bands and strips.
  Canvas whole(3000, 1500, kWhite);
  StripImage strips(3000, 1500, kWhite);
  for (Surface* s : {static_cast<Surface*>(&whole), static_cast<Surface*>(&strips)}) {
    for (int y = 0; y < 1500; y += 23) s->line({{0, double(y)}, {2999, y + 11.5}}, Rgb{uint8_t(y % 255), 90, 9}, 2);
    draw_sample(*s, *f);
  }
  const std::string png = encode_png(whole, 300);
  for (int threads : {1, 3}) {
    std::string streamed;
    write_png(strips.rows(), 300, threads, [&](std::string_view b) { streamed.append(b); });
    EXPECT_TRUE(streamed == png) << threads << " threads";
  }
  EXPECT_EQ(read_png(png).rgb, whole.rgb_bytes());
  std::string jpeg;
  write_jpeg(strips.rows(), 85, 96, [&](std::string_view b) { jpeg.append(b); });
  EXPECT_TRUE(jpeg == encode_jpeg(whole, 85, 96));
  EXPECT_EQ(error_of([&] { write_jpeg(StripImage(2, 70000, kWhite).rows(), 90, {}, [](std::string_view) {}); }),
            "图片尺寸 2×70000 超出 JPEG 的上限：宽和高最多 65500 像素");
}

// Strip windows are as wide as the image: one a few million pixels wide is refused before
// any window exists, within a memory limit its windows would exceed many times over.
TEST(strip_image, a_width_in_the_millions_is_refused_before_painting) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{std::size_t(2) << 30, std::size_t(2) << 30};
    ::setrlimit(RLIMIT_AS, &limit);
    StripImage held(4200000, 428, kWhite);
    held.line({{0, 200}, {4199999, 200}}, kBlack, 3);
    const std::string message = error_of([&] { write_png(held.rows(), {}, 1, [](std::string_view) {}); });
    ::_exit(message.rfind("图片太宽：4200000×428 像素，逐条写出也要约", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The bands of a PNG join into one stream whatever blocks the compressor chose for them:
// stored blocks for noise, long matches for flat colour, and mixtures of both.
TEST(encode, png_bands_join_whatever_their_blocks) {
  const int w = 1000, h = 1200;  // four bands
  std::uint32_t seed = 12345;
  const auto noise = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::function<std::uint32_t(int, int)> kinds[] = {
      [&](int, int) { return 0xff000000u | (noise() >> 8); },
      [](int, int) { return 0xff336699u; },
      [&](int x, int y) { return (y / 100 + x / 250) % 2 ? 0xff000000u | (noise() >> 8) : 0xffffffffu; },
      // Runs of repeated rows, patterned (no colour stretches) and growing from one row to
      // about a hundred, so some fall short of a run and some cross a band's edge.
      [](int x, int y) {
        const auto id = std::uint32_t(std::sqrt(double(y) * 8));
        return 0xff000000u | ((std::uint32_t(x) * 2654435761u) ^ (id * 40503u)) >> 8;
      },
      // Background rows with a dot or a rule now and then: colour stretches broken by a copy.
      [](int x, int y) {
        const int band = y / 45;
        if (band % 3 == 0) return 0xffffffffu;
        if (band % 3 == 1) return x == 500 + band ? 0xff000000u : 0xffffffffu;
        return x % 97 < 3 ? 0xff202020u : 0xfff0f0f0u;
      },
  };
  for (const auto& kind : kinds) {
    std::vector<std::uint32_t> px(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[std::size_t(y) * w + x] = kind(x, y);
    const RowSource source{w, h, [&](int rows, const StripTaker& take) {
                             for (int first = 0; first < h; first += rows)
                               take(px.data() + std::size_t(first) * w, first, std::min(rows, h - first));
                           }};
    std::string png;
    write_png(source, std::nullopt, 2, [&](std::string_view b) { png.append(b); });
    // zlib itself checks the joined stream to its end, Adler-32 included.
    std::string idat;
    for (std::size_t at = 8; at + 12 <= png.size();) {
      const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
      const std::size_t n = std::size_t(b[0]) << 24 | std::size_t(b[1]) << 16 | std::size_t(b[2]) << 8 | b[3];
      if (png.compare(at + 4, 4, "IDAT") == 0) idat.append(png, at + 8, n);
      at += 12 + n;
    }
    std::vector<unsigned char> rows(std::size_t(h) * (3 * w + 1));
    uLongf got = uLongf(rows.size());
    EXPECT_EQ(uncompress(rows.data(), &got, reinterpret_cast<const Bytef*>(idat.data()), uLong(idat.size())), Z_OK);
    EXPECT_EQ(got, rows.size());
    const PngInfo decoded = read_png(png);
    ASSERT_EQ(decoded.rgb.size(), px.size() * 3);
    for (std::size_t i = 0; i < px.size(); ++i)
      ASSERT_EQ((std::uint32_t(decoded.rgb[3 * i]) << 16 | std::uint32_t(decoded.rgb[3 * i + 1]) << 8 |
                 decoded.rgb[3 * i + 2]),
                px[i] & 0xffffffu)
          << i;
  }
}

// A block of copies must decode, after the row itself, to exactly `copies` more rows, for
// rows from one byte to the longest a copy can reach, flat, patterned and mixed.
TEST(encode, repeated_rows_decode_to_their_copies) {
  std::uint32_t seed = 7;
  const auto noise = [&] { return char((seed = seed * 1664525u + 1013904223u) >> 24); };
  const auto flat = [](std::size_t n) { return std::string(n, '\xff'); };
  const auto pixel_row = [&](std::size_t n) {  // filter byte, then a background with some dots
    std::string r(n, '\xf0');
    r[0] = 0;
    for (std::size_t i = 40; i + 3 < n; i += 301) r[i] = r[i + 1] = r[i + 2] = noise();
    return r;
  };
  const auto noisy = [&](std::size_t n) {
    std::string r(n, 0);
    for (auto& c : r) c = noise();
    return r;
  };
  std::vector<std::string> rows;
  for (std::size_t n : {1, 2, 3, 4, 5, 17, 3241, 32768}) {
    rows.push_back(flat(n));
    rows.push_back(pixel_row(n));
    rows.push_back(noisy(n));
  }
  for (const std::string& row : rows) {
    for (std::size_t copies : {1, 2, 17, 300}) {
      for (bool final : {true, false}) {
        // The row as a stored block, then the copies.
        std::string stream("\x00", 1);
        stream += char(row.size() & 0xff), stream += char(row.size() >> 8);
        stream += char(~row.size() & 0xff), stream += char((~row.size() >> 8) & 0xff);
        stream += row;
        detail::deflate_repeats(row, copies, final, stream);
        if (!final) stream.append("\x03\x00", 2);  // an empty final block with fixed codes
        std::string expected;
        for (std::size_t c = 0; c <= copies; ++c) expected += row;
        std::string got(expected.size() + 1, '\0');
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = reinterpret_cast<Bytef*>(stream.data());
        z.avail_in = uInt(stream.size());
        z.next_out = reinterpret_cast<Bytef*>(got.data());
        z.avail_out = uInt(got.size());
        const int rc = inflate(&z, Z_FINISH);
        const std::size_t out = got.size() - z.avail_out, left = z.avail_in;
        inflateEnd(&z);
        SCOPED_TRACE("row of " + std::to_string(row.size()) + " bytes, " + std::to_string(copies) + " copies" +
                     (final ? ", final" : ", open"));
        ASSERT_EQ(rc, Z_STREAM_END);
        EXPECT_EQ(left, 0u);
        ASSERT_EQ(out, expected.size());
        EXPECT_EQ(got.substr(0, out), expected);
      }
    }
  }
}

// WebP from strips holds only the picture's YUV planes, yet writes the bytes of the whole
// canvas converted at once, whatever the parity of the height.
TEST(strip_image, webp_from_strips_writes_the_whole_canvas_file) {
  auto f = dejavu(22);
  for (int height : {2999, 3000}) {
    Canvas whole(640, height, kWhite);
    StripImage strips(640, height, kWhite);
    draw_sample(whole, *f);
    draw_sample(strips, *f);
    // libwebp given the whole canvas at once.
    WebPConfig config;
    WebPPicture picture;
    ASSERT_TRUE(WebPConfigInit(&config) && WebPPictureInit(&picture));
    config.quality = 80;
    config.method = 4;
    picture.width = 640, picture.height = height, picture.use_argb = 0;
    ASSERT_TRUE(WebPPictureImportBGRX(&picture, reinterpret_cast<const std::uint8_t*>(whole.pixels()), 640 * 4));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    ASSERT_TRUE(WebPEncode(&config, &picture));
    const std::string expected(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    std::string streamed;
    write_webp(strips.rows(2), 80, [&](std::string_view b) { streamed.append(b); });
    EXPECT_TRUE(streamed == expected) << height;
    EXPECT_TRUE(encode_webp(whole, 80) == expected) << height;
  }
}

// A sink that fails (a full disk) ends the encoding with its own error, whichever thread
// is deflating or painting at the time, and nothing is left running.
TEST(encode, a_failing_sink_ends_the_encoding_with_its_error) {
  StripImage page(600, 3000, Rgb{255, 255, 255});
  const auto font = builtin_font(28);
  for (int y = 40; y < 3000; y += 90) {
    page.text(20, y, "1 2 3 4 5 6 7", *font, Rgb{0, 0, 0});
    page.line({{10, double(y + 20)}, {590, double(y + 20)}}, Rgb{0, 0, 0}, 1);
  }
  struct Case {
    const char* format;
    int threads;
  };
  for (const Case& c : {Case{"PNG", 1}, Case{"PNG", 3}, Case{"JPEG", 1}, Case{"JPEG", 3}}) {
    SCOPED_TRACE(std::string(c.format) + " on " + std::to_string(c.threads) + " threads");
    std::size_t written = 0;
    const ByteSink sink = [&](std::string_view b) {
      if (written > 20000) throw OSError("磁盘已满");
      written += b.size();
    };
    try {
      if (std::string(c.format) == "PNG") write_png(page.rows(c.threads), std::nullopt, c.threads, sink);
      else write_jpeg(page.rows(c.threads), 90, std::nullopt, sink);
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_STREQ(e.what(), "磁盘已满");
    }
  }
}
