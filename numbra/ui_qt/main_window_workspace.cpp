// The two panes right of the sidebar: their order and widths by name, swapping them by
// dragging a pane header onto the other pane (or from the View menu), and the insert bar,
// which floats over the preview while the preview is the main (left) pane.
#include <algorithm>
#include <functional>

#include <QEvent>
#include <QLayout>
#include <QSplitter>
#include <QTimer>

#include "numbra/app/settings.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/note_edits.h"
#include "numbra/ui_qt/pane_drop_hint.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/ui_qt/workspace.h"

namespace numbra::ui_qt {

namespace {

std::string label_of(const std::string& name) { return pane_label(qs(name)).toStdString(); }

// Runs a call on every resize of the widget it watches.
class ResizeWatch final : public QObject {
 public:
  ResizeWatch(QObject* parent, std::function<void()> on_resize) : QObject(parent), on_resize_(std::move(on_resize)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) barrier(on_resize_);
    return false;
  }

 private:
  std::function<void()> on_resize_;
};

bool is_pane_name(std::string_view name) {
  return std::find(app::PANE_NAMES.begin(), app::PANE_NAMES.end(), name) != app::PANE_NAMES.end();
}

}  // namespace

void MainWindow::_setup_workspace_panes(QFrame* workspace) {
  _workspace_split->setHandleWidth(5);
  for (auto& [name, pane] : _panes) pane->setMinimumWidth(app::MIN_PANE_SIZE);
  _fit_preview_pane_minimum();
  _pane_drop_hint = new PaneDropHint(workspace);
  _pane_drop_hint->apply_theme(_theme_id);

  _insert_bar = _note_edits->build_insert_bar();
  connect(_insert_bar, &FloatingInsertBar::positionChanged, this, guarded([this] { _on_insert_bar_moved(); }));
  _insert_bar_slot->layout()->addWidget(_insert_bar);

  // Known names once each in stored order, then whichever is missing.
  _pane_order.clear();
  for (const std::string& name : {_prefs.pane_order.first, _prefs.pane_order.second})
    if (is_pane_name(name) && std::find(_pane_order.begin(), _pane_order.end(), name) == _pane_order.end())
      _pane_order.push_back(name);
  for (std::string_view name : app::DEFAULT_PANE_ORDER)
    if (std::find(_pane_order.begin(), _pane_order.end(), name) == _pane_order.end()) _pane_order.emplace_back(name);
  // Widths are stored editor first, whatever the order.
  _apply_workspace_layout(std::map<std::string, int>{{PANE_EDITOR, _prefs.pane_sizes.first},
                                                     {PANE_PREVIEW, _prefs.pane_sizes.second}});

  connect(_workspace_split, &QSplitter::splitterMoved, this, guarded([this](int, int) { _on_splitter_moved(); }));
  for (auto& [name, header] : _pane_headers) {
    connect(header, &PaneHeader::dragStarted, this, guarded([this](const QString& n) { _on_pane_drag_started(n.toStdString()); }));
    connect(header, &PaneHeader::dragMoved, this,
            guarded([this](const QString& n, const QPoint& p) { _on_pane_drag_moved(n.toStdString(), p); }));
    connect(header, &PaneHeader::dragDropped, this,
            guarded([this](const QString& n, const QPoint& p) { _on_pane_drag_dropped(n.toStdString(), p); }));
    connect(header, &PaneHeader::dragCancelled, this,
            guarded([this](const QString& n) { _on_pane_drag_cancelled(n.toStdString()); }));
  }
  // A splitter move or a window resize keeps the floating bar at its ratio, once the
  // pane's geometry is final.
  _preview_pane->installEventFilter(new ResizeWatch(this, [this] {
    if (_insert_bar && _insert_bar->is_float_mode())
      QTimer::singleShot(0, this, guarded([this] { _place_floating_insert_bar(); }));
  }));
}

void MainWindow::_fit_preview_pane_minimum() {
  // The play bars' buttons, slider and time stay whole: the preview pane is never
  // narrower than their row needs (the style sheet decides the buttons' widths).
  if (_preview_pane)
    _preview_pane->setMinimumWidth(std::max(app::MIN_PANE_SIZE, _preview_pane->minimumSizeHint().width()));
}

void MainWindow::_apply_workspace_layout(const std::optional<std::map<std::string, int>>& widths) {
  const std::map<std::string, int> by_name = widths ? *widths : _pane_sizes();
  // The same pane widgets move, so editor and preview keep their contents and connections.
  for (std::size_t i = 0; i < _pane_order.size(); ++i) {
    QFrame* pane = _panes.at(_pane_order[i]);
    _workspace_split->insertWidget(static_cast<int>(i), pane);
    pane->show();
  }
  QList<int> sizes;
  for (const std::string& name : _pane_order) {
    const auto it = by_name.find(name);
    sizes << (it != by_name.end() && it->second > 0 ? it->second : 100);
  }
  _workspace_split->setSizes(sizes);
  _sync_insert_bar_mode();
}

std::map<std::string, int> MainWindow::_pane_sizes() const {
  std::map<std::string, int> out;
  if (_workspace_split->count() != static_cast<int>(_pane_order.size())) return out;
  const QList<int> sizes = _workspace_split->sizes();
  for (std::size_t i = 0; i < _pane_order.size(); ++i) out[_pane_order[i]] = sizes.value(static_cast<int>(i));
  return out;
}

