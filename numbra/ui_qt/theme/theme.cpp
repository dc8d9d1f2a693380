/*
 * Turns a theme id into a Qt style sheet and sets it on the whole application or on one window.
 * The id first goes through activate_ui_theme, and the id that call returns is the one whose sheet
 * is built and returned. The sheet's font families are checked against Qt's font database.
 */
#include "numbra/ui_qt/theme/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStyle>
#include <QWidget>

#include "numbra/ui_qt/theme/qss.h"
#include "numbra/app/ui_tokens.h"

namespace numbra::ui_qt {

namespace {

std::string activate(std::optional<std::string_view> theme_id) {
  return activate_ui_theme(theme_id.value_or(DEFAULT_UI_THEME));
}

}  // namespace

QColor token_color(const TokenMap& tokens, std::string_view key, std::string_view fallback,
                   std::string_view fallback2) {
  // Keys are tried in order, and an empty key, an absent key or an empty value moves on to the
  // next: with no "accent" entry, token_color(t, "accent", "line") gives the "line" colour.
  for (std::string_view k : {key, fallback, fallback2})
    if (!k.empty() && tokens.contains(k) && !tokens.at(k).empty()) return QColor(QString::fromStdString(tokens.at(k)));
  return {};
}

std::string installed_qss(std::optional<std::string_view> theme_id) {
  return build_qss(theme_id, [](std::string_view family) {
    return QFontDatabase::hasFamily(QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size())));
  });
}

std::string apply_theme(QApplication& target, std::optional<std::string_view> theme_id) {
  const std::string id = activate(theme_id);
  // The sheet is built for the id that activate returned, not for the one the caller passed.
  target.setStyleSheet(QString::fromStdString(installed_qss(id)));
  return id;
}

std::string apply_theme(QWidget& target, std::optional<std::string_view> theme_id) {
  const std::string id = activate(theme_id);
  target.setStyleSheet(QString::fromStdString(installed_qss(id)));
  return id;
}

void repolish(QWidget* widget) {
  if (!widget) return;
  // Unpolish followed by polish makes the style read property selectors again, and update repaints
  // with them.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace numbra::ui_qt
