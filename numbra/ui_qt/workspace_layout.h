#pragma once
// The two panes right of the sidebar: their order and widths by name, swapping them by
// dragging a pane header onto the other pane (or from the View menu), the delayed save of a
// moved splitter, and the place of the insert bar, which floats over the preview while the
// preview is the main (left) pane and sits in its slot above the editor otherwise. The frame
// builds the panes' contents and hands the panes over; the layout answers through its Host.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>

#include "numbra/app/settings.h"

class QFrame;
class QPoint;
class QSplitter;
class QTimer;
class QWidget;

namespace numbra::ui_qt {

inline constexpr int LAYOUT_SAVE_DELAY_MS = 400;

class FloatingInsertBar;
class PaneDropHint;
class PaneHeader;
class PreviewView;

class WorkspaceLayout final : public QObject {
 public:
  struct Host {
    std::function<void(const std::string& text)> status;
    std::function<void()> save_prefs;
  };
  // What the frame built: the two panes, the preview view inside the preview pane (the
  // floating bar keeps inside it) and the insert bar.
  struct Parts {
    QFrame* editor_pane = nullptr;
    QFrame* preview_pane = nullptr;
    PreviewView* preview = nullptr;
    FloatingInsertBar* insert_bar = nullptr;
  };

  explicit WorkspaceLayout(Host host, QObject* parent = nullptr);
  ~WorkspaceLayout() override;

  // A pane's title bar, made while the frame builds the pane.
  PaneHeader* make_header(const std::string& name, const std::string& subtitle = {});
  // The docked insert bar's place in the editor pane.
  QWidget* insert_bar_slot() const { return _slot; }
  // Lays the panes out in the stored order and widths; `workspace` holds the drop hint.
  void set_up(QFrame* workspace, const Parts& parts, const app::AppPrefs& prefs, const std::string& theme_id);
  QSplitter* splitter() const { return _split; }

  void apply_theme(const std::string& theme_id);
  void fit_preview_pane_minimum();
  void swap_panes();
  bool preview_is_main() const;
  // A layout change the user made elsewhere (the key-map pad moved): saved after the delay.
  void schedule_layout_save();
  // The floating bar gives the keys back to the preview after an insert.
  void maybe_refocus_preview_after_insert();
  // Order, widths and the floating bar's ratio, as the preferences keep them.
  void write_prefs(app::AppPrefs& prefs) const;

  const std::vector<std::string>& pane_order() const { return _order; }
  QFrame* pane(const std::string& name) const { return _panes.at(name); }
  PaneHeader* header(const std::string& name) const { return _headers.at(name); }
  PaneDropHint* drop_hint() const { return _drop_hint; }
  FloatingInsertBar* insert_bar() const { return _bar; }
  QTimer* save_timer() const { return _save_timer; }
  // The floating bar's place as fractions of its travel; setting it places the bar.
  std::pair<double, double> float_ratio() const { return _float_ratio; }
  void set_float_ratio(double x, double y);

 private:
  void apply_layout(const std::optional<std::map<std::string, int>>& widths = std::nullopt);
  void move_pane(const std::string& name, int index);
  void sync_insert_bar_mode();
  void place_floating_insert_bar();
  void on_insert_bar_moved();
  std::optional<int> target_index(const QPoint& global) const;
  void on_drag_started();
  void on_drag_moved(const std::string& name, const QPoint& global);
  void on_drag_dropped(const std::string& name, const QPoint& global);
  void on_drag_cancelled();
  std::map<std::string, int> pane_sizes() const;
  std::pair<int, int> pane_sizes_for_prefs() const;

  Host _host;
  QSplitter* _split = nullptr;
  QWidget* _slot = nullptr;
  QTimer* _save_timer = nullptr;
  std::vector<std::string> _order = {"editor", "preview"};
  std::map<std::string, QFrame*> _panes;
  std::map<std::string, PaneHeader*> _headers;
  QFrame* _preview_pane = nullptr;
  PreviewView* _preview = nullptr;
  FloatingInsertBar* _bar = nullptr;
  PaneDropHint* _drop_hint = nullptr;
  std::pair<double, double> _float_ratio = {0.5, 1.0};
};

}  // namespace numbra::ui_qt
