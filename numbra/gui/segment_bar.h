#pragma once
// The Tk window's segment play bar under the preview: plays a drafted tab's source
// recording through the window's PlayService, polls it every 60 ms, and boxes the drafted
// note that sounds. The preview canvas tells it which page it shows and how page pixels map
// to canvas coordinates (PlayheadView); after every render it hands over the slot map and
// asks for the box again (redraw_playhead_from_key).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "numbra/app/play_service.h"
#include "numbra/app/playback.h"
#include "numbra/gui/tk_bridge.h"
#include "numbra/gui/widget_paths.h"

namespace numbra::gui {

struct PlayheadView {
  std::function<int()> page_shown;  // 1-based; absent: page 1
  // A page-pixel box as canvas coordinates (x1, y1, x2, y2); absent: unchanged.
  std::function<std::array<double, 4>(const imaging::Box&)> to_canvas;
};

class SegmentBar {
 public:
  struct Host {
    // The active document's context when it has a non-empty index, else nothing.
    std::function<const app::PlayContext*()> active_context;
    std::function<std::string()> body;
    std::function<void(const std::string& message, bool error)> status;
    std::function<void(const std::string& hint)> status_hint;
  };

  inline static const std::string& BAR = paths::PLAY_BAR;
  inline static const std::string& CANVAS = paths::CANVAS;

  SegmentBar(Tk& tk, app::PlayService& service, Host host);
  ~SegmentBar();
  SegmentBar(const SegmentBar&) = delete;
  SegmentBar& operator=(const SegmentBar&) = delete;

  void set_view(PlayheadView view) { view_ = std::move(view); }
  void set_slots(app::SlotMap slots) { slots_ = std::move(slots); }

  void update_bar();
  void update_time_label(std::optional<audio::PlayerSnapshot> snapshot = std::nullopt);
  double duration();
  void on_toggle();
  void on_stop();
  void teardown(bool keep_bar = false);
  void invalidate(const std::string& reason);
  void ensure_polling();
  void cancel_polling();
  void poll();
  void update_playhead(const audio::SpanEntry* entry);
  void redraw_playhead_from_key();
  void on_scale_press();
  void on_scale_motion();
  void on_scale_release();

  const std::optional<app::PlayKey>& playhead_key() const { return playhead_key_; }
  const std::string& invalid_reason() const { return invalid_reason_; }
  bool polling() const { return poll_id_.has_value(); }
  bool dragging() const { return dragging_; }

 private:
  void enable_controls(bool on);
  void status(const std::string& message, bool error = false);

  Tk& tk_;
  app::PlayService& service_;
  Host host_;
  PlayheadView view_;
  app::SlotMap slots_;
  std::optional<std::uint64_t> poll_id_;
  bool dragging_ = false;
  std::optional<app::PlayKey> playhead_key_;
  std::optional<int> page_hint_;
  std::string invalid_reason_;
};

}  // namespace numbra::gui
