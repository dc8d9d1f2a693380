// The window's play paths:
//   SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null QT_QPA_PLATFORM=offscreen ./bench_qt_play
// 1. A key press sent to the key-map pad widget (through an application filter, as the
//    window hands it over) until the first non-zero sample reaches the device: mean and worst
//    in device periods and milliseconds (20 ms device).
// 2. What one 60 ms score poll tick costs the GUI thread on a 100-measure score: slider,
//    time label, playhead on the preview and the bar refresh, for every note in turn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QtTest/QTest>

#include "bench/offscreen_screen.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_play_controls.h"
#include "numbra/ui_qt/score_editor.h"

using namespace numbra;
using namespace numbra::ui_qt;
using Clock = std::chrono::steady_clock;

namespace {

// Application-wide filter that hands key presses and releases to the pad's own key handler, so
// keys reach the pad the same way the window passes them on. Any other event passes through
// untouched.
class PadFilter final : public QObject {
 public:
  explicit PadFilter(DeltaHarmonicaPad* pad) : pad_(pad) {}
  bool eventFilter(QObject*, QEvent* e) override {
    // The && short-circuits, so non-key events never reach the pad. An event is swallowed only
    // when handle_app_key returns true.
    return (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) && pad_->handle_app_key(e);
  }

 private:
  DeltaHarmonicaPad* pad_;
};

// Wraps the device open so that every block the device pulls is counted and scanned. After each
// reset of first_sound to -1, it records the absolute frame index and wall time of the first
// non-zero sample. Returns 1 if a press brings no sound within two seconds.
int pad_latency() {
  std::atomic<long> pulled{0}, first_sound{-1}, period{0};
  std::atomic<long long> first_ns{0};
  audio::PadEnvironment env = audio::default_pad_environment();
  auto real_open = env.open_device;
  env.open_device = [&](int rate, int ms, int periods, audio::PullFn pull) {
    // This callback runs on the audio thread. pull fills the block first, so the scan sees exactly
    // the samples the device receives.
    return real_open(rate, ms, periods, [&, pull](float* out, long n) {
      pull(out, n);
      period = n;
      // base is the stream index of this block's first frame, which makes base + i an absolute
      // frame number comparable with at_press.
      const long base = pulled.fetch_add(n);
      // Once first_sound is set, later blocks are not scanned, so each press records only its
      // first sounding sample.
      if (first_sound.load() < 0)
        for (long i = 0; i < n; ++i)
          if (out[i] != 0.0f) {
            // first_ns is stored before first_sound. The main thread waits on first_sound, and
            // both atomics default to sequentially consistent order, so it reads the time of this
            // block.
            first_ns = Clock::now().time_since_epoch().count();
            first_sound = base + i;
            break;
          }
    });
  };
  DeltaHarmonicaPad pad(nullptr, std::move(env));
  PadFilter filter(&pad);
  qApp->installEventFilter(&filter);
  pad.show();
  QTest::qWait(400);  // shown: device open, samples warming
  const Qt::Key keys[] = {Qt::Key_Z, Qt::Key_X, Qt::Key_C, Qt::Key_V, Qt::Key_B, Qt::Key_N, Qt::Key_M};
  const int runs = 21;
  double total = 0, worst = 0, wall_total = 0, wall_worst = 0;
  for (int r = 0; r < runs; ++r) {
    const Qt::Key key = keys[r % 7];
    const QString text = QString(QChar(key)).toLower();
    first_sound = -1;
    // first_sound - at_press counts the frames from the press to the sound. For example, at_press
    // 88200 and first_sound 89082 give 882 frames, one 20 ms period at 44100 Hz.
    const long at_press = pulled.load();
    const auto pressed = Clock::now();
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    // sendEvent passes through the application's event filters, so PadFilter takes the press
    // before the pad does.
    QApplication::sendEvent(&pad, &down);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (first_sound.load() < 0 && Clock::now() < deadline) std::this_thread::yield();
    if (first_sound.load() < 0) {
      std::puts("pad: no sound reached the device");
      return 1;
    }
    const double frames = static_cast<double>(first_sound.load() - at_press);
    total += frames;
    worst = std::max(worst, frames);
    // first_ns holds a steady_clock count. It is rebuilt as a Clock::duration and subtracted from
    // the press time, both measured since the same epoch.
    const double wall = std::chrono::duration<double, std::milli>(Clock::duration(first_ns.load()) - pressed.time_since_epoch()).count();
    wall_total += wall;
    wall_worst = std::max(wall_worst, wall);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&pad, &up);
    // The wait lets the release be processed by the event loop before the next press.
    QTest::qWait(80);
  }
  const double p = static_cast<double>(period.load());
  const double mean = total / runs;
  // period is the size of the last block pulled. Every millisecond figure assumes 44100 frames a
  // second.
  std::printf("pad key press -> first sample (%d presses, period %.0f frames = %.2f ms):\n", runs, p, p * 1000 / 44100);
  std::printf("  stream frames after the press: mean %.2f periods (%.2f ms), worst %.2f periods (%.2f ms)\n",
              mean / p, mean * 1000 / 44100, worst / p, worst * 1000 / 44100);
  const double period_ms = p * 1000 / 44100;
  std::printf("  wall clock press -> block with sound: mean %.2f ms (%.2f periods), worst %.2f ms (%.2f periods)\n",
              wall_total / runs, wall_total / runs / period_ms, wall_worst, wall_worst / period_ms);
  qApp->removeEventFilter(&filter);
  return 0;
}

