/*
 * Paints the shell's icons from code. Each draw_ function paints one shape on the ICON_BOX grid in
 * the colour it is given, DRAWINGS lines them up by index with ICON_NAMES, and drawing_of finds
 * one by name. render_icon scales a painter from the grid to a pixmap sized for the device ratio.
 * icon resolves a normal and a disabled colour from the theme's tokens, renders both, and keeps
 * the result in a process-wide cache keyed on name, theme id, colour key, size and ratio.
 */
#include "numbra/ui_qt/theme/icons.h"

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <tuple>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/app/ui_tokens.h"

namespace numbra::ui_qt {

namespace {

using Draw = void (*)(QPainter&, const QColor&);

// Round caps and joins and no brush: closed shapes come out as outlines.
void stroked(QPainter& p, const QColor& c, double width = ICON_STROKE) {
  QPen pen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
}

// No pen, so a filled shape's edge is the path itself, with no added stroke width.
void filled(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
}

void line(QPainter& p, double x1, double y1, double x2, double y2) { p.drawLine(QPointF(x1, y1), QPointF(x2, y2)); }

// Needs at least one point, since the first is read without a check; the path is left open, unlike
// polygon's.
void polyline(QPainter& p, std::initializer_list<QPointF> pts) {
  QPainterPath path;
  auto it = pts.begin();
  path.moveTo(*it);
  for (++it; it != pts.end(); ++it) path.lineTo(*it);
  p.drawPath(path);
}

void polygon(QPainter& p, std::initializer_list<QPointF> pts) {
  QPolygonF poly;
  for (const QPointF& pt : pts) poly << pt;
  p.drawPolygon(poly);
}

void circle(QPainter& p, double cx, double cy, double r) { p.drawEllipse(QPointF(cx, cy), r, r); }

// Six bars centred on y = 12: the bar of length 14 at x = 11.5 runs from y = 5 to y = 19.
void draw_audio(QPainter& p, const QColor& c) {
  stroked(p, c);
  const double xs[] = {4.5, 8, 11.5, 15, 18.5, 22};
  const double lens[] = {4, 9, 14, 8, 12, 5};
  for (int i = 0; i < 6; ++i) line(p, xs[i], 12 - lens[i] / 2, xs[i], 12 + lens[i] / 2);
}

void draw_close(QPainter& p, const QColor& c) {
  stroked(p, c);
  line(p, 6, 6, 18, 18);
  line(p, 18, 6, 6, 18);
}

void draw_export(QPainter& p, const QColor& c) {
  stroked(p, c);
  line(p, 12, 15.5, 12, 4.5);
  polyline(p, {{7.5, 9}, {12, 4.5}, {16.5, 9}});
  line(p, 4, 15, 4, 20);
  line(p, 4, 20, 20, 20);
  line(p, 20, 20, 20, 15);
}

void draw_fit_width(QPainter& p, const QColor& c) {
  stroked(p, c);
  line(p, 3, 5, 3, 19);
  line(p, 21, 5, 21, 19);
  line(p, 6, 12, 18, 12);
  polyline(p, {{8.4, 8.4}, {6.8, 12}, {8.4, 15.6}});
  polyline(p, {{15.6, 8.4}, {17.2, 12}, {15.6, 15.6}});
}

void draw_fit_window(QPainter& p, const QColor& c) {
  stroked(p, c);
  line(p, 3, 8, 3, 3);
  line(p, 3, 3, 8, 3);
  line(p, 16, 3, 21, 3);
  line(p, 21, 3, 21, 8);
  line(p, 21, 16, 21, 21);
  line(p, 21, 21, 16, 21);
  line(p, 8, 21, 3, 21);
  line(p, 3, 21, 3, 16);
  p.drawRect(QRectF(7.5, 7.5, 9, 9));
}

void draw_new(QPainter& p, const QColor& c) {
  stroked(p, c);
  polygon(p, {{5.5, 3.5}, {13.5, 3.5}, {18.5, 8.5}, {18.5, 20.5}, {5.5, 20.5}});
  line(p, 13.5, 3.5, 13.5, 8.5);
  line(p, 13.5, 8.5, 18.5, 8.5);
  line(p, 12, 11.5, 12, 17.5);
  line(p, 9, 14.5, 15, 14.5);
}

void draw_next(QPainter& p, const QColor& c) {
  stroked(p, c);
  polyline(p, {{8.5, 4.5}, {16, 12}, {8.5, 19.5}});
}

void draw_open(QPainter& p, const QColor& c) {
  stroked(p, c);
  polygon(p, {{3, 6.5}, {9, 6.5}, {11.2, 9}, {21, 9}, {21, 19.5}, {3, 19.5}});
  line(p, 3, 12, 21, 12);
}

void draw_pause(QPainter& p, const QColor& c) {
  filled(p, c);
  p.drawRoundedRect(QRectF(7, 4.8, 3.6, 14.4), 1.2, 1.2);
  p.drawRoundedRect(QRectF(13.4, 4.8, 3.6, 14.4), 1.2, 1.2);
}

void draw_play(QPainter& p, const QColor& c) {
  filled(p, c);
  polygon(p, {{8, 4.8}, {19.2, 12}, {8, 19.2}});
}

void draw_prev(QPainter& p, const QColor& c) {
  stroked(p, c);
  polyline(p, {{15.5, 4.5}, {8, 12}, {15.5, 19.5}});
}

void draw_preview(QPainter& p, const QColor& c) {
  stroked(p, c);
  QPainterPath eye;
  eye.moveTo(2.8, 12);
  eye.quadTo(12, 3.2, 21.2, 12);
  eye.quadTo(12, 20.8, 2.8, 12);
  eye.closeSubpath();
  p.drawPath(eye);
  circle(p, 12, 12, 3.1);
}

void draw_refresh(QPainter& p, const QColor& c) {
  stroked(p, c);
  // Qt counts arc angles in sixteenths of a degree, so the arc starts at 55° and sweeps 265°
  // counter-clockwise, leaving a gap at the upper right where the arrowhead sits.
  p.drawArc(QRectF(4.2, 4.2, 15.6, 15.6), 880, 4240);
  // The arrowhead is filled, so the pen is switched off after the arc.
  filled(p, c);
  polygon(p, {{15.2, 2.6}, {19.6, 5}, {15.2, 7.6}});
}

void draw_save(QPainter& p, const QColor& c) {
  stroked(p, c);
  polygon(p, {{5, 3.5}, {16, 3.5}, {20.5, 8}, {20.5, 20.5}, {3.5, 20.5}, {3.5, 3.5}});
  p.drawRect(QRectF(7.5, 3.5, 7, 4.5));
  p.drawRect(QRectF(7, 13, 10, 7.5));
}

void draw_settings(QPainter& p, const QColor& c) {
  stroked(p, c);
  circle(p, 12, 12, 2.8);
  circle(p, 12, 12, 7.2);
  // The teeth take a thicker pen than the hub and ring drawn before.
  stroked(p, c, 2.6);
  for (int i = 0; i < 8; ++i) {
    // Eight teeth 45° apart, offset by 22.5°, each running from the ring's radius 7.2 out to 9.3;
    // for i = 0 the tooth starts near (18.65, 14.76).
    const double a = (22.5 + 45.0 * i) * std::numbers::pi / 180.0;
    line(p, 12 + 7.2 * std::cos(a), 12 + 7.2 * std::sin(a), 12 + 9.3 * std::cos(a), 12 + 9.3 * std::sin(a));
  }
}

void draw_stop(QPainter& p, const QColor& c) {
  filled(p, c);
  p.drawRoundedRect(QRectF(6.6, 6.6, 10.8, 10.8), 2, 2);
}

void draw_trash(QPainter& p, const QColor& c) {
  stroked(p, c);
  line(p, 4, 6.5, 20, 6.5);
  line(p, 9.5, 6.5, 9.5, 3.8);
  line(p, 9.5, 3.8, 14.5, 3.8);
  line(p, 14.5, 3.8, 14.5, 6.5);
  polyline(p, {{6, 6.5}, {7.3, 20.4}, {16.7, 20.4}, {18, 6.5}});
  line(p, 10.2, 10, 10.8, 17);
  line(p, 13.8, 10, 13.2, 17);
}

// Lens, handle and horizontal bar shared by both zoom icons; zoom_in adds a vertical bar to make a
// plus.
void magnifier(QPainter& p, const QColor& c) {
  stroked(p, c);
  circle(p, 10.2, 10.2, 5.6);
  line(p, 14.4, 14.4, 20, 20);
  line(p, 7.4, 10.2, 13, 10.2);
}

void draw_zoom_in(QPainter& p, const QColor& c) {
  magnifier(p, c);
  line(p, 10.2, 7.4, 10.2, 13);
}

void draw_zoom_out(QPainter& p, const QColor& c) { magnifier(p, c); }

// In the order of ICON_NAMES.
constexpr std::array<Draw, 19> DRAWINGS = {
    draw_audio, draw_close, draw_export, draw_fit_width, draw_fit_window, draw_new,  draw_next,
    draw_open,  draw_pause, draw_play,   draw_prev,      draw_preview,    draw_refresh, draw_save,
    draw_settings, draw_stop, draw_trash, draw_zoom_in, draw_zoom_out};

// Index i of ICON_NAMES picks DRAWINGS[i], so both arrays must keep one order; an unknown name
// gives nullptr, which render_icon and icon turn into IndexError.
Draw drawing_of(std::string_view name) {
  for (std::size_t i = 0; i < ICON_NAMES.size(); ++i)
    if (ICON_NAMES[i] == name) return DRAWINGS[i];
  return nullptr;
}

// The key's value is used only when it is present and non-empty, otherwise the fallback's, which
// must be present; the result refers into tokens.
const std::string& token_or(const TokenMap& tokens, std::string_view key, std::string_view fallback) {
  if (tokens.contains(key) && !tokens.at(key).empty()) return tokens.at(key);
  return tokens.at(fallback);
}

using CacheKey = std::tuple<std::string, std::optional<std::string>, std::string, int, double>;

std::map<CacheKey, QIcon>& cache() {
  static auto* icons = new std::map<CacheKey, QIcon>();  // lives as long as the program
  return *icons;
}

}  // namespace

double icon_device_ratio() {
  // A ratio of 2 serves when there is no application, no primary screen, or a ratio that is not
  // finite or not above zero.
  if (!qGuiApp) return 2.0;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 2.0;
  const double ratio = screen->devicePixelRatio();
  if (!std::isfinite(ratio) || ratio <= 0) return 2.0;
  // A ratio below 1 is raised to 1, so 0.75 renders as 1.
  return std::max(1.0, ratio);
}

QPixmap render_icon(std::string_view name, const QColor& color, int size, double ratio) {
  const Draw draw = drawing_of(name);
  if (!draw) throw IndexError("未知图标：" + std::string(name));
  // The pixel side rounds half to even and is at least 1: 16 × 1.25 gives 20 px, and 15 × 1.5 =
  // 22.5 gives 22.
  const int side = std::max(1, static_cast<int>(fmtx::round_half_even_int(size * ratio)));
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  {
    // The painter's scope ends before the ratio is set and the pixmap returned, so painting is
    // finished by then.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Maps the 24-unit grid onto the pixel side: a 20 px side scales by 20/24.
    painter.scale(side / ICON_BOX, side / ICON_BOX);
    draw(painter, color);
  }
  // The ratio makes the pixmap present as `size` logical pixels on screen.
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

QIcon icon(std::string_view name, std::optional<std::string_view> theme_id, std::string_view color_key, int size) {
  // The name is checked before any token lookup, so an unknown name throws without reading the
  // theme.
  if (!drawing_of(name)) throw IndexError("未知图标：" + std::string(name));
  const TokenMap& tokens = theme_tokens(theme_id);
  const QColor normal(QString::fromStdString(token_or(tokens, color_key, "ink")));
  QColor disabled(QString::fromStdString(token_or(tokens, "muted2", "muted")));
  // Alpha 150 of 255 fades the disabled look.
  disabled.setAlpha(150);
  const double ratio = icon_device_ratio();
  CacheKey key{std::string(name), theme_id ? std::optional<std::string>(std::string(*theme_id)) : std::nullopt,
               std::string(color_key), size, ratio};
  auto& icons = cache();
  // The key holds names and the ratio, not the resolved colours; a hit returns the stored icon
  // without rendering, and a new ratio misses and renders afresh.
  if (auto it = icons.find(key); it != icons.end()) return it->second;
  QIcon result;
  // Only the Off state is set, for the normal and disabled modes.
  result.addPixmap(render_icon(name, normal, size, ratio), QIcon::Normal, QIcon::Off);
  result.addPixmap(render_icon(name, disabled, size, ratio), QIcon::Disabled, QIcon::Off);
  icons.emplace(std::move(key), result);
  return result;
}

}  // namespace numbra::ui_qt
