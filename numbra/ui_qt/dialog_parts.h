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
