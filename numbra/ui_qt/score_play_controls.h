#pragma once
// The score play controls: the score play bar and the play menu's two items over the
// window's one ScorePlayService, its 60 ms polling, the preview's play keys (Space, the
// measure span, a note's audition), and the key-map pad's dock; the pad plays at the score's
// volume. The window reaches the controls through the calls below and answers them through
// their Host; the preview's playhead is shared with the segment play bar, and the two never
// sound together.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QIcon>
#include <QObject>

#include "numbra/shell/commands.h"
#include "numbra/app/score_play.h"
#include "numbra/app/score_play_service.h"
#include "numbra/ui_qt/key_pad_dock.h"

class QAction;
class QTimer;
class QWidget;

namespace numbra {
struct Note;
}

namespace numbra::ui_qt {

class PreviewView;
class ScorePlayBar;

inline constexpr double NOTE_AUDITION_SECONDS = 0.35;

class ScorePlayControls final : public QObject {
  Q_OBJECT
 public:
  struct Host {
    std::function<void(const std::string& message, bool error)> status;
    std::function<QIcon(std::string_view name, std::string_view color_key)> icon;
    // The sidebar's annotation mode; the pad shows in "delta".
    std::function<std::string()> annotation_mode;
    // The preview pane comes first: Space steps and appends notes instead of playing.
    std::function<bool()> preview_is_main;
    // The segment play bar makes way before the score sounds.
    std::function<void()> stop_segment;
    std::function<void()> save_prefs;
    // The pad's volume slider moves often: its save waits for the layout save's delay.
    std::function<void()> save_prefs_later;
    // Space with the preview first: text at the editor's cursor, or right behind a note's
    // head and tail with the preview refreshed at once.
    std::function<void(const std::string& text)> insert_at_cursor;
    std::function<void(const Note& note, const std::string& text)> insert_after_note;
    // Brings the preview to the text typed since it was drawn, the selection on the same
    // note; false (said on the status line) when the typing removed that note.
    std::function<bool()> catch_up;
  };

  // `window` is the frame, handed on to the pad's dock. The frame owns the controls as a
  // member, so they go before its widgets and none of their last signals reaches them.
  ScorePlayControls(Host host, app::ScorePlayService::Options options, QWidget* window);
  ~ScorePlayControls() override;

  // ---- building and wiring, in the frame's order
  ScorePlayBar* build_bar();
  // The play menu's commands, the preview's Space and play-from-measure, and their enabled
  // test, in the window's registry; the bar's play button shows the play command's state.
  void register_commands(shell::CommandRegistry& commands);
  void set_menu_actions(QAction* play, QAction* stop);
  // The timer, the actions and the preview's play keys; the pad's place and the icons follow.
  void wire(PreviewView* preview);
  void refresh_icons();

  // ---- the score's plan, given by each preview refresh
  // Before a refresh lands: playback stops in every state; paused playback remembers its
  // measure, to resume there in the new plan. The bar waits for the refresh_bar that follows.
  void stop_for_refresh();
  // The refreshed score's plan (nothing when it failed to render).
  void set_plan(std::shared_ptr<const app::ScorePlayPlan> plan);
  // Judges what the bar and the menu item show.
  void refresh_bar();

  // ---- what the user does
  // The play button and the menu item: start, pause or resume.
  void press_play();
  // The stop button and the menu item: "nothing plays" when nothing does.
  void press_stop();
  void stop(bool announce = false);
  // Score playback makes way for the segment bar.
  void stop_for_segment();
  void play_span(int count);
  void preview_space();
  void toggle_via_space();
  void audition_note();
  void set_volume(double value);
  void set_timbre(const std::string& name);
  // One poll, as the timer runs it; a sample of sounding playback as a poll shows it.
  void poll();
  void show_sample(const app::ScorePoll& sample);

  // Why score playback cannot sound ("" when it can); tests replace it.
  void set_unavailable_reason(std::function<std::string()> reason) { _unavailable = std::move(reason); }

  app::PlayState state() const { return _service.state(); }
  bool playing() const { return _playing; }
  bool polling() const;
  double volume() const { return _service.volume(); }
  std::string timbre() const { return _service.timbre(); }
  // The score's plan, and the one the service holds (a span's or an audition's, or the score's).
  const std::shared_ptr<const app::ScorePlayPlan>& plan() const { return _plan; }
  std::shared_ptr<const app::ScorePlayPlan> sounding_plan() const { return _service.plan(); }
  std::optional<int> resume_measure() const { return _resume_measure; }
  std::optional<double> resume_position() const { return _resume_pos; }

  ScorePlayBar* bar() const { return _bar; }
  QAction* play_action() const { return _act_play; }
  QAction* stop_action() const { return _act_stop; }
  KeyPadDock& pad_dock() { return _pad_dock; }

 private:
  // Stops the player, its timer and the lent pad audio; the bar and status are the caller's.
  void halt();
  bool busy() const;
  void refresh_play_icon();
  void update_time_label(const std::optional<app::ScorePoll>& sample = std::nullopt);
  void set_slider_range(double seconds);
  void set_slider_value(int value);
  void start_polling();
  // Playing now: poll, time label and bar follow.
  void mark_playing();
  void lend_pad_audio(bool to_score);
  bool start_fresh_plan(std::shared_ptr<const app::ScorePlayPlan> plan, const std::string& status);
  void space_insert();
  void on_slider_press();
  void on_slider_moved();
  void on_slider_release();
  void on_pad_volume(double value);

  Host _host;
  app::ScorePlayService _service;
  std::shared_ptr<const app::ScorePlayPlan> _plan;
  std::optional<int> _resume_measure;
  std::optional<double> _resume_pos;
  bool _dragging = false;
  bool _playing = false;
  std::function<std::string()> _unavailable = app::score_play_unavailable_reason;
  QTimer* _timer = nullptr;
  PreviewView* _preview = nullptr;
  ScorePlayBar* _bar = nullptr;
  // Whether the score can be played now: the play command's test, told to the registry.
  bool _playable = true;
  shell::CommandRegistry* _commands = nullptr;
  QAction* _act_play = nullptr;
  QAction* _act_stop = nullptr;
  KeyPadDock _pad_dock;
};

}  // namespace numbra::ui_qt
