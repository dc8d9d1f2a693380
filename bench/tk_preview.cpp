// Figures for the Tk window's live preview: a keystroke's redraw after the debounce, from the
// editor text to the updated canvas, for a 100-measure score at 100 % and at scaled zooms,
// with the share spent painting and scaling the tile in view, and the canvas step of a zoom
// or size change; then for 10, 100 and 1,000 measures the debounce's refresh on the worker:
// debounce -> canvas drawn (and everything settled) for a note typed in view (and for one
// typed below it), the
// hand-over to the canvas alone, the longest single event
// the window's thread handled meanwhile (the most a keystroke typed during the refresh
// waits), a scroll by a view, and the pixels the canvas holds with the process's resident memory. Needs a
// display: run under xvfb-run.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/busy_load.h"
#include "bench/score_body.h"
#include "numbra/gui/app.h"
#include "numbra/gui/app_probe.h"
#include "numbra/shell/refresh.h"
#include "numbra/support/threads.h"

using namespace numbra;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using bench::body_of;

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
  return 0;
}

// Five tabs of a 400-line score (1,600 measures), each shown after the debounce's refresh,
// in a window of its own: what the window holds for them, with what it held before.
void five_tabs() {
  gui::NumbraApp app;
  gui::NumbraAppProbe p{app};
  gui::Tk& tk = app.tk();
  tk.eval("after 200; update");
  const double idle = rss_mib();
  for (int tab = 0; tab < 5; ++tab) {
    if (tab > 0) p.new_score();
    tk.call({".ws.ed.area.text", "delete", "1.0", "end"});
    tk.call({".ws.ed.area.text", "insert", "1.0", bench::body_of(1600)});
    p.refresh_now();  // the insert's debounce
    p.start_preview_refresh();
    while (p.refresh_pending()) tk.eval("after 2; update");
    tk.eval("update");
    p.preview().settle_ahead();
  }
  std::printf("Tk window, five 400-line tabs open: %.0f MiB resident (%.0f MiB before the first)\n", rss_mib(), idle);
  tk.eval("destroy .");
}

constexpr shell::RefreshStyle RECORDED{.header = shell::TK_HEADER_READ, .chips_count_zero_without_score = false,
                                       .record_pages = true};

}  // namespace

