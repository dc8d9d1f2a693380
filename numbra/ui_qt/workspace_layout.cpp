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

std::optional<int> index_of(const std::vector<std::string>& order, const std::string& name) {
  const auto at = std::find(order.begin(), order.end(), name);
  if (at == order.end()) return std::nullopt;
  return static_cast<int>(at - order.begin());
}

}  // namespace

WorkspaceLayout::WorkspaceLayout(Host host, QObject* parent) : QObject(parent), host_(std::move(host)) {
  split_ = new QSplitter(Qt::Horizontal);
  split_->setObjectName("WorkspaceSplit");
  split_->setChildrenCollapsible(false);
  slot_ = new QWidget;
  slot_->setObjectName("InsertBarSlot");
  auto* slot_box = new QVBoxLayout(slot_);
  slot_box->setContentsMargins(0, 0, 0, 0);
  slot_box->setSpacing(0);
  save_timer_ = new QTimer(this);
  save_timer_->setSingleShot(true);
  save_timer_->setInterval(LAYOUT_SAVE_DELAY_MS);
  connect(save_timer_, &QTimer::timeout, this, guarded([this] { host_.save_prefs(); }));
}

// The widgets belong to the window's tree, which outlives the layout.
WorkspaceLayout::~WorkspaceLayout() = default;

PaneHeader* WorkspaceLayout::make_header(const std::string& name, const std::string& subtitle) {
  auto* header = new PaneHeader(qs(name), pane_label(qs(name)), qs(subtitle));
  headers_[name] = header;
  return header;
}

