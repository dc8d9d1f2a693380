#include "numbra/ui_qt/workspace_layout.h"

#include <algorithm>

#include <QEvent>
#include <QFrame>
#include <QLayout>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/insert_bar.h"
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
  ResizeWatch(QObject* parent, std::function<void()> on_resize) : QObject(parent), _on_resize(std::move(on_resize)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) barrier(_on_resize);
    return false;
  }

 private:
  std::function<void()> _on_resize;
};

bool is_pane_name(std::string_view name) {
  return std::find(app::PANE_NAMES.begin(), app::PANE_NAMES.end(), name) != app::PANE_NAMES.end();
}

std::optional<int> index_of(const std::vector<std::string>& order, const std::string& name) {
  const auto at = std::find(order.begin(), order.end(), name);
  if (at == order.end()) return std::nullopt;
  return static_cast<int>(at - order.begin());
}

}  // namespace

WorkspaceLayout::WorkspaceLayout(Host host, QObject* parent) : QObject(parent), _host(std::move(host)) {
  _split = new QSplitter(Qt::Horizontal);
  _split->setObjectName("WorkspaceSplit");
  _split->setChildrenCollapsible(false);
  _slot = new QWidget;
  _slot->setObjectName("InsertBarSlot");
  auto* slot_box = new QVBoxLayout(_slot);
  slot_box->setContentsMargins(0, 0, 0, 0);
  slot_box->setSpacing(0);
  _save_timer = new QTimer(this);
  _save_timer->setSingleShot(true);
  _save_timer->setInterval(LAYOUT_SAVE_DELAY_MS);
  connect(_save_timer, &QTimer::timeout, this, guarded([this] { _host.save_prefs(); }));
}

// The widgets belong to the window's tree, which outlives the layout.
WorkspaceLayout::~WorkspaceLayout() = default;

PaneHeader* WorkspaceLayout::make_header(const std::string& name, const std::string& subtitle) {
  auto* header = new PaneHeader(qs(name), pane_label(qs(name)), qs(subtitle));
  _headers[name] = header;
  return header;
}

void WorkspaceLayout::set_up(QFrame* workspace, const Parts& parts, const app::AppPrefs& prefs,
                             const std::string& theme_id) {
  _panes[PANE_EDITOR] = parts.editor_pane;
  _panes[PANE_PREVIEW] = parts.preview_pane;
  _preview_pane = parts.preview_pane;
  _preview = parts.preview;
  _bar = parts.insert_bar;
  _float_ratio = prefs.insert_bar_float_ratio;
  _split->setStretchFactor(0, 1);
  _split->setStretchFactor(1, 1);
  _split->setHandleWidth(5);
  for (auto& [name, pane] : _panes) pane->setMinimumWidth(app::MIN_PANE_SIZE);
  fit_preview_pane_minimum();
  _drop_hint = new PaneDropHint(workspace);
  _drop_hint->apply_theme(theme_id);

  _slot->layout()->addWidget(_bar);
  connect(_bar, &FloatingInsertBar::positionChanged, this, guarded([this] { on_insert_bar_moved(); }));

  // Known names once each in stored order, then whichever is missing.
  _order.clear();
  for (const std::string& name : {prefs.pane_order.first, prefs.pane_order.second})
    if (is_pane_name(name) && std::find(_order.begin(), _order.end(), name) == _order.end()) _order.push_back(name);
  for (std::string_view name : app::DEFAULT_PANE_ORDER)
    if (std::find(_order.begin(), _order.end(), name) == _order.end()) _order.emplace_back(name);
  // Widths are stored editor first, whatever the order.
  apply_layout(std::map<std::string, int>{{PANE_EDITOR, prefs.pane_sizes.first}, {PANE_PREVIEW, prefs.pane_sizes.second}});

  connect(_split, &QSplitter::splitterMoved, this, guarded([this](int, int) { _save_timer->start(); }));
  for (auto& [name, header] : _headers) {
    connect(header, &PaneHeader::dragStarted, this, guarded([this](const QString&) { on_drag_started(); }));
    connect(header, &PaneHeader::dragMoved, this,
            guarded([this](const QString& n, const QPoint& p) { on_drag_moved(n.toStdString(), p); }));
    connect(header, &PaneHeader::dragDropped, this,
            guarded([this](const QString& n, const QPoint& p) { on_drag_dropped(n.toStdString(), p); }));
    connect(header, &PaneHeader::dragCancelled, this, guarded([this](const QString&) { on_drag_cancelled(); }));
  }
  // A splitter move or a window resize keeps the floating bar at its ratio, once the
  // pane's geometry is final.
  _preview_pane->installEventFilter(new ResizeWatch(this, [this] {
    if (_bar && _bar->is_float_mode()) QTimer::singleShot(0, this, guarded([this] { place_floating_insert_bar(); }));
  }));
}

