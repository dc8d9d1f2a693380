// Responsiveness of the audio dialogs: the longest stall of the GUI thread while an analysis
// and then a transcription of a 3-minute recording run in the background, measured as the
// largest gap between ticks of a 5 ms timer on the offscreen platform. The draft uses the
// light engine (the transcription model in the build folder).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "bench/offscreen_screen.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/audio_dialogs_probe.h"
#include "numbra/ui_qt/audio_line.h"
#include "numbra/ui_qt/draft_dialog.h"
#include "numbra/ui_qt/main_window.h"
#include "tests/fixtures/synth.h"

namespace {

using Clock = std::chrono::steady_clock;

// The largest gap between two ticks while it watches, in milliseconds.
class StallMeter {
 public:
  StallMeter() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      worst_ = std::max(worst_, std::chrono::duration<double, std::milli>(now - last_).count());
      last_ = now;
    });
  }
  void begin() {
    worst_ = 0;
    last_ = Clock::now();
    timer_.start();
  }
  double end() {
    timer_.stop();
    return worst_;
  }

 private:
  QTimer timer_;
  Clock::time_point last_;
  double worst_ = 0;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  setenv("NUMBRA_DATA_DIR", NUMBRA_BUILD_DIR, 0);
  setenv("NUMBRA_AUDIO_CACHE", "off", 1);
  char tmpl[] = "/tmp/numbra-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("NUMBRA_USER_DIR", dir.c_str(), 1);
  bench::use_offscreen_desktop(dir);
  std::ofstream(std::filesystem::path(dir) / "settings.json") << R"({"audio": {"engine": "light"}})";
  const std::string path = dir + "/song.wav";
  // 23 rounds of four two-second chords over a click track: 184 s.
  synth::write_wav(path, synth::song({{60, 0}, {65, 0}, {67, 0}, {57, 1}}, 23, 120, 4));

  QApplication app(argc, argv);
  numbra::ui_qt::MainWindow window("studio");
  window.show();
  QTest::qWait(500);
  StallMeter meter;

  auto t0 = Clock::now();
  window.audio_line().open_dialog(path);
  const double open_ms = seconds_since(t0) * 1000;
  numbra::ui_qt::AudioDialog* dialog = window.audio_line().dialog();
  meter.begin();
  const bool analysed = QTest::qWaitFor([&] { return dialog->analysis().has_value() || !dialog->is_busy(); }, 120000);
  const double analysis_stall = meter.end();
  const double analysis_s = seconds_since(t0);
  if (!analysed || !dialog->analysis()) {
    std::fprintf(stderr, "the analysis did not finish\n");
    return 1;
  }
  std::printf("recording: %.0f s\n", dialog->analysis()->source_duration);
  std::printf("analysis: dialog built and job started in %.1f ms, result after %.2f s, longest GUI stall %.1f ms\n",
              open_ms, analysis_s, analysis_stall);

  t0 = Clock::now();
  numbra::ui_qt::AudioDialogProbe(*dialog).draft_button()->click();
  const double draft_open_ms = seconds_since(t0) * 1000;
  numbra::ui_qt::DraftDialog* drafting = dialog->draft_dialog();
  if (!drafting) {
    std::fprintf(stderr, "no draft dialog (is a transcription engine installed?)\n");
    return 1;
  }
  meter.begin();
  const numbra::ui_qt::DraftDialogProbe draft_probe(*drafting);
  const bool drafted =
      QTest::qWaitFor([&] { return drafting->draft().has_value() || !draft_probe.job()->is_running(); }, 600000);
  QTest::qWait(200);  // the last poll
  const double draft_stall = meter.end();
  const double draft_s = seconds_since(t0);
  if (!drafted || !drafting->draft()) {
    std::fprintf(stderr, "the draft did not finish: %s\n", draft_probe.phase_label()->text().toStdString().c_str());
    return 1;
  }
  std::printf("transcription: dialog built and job started in %.1f ms, draft after %.2f s (%d notes), longest GUI stall %.1f ms\n",
              draft_open_ms, draft_s, drafting->draft()->note_count, draft_stall);
  std::printf("target: longest stall while a job runs <= 50 ms\n");
  window.audio_line().close_dialog();
  std::filesystem::remove_all(dir);
  return 0;
}
