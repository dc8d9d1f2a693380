#pragma once
// The sidebar's vertical spacing: as built while its groups fit the height it has, tighter
// when they would not (a small screen under a window frame, taller Chinese fonts, the
// harmonica row shown), so that it scrolls only when even the tight spacing is too tall.
#include <vector>

#include <QMargins>
#include <QObject>

class QFormLayout;
class QScrollArea;
class QVBoxLayout;

namespace numbra::ui_qt {

class SidebarFit final : public QObject {
 public:
  // `column` lays out the scroll area's content: the group boxes whose forms are `forms`.
  SidebarFit(QScrollArea* scroll, QVBoxLayout* column, std::vector<QFormLayout*> forms);

  // Again after a row was shown or hidden; the viewport's resizes run it themselves.
  void fit();
  bool is_tight() const { return _tight; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Spacing {
    QMargins column_margins;
    int column_spacing = 0;
    std::vector<QMargins> form_margins;
    std::vector<int> form_spacing;
  };
  void apply(const Spacing& s);
  int content_height() const;

  QScrollArea* _scroll;
  QVBoxLayout* _column;
  std::vector<QFormLayout*> _forms;
  Spacing _built;
  Spacing _tight_spacing;
  bool _tight = false;
};

}  // namespace numbra::ui_qt