void WorkspaceLayout::apply_theme(const std::string& theme_id) {
  if (_drop_hint) _drop_hint->apply_theme(theme_id);
  fit_preview_pane_minimum();
}

void WorkspaceLayout::fit_preview_pane_minimum() {
  // The play bars' buttons, slider and time stay whole: the preview pane is never
  // narrower than their row needs (the style sheet decides the buttons' widths).
  if (_preview_pane)
    _preview_pane->setMinimumWidth(std::max(app::MIN_PANE_SIZE, _preview_pane->minimumSizeHint().width()));
}

void WorkspaceLayout::apply_layout(const std::optional<std::map<std::string, int>>& widths) {
  const std::map<std::string, int> by_name = widths ? *widths : pane_sizes();
  // The same pane widgets move, so editor and preview keep their contents and connections.
  for (std::size_t i = 0; i < _order.size(); ++i) {
    QFrame* pane = _panes.at(_order[i]);
    _split->insertWidget(static_cast<int>(i), pane);
    pane->show();
  }
  QList<int> sizes;
  for (const std::string& name : _order) {
    const auto it = by_name.find(name);
    sizes << (it != by_name.end() && it->second > 0 ? it->second : 100);
  }
  _split->setSizes(sizes);
  sync_insert_bar_mode();
}

std::map<std::string, int> WorkspaceLayout::pane_sizes() const {
  std::map<std::string, int> out;
  if (_split->count() != static_cast<int>(_order.size())) return out;
  const QList<int> sizes = _split->sizes();
  for (std::size_t i = 0; i < _order.size(); ++i) out[_order[i]] = sizes.value(static_cast<int>(i));
  return out;
}

std::pair<int, int> WorkspaceLayout::pane_sizes_for_prefs() const {
  const std::map<std::string, int> sizes = pane_sizes();
  const auto [editor_default, preview_default] = app::DEFAULT_PANE_SIZES;
  if (sizes.empty()) return {editor_default, preview_default};
  auto width = [&](const char* name, int fallback) {
    const auto it = sizes.find(name);
    return it != sizes.end() && it->second > 0 ? it->second : fallback;
  };
  return {width(PANE_EDITOR, editor_default), width(PANE_PREVIEW, preview_default)};
}

void WorkspaceLayout::write_prefs(app::AppPrefs& prefs) const {
  prefs.pane_order = {_order.at(0), _order.at(1)};
  // Until the splitter has been laid out its sizes are not the user's: keep the stored ones.
  if (_split->isVisible()) prefs.pane_sizes = pane_sizes_for_prefs();
  // Once the floating bar has been put in place its own place is the one to keep; before
  // that (right after a swap) its position says nothing yet.
  prefs.insert_bar_float_ratio = _bar && _bar->is_placed() ? _bar->position_ratio() : _float_ratio;
}

bool WorkspaceLayout::preview_is_main() const { return !_order.empty() && _order.front() == PANE_PREVIEW; }

