/*
 * Puts the window's message boxes and file dialogs behind the shell's Prompter interface, and
 * keeps a process-wide slot where another prompter can be installed in place of the toolkit's.
 * QtPrompter turns a MessagePrompt into a modal QMessageBox or a FilePrompt into a QFileDialog and
 * maps the answer back into shell terms. prompter() is the one entry point every caller goes
 * through, including show_warning and show_critical: it returns the installed prompter if there is
 * one, else a static QtPrompter. set_prompter swaps the slot and hands back the previous occupant,
 * so a caller can put it back later.
 */
#include "numbra/ui_qt/prompts.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QFileDialog>
#include <QMessageBox>

#include "numbra/ui_qt/focus_return.h"
#include "numbra/ui_qt/type_ahead.h"

namespace numbra::ui_qt {

namespace {

// Maps each shell button onto the Qt standard button that stands for it, so flags, default and
// escape buttons all use one mapping.
QMessageBox::StandardButton to_qt(PromptButton b) {
  switch (b) {
    case PromptButton::ok: return QMessageBox::Ok;
    case PromptButton::yes: return QMessageBox::Yes;
    case PromptButton::no: return QMessageBox::No;
    case PromptButton::cancel: return QMessageBox::Cancel;
  }
  // Reached only for a value outside the four named buttons.
  return QMessageBox::Ok;
}

// "文本文件 (*.txt)" gives "txt"; a filter without one gives nothing.
QString first_extension(const std::string& filter) {
  // Finds the first wildcard pattern; with "Scores (*.abc *.txt)" star points at "*.abc".
  const std::size_t star = filter.find("*.");
  if (star == std::string::npos) return {};
  // Ends the extension at a space, parenthesis, semicolon or another star; in the example that is
  // the space after "abc", giving length end - star - 2 = 3. With none of them, the rest of the
  // string is taken.
  const std::size_t end = filter.find_first_of(" );*", star + 2);
  return QString::fromStdString(filter.substr(star + 2, end == std::string::npos ? std::string::npos : end - star - 2));
}

// The labels set on the shown buttons, one per shell button.
QString button_text(PromptButton b) {
  switch (b) {
    case PromptButton::ok: return QStringLiteral("确定");
    case PromptButton::yes: return QStringLiteral("是");
    case PromptButton::no: return QStringLiteral("否");
    case PromptButton::cancel: return QStringLiteral("取消");
  }
  return {};
}

// Turns the code from exec() back into a shell button.
PromptButton from_qt(int b, const MessagePrompt& prompt) {
  switch (b) {
    case QMessageBox::Ok: return PromptButton::ok;
    case QMessageBox::Yes: return PromptButton::yes;
    case QMessageBox::No: return PromptButton::no;
    case QMessageBox::Cancel: return PromptButton::cancel;
    default: break;
  }
  // For any other code the prompt's last listed button is the answer, or ok when it lists none.
  return prompt.buttons.empty() ? PromptButton::ok : prompt.buttons.back();
}

class QtPrompter final : public Prompter {
 public:
  PromptButton message(const MessagePrompt& prompt) override {
    const GiveFocusBack focus;
    QMessageBox::StandardButtons buttons;
    // Only the buttons the prompt lists are shown; an empty list passes no flags to the box.
    for (PromptButton b : prompt.buttons) buttons |= to_qt(b);
    // Information is the icon for any kind not named here.
    const QMessageBox::Icon icon = prompt.kind == PromptKind::warning    ? QMessageBox::Warning
                                   : prompt.kind == PromptKind::critical ? QMessageBox::Critical
                                   : prompt.kind == PromptKind::question ? QMessageBox::Question
                                                                         : QMessageBox::Information;
    // The active window may be null, which leaves the box without a parent.
    QMessageBox box(icon, QString::fromStdString(prompt.title), QString::fromStdString(prompt.text), buttons,
                    QApplication::activeWindow());
    // A question asked before the window shows (draft recovery) has no window to sit on:
    // it takes the sheet of the program's window, which the application itself has none of.
    if (!box.parentWidget())
      for (QWidget* top : QApplication::topLevelWidgets())
        if (!top->styleSheet().isEmpty() && top != &box) {
          box.setStyleSheet(top->styleSheet());
          break;
        }
    // The program's own words, so a box reads as its text says even without Qt's
    // translations and in any locale.
    for (PromptButton b : prompt.buttons)
      if (QAbstractButton* button = box.button(to_qt(b))) button->setText(button_text(b));
    // Without a default_button the box keeps Qt's own choice of default.
    if (prompt.default_button) box.setDefaultButton(to_qt(*prompt.default_button));
    // An escape answer already among the visible buttons needs no hidden one; Qt's own escape
    // handling is left to it.
    if (prompt.escape_answer && !box.button(to_qt(*prompt.escape_answer))) {
      // A button never shown that Escape and the close button press.
      QAbstractButton* escape = box.addButton(to_qt(*prompt.escape_answer));
      escape->hide();
      box.setEscapeButton(escape);
    }
    // exec() blocks in a nested event loop until the box is answered.
    return from_qt(box.exec(), prompt);
  }

  std::optional<std::string> open_file(const FilePrompt& prompt) override {
    const GiveFocusBack focus;
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(prompt.title),
                       QString::fromStdString(prompt.directory), QString::fromStdString(prompt.filter));
    dialog.setFileMode(QFileDialog::ExistingFile);
    const TypeAhead keys(dialog);
    // A cancelled dialog or one with nothing selected gives nullopt, never an empty path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString path = dialog.selectedFiles().first();
    // An empty first selection is treated as no choice as well.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  }

  std::optional<std::string> save_file(const FilePrompt& prompt) override {
    const GiveFocusBack focus;
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(prompt.title),
                       QString::fromStdString(prompt.directory), QString::fromStdString(prompt.filter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed bare gets the filter's extension, as the Tk window's dialog does.
    dialog.setDefaultSuffix(first_extension(prompt.filter));
    const TypeAhead keys(dialog);
    // The chosen path comes back as Qt gives it, with the default suffix already added.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
  }

  bool open_folder(const std::string& path) override {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  }
};

// Function-local static, so the slot exists on first use whatever the order of static
// initialisation.
std::shared_ptr<Prompter>& installed() {
  static std::shared_ptr<Prompter> current;
  return current;
}

}  // namespace

Prompter& prompter() {
  static QtPrompter toolkit;
  // An installed prompter always wins over the toolkit's.
  if (auto& p = installed()) return *p;
  return toolkit;
}

std::shared_ptr<Prompter> set_prompter(std::shared_ptr<Prompter> replacement) {
  // Moving out leaves the slot empty for a moment; passing a null replacement reverts to the
  // toolkit prompter.
  std::shared_ptr<Prompter> old = std::move(installed());
  installed() = std::move(replacement);
  return old;
}

void show_warning(const std::string& title, const std::string& text) {
  prompter().message({PromptKind::warning, title, text});
}

void show_critical(const std::string& title, const std::string& text) {
  prompter().message({PromptKind::critical, title, text});
}

}  // namespace numbra::ui_qt
