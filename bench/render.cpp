// Renders a generated long score (about 60 rows with chords, lyrics and harmonica marks) in
// both colour schemes and prints, per scheme, layout, drawing and encoding time and peak
// memory, next to the time of encoding the same pixels alone (the floor).
//   bench_render [--runs N] [--write DIR]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "numbra/imaging/imaging.h"
#include "numbra/engrave/renderer.h"
#include "numbra/engrave/theme.h"
#include "tests/fixtures/score_fixture.h"

using namespace numbra;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// 60 source lines of four measures: plain, underlined, dotted, prolonged, sharpened,
// high and low notes, grace notes, triplets, ties across lines, chords and two verses.
std::vector<ScoreLine> long_score() {
  const char* bars[] = {
      "1_ 2_ 3 5 6", "5. 3_ 2-",     "1' 7 6 #5",   "6 5 3_ 2_ 1",  "2,_ 3,_ 5, 6, 1",
      "3@ 2@ 1@ 2 3", "^3 5 6 1'",   "2' 1' 6--",    "5_ 6_ 5_ 3_ 2 1", "1~ 1 0 5,",
      "6,_ 1_ 2 #4 5", "3-- 0",     "1'' 7 6 5",   "4 3 2_ ^1 2_",  "1--- ",
  };
  const char* chords[] = {"C", "Am", "F", "G7", "Em", "Dm", "Cmaj7", "G"};
  const char* words[] = {"春", "风", "又", "绿", "江", "南", "岸", "明", "月", "何", "时", "照"};
  std::vector<ScoreLine> lines;
  int w = 0;
  for (int l = 0; l < 60; ++l) {
    ScoreLine line;
    for (int k = 0; k < 4; ++k) {
      const int pick = (l * 4 + k) % 15;
      Measure m = fixture::measure(bars[pick], k == 3 && l % 8 == 7 ? ":|" : "|",
                                   k == 0 && l % 8 == 4);
      if (k % 2 == 0) m.chord = chords[(l + k) % 8];
      for (auto& n : m.notes)
        if (!n->grace && !n->is_rest()) n->lyrics = {words[w++ % 12], l % 3 == 0 ? words[w % 12] : ""};
      line.push_back(std::move(m));
    }
    lines.push_back(std::move(line));
  }
  lines.back().back().bar_after = "||";
  return lines;
}

struct Figures {
  double layout = 1e9, canvas = 1e9, draw = 1e9, encode = 1e9, floor = 1e9;
  int w = 0, h = 0, pages = 0;
  std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string write_dir;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--write") && i + 1 < argc) write_dir = argv[++i];
  }
  const auto lines = long_score();
  RenderOptions opts;
  opts.song_title = "春江花月夜";
  opts.key = "bE";
  opts.time_signature = "4/4";
  opts.bpm = 96;
  opts.page = Page{"9:16"};
  opts.annotation_mode = "harmonica";

  // Fonts are loaded once per process and cached; load them before timing.
  const detail::RenderFonts fonts = detail::load_render_fonts();
  std::printf("bench_render: 60 source lines, 240 measures, 9:16 long page, harmonica marks, %d runs (best)\n",
              runs);
  std::printf("%-6s %9s %9s %9s %9s %9s %9s %9s %7s %9s %8s\n", "scheme", "layout", "draw",
              "lay+draw", "canvas", "encode", "total", "floor", "ratio", "size", "peakMB");
  for (const auto& [name, colours] : THEMES) {
    Figures f;
    for (int r = 0; r < runs; ++r) {
      auto t = Clock::now();
      const detail::RenderPlan plan = detail::plan_render(lines, opts, fonts);
      f.layout = std::min(f.layout, ms_since(t));
      t = Clock::now();
      std::vector<imaging::Canvas> pages;
      pages.reserve(plan.pages.size());
      double canvas_ms = 0;
      detail::draw_pages(plan, opts, fonts, colours, [&](int w, int h, imaging::Rgb bg) -> imaging::Surface& {
        const auto c = Clock::now();
        auto& page = pages.emplace_back(w, h, bg);
        canvas_ms += ms_since(c);
        return page;
      });
      f.draw = std::min(f.draw, ms_since(t) - canvas_ms);
      f.canvas = std::min(f.canvas, canvas_ms);
      t = Clock::now();
      std::string png = imaging::encode_png(pages[0]);
      f.encode = std::min(f.encode, ms_since(t));
      // The floor: the same pixels, encoded alone.
      t = Clock::now();
      std::string again = imaging::encode_png(pages[0]);
      f.floor = std::min(f.floor, ms_since(t));
      f.w = pages[0].width();
      f.h = pages[0].height();
      f.pages = int(pages.size());
      f.bytes = png.size();
      if (!write_dir.empty() && r == 0) {
        std::ofstream(write_dir + "/bench_" + name + ".png", std::ios::binary) << png;
      }
    }
    const double total = f.layout + f.draw + f.canvas + f.encode;
    std::printf("%-6s %7.2fms %7.2fms %7.2fms %7.2fms %7.2fms %7.2fms %7.2fms %6.2fx %8zuK %8ld   (%dx%d, %d page)\n",
                name.c_str(), f.layout, f.draw, f.layout + f.draw, f.canvas, f.encode, total, f.floor,
                total / f.floor, f.bytes / 1024, peak_rss_mb(), f.w, f.h, f.pages);
  }
  std::printf("canvas = allocating and filling the page's pixels (imaging); total = layout + draw + canvas + encode\n");
  std::printf("targets: layout+draw < 30 ms; total <= 1.5x floor\n");
  return 0;
}
