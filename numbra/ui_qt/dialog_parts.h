#pragma once
// Layout pieces the audio dialogs share, so both read alike: form rows, group forms, hint
// labels and the phase-and-progress block.
#include <QBoxLayout>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QString>

namespace numbra::ui_qt {

// One form row of several widgets. A layout rather than a host widget, so the row takes
// the group box's background.
template <class... W>
QHBoxLayout* wrap(W*... widgets) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  (row->addWidget(widgets), ...);
  return row;
}

inline QFormLayout* group_form(QGroupBox* box) {
  auto* form = new QFormLayout(box);
  form->setContentsMargins(10, 6, 10, 8);
  form->setSpacing(6);
  return form;
}

// A wrapped line of counts and times breaks only between its items: a number keeps its
// unit ("12 小节") and a span its two ends ("0:00–0:11").
inline QString glued_numbers(QString text) {
  constexpr QChar nbsp(0x00A0), joiner(0x2060);
  for (qsizetype i = 1; i + 1 < text.size(); ++i) {
    const bool after_digit = text.at(i - 1).isDigit();
    if (text.at(i) == QChar(' ') && after_digit) text[i] = nbsp;
    if (text.at(i) == QChar(0x2013) && after_digit && text.at(i + 1).isDigit()) {
      text.insert(i + 1, joiner);
      text.insert(i, joiner);
      i += 2;
    }
  }
  return text;
}

inline QLabel* hint_label(const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setObjectName("HintLabel");
  return label;
}

// A phase line over a thin progress bar in thousandths, added to `root`.
struct ProgressBlock {
  QLabel* phase;
  QProgressBar* bar;
};
inline ProgressBlock add_progress_block(QBoxLayout* root, const QString& phase_text) {
  auto* block = new QVBoxLayout;
  block->setSpacing(4);
  ProgressBlock parts{hint_label(phase_text), new QProgressBar};
  parts.bar->setRange(0, 1000);
  parts.bar->setValue(0);
  parts.bar->setTextVisible(false);
  parts.bar->setFixedHeight(8);
  block->addWidget(parts.phase);
  block->addWidget(parts.bar);
  root->addLayout(block);
  return parts;
}

}  // namespace numbra::ui_qt
