#pragma once
// The segment play bar of a drafted tab: plays the tab's span of its source recording through
// the bar's own PlayService, polls it every 60 ms, and has the drafted note that sounds lit in
// the preview. It is shown only for a tab that carries a play context; the window reaches it
// through the calls below and answers it through its Host.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QFrame>
#include <QIcon>

#include "numbra/app/play_service.h"
#include "numbra/app/playback.h"

class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace numbra::ui_qt {

class ElidedLabel;

class SegmentPlayBar final : public QFrame {
  Q_OBJECT
 public:
  struct Host {
    // The active document's context when its index is not empty, else nothing.
    std::function<const app::PlayContext*()> active_context;
    std::function<std::string()> body;
    std::function<void(const std::string& message, bool error)> status;
    std::function<QIcon(std::string_view name, std::string_view color_key)> icon;
    // Score playback makes way before the segment sounds (a start or a seek).
    std::function<void()> stop_score;
    // The preview's one playhead, shared with score playback: light a key (scrolled into
    // view), or let it go unless the score plays.
    std::function<void(const app::PlayKey& key)> light_playhead;
    std::function<void()> release_playhead;
  };

  explicit SegmentPlayBar(Host host, QWidget* parent = nullptr);
  ~SegmentPlayBar() override;

  // Shows or hides the bar for the active tab and judges its context again.
  void update_bar();
  // Stops the player and the polling; keeping the bar rewrites only the time label.
  void teardown(bool keep_bar = false);
  // Score playback starts: a running player stops and the bar follows, the playhead stays.
  void stop_for_score();
  void refresh_icons();
  // One poll, as the timer runs it.
  void poll();

  bool sounding() const { return _service.player() != nullptr; }
  bool polling() const;
  const std::string& invalid_reason() const { return _invalid_reason; }

  QPushButton* toggle_button() const { return _toggle; }
  QPushButton* stop_button() const { return _stop; }
  QSlider* slider() const { return _slider; }
  QLabel* time_label() const { return _time; }
  ElidedLabel* info_label() const { return _info; }

 private:
  double duration() const;
  void update_time_label(const std::optional<audio::PlayerSnapshot>& snapshot = std::nullopt);
  void set_slider_range(double seconds);
  void invalidate(const std::string& reason);
  void enable_controls(bool on);
  void ensure_polling();
  void on_toggle();
  void on_stop();
  void on_slider_press();
  void on_slider_moved();
  void on_slider_release();

  Host _host;
  app::PlayService _service;
  QTimer* _timer = nullptr;
  bool _dragging = false;
  // The invalidation reason last shown; empty while the context is valid.
  std::string _invalid_reason;

  QPushButton* _toggle = nullptr;
  QPushButton* _stop = nullptr;
  QSlider* _slider = nullptr;
  QLabel* _time = nullptr;
  ElidedLabel* _info = nullptr;
};

}  // namespace numbra::ui_qt
