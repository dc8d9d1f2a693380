// Figures for the Tk window's live preview: a keystroke's redraw after the debounce, from the
// editor text to the updated canvas, for a 100-measure score at 100 % and at scaled zooms,
// with the share spent in Lanczos scaling (only the rows that changed are rescaled), and the
// whole canvas step of a zoom or size change. Needs a display: run under xvfb-run.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/score_body.h"
#include "numbra/gui/app.h"
#include "numbra/shell/refresh.h"

using namespace numbra;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using bench::body_of;

}  // namespace

int main() {
  // A user folder of its own: no draft to offer, nothing of the user's touched.
  char user_dir[] = "/tmp/numbra-bench-XXXXXX";
  if (!::mkdtemp(user_dir)) return 1;
  ::setenv("NUMBRA_USER_DIR", user_dir, 1);
  gui::NumbraApp app;
  gui::Tk& tk = app.tk();
  tk.eval("after 200; update");
  const std::string text = ".ws.ed.area.text";
  tk.call({text, "delete", "1.0", "end"});
  tk.call({text, "insert", "1.0", body_of(100)});
  tk.eval("update");
  for (const char* page_mode : {"长图", "分页"}) {
    tk.set_var("page_mode_var", page_mode);
    for (const char* zoom : {"100%", "适应宽度", "75%", "150%"}) {
      tk.set_var("zoom_var", zoom);
      app.refresh_now();
      tk.eval("update");
      const int runs = 15;
      double total = 0, scale = 0, core = 0;
      for (int r = 0; r < runs; ++r) {
        // One keystroke in the middle of the score: a note typed, then taken back.
        if (r % 2 == 0)
          tk.call({text, "insert", "51.0", "1 "});
        else
          tk.call({text, "delete", "51.0", "51.2"});
        const auto t0 = Clock::now();
        app.refresh_now();
        tk.eval("update idletasks");
        total += ms_since(t0);
        scale += app.preview().last_scale_ms();
        // The toolkit-free part alone, for comparison.
        const auto t1 = Clock::now();
        (void)shell::refresh_preview(app.body_text(), {"基准", "C", "4/4", "96"}, {}, zoom, shell::TK_REFRESH);
        core += ms_since(t1);
      }
      // The canvas part alone for a new zoom or size: the whole page scaled and handed over.
      double show = 0;
      for (int r = 0; r < 5; ++r) {
        const auto t2 = Clock::now();
        app.preview().show_image(zoom);
        tk.eval("update idletasks");
        show += ms_since(t2) / 5;
      }
      const auto& page = *app.preview().last_ok_img();
      std::printf("%s %-8s page %4dx%-5d  keystroke->canvas %6.2f ms  (Lanczos %5.2f ms = %4.1f %%; core refresh %6.2f ms; full canvas show %6.2f ms)\n",
                  page_mode, zoom, page.width(), page.height(), total / runs, scale / runs,
                  total > 0 ? 100.0 * scale / total : 0.0, core / runs, show);
    }
  }
  app.tk().eval("destroy .");
  std::filesystem::remove_all(user_dir);
  return 0;
}
