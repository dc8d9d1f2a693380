#pragma once
// The waveform strip of the audio analysis dialog: a thumbnail of the whole recording with
// the chosen stretch highlighted; dragging across it picks a new stretch.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <QColor>
#include <QWidget>

namespace numbra::ui_qt {

inline constexpr int WAVEFORM_HEIGHT = 76;

class WaveformView : public QWidget {
  Q_OBJECT
 public:
  explicit WaveformView(QWidget* parent = nullptr);

  // The theme's colours (an unknown id gives the default theme), then a repaint.
  void apply_ui_theme(std::optional<std::string_view> theme_id = std::nullopt);
  void set_data(const std::vector<std::pair<double, double>>& buckets, std::optional<double> duration);
  void set_selection(std::optional<std::pair<double, double>> span);

  const std::vector<std::pair<double, double>>& buckets() const { return _buckets; }
  double duration() const { return _duration; }
  const std::optional<std::pair<double, double>>& selection() const { return _selection; }

 Q_SIGNALS:
  void spanDragged(double start, double end);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double time_at(double x) const;

  std::vector<std::pair<double, double>> _buckets;
  double _duration = 0.0;
  std::optional<std::pair<double, double>> _selection;
  std::optional<double> _anchor;
  QColor _fill, _border, _text, _accent;
};

}  // namespace numbra::ui_qt
