/*
 * Builds the score play bar as one horizontal row of play, stop, span menu, slider, time label,
 * volume menu, timbre menu and hint. It leaves every widget public for the score play controls to
 * connect, and each menu action carries its value as data for them to read. The two slider helpers
 * change a slider while a QSignalBlocker mutes it; the blocker lifts when the function returns.
 */
#include "numbra/ui_qt/play_bar.h"

#include <algorithm>

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "numbra/shell/commands.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

void set_slider_silently(QSlider* slider, int value) {
  const QSignalBlocker block(slider);
  slider->setValue(value);
}

void set_slider_range_silently(QSlider* slider, int maximum) {
  // An unchanged maximum returns at once and leaves the value as it is.
  if (slider->maximum() == maximum) return;
  const QSignalBlocker block(slider);
  // The value is clipped to the new maximum: 800 under a maximum of 500 becomes 500, while a
  // maximum of 1200 keeps 800.
  const int value = std::min(slider->value(), maximum);
  slider->setRange(0, maximum);
  slider->setValue(value);
}

ScorePlayBar::ScorePlayBar(QWidget* parent) : QFrame(parent) {
  setObjectName("ScorePlayBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(6);

  play = new QPushButton;
  play->setFixedWidth(34);
  play->setToolTip(qs(shell::score_play_tooltip(false)));
  play->setAccessibleName(QStringLiteral("演奏谱面"));
  stop = new QPushButton;
  stop->setFixedWidth(34);
  stop->setToolTip(QStringLiteral("停止演奏"));
  stop->setAccessibleName(QStringLiteral("停止演奏"));

  span = new QToolButton;
  span->setObjectName("ScoreSpanButton");
  span->setText(QStringLiteral("小节"));
  span->setToolTip(QStringLiteral("从选中的音所在小节开始，向后演奏指定个数的小节（1-8）"));
  span->setAccessibleName(QStringLiteral("小节选段演奏"));
  // InstantPopup opens the menu on any click, since the button has no action of its own.
  span->setPopupMode(QToolButton::InstantPopup);
  span_menu = new QMenu(span);
  // Each action's data is its span count, 1 through SCORE_SPAN_MAX.
  for (int n = 1; n <= SCORE_SPAN_MAX; ++n)
    span_menu->addAction(QStringLiteral("从选中小节播 %1 小节").arg(n))->setData(n);
  span->setMenu(span_menu);

  slider = new QSlider(Qt::Horizontal);
  slider->setObjectName("ScorePlaySlider");
  // This starting range of 0 to 1000 stays until a caller sets a new maximum.
  slider->setRange(0, 1000);
  slider->setValue(0);
  // Room to drag even when the pane is at its narrowest.
  slider->setMinimumWidth(SLIDER_MIN_WIDTH);
  time = new QLabel(QStringLiteral("0:00 / 0:00"));
  time->setObjectName("HintLabel");

  volume = new QToolButton;
  volume->setObjectName("ScoreVolumeButton");
  volume->setToolTip(QStringLiteral("演奏音量"));
  volume->setAccessibleName(QStringLiteral("演奏音量"));
  volume->setPopupMode(QToolButton::InstantPopup);
  volume_menu = new QMenu(volume);
  // Volumes are stored as fractions from 0.0 to 1.0.
  const std::pair<const char*, double> volumes[] = {{"静音", 0.0}, {"25%", 0.25}, {"50%", 0.5}, {"75%", 0.75}, {"100%", 1.0}};
  for (const auto& [label, value] : volumes) volume_menu->addAction(QString::fromUtf8(label))->setData(value);
  volume->setMenu(volume_menu);

  timbre = new QToolButton;
  timbre->setObjectName("ScoreTimbreButton");
  timbre->setText(QStringLiteral("音色"));
  timbre->setToolTip(QStringLiteral("演奏音色"));
  timbre->setAccessibleName(QStringLiteral("演奏音色"));
  timbre->setPopupMode(QToolButton::InstantPopup);
  timbre_menu = new QMenu(timbre);
  const std::pair<const char*, const char*> timbres[] = {{"自动（推荐）", "auto"}, {"示意音", "osc"}, {"口琴采样", "sample"}};
  // Labels are UTF-8 for display, while the data is the Latin-1 name the handler compares.
  for (const auto& [label, name] : timbres) timbre_menu->addAction(QString::fromUtf8(label))->setData(QString::fromLatin1(name));
  timbre->setMenu(timbre_menu);

  // The hint gives way first (down to "…") so that the slider and the time stay whole
  // in the narrowest pane.
  hint = new ElidedLabel;
  hint->setObjectName("HintLabel");

  row->addWidget(play);
  row->addWidget(stop);
  row->addWidget(span);
  // The slider and the hint take stretch 1 and share the spare width; the other widgets keep their
  // own sizes.
  row->addWidget(slider, 1);
  row->addWidget(time);
  row->addWidget(volume);
  row->addWidget(timbre);
  row->addWidget(hint, 1);
}

}  // namespace numbra::ui_qt
