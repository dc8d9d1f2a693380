/*
 * Checks image export end to end: parsing of format, colour scheme, quality and DPI choices;
 * rendering one page set per scheme; saving files with numbered names; finding and stepping past
 * existing outputs; writing resolution metadata; and refusing oversized images. The ExportFolder
 * fixture gives each test its own temporary folder, which TearDown deletes, and prefix() builds
 * output stems inside it. Two tests decode the written files with libpng and compare them pixel by
 * pixel with the in-memory render. Small byte readers pull the pHYs and JFIF density fields
 * straight out of the encoded files.
 */
#include "numbra/engrave/exporter.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "numbra/engrave/renderer_internal.h"
#include "numbra/engrave/theme.h"
#include "numbra/support/files.h"
#include "tests/fixtures/score_fixture.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
namespace fs = std::filesystem;
using test_support::error_of;

namespace {

class ExportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it must be given the string's own writable
    // buffer. It returns null on failure, and ASSERT_TRUE then ends the test before dir_ is set.
    std::string templ = (fs::temp_directory_path() / "numbra-export-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Builds an output stem, not a file name. The exporter appends the scheme, the page and the
  // extension, so song becomes song_white_01.png.
  std::string prefix(std::string_view name = "song") const { return (dir_ / name).string(); }
  void touch(std::string_view name) const { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

// Cuts written paths down to file names, so expectations don't depend on the random name of the
// temporary folder.
std::vector<std::string> base_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

// The pixels-per-metre of a PNG's pHYs chunk, or 0 without one.
long png_ppm(const std::string& png) {
  // Looks for the chunk's type tag. The four bytes right after it are the x pixels-per-unit field,
  // read as a big-endian value.
  const auto at = png.find("pHYs");
  if (at == std::string::npos) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at + 4);
  return (long(b[0]) << 24) | (long(b[1]) << 16) | (long(b[2]) << 8) | long(b[3]);
}

// (units, x density) of a JPEG's JFIF header.
std::pair<int, int> jfif_density(const std::string& jpg) {
  // In the JFIF header the tag is followed by a NUL and two version bytes. So at + 7 is the units
  // byte, and the next two bytes are the big-endian x density. {-1, -1} marks a file without the
  // header.
  const auto at = jpg.find("JFIF");
  if (at == std::string::npos) return {-1, -1};
  const auto* b = reinterpret_cast<const unsigned char*>(jpg.data() + at + 7);
  return {b[0], (b[1] << 8) | b[2]};
}

}  // namespace

TEST(export_choices, formats_schemes_quality_and_dpi) {
  // Format names are trimmed and lower-cased, and leading dots are dropped. No name or an empty
  // name means PNG. The error quotes the input exactly as given, spaces included.
  EXPECT_EQ(resolve_format("JPEG"), (ImageFormat{"jpeg", ".jpg", "jpg", "JPEG", true}));
  EXPECT_EQ(resolve_format(" ..PNG "), (ImageFormat{"png", ".png", "png", "PNG", false}));
  EXPECT_EQ(resolve_format(std::nullopt).name, "png");
  EXPECT_EQ(resolve_format("").name, "png");
  EXPECT_EQ(resolve_format("webp"), (ImageFormat{"webp", ".webp", "webp", "WebP", true}));
  EXPECT_EQ(error_of([] { resolve_format(" GIF"); }), "不支持的格式 ' GIF'，可选：png、jpg、jpeg、webp");

  // both and all, in any case, give the pair in white-then-black order, as does no choice at all.
  // A single scheme name is trimmed and lower-cased too.
  const std::vector<std::string> both{"white", "black"};
  EXPECT_EQ(resolve_themes("BOTH"), both);
  EXPECT_EQ(resolve_themes("all"), both);
  EXPECT_EQ(resolve_themes(std::nullopt), both);
  EXPECT_EQ(resolve_themes(" Black "), std::vector<std::string>{"black"});
  EXPECT_EQ(error_of([] { resolve_themes("red"); }), "不支持的主题 'red'，可选：white、black、both、all");

  // JPEG gets 90 when no quality is given. PNG ignores quality, even an out-of-range 0, while jpg
  // and webp reject anything outside 1–100.
  EXPECT_EQ(resolve_quality({.fmt = "JPEG"}), 90);
  EXPECT_EQ(resolve_quality({.fmt = "png", .quality = 0}), std::nullopt);
  EXPECT_EQ(error_of([] { resolve_quality({.fmt = "webp", .quality = 0}); }),
            "质量必须在 1–100 之间，收到 0");
  EXPECT_EQ(error_of([] { resolve_quality({.fmt = "jpg", .quality = 101}); }),
            "质量必须在 1–100 之间，收到 101");

  // A DPI of 0 or no DPI means no metadata. Any other value in range fills both axes.
  EXPECT_EQ(resolve_dpi({.dpi = 0}), std::nullopt);
  EXPECT_EQ(resolve_dpi({}), std::nullopt);
  EXPECT_EQ(resolve_dpi({.dpi = 1200}), (std::pair{1200, 1200}));
  EXPECT_EQ(error_of([] { resolve_dpi({.dpi = 1201}); }),
            "DPI 必须在 1–1200 之间（0 表示不写元数据），收到 1201");
  EXPECT_EQ(error_of([] { resolve_dpi({.dpi = -1}); }),
            "DPI 必须在 1–1200 之间（0 表示不写元数据），收到 -1");
}

TEST(export_render, one_render_per_scheme_and_short_pages_explained) {
  // plain_lines({4, 4}) gives two source lines of four measures each. The default options render
  // both schemes, and each page's top-left pixel shows its background.
  const auto lines = fixture::plain_lines({4, 4});
  const auto out = render_outputs(lines, {});
  EXPECT_EQ(out.themes, (std::vector<std::string>{"white", "black"}));
  ASSERT_EQ(out.pages_by_theme.size(), 2u);
  EXPECT_EQ(out.pages_by_theme[0][0].pixel(0, 0), (imaging::Rgb{255, 255, 255}));
  EXPECT_EQ(out.pages_by_theme[1][0].pixel(0, 0), (imaging::Rgb{0, 0, 0}));

  // At 1080×300 the title and legend cannot fit on a page, so paged rendering fails with the
  // quoted message.
  RenderOptions short_page;
  short_page.page = Page{PageSize{1080, 300}};
  short_page.page_mode = "paged";
  const std::string message = "页面太矮，放不下标题与图例（至少 445，口琴至少 500；建议 650 以上才排得开）";
  EXPECT_EQ(error_of([&] { render_outputs(lines, {}, short_page); }), message);
  // The game keys' one-line legend leaves room where the general legend does not.
  short_page.page = Page{PageSize{1080, 400}};
  EXPECT_EQ(error_of([&] { render_outputs(lines, {}, short_page); }), message);
  // With the delta legend, the same 400 px page works, and the score spreads over two or more
  // pages.
  short_page.annotation_mode = "delta";
  EXPECT_GE(render_outputs(lines, {.theme = "white"}, short_page).pages_by_theme[0].size(), 2u);
  // A bad choice fails before anything is rendered, other render errors pass unchanged.
  EXPECT_EQ(error_of([&] { render_outputs(lines, {.fmt = "bmp"}, short_page); }),
            "不支持的格式 'bmp'，可选：png、jpg、jpeg、webp");
  // The format is valid again here, so the run gets as far as the layout spacing, where the
  // unknown density name is refused.
  short_page.density = "dense";
  EXPECT_EQ(error_of([&] { render_outputs(lines, {}, short_page); }),
            "未知排版密度 'dense'，可选：compact、standard、loose");
}

TEST_F(ExportFolder, saves_pages_scheme_by_scheme_with_numbered_names) {
  RenderOptions paged;
  paged.page = Page{"16:9"};
  paged.page_mode = "paged";
  // Thirty four-note measures on one line need at least three 16:9 pages.
  const auto lines = fixture::plain_lines(std::initializer_list<int>(
      {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}));
  const auto out = render_outputs(lines, {}, paged);
  const std::size_t n = out.pages_by_theme[0].size();
  ASSERT_GE(n, 3u);
  // The stem's sub folder does not exist yet and is created while saving. Names run
  // stem_scheme_NN, with pages below 10 padded to two digits and every white page listed before
  // any black one.
  const auto written = save_images(out, prefix("sub/song"), {});
  std::vector<std::string> expect;
  for (const char* scheme : {"white", "black"})
    for (std::size_t p = 1; p <= n; ++p)
      expect.push_back(std::string("song_") + scheme + (p < 10 ? "_0" : "_") + std::to_string(p) + ".png");
  EXPECT_EQ(base_names(written), expect);
  for (const auto& p : written) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_EQ(fs::path(written[0]).parent_path(), dir_ / "sub");

  // A long image has no page number.
  const auto single = export_score(fixture::plain_lines({2}), prefix(), {.theme = "white", .fmt = "JPEG"});
  EXPECT_EQ(base_names(single), std::vector<std::string>{"song_white.jpg"});
  // Pages rendered for one scheme, paired with the two scheme names of out, are refused with a
  // count mismatch.
  const auto white = render_outputs(fixture::plain_lines({1}), {.theme = "white"});
  EXPECT_EQ(error_of([&] { save_images(white.pages_by_theme, out.themes, prefix(), {}); }),
            "页与主题对不上：1 组页 vs 2 个主题");
}

TEST_F(ExportFolder, writes_resolution_metadata_only_when_asked) {
  const auto lines = fixture::plain_lines({2});
  auto read = [](const std::string& path) { return *files::read_bytes(path); };
  const auto plain = export_score(lines, prefix("a"), {.theme = "white", .dpi = 0});
  // With dpi 0 the PNG has no pHYs chunk, which png_ppm reports as 0.
  EXPECT_EQ(png_ppm(read(plain[0])), 0);
  const auto dpi = export_score(lines, prefix("b"), {.theme = "white", .dpi = 300});
  EXPECT_EQ(png_ppm(read(dpi[0])), 11811);  // 300 per inch in pixels per metre
  // 1200 dpi is 1200 / 0.0254 ≈ 47244.09 pixels per metre, stored as the whole number 47244.
  const auto most = export_score(lines, prefix("c"), {.theme = "black", .dpi = 1200});
  EXPECT_EQ(png_ppm(read(most[0])), 47244);
  // A JPEG records density in units 1, which JFIF defines as dots per inch, with the DPI itself as
  // the value.
  const auto jpg = export_score(lines, prefix("d"), {.theme = "white", .fmt = "jpg", .dpi = 150});
  EXPECT_EQ(jfif_density(read(jpg[0])), (std::pair{1, 150}));
  // A WebP file is a RIFF container whose form tag sits at bytes 8–11.
  const auto webp = export_score(lines, prefix("e"), {.theme = "white", .fmt = "webp", .quality = 80});
  EXPECT_EQ(read(webp[0]).substr(8, 4), "WEBP");
}

TEST_F(ExportFolder, existing_outputs_finds_every_page_an_export_could_replace) {
  // Matches stem_scheme.ext and stem_scheme_N, where N is 01–09 or a number from 10 up without
  // leading zeros, so 001 and 1 are skipped. Only the stem's own schemes and the chosen format
  // count. Results are file names, white before black.
  touch("song_white.png");
  touch("song_white_01.png");
  touch("song_white_03.png");  // page 02 is missing: page 03 still counts
  touch("song_white_100.png");
  touch("song_white_001.png");  // not a name the rule writes
  touch("song_white_1.png");
  touch("song_white_01.jpg");
  touch("song_black_02.png");
  touch("other_white.png");
  EXPECT_EQ(existing_outputs(prefix()),
            (std::vector<std::string>{"song_white.png", "song_white_01.png", "song_white_03.png",
                                      "song_white_100.png", "song_black_02.png"}));
  EXPECT_EQ(existing_outputs(prefix(), std::vector<std::string>{"black"}),
            std::vector<std::string>{"song_black_02.png"});
  // The format is resolved as it is for an export, so jpeg finds the .jpg file.
  EXPECT_EQ(existing_outputs(prefix(), std::nullopt, "jpeg"),
            std::vector<std::string>{"song_white_01.jpg"});
  // A stem with no matches, or one in a folder that does not exist, gives an empty list rather
  // than an error.
  EXPECT_TRUE(existing_outputs(prefix("nothing")).empty());
  EXPECT_TRUE(existing_outputs((dir_ / "missing" / "song").string()).empty());
  EXPECT_EQ(error_of([&] { existing_outputs(prefix(), std::nullopt, "tif"); }),
            "不支持的格式 'tif'，可选：png、jpg、jpeg、webp");
}

TEST_F(ExportFolder, next_available_prefix_skips_taken_names) {
  // In an empty folder the first candidate, stem_1, is already free.
  EXPECT_EQ(next_available_prefix(prefix()), prefix() + "_1");
  touch("song_1_black.png");
  touch("song_2_white_05.png");
  touch("song_3_white.jpg");
  // Candidates stem_1, stem_2 and so on are tried until one has no existing outputs for the given
  // schemes and format. Here _1 and _2 are taken as PNG and _3 exists only as JPEG, so PNG gets
  // _3. Asking about JPEG, or about white alone, frees _1 again.
  EXPECT_EQ(next_available_prefix(prefix()), prefix() + "_3");
  EXPECT_EQ(next_available_prefix(prefix(), std::nullopt, "jpg"), prefix() + "_1");
  EXPECT_EQ(next_available_prefix(prefix(), std::vector<std::string>{"white"}), prefix() + "_1");
}

namespace {

// Lines whose last notes tie over into the next line, so that a page drawn on its own must
// know that the row before it ended in a tie.
std::vector<ScoreLine> tied_lines(int n) {
  std::vector<ScoreLine> lines;
  // Each line holds two measures. Only the first carries lyrics. The second switches between two
  // tied endings by line parity, and only the last line closes with a double bar.
  for (int l = 0; l < n; ++l) {
    ScoreLine line;
    line.push_back(fixture::measure("1_ 2_ 3 #4 5'", "|"));
    line.push_back(fixture::measure(l % 2 ? "6, 5 3 2~" : "3@ 2@ 1@ 5 1~", l + 1 == n ? "||" : "|"));
    for (auto& note : line[0].notes) note->lyrics = {"歌"};
    lines.push_back(std::move(line));
  }
  return lines;
}

// The RGB rows of a PNG, decoded by libpng.
std::vector<std::uint8_t> png_rgb(const std::string& bytes, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // The output format must be set before PNG_IMAGE_SIZE, because the buffer size depends on it. On
  // either failure an empty vector is returned, and w and h keep their old values.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  w = int(image.width), h = int(image.height);
  return rgb;
}

}  // namespace

// Pages drawn one by one on several threads and written band by band hold exactly the pixels
// of the whole render, long and paged.
TEST_F(ExportFolder, written_pages_hold_the_pixels_of_the_render) {
  for (const char* mode : {"paged", "long"}) {
    RenderOptions o;
    o.page = Page{"16:9"};
    o.page_mode = mode;
    o.annotation_mode = "harmonica";
    const auto lines = tied_lines(24);
    const auto rendered = render_outputs(lines, {}, o);
    const auto saved = export_pages(lines, prefix(mode), {}, o);
    // The saved list runs scheme by scheme, with the pages in order within each. So k walks it in
    // step with the render's nested loops and must end exactly at its size.
    std::size_t k = 0;
    for (std::size_t t = 0; t < rendered.themes.size(); ++t) {
      for (std::size_t p = 0; p < rendered.pages_by_theme[t].size(); ++p, ++k) {
        ASSERT_LT(k, saved.size());
        const imaging::Canvas& page = rendered.pages_by_theme[t][p];
        int w = 0, h = 0;
        const auto rgb = png_rgb(*files::read_bytes(saved[k].path), w, h);
        EXPECT_EQ(std::pair(w, h), std::pair(page.width(), page.height())) << saved[k].path;
        EXPECT_EQ(std::pair(saved[k].width, saved[k].height), std::pair(w, h));
        EXPECT_TRUE(rgb == page.rgb_bytes()) << saved[k].path;
        EXPECT_EQ(saved[k].theme, rendered.themes[t]);
        EXPECT_EQ(std::pair(saved[k].page, saved[k].pages), std::pair(int(p) + 1, int(rendered.pages_by_theme[t].size())));
      }
    }
    EXPECT_EQ(k, saved.size());
    // Paged output has at least three pages per scheme; a long image has one per scheme.
    EXPECT_GE(saved.size(), std::string(mode) == "paged" ? 6u : 2u);
  }
}

// A long page drawn strip by strip holds the whole canvas's pixels even where the strip
// edges cut through digits, octave dots, ties, lyrics, chords and harmonica marks; and the
// files written from strips decode to those pixels, PNG and JPEG alike.
TEST_F(ExportFolder, long_pages_drawn_in_strips_hold_the_pixels_of_the_whole_canvas) {
  RenderOptions o;
  o.page = Page{"9:16"};
  o.annotation_mode = "harmonica";
  auto lines = tied_lines(6);
  lines[2][0].chord = "Am7";
  const auto fonts = detail::load_render_fonts();
  const auto plan = detail::plan_render(lines, o, fonts);
  const ThemeColours scheme = *find_theme("black");
  const imaging::Rgb bg = imaging::parse_hex_colour(scheme.bg);
  // The same plan is drawn twice with the black scheme: once into a full canvas and once into a
  // strip image, whose rows are then replayed in blocks of 13 and of 97.
  imaging::Canvas whole(plan.canvas_w, plan.canvas_h, bg);
  imaging::StripImage strips(plan.canvas_w, plan.canvas_h, bg);
  detail::draw_page(plan, o, fonts, scheme, 0, whole);
  detail::draw_page(plan, o, fonts, scheme, 0, strips);
  const std::size_t w = std::size_t(plan.canvas_w);
  const std::uint32_t* all = whole.pixels();
  // A row counts as inked when any of its pixels differs from the canvas's top-left pixel, which
  // stands for the background.
  const auto inked = [&](int y) {
    return std::any_of(all + y * w, all + (y + 1) * w, [&](std::uint32_t v) { return v != all[0]; });
  };
  // Each callback gets a block of count rows starting at first, and the block must equal those
  // rows of the whole canvas. cut counts block edges with ink directly above and below them.
  // Requiring at least four such edges makes sure the comparison crosses drawn marks.
  for (int rows : {13, 97}) {
    int cut = 0;  // strip edges with ink on both sides
    strips.rows().paint(rows, [&](const std::uint32_t* px, int first, int count) {
      EXPECT_TRUE(std::equal(px, px + std::size_t(count) * w, all + first * w)) << "rows " << first << "+" << count;
      cut += first > 0 && inked(first - 1) && inked(first);
    });
    EXPECT_GE(cut, 4) << rows;
  }
  const auto png = export_pages(lines, prefix("png"), {.theme = "black"}, o);
  const auto jpg = export_pages(lines, prefix("jpg"), {.theme = "black", .fmt = "jpg"}, o);
  ASSERT_EQ(png.size(), 1u);
  ASSERT_EQ(jpg.size(), 1u);
  int w2 = 0, h2 = 0;
  EXPECT_TRUE(png_rgb(*files::read_bytes(png[0].path), w2, h2) == whole.rgb_bytes());
  // The JPEG written from strips must be byte-identical to encoding the whole canvas at the
  // default quality of 90.
  EXPECT_TRUE(*files::read_bytes(jpg[0].path) == imaging::encode_jpeg(whole, 90));
}

// An image the format cannot hold is refused from the layout alone: nothing is drawn or written.
TEST_F(ExportFolder, images_too_large_for_their_format_are_refused_before_drawing) {
  const auto lines = fixture::plain_lines({1});
  RenderOptions tall;
  tall.page = Page{PageSize{1000, 70000}};
  tall.page_mode = "paged";
  // A 1000×70000 page is checked against each format's side limit from the layout alone: 65500 for
  // JPEG and 16383 for WebP.
  EXPECT_EQ(error_of([&] { export_pages(lines, prefix(), {.fmt = "jpg"}, tall); }),
            "图片尺寸 1000×70000 超出 JPEG 的上限：宽和高最多 65500 像素");
  EXPECT_EQ(error_of([&] { export_pages(lines, prefix(), {.fmt = "webp"}, tall); }),
            "图片尺寸 1000×70000 超出 WebP 的上限：宽和高最多 16383 像素");
  tall.page = Page{PageSize{50000, 50000}};
  // 50000×50000 is refused as a canvas even for PNG, which has no such side limit here.
  EXPECT_EQ(error_of([&] { export_pages(lines, prefix(), {}, tall); }), "画布太大：50000×50000 像素");
  // None of these refusals leaves any file in the folder.
  EXPECT_TRUE(fs::is_empty(dir_));
}
