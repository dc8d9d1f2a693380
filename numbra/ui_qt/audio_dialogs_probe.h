#pragma once
// A test probe for the audio dialogs: their widgets, jobs and the steps a test takes without
// a real drag or a missing engine. The dialogs' own code never uses it.
#include <optional>

#include "numbra/audio/types.h"
#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/draft_dialog.h"

namespace numbra::ui_qt {

// An analysis that runs until it is cancelled, after reporting `progress` of the key phase
// when one is given.
inline audio::AudioJob::Analyzer analysis_until_cancelled(std::optional<double> progress = {}) {
  return [progress](const std::string&, const audio::AnalysisOptions&, const audio::ProgressFn& report,
                    const audio::Event& cancel) -> audio::AudioAnalysis {
    if (progress) report(audio::PHASE_KEY, *progress);
    while (!cancel.wait(0.01)) {
    }
    throw audio::AudioCancelled(audio::PHASE_KEY);
  };
}

struct AudioDialogProbe {
  explicit AudioDialogProbe(AudioDialog& dialog) : d(dialog) {}
  AudioDialog& d;

  audio::AudioJob* job() const { return d._jobs.job(); }
  // span and progress
  QLabel* size_label() const { return d._size_label; }
  QLineEdit* start_edit() const { return d._start_edit; }
  QLineEdit* end_edit() const { return d._end_edit; }
  QPushButton* reanalyze_button() const { return d._btn_reanalyze; }
  QPushButton* cancel_button() const { return d._btn_cancel; }
  QLabel* phase_label() const { return d._phase_label; }
  WaveformView* waveform() const { return d._waveform; }
  // The strip's span dragged from `start` to `end` seconds.
  void drag_span(double start, double end) const { d._on_span_dragged(start, end); }
  // the card
  QLineEdit* bpm_edit() const { return d._bpm_edit; }
  QLabel* warn_label() const { return d._warn_label; }
  QCheckBox* fill_title_check() const { return d._fill_title_chk; }
  QPushButton* apply_button() const { return d._btn_apply; }
  // the draft button, judged again after the engines are forgotten
  QPushButton* draft_button() const { return d._btn_draft; }
  void forget_engines() const {
    d._engines.clear();
    d._refresh_draft_btn();
  }
  void open_draft() const { d._open_draft(); }
};

struct DraftDialogProbe {
  explicit DraftDialogProbe(DraftDialog& dialog) : d(dialog) {}
  DraftDialog& d;

  audio::DraftJob* job() const { return d._jobs.job(); }
  QComboBox* measures_box() const { return d._measures_box; }
  QLabel* phase_label() const { return d._phase_label; }
  QPlainTextEdit* preview() const { return d._preview; }
  QLabel* stats_label() const { return d._stats_label; }
  QPushButton* regenerate_button() const { return d._btn_regenerate; }
  QPushButton* insert_button() const { return d._btn_insert; }
  QPushButton* close_button() const { return d._btn_close; }
};

}  // namespace numbra::ui_qt
