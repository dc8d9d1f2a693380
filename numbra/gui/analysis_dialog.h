#pragma once
// The Tk audio front end: the analysis dialog, the file picker for a recording and the
// file-drop registration. The dialog knows nothing of the window: it gets the live colour
// map and three callbacks. Its job runs on a worker; the dialog drains the job's queue on
// the GUI thread every POLL_MS and never hands the worker anything of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numbra/app/json_values.h"
#include "numbra/audio/analysis/job.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/types.h"
#include "numbra/gui/dialog_widgets.h"
#include "numbra/gui/tk_bridge.h"
#include "numbra/shell/job_driver.h"

namespace numbra::gui {

inline constexpr int WAVEFORM_HEIGHT = 76;
inline constexpr const char* DRAFT_BUTTON_TEXT = "生成简谱初稿…";
inline constexpr const char* DRAFT_TOOLTIP_READY =
    "把这段音频转成简谱初稿（主旋律 + 每小节和弦），先预览，确认后再插入新标签页。\n"
    "转谱需要几秒到几十秒，期间可以取消。";
inline constexpr const char* DRAFT_TOOLTIP_BEFORE_ANALYSIS = "先等分析完成，再生成简谱初稿。";
std::string draft_tooltip_no_engine();

// What the window hands the dialogs. on_apply and on_insert answer whether the window
// filled the fields or opened the tab (declining and refusing answer false).
struct AudioCallbacks {
  std::function<bool(const app::Json& payload)> on_apply;
  std::function<void(const std::string& message, bool error)> on_status;
  std::function<bool(const audio::NumbraDraft& draft)> on_insert;
};

class DraftDialog;

class AudioAnalysisDialog : public DialogWidgets, public std::enable_shared_from_this<AudioAnalysisDialog> {
 public:
  // Builds the window and starts the first analysis (cache allowed).
  static std::shared_ptr<AudioAnalysisDialog> create(Tk& tk, const std::string& path, AudioCallbacks callbacks,
                                                     std::optional<audio::AnalysisOptions> options = std::nullopt);
  ~AudioAnalysisDialog();
  AudioAnalysisDialog(const AudioAnalysisDialog&) = delete;
  AudioAnalysisDialog& operator=(const AudioAnalysisDialog&) = delete;

  bool is_running() const { return jobs_.running(); }
  bool closed() const { return jobs_.closed(); }
  // The window still exists (a toolkit error counts as gone).
  bool exists();
  const std::string& path() const { return path_; }
  const std::optional<audio::AudioAnalysis>& analysis() const { return analysis_; }
  const std::shared_ptr<DraftDialog>& draft_dialog() const { return draft_; }

  void start(bool use_cache = true);
  void cancel();
  void close();

  // The payload "填入曲谱信息" hands on, and the options a draft dialog opens with.
  app::Json payload();
  audio::DraftOptions draft_options();

 private:
  AudioAnalysisDialog(Tk& tk, std::string path, AudioCallbacks callbacks, std::optional<audio::AnalysisOptions> options);
  void build();
  void bind_commands();

  void status(const std::string& message, bool error = false);
  // One turn of the job poll; true while more will come.
  bool poll() { return jobs_.poll(); }
  void on_progress(const audio::Progress& p);
  void on_done(const audio::AudioAnalysis& a);
  void on_cancelled();
  void fail(const std::string& message);
  void clear_pending_meta();
  void on_escape();

  std::optional<std::pair<int, std::string>> selected_key();
  void refresh_key_note();
  void refresh_candidates();
  void on_toggle_relative();
  void scale_bpm(double factor);
  void refresh_warnings();
  void save_choice(const std::string& which);

  std::optional<std::pair<double, double>> current_span();
  void remember_file_view();
  void reset_span();
  double time_at_x(double x);
  void on_wave_press(double x);
  void on_wave_drag(double x);
  void on_wave_release();
  void draw_waveform();

  void apply();
  void refresh_draft_btn();
  std::string draft_tip_text();
  void open_draft_dialog();
  void show_tip(const std::string& widget, const std::string& id);
  void hide_tip();

  std::string path_, name_, stem_;
  AudioCallbacks callbacks_;
  audio::AnalysisOptions options_;
  std::optional<audio::AudioAnalysis> analysis_;
  std::shared_ptr<JobPoll> poll_ = std::make_shared<JobPoll>(tk_);
  shell::AnalysisJobDriver jobs_;
  bool tip_open_ = false;
  std::shared_ptr<DraftDialog> draft_;
  bool decoding_ = false;
  app::Json prefs_;
  std::vector<std::pair<std::string, std::string>> engines_;
  std::vector<std::pair<double, double>> file_wave_;
  double file_duration_ = 0.0;
  std::optional<double> drag_anchor_;
  bool drag_moved_ = false;
  std::vector<std::pair<std::string, std::pair<int, std::string>>> key_map_;
};

// Splits a drop's data with Tcl's list rules (a path with blanks comes in braces); data that
// is no list is one path. Blank items are dropped.
std::vector<std::string> drop_paths(Tk& tk, const std::string& data);

// Registers the root and the widgets under it (at most 400 visited), menus and what they
// hold left out, as drop targets for files. False when the drag-and-drop extension is missing or nothing could be registered.
// The files of a drag are read while it enters, so a source that ends at the drop still
// hands them over; `on_unreadable` runs for a drop whose files could not be read at all.
bool install_drop_target(Tk& tk, const std::string& root,
                         std::function<void(const std::vector<std::string>&)> on_paths,
                         std::function<void(bool)> on_hover = {}, std::function<void()> on_unreadable = {});

// The open-file dialog for a recording; absent when the user cancels.
std::optional<std::string> analyze_audio_file(Tk& tk, const std::string& parent);

// The dialog, or nothing (after the warning box) when the audio components are missing.
std::shared_ptr<AudioAnalysisDialog> open_audio_dialog(Tk& tk, const std::string& path, AudioCallbacks callbacks,
                                                       std::optional<audio::AnalysisOptions> options = std::nullopt);

// The accepted recording suffixes, in the decoder's order (".wav" … ".aac").
std::vector<std::string> supported_audio_suffixes();

// The first existing recording among the paths (a supported suffix, any case).
std::optional<std::string> first_dropped_audio(const std::vector<std::string>& paths);

}  // namespace numbra::gui
