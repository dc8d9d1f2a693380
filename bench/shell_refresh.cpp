// Figures for the preview refresh both windows run when the debounce fires: the whole step
// from the debounce to the new pixmap for a score of 100 and of 1,000 measures with
// harmonica marks, split by stage (parse, layout, drawing, the rest of the refresh, and
// turning the pages into toolkit pixmaps where the Qt window is built), and peak memory
// with five 100-measure results held at once (five open tabs).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/score_body.h"
#include "numbra/engrave/renderer_internal.h"
#include "numbra/shell/refresh.h"
#include "numbra/engrave/theme.h"
#ifdef NUMBRA_BENCH_QT
#include <cstdlib>

#include <QGuiApplication>

#include "numbra/ui_qt/preview_view.h"
#endif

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

using bench::body_of;

}  // namespace

int main(int argc, char** argv) {
#ifdef NUMBRA_BENCH_QT
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);  // pixmaps need one
#else
  (void)argc;
  (void)argv;
#endif
  const shell::RenderSettings settings =
      shell::resolve_render_settings("white", "9:16", "long", "standard", "harmonica", "diatonic");
  const shell::HeaderFields header{"基准", "G", "4/4", "96"};
  {
    std::vector<shell::PreviewRefresh> tabs;
    for (int i = 0; i < 5; ++i) {
      tabs.push_back(shell::refresh_preview(body_of(100), header, settings, "适应宽度"));
    }
    std::printf("five 100-measure refresh results held: peak RSS %ld MB\n", peak_rss_mb());
  }
  for (int measures : {100, 1000}) {
    const std::string body = body_of(measures);
    const int runs = measures >= 1000 ? 3 : 20;
    double total = 0, parse = 0, layout = 0, draw = 0, convert = 0;
    std::size_t hits = 0;
    for (int r = 0; r < runs; ++r) {
      auto t = Clock::now();
      shell::PreviewRefresh result = shell::refresh_preview(body, header, settings, "适应宽度");
      total += ms_since(t);
      hits = result.hits.size();
      t = Clock::now();
      for (const auto& page : result.pages) {
#ifdef NUMBRA_BENCH_QT
        const QPixmap pixmap = ui_qt::image_to_qpixmap(page);  // what the preview view shows
        (void)pixmap;
#else
        auto bytes = page.rgba_bytes();  // without Qt: the nearest toolkit-free copy
        (void)bytes;
#endif
      }
      convert += ms_since(t);

      // The same work in its parts.
      app::PreviewService service;
      t = Clock::now();
      app::PreviewParseResult parsed = service.parse(body);
      parse += ms_since(t);
      RenderOptions options;
      options.song_title = "基准";
      options.key = "G";
      options.page = Page{settings.page};
      options.time_signature = "4/4";
      options.bpm = 96;
      options.harmonica_mode = true;
      options.annotation_mode = settings.annotation_mode;
      options.page_mode = settings.page_mode;
      const auto fonts = detail::load_render_fonts();
      t = Clock::now();
      detail::RenderPlan plan = detail::plan_render(parsed.parsed->lines, options, fonts);
      layout += ms_since(t);
      std::vector<imaging::Canvas> pages;
      t = Clock::now();
      detail::draw_pages(plan, options, fonts, *find_theme("white"),
                         [&](int w, int h, imaging::Rgb bg) -> imaging::Surface& {
                           pages.emplace_back(w, h, bg);
                           return pages.back();
                         });
      draw += ms_since(t);
    }
    // The stages are timed on their own beside each refresh; "other" is the refresh's
    // remainder (header, beat check, slot map, status), never below zero.
    const double other = std::max(0.0, total - parse - layout - draw);
    const double whole = total + convert;
    auto share = [&](double ms) { return 100.0 * ms / whole; };
#ifdef NUMBRA_BENCH_QT
    const char* convert_name = "pixmap";
#else
    const char* convert_name = "RGBA copy";
#endif
    std::printf("refresh %4d measures (%zu notes): %8.2f ms to the new %s (refresh %.2f + %s %.2f)\n",
                measures, hits, whole / runs, convert_name, total / runs, convert_name, convert / runs);
    std::printf("  by stage: parse %.2f ms (%.0f %%) · layout %.2f ms (%.0f %%) · draw %.2f ms (%.0f %%)"
                " · other %.2f ms (%.0f %%) · %s %.2f ms (%.0f %%)\n",
                parse / runs, share(parse), layout / runs, share(layout), draw / runs, share(draw),
                other / runs, share(other), convert_name, convert / runs, share(convert));
  }
  return 0;
}
