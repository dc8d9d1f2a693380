#pragma once
// The score play bar's widgets: play, stop, measure span, slider, time, volume, timbre and
// hint. The score play controls connect them and decide what they show.
#include <QFrame>

class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QToolButton;

namespace numbra::ui_qt {

class ElidedLabel;

inline constexpr int SCORE_SPAN_MAX = 8;
// The narrowest a play bar's slider gets.
inline constexpr int SLIDER_MIN_WIDTH = 64;

// The window's own moves of a play bar's slider block its signals, so that its handlers see
// only the user's drags. A new maximum keeps the value, clipped.
void set_slider_silently(QSlider* slider, int value);
void set_slider_range_silently(QSlider* slider, int maximum);

class ScorePlayBar final : public QFrame {
  Q_OBJECT
 public:
  explicit ScorePlayBar(QWidget* parent = nullptr);

  QPushButton* play = nullptr;
  QPushButton* stop = nullptr;
  QToolButton* span = nullptr;
  QMenu* span_menu = nullptr;
  QSlider* slider = nullptr;
  QLabel* time = nullptr;
  QToolButton* volume = nullptr;
  QMenu* volume_menu = nullptr;
  QToolButton* timbre = nullptr;
  QMenu* timbre_menu = nullptr;
  ElidedLabel* hint = nullptr;  // long texts end in "…", whole in the tooltip
};

}  // namespace numbra::ui_qt
