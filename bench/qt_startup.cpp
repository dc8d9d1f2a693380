// Start-up of the Qt window: from process start to the main window's first painted frame
// and to its first painted preview of the score, on the offscreen platform, and the peak
// memory of the process by then; beside it, a bare Qt main window of the same size to its
// first painted frame. The window's own part is the preview's time less the preview's
// debounce, which the window waits on purpose. The program runs itself several times (each
// a fresh process) and prints every run and the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include "bench/offscreen_screen.h"
#include "bench/startup_runs.h"
#include "numbra/app/preview.h"
#include "numbra/ui_qt/bootstrap.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"

namespace {

// Milliseconds from process start at main's entry, with the application, with the window
// shown, at its first painted frame.
double g_main = 0, g_app = 0, g_shown = 0, g_first_frame = 0;

// Prints the figures once the watched paint has been handled and the frame flushed.
void report_and_quit() {
  QTimer::singleShot(0, [] {
    std::printf("%.1f %ld %.1f %.1f %.1f %.1f\n", bench::ms_since_process_start(), bench::peak_rss_kib(), g_main, g_app, g_shown,
                g_first_frame);
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
}

// The first paint of any widget; with `preview`, then the first paint of the preview's
// viewport that shows the score's notes.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(bool preview) : preview_(preview) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return QObject::eventFilter(watched, event);
    if (g_first_frame == 0) {
      g_first_frame = bench::ms_since_process_start();
      if (!preview_) report_and_quit();
    }
    if (preview_ && !done_) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<numbra::ui_qt::MainWindow*>(w)) {
          numbra::ui_qt::PreviewView* view = numbra::ui_qt::MainWindowProbe(*window).preview();
          if (view && watched == view->viewport() && !view->hits().empty()) {
            done_ = true;
            report_and_quit();
          }
        }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool preview_;
  bool done_ = false;
};

int run_once(bool bare) {
  // The same order as the program's own start: rounding policy before the application.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  int argc = 1;
  char name[] = "qt_startup";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  g_app = bench::ms_since_process_start();
  PaintWatch probe(!bare);
  app.installEventFilter(&probe);
  std::unique_ptr<QMainWindow> plain;
  if (bare) {
    plain = std::make_unique<QMainWindow>();
    plain->setCentralWidget(new QLabel(QStringLiteral("Vellastro")));
    plain->resize(1280, 800);
    plain->show();
  } else if (numbra::ui_qt::run_gui_qt("studio") != 0) {
    // With an application already there the start function shows the window and returns.
    return 1;
  }
  g_shown = bench::ms_since_process_start();
  return QApplication::exec();
}

struct Run {
  double done = 0, main = 0, app = 0, shown = 0, first_frame = 0;
  long kib = 0;
};

std::optional<Run> spawn(const char* self, const char* mode) {
  const std::optional<std::string> reply = bench::run_self(self, mode);
  if (!reply) return std::nullopt;
  Run r;
  if (std::sscanf(reply->c_str(), "%lf %ld %lf %lf %lf %lf", &r.done, &r.kib, &r.main, &r.app, &r.shown,
                  &r.first_frame) != 6)
    return std::nullopt;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--once") == 0 || std::strcmp(argv[1], "--bare") == 0)) {
    g_main = bench::ms_since_process_start();
    return run_once(std::strcmp(argv[1], "--bare") == 0);
  }

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/numbra-bench-XXXXXX";
  const std::string user_dir = mkdtemp(tmpl);
  setenv("NUMBRA_USER_DIR", user_dir.c_str(), 1);
  bench::use_offscreen_desktop(user_dir);

  std::vector<double> firsts, previews, bares;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    const std::optional<Run> r = spawn(argv[0], "--once");
    const std::optional<Run> b = spawn(argv[0], "--bare");
    if (!r || !b) {
      std::fprintf(stderr, "run %d gave no figure\n", i + 1);
      return 1;
    }
    firsts.push_back(r->first_frame);
    previews.push_back(r->done);
    bares.push_back(b->done);
    peak = std::max(peak, r->kib);
    std::printf("qt start-up run %d: first frame %6.1f ms, preview painted %6.1f ms (main %.0f, application %.0f, "
                "window shown %.0f), peak memory %6.1f MiB; bare window %6.1f ms\n",
                i + 1, r->first_frame, r->done, r->main, r->app, r->shown, r->kib / 1024.0, b->done);
  }
  std::filesystem::remove_all(user_dir);
  const double window = bench::median(previews) - numbra::app::DEBOUNCE_MS, bare = bench::median(bares);
  std::printf("qt start-up median of %d: first frame %.1f ms, preview painted %.1f ms, peak memory up to %.1f MiB\n",
              runs, bench::median(firsts), bench::median(previews), peak / 1024.0);
  std::printf("qt start-up: the window's own part %.1f ms (preview painted less the %d ms debounce), "
              "bare Qt window %.1f ms: %.2fx\n",
              window, numbra::app::DEBOUNCE_MS, bare, window / bare);
  return 0;
}
