// Start-up of the Tk window: from process start to its first painted preview of the score
// (the deferred start-up step's refresh drawn on the canvas), and the peak memory by then;
// beside it, a bare Tk window of the same size to its first drawn frame. The window's own
// part is the preview's time less the start-up step's deferral, which the window waits on
// purpose. Each run is a fresh process; prints every run and the medians. Needs a display:
// run under xvfb-run.
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/startup_runs.h"
#include "numbra/gui/app.h"
#include "numbra/gui/app_probe.h"
#include "numbra/gui/tk_bridge.h"

namespace {

int run_window() {
  numbra::gui::NumbraApp app;
  numbra::gui::NumbraAppProbe p{app};
  while (p.preview().render().hits.empty()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  app.tk().eval("update idletasks");  // the canvas drawn
  std::printf("%.1f %ld\n", bench::ms_since_process_start(), bench::peak_rss_kib());
  return 0;
}

int run_bare() {
  numbra::gui::Tk tk;
  tk.eval("wm title . Vellastro; wm geometry . 1280x800; pack [label .l -text Vellastro] -expand 1; update");
  std::printf("%.1f %ld\n", bench::ms_since_process_start(), bench::peak_rss_kib());
  return 0;
}

std::optional<std::pair<double, long>> spawn(const char* self, const char* mode) {
  const std::optional<std::string> reply = bench::run_self(self, mode);
  double ms = 0;
  long kib = 0;
  if (!reply || std::sscanf(reply->c_str(), "%lf %ld", &ms, &kib) != 2) return std::nullopt;
  return std::pair{ms, kib};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) return run_window();
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return run_bare();

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/numbra-bench-XXXXXX";
  const std::string user_dir = mkdtemp(tmpl);
  setenv("NUMBRA_USER_DIR", user_dir.c_str(), 1);
  std::vector<double> windows, bares;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    const auto w = spawn(argv[0], "--once");
    const auto b = spawn(argv[0], "--bare");
    if (!w || !b) {
      std::fprintf(stderr, "run %d gave no figure (is there a display?)\n", i + 1);
      return 1;
    }
    windows.push_back(w->first);
    bares.push_back(b->first);
    peak = std::max(peak, w->second);
    std::printf("tk start-up run %d: preview painted %6.1f ms, peak memory %6.1f MiB; bare window %6.1f ms\n", i + 1,
                w->first, w->second / 1024.0, b->first);
  }
  std::filesystem::remove_all(user_dir);
  const double window = bench::median(windows) - numbra::gui::STARTUP_DELAY_MS, bare = bench::median(bares);
  std::printf("tk start-up median of %d: preview painted %.1f ms, peak memory up to %.1f MiB\n", runs,
              bench::median(windows), peak / 1024.0);
  std::printf("tk start-up: the window's own part %.1f ms (preview painted less the %d ms start-up delay), "
              "bare Tk window %.1f ms: %.2fx\n",
              window, numbra::gui::STARTUP_DELAY_MS, bare, window / bare);
  return 0;
}
