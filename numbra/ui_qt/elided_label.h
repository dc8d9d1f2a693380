#pragma once
// A one-line label that never widens its layout: a text longer than its room ends in "…"
// and the whole text becomes its tooltip.
#include <QLabel>

namespace numbra::ui_qt {

class ElidedLabel final : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // Hides QLabel::setText (not virtual): callers hold an ElidedLabel.
  void setText(const QString& text);
  // The text as painted at the present width.
  QString shown_text() const;
  bool is_elided() const { return shown_text() != text(); }

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void sync_tooltip();
};

}  // namespace numbra::ui_qt