void WorkspaceLayout::set_up(QFrame* workspace, const Parts& parts, const app::AppPrefs& prefs,
                             const std::string& theme_id) {
  panes_[PANE_EDITOR] = parts.editor_pane;
  panes_[PANE_PREVIEW] = parts.preview_pane;
  preview_pane_ = parts.preview_pane;
  preview_ = parts.preview;
  bar_ = parts.insert_bar;
  float_ratio_ = prefs.insert_bar_float_ratio;
  split_->setStretchFactor(0, 1);
  split_->setStretchFactor(1, 1);
  split_->setHandleWidth(5);
  for (auto& [name, pane] : panes_) pane->setMinimumWidth(app::MIN_PANE_SIZE);
  fit_preview_pane_minimum();
  drop_hint_ = new PaneDropHint(workspace);
  drop_hint_->apply_theme(theme_id);

  slot_->layout()->addWidget(bar_);
  connect(bar_, &FloatingInsertBar::positionChanged, this, guarded([this] { on_insert_bar_moved(); }));

  // Known names once each in stored order, then whichever is missing.
  order_.clear();
  for (const std::string& name : {prefs.pane_order.first, prefs.pane_order.second})
    if (is_pane_name(name) && std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  for (std::string_view name : app::DEFAULT_PANE_ORDER)
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.emplace_back(name);
  // Widths are stored editor first, whatever the order.
  apply_layout(std::map<std::string, int>{{PANE_EDITOR, prefs.pane_sizes.first}, {PANE_PREVIEW, prefs.pane_sizes.second}});

  connect(split_, &QSplitter::splitterMoved, this, guarded([this](int, int) { save_timer_->start(); }));
  for (auto& [name, header] : headers_) {
    connect(header, &PaneHeader::dragStarted, this, guarded([this](const QString&) { on_drag_started(); }));
    connect(header, &PaneHeader::dragMoved, this,
            guarded([this](const QString& n, const QPoint& p) { on_drag_moved(n.toStdString(), p); }));
    connect(header, &PaneHeader::dragDropped, this,
            guarded([this](const QString& n, const QPoint& p) { on_drag_dropped(n.toStdString(), p); }));
    connect(header, &PaneHeader::dragCancelled, this, guarded([this](const QString&) { on_drag_cancelled(); }));
  }
  // A splitter move or a window resize keeps the floating bar at its ratio, once the
  // pane's geometry is final.
  preview_pane_->installEventFilter(new ResizeWatch(this, [this] {
    if (bar_ && bar_->is_float_mode()) QTimer::singleShot(0, this, guarded([this] { place_floating_insert_bar(); }));
  }));
}

void WorkspaceLayout::apply_theme(const std::string& theme_id) {
  if (drop_hint_) drop_hint_->apply_theme(theme_id);
  fit_preview_pane_minimum();
}

void WorkspaceLayout::fit_preview_pane_minimum() {
  // The play bars' buttons, slider and time stay whole: the preview pane is never
  // narrower than their row needs (the style sheet decides the buttons' widths).
  if (preview_pane_)
    preview_pane_->setMinimumWidth(std::max(app::MIN_PANE_SIZE, preview_pane_->minimumSizeHint().width()));
}

void WorkspaceLayout::apply_layout(const std::optional<std::map<std::string, int>>& widths) {
  const std::map<std::string, int> by_name = widths ? *widths : pane_sizes();
  // The same pane widgets move, so editor and preview keep their contents and connections.
  for (std::size_t i = 0; i < order_.size(); ++i) {
    QFrame* pane = panes_.at(order_[i]);
    split_->insertWidget(static_cast<int>(i), pane);
    pane->show();
  }
  QList<int> sizes;
  for (const std::string& name : order_) {
    const auto it = by_name.find(name);
    sizes << (it != by_name.end() && it->second > 0 ? it->second : 100);
  }
  split_->setSizes(sizes);
  sync_insert_bar_mode();
}

std::map<std::string, int> WorkspaceLayout::pane_sizes() const {
  std::map<std::string, int> out;
  if (split_->count() != static_cast<int>(order_.size())) return out;
  const QList<int> sizes = split_->sizes();
  for (std::size_t i = 0; i < order_.size(); ++i) out[order_[i]] = sizes.value(static_cast<int>(i));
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
  prefs.pane_order = {order_.at(0), order_.at(1)};
  // Until the splitter has been laid out its sizes are not the user's: keep the stored ones.
  if (split_->isVisible()) prefs.pane_sizes = pane_sizes_for_prefs();
  // Once the floating bar has been put in place its own place is the one to keep; before
  // that (right after a swap) its position says nothing yet.
  prefs.insert_bar_float_ratio = bar_ && bar_->is_placed() ? bar_->position_ratio() : float_ratio_;
}

bool WorkspaceLayout::preview_is_main() const { return !order_.empty() && order_.front() == PANE_PREVIEW; }

void WorkspaceLayout::sync_insert_bar_mode() {
  if (!bar_ || !preview_pane_) return;
  if (preview_is_main()) {
    if (bar_->parentWidget() != preview_pane_) {
      if (QLayout* slot = slot_->layout()) slot->removeWidget(bar_);
      bar_->setParent(preview_pane_);
    }
    // The preview view, not the pane: the bar never covers the play bars under the view.
    bar_->set_clamp_anchor(preview_);
    bar_->set_float_mode(true);
    slot_->hide();
    bar_->show();
    bar_->raise();
    QTimer::singleShot(0, this, guarded([this] { place_floating_insert_bar(); }));
    return;
  }
  // A bar never placed on screen has no place of its own to remember.
  if (bar_->is_placed()) float_ratio_ = bar_->position_ratio();
  if (bar_->parentWidget() != slot_) {
    bar_->setParent(slot_);
    slot_->layout()->addWidget(bar_);
  }
  bar_->set_float_mode(false);
  bar_->set_clamp_anchor(nullptr);
  slot_->show();
  bar_->show();
}

void WorkspaceLayout::set_float_ratio(double x, double y) {
  float_ratio_ = {x, y};
  place_floating_insert_bar();
}

void WorkspaceLayout::place_floating_insert_bar() {
  if (!bar_ || !bar_->is_float_mode()) return;
  bar_->apply_position_ratio(float_ratio_.first, float_ratio_.second);
  bar_->raise();
}

void WorkspaceLayout::on_insert_bar_moved() {
  if (!bar_ || !bar_->is_float_mode()) return;
  float_ratio_ = bar_->position_ratio();
  host_.save_prefs();
}

void WorkspaceLayout::maybe_refocus_preview_after_insert() {
  if (bar_ && bar_->is_float_mode()) preview_->setFocus(Qt::OtherFocusReason);
}

void WorkspaceLayout::schedule_layout_save() { save_timer_->start(); }

void WorkspaceLayout::move_pane(const std::string& name, int index) {
  const auto at = std::find(order_.begin(), order_.end(), name);
  if (at == order_.end()) return;
  const int target = std::clamp(index, 0, static_cast<int>(order_.size()) - 1);
  if (order_[static_cast<std::size_t>(target)] == name) return;
  // Each pane takes its width to its new side.
  const std::map<std::string, int> widths = pane_sizes();
  order_.erase(at);
  order_.insert(order_.begin() + target, name);
  apply_layout(widths);
  host_.save_prefs();
  if (order_.size() == 2)
    host_.status("已换位：" + label_of(order_[0]) + " 在左，" + label_of(order_[1]) + " 在右（拖动标题可再换回来）");
}

void WorkspaceLayout::swap_panes() {
  if (order_.size() == 2) move_pane(order_[1], 0);
}

// The whole pane is the target, not a side of the splitter's midline: with unequal widths a
// midline test would miss a large part of the wider pane.
std::optional<int> WorkspaceLayout::target_index(const QPoint& global) const {
  for (int i = 0; i < split_->count(); ++i) {
    const QWidget* pane = split_->widget(i);
    const QPoint p = pane->mapFromGlobal(global);
    if (p.x() >= 0 && p.x() < pane->width() && p.y() >= 0 && p.y() < pane->height()) return i;
  }
  return std::nullopt;
}

void WorkspaceLayout::on_drag_started() { host_.status("拖动中：松手放到另一侧面板上即可换位（Esc 取消）"); }

void WorkspaceLayout::on_drag_moved(const std::string& name, const QPoint& global) {
  const std::optional<int> target = target_index(global);
  if (!target || target == index_of(order_, name)) {
    drop_hint_->hide_hint();
    return;
  }
  const std::string side = *target == 0 ? "左侧" : "右侧";
  drop_hint_->show_for(split_->widget(*target), qs("放开：" + label_of(name) + " 换到" + side));
}

void WorkspaceLayout::on_drag_dropped(const std::string& name, const QPoint& global) {
  drop_hint_->hide_hint();
  const std::optional<int> target = target_index(global);
  if (!target || target == index_of(order_, name)) {
    host_.status("位置未变（拖到另一侧面板上才换位）");
    return;
  }
  move_pane(name, *target);
}

void WorkspaceLayout::on_drag_cancelled() {
  drop_hint_->hide_hint();
  host_.status("已取消换位");
}

}  // namespace numbra::ui_qt
