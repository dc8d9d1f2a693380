/*
 * Writes a synthetic two-part tune as a WAV file in the given folder, opens it in the window's
 * audio dialog, selects a span and, when asked, runs the draft step, then returns the widget to
 * show. open_audio_screen waits up to 60 s for analysis and up to 120 s for a draft, and returns
 * null if the dialog is missing or either wait runs out.
 */
#include "tools/audio_screens.h"

#include <cmath>
#include <filesystem>
#include <vector>

#include <QPushButton>
#include <QtTest/QTest>

#include "numbra/audio/transcription/engine.h"
#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/audio_dialogs_probe.h"
#include "numbra/ui_qt/audio_line.h"
#include "numbra/ui_qt/draft_dialog.h"
#include "numbra/ui_qt/main_window.h"

namespace numbra::ui_qt {

namespace {

// A tune in C major at 100 BPM over a held bass, 48 bars long (about two minutes), so the
// waveform has a shape and the draft has notes.
void write_tune(const std::string& path) {
  const int rate = 22050;
  const double beat = 0.6;
  // -1 marks a rest; the m > 0 test skips it.
  const int melody[] = {60, 60, 67, 67, 69, 69, 67, -1, 65, 65, 64, 64, 62, 62, 60, -1};
  const int bass[] = {48, 53, 48, 43};
  const int bars = 48;
  // 48 bars x 4 beats x 0.6 s x 22050 Hz = 2,540,160 samples, about 115 s.
  std::vector<float> out(static_cast<std::size_t>(bars * 4 * beat * rate), 0.0f);
  auto tone = [&](int midi, double start, double length, double amp) {
    // MIDI number to Hz with note 69 at 440: 60 gives about 261.6 Hz.
    const double hz = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
    const auto first = static_cast<std::size_t>(start * rate);
    const auto n = static_cast<std::size_t>(length * rate);
    // Notes that would run past the buffer are cut off at its end.
    for (std::size_t k = 0; k < n && first + k < out.size(); ++k) {
      const double t = static_cast<double>(k) / rate;
      // A 10 ms linear attack, then an exponential decay.
      const double env = std::min(1.0, t / 0.01) * std::exp(-2.5 * t);
      double v = 0;
      // Four harmonics at 1/h amplitude, for a fuller tone than a sine.
      for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * hz * h * t) / h;
      out[first + k] += static_cast<float>(amp * env * v);
    }
  };
  for (int bar = 0; bar < bars; ++bar) {
    // Louder and softer passages, so the strip is not one flat band.
    const double level = 0.5 + 0.35 * std::sin(bar * 0.4);
    // The bass note changes every two bars and repeats after eight.
    tone(bass[(bar / 2) % 4], bar * 4 * beat, 4 * beat, 0.25 * level);
    for (int i = 0; i < 4; ++i) {
      // The 16-beat melody repeats every four bars.
      const int m = melody[(bar * 4 + i) % 16];
      if (m > 0) tone(m, (bar * 4 + i) * beat, beat * 0.9, 0.4 * level);
    }
  }
  audio::write_wav16(path, out, rate);
}

}  // namespace

QWidget* open_audio_screen(MainWindow& window, const std::string& folder, bool draft) {
  const std::string path = (std::filesystem::path(folder) / "小星星.wav").string();
  write_tune(path);
  window.audio_line().open_dialog(path);
  AudioDialog* dialog = window.audio_line().dialog();
  // Null if the dialog did not open or analysis took over 60 s.
  if (!dialog || !QTest::qWaitFor([&] { return dialog->analysis().has_value(); }, 60000)) return nullptr;
  const AudioDialogProbe probe(*dialog);
  probe.drag_span(30, 72);
  if (!draft) {
    // A short wait so the dialog repaints with the selected span.
    QTest::qWait(200);
    return dialog;
  }
  probe.draft_button()->click();
  DraftDialog* drafting = dialog->draft_dialog();
  // Null if no draft dialog opened or drafting took over 120 s.
  if (!drafting || !QTest::qWaitFor([&] { return drafting->draft().has_value(); }, 120000)) return nullptr;
  QTest::qWait(200);
  return drafting;
}

}  // namespace numbra::ui_qt