std::pair<int, int> MainWindow::_pane_sizes_for_prefs() const {
  const std::map<std::string, int> sizes = _pane_sizes();
  const auto [editor_default, preview_default] = app::DEFAULT_PANE_SIZES;
  if (sizes.empty()) return {editor_default, preview_default};
  auto width = [&](const char* name, int fallback) {
    const auto it = sizes.find(name);
    return it != sizes.end() && it->second > 0 ? it->second : fallback;
  };
  return {width(PANE_EDITOR, editor_default), width(PANE_PREVIEW, preview_default)};
}

void MainWindow::_sync_insert_bar_mode() {
  if (!_insert_bar || !_insert_bar_slot || !_preview_pane) return;
  if (_preview_is_main()) {
    if (_insert_bar->parentWidget() != _preview_pane) {
      if (QLayout* slot = _insert_bar_slot->layout()) slot->removeWidget(_insert_bar);
      _insert_bar->setParent(_preview_pane);
    }
    // The preview view, not the pane: the bar never covers the play bars under the view.
    _insert_bar->set_clamp_anchor(_preview);
    _insert_bar->set_float_mode(true);
    _insert_bar_slot->hide();
    _insert_bar->show();
    _insert_bar->raise();
    QTimer::singleShot(0, this, guarded([this] { _place_floating_insert_bar(); }));
    return;
  }
  // A bar never placed on screen has no place of its own to remember.
  if (_insert_bar->is_placed()) _insert_bar_float_ratio = _insert_bar->position_ratio();
  if (_insert_bar->parentWidget() != _insert_bar_slot) {
    _insert_bar->setParent(_insert_bar_slot);
    _insert_bar_slot->layout()->addWidget(_insert_bar);
  }
  _insert_bar->set_float_mode(false);
  _insert_bar->set_clamp_anchor(nullptr);
  _insert_bar_slot->show();
  _insert_bar->show();
}

void MainWindow::_place_floating_insert_bar() {
  if (!_insert_bar || !_insert_bar->is_float_mode()) return;
  _insert_bar->apply_position_ratio(_insert_bar_float_ratio.first, _insert_bar_float_ratio.second);
  _insert_bar->raise();
}

void MainWindow::_on_insert_bar_moved() {
  if (!_insert_bar || !_insert_bar->is_float_mode()) return;
  _insert_bar_float_ratio = _insert_bar->position_ratio();
  _save_prefs();
}

void MainWindow::_maybe_refocus_preview_after_insert() {
  if (_insert_bar && _insert_bar->is_float_mode()) _preview->setFocus(Qt::OtherFocusReason);
}

void MainWindow::_on_splitter_moved() { _layout_save_timer->start(); }

void MainWindow::_move_pane(const std::string& name, int index) {
  const auto at = std::find(_pane_order.begin(), _pane_order.end(), name);
  if (at == _pane_order.end()) return;
  const int target = std::clamp(index, 0, static_cast<int>(_pane_order.size()) - 1);
  if (_pane_order[static_cast<std::size_t>(target)] == name) return;
  // Each pane takes its width to its new side.
  const std::map<std::string, int> widths = _pane_sizes();
  _pane_order.erase(at);
  _pane_order.insert(_pane_order.begin() + target, name);
  _apply_workspace_layout(widths);
  _save_prefs();
  if (_pane_order.size() == 2)
    _set_status("已换位：" + label_of(_pane_order[0]) + " 在左，" + label_of(_pane_order[1]) +
                " 在右（拖动标题可再换回来）");
}

void MainWindow::_swap_panes() {
  if (_pane_order.size() == 2) _move_pane(_pane_order[1], 0);
}

// The whole pane is the target, not a side of the splitter's midline: with unequal widths a
// midline test would miss a large part of the wider pane.
std::optional<int> MainWindow::_pane_target_index(const QPoint& global) const {
  for (int i = 0; i < _workspace_split->count(); ++i) {
    const QWidget* pane = _workspace_split->widget(i);
    const QPoint p = pane->mapFromGlobal(global);
    if (p.x() >= 0 && p.x() < pane->width() && p.y() >= 0 && p.y() < pane->height()) return i;
  }
  return std::nullopt;
}

void MainWindow::_on_pane_drag_started(const std::string&) {
  _set_status("拖动中：松手放到另一侧面板上即可换位（Esc 取消）");
}

namespace {

std::optional<int> index_of(const std::vector<std::string>& order, const std::string& name) {
  const auto at = std::find(order.begin(), order.end(), name);
  if (at == order.end()) return std::nullopt;
  return static_cast<int>(at - order.begin());
}

}  // namespace

void MainWindow::_on_pane_drag_moved(const std::string& name, const QPoint& global) {
  const std::optional<int> target = _pane_target_index(global);
  if (!target || target == index_of(_pane_order, name)) {
    _pane_drop_hint->hide_hint();
    return;
  }
  const std::string side = *target == 0 ? "左侧" : "右侧";
  _pane_drop_hint->show_for(_workspace_split->widget(*target), qs("放开：" + label_of(name) + " 换到" + side));
}

void MainWindow::_on_pane_drag_dropped(const std::string& name, const QPoint& global) {
  _pane_drop_hint->hide_hint();
  const std::optional<int> target = _pane_target_index(global);
  if (!target || target == index_of(_pane_order, name)) {
    _set_status("位置未变（拖到另一侧面板上才换位）");
    return;
  }
  _move_pane(name, *target);
}

void MainWindow::_on_pane_drag_cancelled(const std::string&) {
  _pane_drop_hint->hide_hint();
  _set_status("已取消换位");
}

}  // namespace numbra::ui_qt