int main(int argc, char** argv) {
  // "live": only the figures of what a user sees at each length, idle and under load.
  const bool live_only = argc == 2 && std::string(argv[1]) == "live";
  // A user folder of its own: no draft to offer, nothing of the user's touched.
  char user_dir[] = "/tmp/numbra-bench-XXXXXX";
  if (!::mkdtemp(user_dir)) return 1;
  ::setenv("NUMBRA_USER_DIR", user_dir, 1);
  std::fflush(stdout);
  if (live_only) {
  } else if (const pid_t child = ::fork(); child == 0) {
    five_tabs();
    std::fflush(stdout);
    ::_exit(0);
  } else if (child > 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  gui::NumbraApp app;
  gui::NumbraAppProbe p{app};
  gui::Tk& tk = app.tk();
  tk.eval("after 200; update");
  const std::string text = ".ws.ed.area.text";
  tk.call({text, "delete", "1.0", "end"});
  tk.call({text, "insert", "1.0", body_of(100)});
  tk.eval("update");
  for (const char* page_mode : {"长图", "分页"}) {
    if (live_only) break;
    tk.set_var("page_mode_var", page_mode);
    for (const char* zoom : {"100%", "适应宽度", "75%", "150%"}) {
      tk.set_var("zoom_var", zoom);
      p.refresh_now();
      tk.eval("update");
      const int runs = 15;
      double total = 0, scale = 0, core = 0;
      for (int r = 0; r < runs; ++r) {
        // One keystroke in a row in view: a note typed, then taken back.
        if (r % 2 == 0)
          tk.call({text, "insert", "4.0", "1 "});
        else
          tk.call({text, "delete", "4.0", "4.2"});
        const auto t0 = Clock::now();
        p.refresh_now();
        tk.eval("update idletasks");
        total += ms_since(t0);
        scale += p.preview().last_scale_ms();
        // The toolkit-free part alone, for comparison.
        const auto t1 = Clock::now();
        (void)shell::refresh_preview(app.body_text(), {"基准", "C", "4/4", "96"}, {}, zoom, RECORDED);
        core += ms_since(t1);
      }
      // The canvas part alone for a new zoom or size: the part in view painted, scaled and handed over.
      double show = 0;
      for (int r = 0; r < 5; ++r) {
        const auto t2 = Clock::now();
        p.preview().show_image(shell::zoom_of(zoom));
        tk.eval("update idletasks");
        show += ms_since(t2) / 5;
      }
      const auto [page_w, page_h] = *p.preview().page_size();
      std::printf("%s %-8s page %4dx%-5d  keystroke->canvas %6.2f ms  (tile paint+scale %5.2f ms = %4.1f %%; core refresh %6.2f ms; canvas show %6.2f ms)\n",
                  page_mode, zoom, page_w, page_h, total / runs, scale / runs,
                  total > 0 ? 100.0 * scale / total : 0.0, core / runs, show);
    }
  }
  tk.set_var("page_mode_var", "长图");
  tk.set_var("zoom_var", "适应宽度");
  // The debounce's refresh on the worker after `type` changed the text, and everything the
  // window's thread does until the canvas is up: stage sums over the runs.
  struct Stages {
    double to_canvas = 0, to_drawn = 0, worst_gap = 0, parse = 0, layout = 0, record = 0, other = 0, paint = 0, landing = 0,
           redisplay = 0, landed_tile = 0;
    int painted = 0, kept = 0, runs = 0;
    void print() const {
      const double worker = parse + layout + record + other + paint;
      std::printf("  stages: parse %.2f + layout %.2f + record %.2f + other %.2f + paint and scale in view %.2f"
                  " (worker %.2f; strips painted %.1f, kept %.1f) + waiting for the poll %.2f + landing %.2f + Tk's"
                  " redisplay %.2f = %.2f ms\n",
                  parse / runs, layout / runs, record / runs, other / runs, paint / runs, worker / runs,
                  double(painted) / runs, double(kept) / runs, (to_canvas - worker - landing - redisplay) / runs,
                  landing / runs, redisplay / runs, to_canvas / runs);
    }
  };
  auto timed_refresh = [&](Stages& s, const std::function<void()>& type) {
    type();
    tk.eval("update");
    p.drop_debounce();  // the refresh it would start is the one started here
    const auto fired = Clock::now();
    p.start_preview_refresh();
    // The loop turns one event (or one pass of idle work) at a time, as the window's own
    // loop does: a key that comes in waits for the event in hand only.
    auto turn = [&] {
      const auto t = Clock::now();
      const bool any = Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0;
      s.worst_gap = std::max(s.worst_gap, ms_since(t));
      return any;
    };
    while (p.refresh_pending()) turn();
    const auto landed = Clock::now();
    while (turn()) {
    }
    s.redisplay += ms_since(landed);
    s.to_canvas += ms_since(fired);
    const gui::PreviewStages& st = p.last_stages();
    s.to_drawn += std::chrono::duration<double, std::milli>(st.canvas_drawn - fired).count();
    s.parse += st.refresh.parse_ms, s.layout += st.refresh.layout_ms, s.record += st.refresh.draw_ms;
    s.other += st.refresh.other_ms, s.paint += st.paint_ms + st.scale_ms, s.landing += st.landing_ms;
    s.landed_tile += p.preview().last_scale_ms();
    s.painted += st.strips_painted, s.kept += st.strips_kept;
    ++s.runs;
  };
  for (int measures : {10, 100, 1000}) {
    if (live_only) break;
    tk.call({text, "delete", "1.0", "end"});
    tk.call({text, "insert", "1.0", body_of(measures)});
    p.refresh_now();
    tk.eval("update");
    const int runs = measures >= 1000 ? 5 : 15;
    Stages in_view, below;
    double hand = 0, sync_total = 0;
    for (int r = 0; r < runs; ++r) {
      // A note typed in the second row, in view, and taken back by the next run.
      timed_refresh(in_view, [&] {
        if (r % 2 == 0)
          tk.call({text, "insert", "4.0", "1 "});
        else
          tk.call({text, "delete", "4.0", "4.2"});
      });
      // The hand-over alone: the same result shown again.
      shell::PreviewRefresh again =
          shell::refresh_preview(app.body_text(), {"基准", "C", "4/4", "96"}, {}, "适应宽度", RECORDED);
      const auto h0 = Clock::now();
      p.preview().set_render({again.parse.parsed, std::move(again.pages), std::move(again.recorded),
                                std::move(again.hits), std::move(again.measure_boxes), std::move(again.beat_issues),
                                std::move(again.slots)});
      p.preview().show_image(shell::zoom_of("适应宽度"));
      tk.eval("update idletasks");
      hand += ms_since(h0);
      const auto s0 = Clock::now();
      p.refresh_now();  // everything on the window's thread, as before the worker
      tk.eval("update idletasks");
      sync_total += ms_since(s0);
    }
    // A scroll by most of a view, down and back, as the scrollbar does it: once the tiles
    // painted ahead are in, as after a look at the page, and back to back.
    double scroll = 0, rushed = 0;
    const int scrolls = 10;
    for (int r = 0; r < scrolls; ++r) {
      p.preview().settle_ahead();
      const auto c0 = Clock::now();
      tk.eval(std::string(".ws.pv.frame.c yview scroll ") + (r % 2 ? "-1" : "1") + " pages; update");
      scroll += ms_since(c0) / scrolls;
    }
    for (int r = 0; r < scrolls; ++r) {
      const auto c0 = Clock::now();
      tk.eval(std::string(".ws.pv.frame.c yview scroll ") + (r < scrolls / 2 ? "1" : "-1") + " pages; update");
      rushed += ms_since(c0) / scrolls;
    }
    std::printf("Tk window %4d measures: debounce -> canvas drawn %6.2f ms, all settled %6.2f ms (tile on the window's thread %5.2f ms; hand-over of a result shown again %6.2f ms); longest busy stretch of the"
                " window's thread %5.2f ms (all on that thread: %6.2f ms); scroll by a view %5.2f ms (back to back %5.2f ms); canvas holds"
                " %.1f MiB of pixels, resident %.0f MiB\n",
                measures, in_view.to_drawn / runs, in_view.to_canvas / runs, in_view.landed_tile / runs, hand / runs, in_view.worst_gap,
                sync_total / runs, scroll, rushed, p.preview().held_pixels() * 4.0 / (1 << 20), rss_mib());
    in_view.print();
    // A note typed in the last row, below the view, where nothing in view changes.
    for (int r = 0; r < 6; ++r)
      timed_refresh(below, [&] { tk.call({text, "insert", "end - 2 lines linestart", "1 "}); });
    std::printf("  a note typed below the view: debounce -> canvas drawn %6.2f ms, all settled %6.2f ms\n",
                below.to_drawn / below.runs, below.to_canvas / below.runs);
    below.print();
  }
  // What a user sees of the debounce's refresh at each length, idle and with a busy process
  // per CPU: a note typed in view, debounce -> canvas drawn.
  for (const int load : {0, usable_cpus()}) {
    for (int measures : {100, 1000, 4000}) {
      tk.call({text, "delete", "1.0", "end"});
      tk.call({text, "insert", "1.0", body_of(measures)});
      p.refresh_now();
      tk.eval("update");
      const int runs = measures >= 4000 ? 4 : measures >= 1000 ? 6 : 12;
      std::vector<double> drawn;
      Stages all;
      {
        const bench::BusyLoad busy(load);
        for (int r = 0; r < runs; ++r) {
          const double before = all.to_drawn;
          timed_refresh(all, [&] {
            if (r % 2 == 0)
              tk.call({text, "insert", "4.0", "1 "});
            else
              tk.call({text, "delete", "4.0", "4.2"});
          });
          drawn.push_back(all.to_drawn - before);
        }
      }
      std::sort(drawn.begin(), drawn.end());
      std::printf("Tk live %4d measures, %d busy processes: canvas drawn %+6.1f ms after the %d ms debounce (median;"
                  " worst %+6.1f)\n",
                  measures, load, drawn[drawn.size() / 2], app::DEBOUNCE_MS, drawn.back());
      all.print();
    }
  }
  app.tk().eval("destroy .");
  std::filesystem::remove_all(user_dir);
  return 0;
}
