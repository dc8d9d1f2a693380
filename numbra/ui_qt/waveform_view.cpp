/*
 * Draws an audio thumbnail from amplitude buckets, with a chosen time span shaded over it, and
 * turns drags into new spans. set_data and set_selection store state and repaint, and paintEvent
 * maps seconds to pixels through the duration. A press stores an anchor time; each move asks
 * shell::snapped_drag_span for a span from the anchor to the pointer, shows it and emits
 * spanDragged; release drops the anchor.
 */
#include "numbra/ui_qt/waveform_view.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>

#include "numbra/app/ui_tokens.h"
#include "numbra/shell/analysis_card.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/theme/theme.h"

namespace numbra::ui_qt {

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
  setObjectName("Waveform");
  setMinimumHeight(WAVEFORM_HEIGHT);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::CrossCursor);
  apply_ui_theme();
}

void WaveformView::apply_ui_theme(std::optional<std::string_view> theme_id) {
  const TokenMap& tokens = theme_tokens(theme_id.value_or(DEFAULT_UI_THEME));
  _fill = token_color(tokens, "line_soft");
  _border = token_color(tokens, "line");
  _text = token_color(tokens, "muted2");
  _accent = token_color(tokens, "accent");
  update();
}

void WaveformView::set_data(const std::vector<std::pair<double, double>>& buckets, std::optional<double> duration) {
  _buckets = buckets;
  // An absent duration becomes 0, which paintEvent draws as no data and a mouse press ignores.
  _duration = duration.value_or(0.0);
  update();
}

void WaveformView::set_selection(std::optional<std::pair<double, double>> span) {
  _selection = span;
  update();
}

void WaveformView::paintEvent(QPaintEvent*) {
  barrier([&] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), _fill);
    p.setPen(QPen(_border, 1));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    if (_buckets.empty() || _duration <= 0) {
      p.setPen(_text);
      p.drawText(rect(), Qt::AlignCenter, QStringLiteral("分析完成后显示波形"));
      return;
    }
    // Sizes of at least 2 px keep the outline and the midline defined on a collapsed widget.
    const double w = std::max(width(), 2), h = std::max(height(), 2), mid = h / 2;
    QPolygonF outline;
    for (const auto& [x, y] : shell::waveform_outline(_buckets, w, h)) outline << QPointF(x, y);
    p.setPen(Qt::NoPen);
    p.setBrush(_accent);
    p.drawPolygon(outline);
    p.setPen(QPen(_border, 1));
    p.drawLine(QPointF(0, mid), QPointF(w, mid));
    if (_selection) {
      // Seconds scale to pixels by width: with a 10 s duration on 400 px, a span of 2.5 to 5 s
      // gives x1 = 100 and x2 = 200.
      const double x1 = _selection->first / _duration * w, x2 = _selection->second / _duration * w;
      // A span that reaches both edges of the strip is left unshaded.
      if (x1 > 0.5 || x2 < w - 0.5) {
        QColor shade = _accent;
        shade.setAlpha(56);
        p.fillRect(QRectF(x1, 1, std::max(x2 - x1, 1.0), h - 2), shade);
        p.setPen(QPen(_accent, 1));
        p.drawLine(QPointF(x1, 0), QPointF(x1, h));
        p.drawLine(QPointF(x2, 0), QPointF(x2, h));
      }
    }
  });
}

double WaveformView::time_at(double x) const {
  // x becomes a fraction of the width clamped to 0..1, so a drag past either edge gives 0 or the
  // full duration; at 300 px and 60 s, x = 150 gives 30 s.
  return std::clamp(x / std::max(width(), 1), 0.0, 1.0) * _duration;
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
  barrier([&] {
    if (_duration > 0) _anchor = time_at(event->position().x());
  });
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
  barrier([&] {
    if (!_anchor) return;
    const auto span = shell::snapped_drag_span(*_anchor, time_at(event->position().x()), _duration);
    if (!span) return;
    _selection = span;
    update();
    Q_EMIT spanDragged(span->first, span->second);
  });
}

void WaveformView::mouseReleaseEvent(QMouseEvent*) { _anchor.reset(); }

}  // namespace numbra::ui_qt