// Builds a score of 25 lines at four measures each, 100 measures in all. Then, for each planned
// note, it feeds a synthetic Playing poll placed at that note's start and times show_sample plus
// the event processing that follows.
void playhead_tick_cost() {
  MainWindow w;
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) std::fprintf(stderr, "the window was not exposed; figures may be off\n");
  QString body;
  for (int line = 0; line < 25; ++line) body += "1 2 3 4 | 5 6 7 1' | 1' 7 6 5 | 4 3 2 1 |\n";
  const MainWindowProbe probe(w);
  probe.bpm_edit()->setText("120");
  probe.editor()->setPlainText(body);
  // Refreshes at once so that the play plan exists without waiting for the debounce.
  probe.refresh_now();
  const auto plan = w.score_play().plan();
  if (!plan || plan->events.empty()) {
    std::puts("playhead: no plan");
    return;
  }
  double total = 0, worst = 0;
  std::size_t ticks = 0;
  for (const app::ScoreEvent& e : plan->events) {
    app::ScorePoll sample;
    sample.state = app::PlayState::Playing;
    sample.position = e.start;
    sample.duration = plan->seconds;
    sample.note_key = e.key();
    const auto t0 = Clock::now();
    w.score_play().show_sample(sample);
    QCoreApplication::processEvents();  // the repaint the tick causes
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    total += us;
    worst = std::max(worst, us);
    ++ticks;
  }
  // Adds one to the last event's measure, which assumes measures are numbered from zero.
  std::printf("playhead tick on %d measures, %zu notes, %d page(s): mean %.0f us, worst %.0f us\n",
              static_cast<int>(plan->events.back().measure + 1), ticks, probe.preview()->page_count(), total / ticks, worst);
}

}  // namespace

// The audio variables are set only when they are unset, so the caller's choice wins. The exit code
// is pad_latency's, even though the playhead figures are printed after it.
int main(int argc, char** argv) {
  if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "disk", 1);
  if (!std::getenv("SDL_DISKAUDIOFILE")) setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  char tmpl[] = "/tmp/numbra-bench-XXXXXX";
  if (const char* dir = mkdtemp(tmpl)) {
    setenv("NUMBRA_USER_DIR", dir, 1);
    bench::use_offscreen_desktop(dir);
  }
  QApplication app(argc, argv);
  const int code = pad_latency();
  playhead_tick_cost();
  return code;
}
