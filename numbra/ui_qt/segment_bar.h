#pragma once
// The segment play bar of a drafted tab: toggle, stop, slider, time and info. The main
// window connects it and shows it only for a tab that carries a play context.
#include <QFrame>

class QLabel;
class QPushButton;
class QSlider;

namespace numbra::ui_qt {

class ElidedLabel;

class SegmentPlayBar final : public QFrame {
  Q_OBJECT
 public:
  explicit SegmentPlayBar(QWidget* parent = nullptr);

  QPushButton* toggle = nullptr;
  QPushButton* stop = nullptr;
  QSlider* slider = nullptr;
  QLabel* time = nullptr;
  ElidedLabel* info = nullptr;
};

}  // namespace numbra::ui_qt
