#pragma once
// The draft dialog: turns the analysed recording into a first draft score on a background
// job, previews it read-only with its statistics, copies it and hands it to the window,
// which opens it as a new tab. Closing it is the way to stop a running generation.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>

#include "numbra/app/json_values.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/types.h"
#include "numbra/shell/job_driver.h"
#include "numbra/ui_qt/audio_callbacks.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace numbra::ui_qt {

class DraftDialog : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    std::optional<audio::AudioAnalysis> analysis;
    std::string theme_id = "studio";
    std::optional<audio::DraftOptions> options;  // prepared by the analysis dialog
    InsertFn on_insert;
    StatusFn on_status;
  };

  DraftDialog(QWidget* parent, std::string path, Options options);
  ~DraftDialog() override;

  void start();
  void done(int result) override;

  // The last finished draft; none while one is generating.
  const std::optional<audio::NumbraDraft>& draft() const { return _draft; }

 private:
  friend struct DraftDialogProbe;

  std::string _path;
  Options _opts;
  app::Json _audio_prefs;
  std::vector<std::pair<std::string, std::string>> _engines;
  std::optional<audio::NumbraDraft> _draft;
  QTimer* _poll_timer = nullptr;
  shell::DraftJobDriver _jobs;

  QComboBox* _engine_box = nullptr;
  QComboBox* _grid_box = nullptr;
  QComboBox* _range_box = nullptr;
  QComboBox* _measures_box = nullptr;
  QComboBox* _shift_box = nullptr;
  QLabel* _phase_label = nullptr;
  QProgressBar* _progress = nullptr;
  QPlainTextEdit* _preview = nullptr;
  QLabel* _stats_label = nullptr;
  QLabel* _warn_label = nullptr;
  QPushButton* _btn_regenerate = nullptr;
  QPushButton* _btn_copy = nullptr;
  QPushButton* _btn_close = nullptr;
  QPushButton* _btn_insert = nullptr;

  audio::DraftOptions _draft_options() const;
  double _beat_shift() const;
  void _on_progress(const audio::Progress& m);
  void _on_done(const audio::DraftDone& m);
  void _on_failed(const audio::Failed& m);
  void _on_cancelled(const audio::Cancelled& m);
  void _insert();
  void _copy_text();
  void _status(const std::string& message, bool error = false);
  void _build();
  void _initial_choices();
};

}  // namespace numbra::ui_qt
