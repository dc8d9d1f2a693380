#include "numbra/ui_qt/segment_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/play_bar.h"

namespace numbra::ui_qt {

SegmentPlayBar::SegmentPlayBar(QWidget* parent) : QFrame(parent) {
  setObjectName("PlayBar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(6);
  toggle = new QPushButton;
  toggle->setFixedWidth(34);
  toggle->setToolTip(QStringLiteral("播放 / 暂停"));
  toggle->setAccessibleName(QStringLiteral("播放或暂停"));
  stop = new QPushButton;
  stop->setFixedWidth(34);
  stop->setToolTip(QStringLiteral("停止"));
  stop->setAccessibleName(QStringLiteral("停止播放"));
  slider = new QSlider(Qt::Horizontal);
  slider->setObjectName("PlaySlider");
  slider->setRange(0, 1000);
  slider->setValue(0);
  slider->setMinimumWidth(SLIDER_MIN_WIDTH);
  time = new QLabel(QStringLiteral("0:00 / 0:00"));
  time->setObjectName("HintLabel");
  info = new ElidedLabel;
  info->setObjectName("HintLabel");
  row->addWidget(toggle);
  row->addWidget(stop);
  row->addWidget(slider, 1);
  row->addWidget(time);
  row->addWidget(info);
  hide();
}

}  // namespace numbra::ui_qt