void WorkspaceLayout::sync_insert_bar_mode() {
  if (!_bar || !_preview_pane) return;
  if (preview_is_main()) {
    if (_bar->parentWidget() != _preview_pane) {
      if (QLayout* slot = _slot->layout()) slot->removeWidget(_bar);
      _bar->setParent(_preview_pane);
    }
    // The preview view, not the pane: the bar never covers the play bars under the view.
    _bar->set_clamp_anchor(_preview);
    _bar->set_float_mode(true);
    _slot->hide();
    _bar->show();
    _bar->raise();
    QTimer::singleShot(0, this, guarded([this] { place_floating_insert_bar(); }));
    return;
  }
  // A bar never placed on screen has no place of its own to remember.
  if (_bar->is_placed()) _float_ratio = _bar->position_ratio();
  if (_bar->parentWidget() != _slot) {
    _bar->setParent(_slot);
    _slot->layout()->addWidget(_bar);
  }
  _bar->set_float_mode(false);
  _bar->set_clamp_anchor(nullptr);
  _slot->show();
  _bar->show();
}

void WorkspaceLayout::set_float_ratio(double x, double y) {
  _float_ratio = {x, y};
  place_floating_insert_bar();
}

void WorkspaceLayout::place_floating_insert_bar() {
  if (!_bar || !_bar->is_float_mode()) return;
  _bar->apply_position_ratio(_float_ratio.first, _float_ratio.second);
  _bar->raise();
}

void WorkspaceLayout::on_insert_bar_moved() {
  if (!_bar || !_bar->is_float_mode()) return;
  _float_ratio = _bar->position_ratio();
  _host.save_prefs();
}

void WorkspaceLayout::maybe_refocus_preview_after_insert() {
  if (_bar && _bar->is_float_mode()) _preview->setFocus(Qt::OtherFocusReason);
}

void WorkspaceLayout::schedule_layout_save() { _save_timer->start(); }

void WorkspaceLayout::move_pane(const std::string& name, int index) {
  const auto at = std::find(_order.begin(), _order.end(), name);
  if (at == _order.end()) return;
  const int target = std::clamp(index, 0, static_cast<int>(_order.size()) - 1);
  if (_order[static_cast<std::size_t>(target)] == name) return;
  // Each pane takes its width to its new side.
  const std::map<std::string, int> widths = pane_sizes();
  _order.erase(at);
  _order.insert(_order.begin() + target, name);
  apply_layout(widths);
  _host.save_prefs();
  if (_order.size() == 2)
    _host.status("已换位：" + label_of(_order[0]) + " 在左，" + label_of(_order[1]) + " 在右（拖动标题可再换回来）");
}

void WorkspaceLayout::swap_panes() {
  if (_order.size() == 2) move_pane(_order[1], 0);
}

// The whole pane is the target, not a side of the splitter's midline: with unequal widths a
// midline test would miss a large part of the wider pane.
std::optional<int> WorkspaceLayout::target_index(const QPoint& global) const {
  for (int i = 0; i < _split->count(); ++i) {
    const QWidget* pane = _split->widget(i);
    const QPoint p = pane->mapFromGlobal(global);
    if (p.x() >= 0 && p.x() < pane->width() && p.y() >= 0 && p.y() < pane->height()) return i;
  }
  return std::nullopt;
}

void WorkspaceLayout::on_drag_started() { _host.status("拖动中：松手放到另一侧面板上即可换位（Esc 取消）"); }

void WorkspaceLayout::on_drag_moved(const std::string& name, const QPoint& global) {
  const std::optional<int> target = target_index(global);
  if (!target || target == index_of(_order, name)) {
    _drop_hint->hide_hint();
    return;
  }
  const std::string side = *target == 0 ? "左侧" : "右侧";
  _drop_hint->show_for(_split->widget(*target), qs("放开：" + label_of(name) + " 换到" + side));
}

void WorkspaceLayout::on_drag_dropped(const std::string& name, const QPoint& global) {
  _drop_hint->hide_hint();
  const std::optional<int> target = target_index(global);
  if (!target || target == index_of(_order, name)) {
    _host.status("位置未变（拖到另一侧面板上才换位）");
    return;
  }
  move_pane(name, *target);
}

void WorkspaceLayout::on_drag_cancelled() {
  _drop_hint->hide_hint();
  _host.status("已取消换位");
}

}  // namespace numbra::ui_qt
