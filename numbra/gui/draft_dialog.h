#pragma once
// The Tk draft dialog: turns an analysed recording into a draft score on a DraftJob, shows
// the text with its statistics and warnings, copies it and hands it to the window.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/types.h"
#include "numbra/gui/dialog_widgets.h"
#include "numbra/gui/tk_bridge.h"
#include "numbra/shell/job_driver.h"

namespace numbra::gui {

class DraftDialog : public DialogWidgets, public std::enable_shared_from_this<DraftDialog> {
 public:
  using InsertFn = std::function<bool(const audio::NumbraDraft&)>;
  using StatusFn = std::function<void(const std::string&, bool)>;

  // Builds the window, transient for `master`, and starts the first generation.
  static std::shared_ptr<DraftDialog> create(Tk& tk, const std::string& master, const std::string& path,
                                             const audio::AudioAnalysis& analysis, const audio::DraftOptions& options,
                                             InsertFn on_insert, StatusFn on_status, std::function<void()> on_close);
  ~DraftDialog();
  DraftDialog(const DraftDialog&) = delete;
  DraftDialog& operator=(const DraftDialog&) = delete;

  bool is_running() const { return jobs_.running(); }
  bool closed() const { return jobs_.closed(); }
  bool exists();
  const audio::DraftOptions& options() const { return *base_; }
  const std::optional<audio::NumbraDraft>& draft() const { return draft_; }

  void start();
  void cancel();
  void close();

 private:
  DraftDialog(Tk& tk, std::string master, std::string path, audio::AudioAnalysis analysis, audio::DraftOptions options,
              InsertFn on_insert, StatusFn on_status, std::function<void()> on_close);
  void build();
  void bind_commands();

  audio::DraftOptions current_options();
  void status(const std::string& message, bool error = false);
  // One turn of the job poll; true while more will come.
  bool poll() { return jobs_.poll(); }
  void on_progress(const audio::Progress& p);
  void on_done(const audio::DraftDone& done);
  void on_cancelled();
  void fail(const std::string& message);
  void show_warnings();
  void set_busy(bool busy);
  void set_text(const std::string& text);
  void copy();
  void insert();
  void on_escape();

  std::string master_, path_, name_;
  audio::AudioAnalysis analysis_;
  std::unique_ptr<audio::DraftOptions> base_;
  InsertFn on_insert_;
  StatusFn on_status_;
  std::function<void()> on_close_;
  std::vector<std::pair<std::string, std::string>> engines_;
  std::shared_ptr<JobPoll> poll_ = std::make_shared<JobPoll>(tk_);
  shell::DraftJobDriver jobs_;
  std::optional<audio::NumbraDraft> draft_;
};

}  // namespace numbra::gui
