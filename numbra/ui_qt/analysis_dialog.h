#pragma once
// The audio analysis dialog: analyses one recording on a background job, shows key, tempo,
// metre and tuning with the waveform strip, lets the user correct them, fills them into the
// window's score header and opens the draft dialog. It knows nothing of the window: the
// window's audio line hands it its theme and three callbacks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "numbra/app/json_values.h"
#include "numbra/audio/analysis/job.h"
#include "numbra/audio/types.h"
#include "numbra/shell/analysis_card.h"
#include "numbra/shell/job_driver.h"
#include "numbra/ui_qt/audio_callbacks.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace numbra::ui_qt {

class DraftDialog;
class WaveformView;

inline constexpr const char* DRAFT_BUTTON_TEXT = "生成简谱初稿…";
inline constexpr const char* DRAFT_TOOLTIP_READY =
    "把这段音频转成简谱初稿（主旋律 + 每小节和弦），先预览，确认后再插入新标签页。";
inline constexpr const char* DRAFT_TOOLTIP_NO_ENGINE = "还没装转谱引擎，装一下：\n%s";
inline constexpr const char* DRAFT_TOOLTIP_BEFORE_ANALYSIS = "先等分析完成，再生成简谱初稿。";

class AudioDialog : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    std::string theme_id = "studio";
    ApplyFn on_apply;
    StatusFn on_status;
    InsertFn on_insert;
    std::optional<audio::AnalysisOptions> options;
    // The analysis work; the cached analysis of the file when empty.
    audio::AudioJob::Analyzer analyzer;
  };

  AudioDialog(QWidget* parent, std::string path, Options options);
  ~AudioDialog() override;

  void start(bool use_cache = true, std::optional<audio::AnalysisOptions> options = std::nullopt);
  bool is_busy() const;
  // Every route that closes the dialog ends here (its button, the close box, Escape).
  void done(int result) override;

  const std::string& path() const { return _path; }
  // The last finished analysis; it stands while a new one runs or after one fails.
  const std::optional<audio::AudioAnalysis>& analysis() const { return _analysis; }
  // The draft dialog while it is open.
  DraftDialog* draft_dialog() const;

 private:
  friend struct AudioDialogProbe;

  // ---- state
  std::string _path;
  Options _opts;
  std::string _theme_id;
  audio::AnalysisOptions _options;
  std::optional<audio::AudioAnalysis> _analysis;
  QTimer* _poll_timer = nullptr;
  shell::AnalysisJobDriver _jobs;
  bool _decoding = false;
  double _elapsed = 0.0;
  app::Json _audio_prefs;
  std::vector<std::pair<std::string, std::string>> _engines;
  QPointer<DraftDialog> _draft_dialog;
  std::vector<std::pair<double, double>> _file_waveform;
  double _file_duration = 0.0;

  // ---- widgets
  QLabel* _size_label = nullptr;
  QLineEdit* _start_edit = nullptr;
  QLineEdit* _end_edit = nullptr;
  QPushButton* _btn_reanalyze = nullptr;
  QPushButton* _btn_clear_span = nullptr;
  QPushButton* _btn_cancel = nullptr;
  QLabel* _phase_label = nullptr;
  QProgressBar* _progress = nullptr;
  QComboBox* _key_box = nullptr;
  QPushButton* _btn_relative = nullptr;
  QLineEdit* _bpm_edit = nullptr;
  QPushButton* _btn_half = nullptr;
  QPushButton* _btn_double = nullptr;
  QLabel* _bpm_conf_label = nullptr;
  QComboBox* _time_box = nullptr;
  QLabel* _metre_hint = nullptr;
  QLabel* _tuning_label = nullptr;
  WaveformView* _waveform = nullptr;
  QLabel* _warn_label = nullptr;
  QCheckBox* _fill_title_chk = nullptr;
  QPushButton* _btn_draft = nullptr;
  QPushButton* _btn_apply = nullptr;
  QPushButton* _btn_close = nullptr;

  // ---- behaviour
  void _on_progress(const audio::Progress& m);
  void _on_done(const audio::Done& m);
  void _on_failed(const audio::Failed& m);
  void _on_cancelled(const audio::Cancelled& m);
  void _remember_file_view(const audio::AudioAnalysis& a);
  void _fill_card(const audio::AudioAnalysis& a);
  void _draw_waveform();
  std::optional<shell::Span> _current_span() const;
  void _on_span_dragged(double start, double end);
  void _clear_span();
  std::optional<shell::KeyPair> _selected_key() const;
  void _flip_relation();
  void _scale_bpm(double factor);
  app::Json _payload() const;
  void _apply();
  bool _draft_ready() const;
  std::string _draft_tip() const;
  void _refresh_draft_btn();
  void _open_draft();
  void _cancel_job();
  void _status(const std::string& message, bool error = false);
  // The warning line in its warning or error look.
  void _set_warning(const std::string& text, bool error);
  std::string _file_name() const;
  void _build();
};

}  // namespace numbra::ui_qt
