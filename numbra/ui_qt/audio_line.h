#pragma once
// The window's audio line: the audio menu, the one analysis dialog, filling the header from
// an analysis, opening a draft as a new tab, and recordings dropped anywhere on the window.
// The window reaches it through the calls below and answers it through its Host.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>

#include "numbra/shell/commands.h"
#include "numbra/app/app.h"
#include "numbra/audio/types.h"

class QAction;
class QComboBox;
class QEvent;
class QLineEdit;
class QMenu;
class QWidget;

namespace numbra::ui_qt {

class AudioDialog;

// The audio menu's dependency line: a short text, the install command in its tooltip.
struct AudioDepsLine {
  std::string text;
  std::string tooltip;
};
AudioDepsLine audio_deps_line(bool ready);

class AudioLine final {
 public:
  // The sidebar's header fields; a fill sets them as the user would type them.
  struct HeaderFields {
    QLineEdit* title = nullptr;
    QLineEdit* key = nullptr;
    QComboBox* time = nullptr;
    QLineEdit* bpm = nullptr;
  };
  struct Host {
    std::function<std::string()> theme_id;
    std::function<void(const std::string& message, bool error)> status;
    // A menu item of a command of the shell's table, carried by the window.
    std::function<QAction*(QMenu* menu, std::string_view command_id, const std::string& icon_name)> action;
    // The active score has changes that a fill would mix into.
    std::function<bool()> dirty;
    std::function<HeaderFields()> header;
    // After a fill: the window's title and the preview follow.
    std::function<void()> header_filled;
    std::function<bool()> can_open_more;
    // Opens the document as the new active tab, its segment play bar with it.
    std::function<void(const app::DocumentPtr& doc)> open_as_tab;
  };

  // `window` parents the dialogs.
  AudioLine(Host host, QWidget* window);
  ~AudioLine();

  // The audio commands and their enabled test, in the window's registry.
  void register_commands(shell::CommandRegistry& commands);
  // The audio menu's items.
  void build_menu(QMenu* menu);
  QAction* analyze_action() const { return _analyze; }
  QAction* deps_action() const { return _deps; }

  void analyze_file();
  void clear_cache();
  void open_dialog(const std::string& path);
  // Closes and forgets the analysis dialog (its draft dialog and jobs with it).
  void close_dialog();
  AudioDialog* dialog() const;

  // A drag event of the window or of any widget in it: true when it carries a recording or
  // a score; it is then accepted and, on a drop, handled. The files are read while the drag
  // enters and moves, when its source is there to hand them over: a source may end as soon
  // as it has sent the drop.
  bool take_drag(QEvent* event);

 private:
  friend struct MainWindowProbe;

  bool ready();
  // True when the header was filled; false when declined or refused.
  bool apply_payload(const app::Json& payload);
  // True when the draft was opened as a new tab.
  bool insert_draft(const audio::NumbraDraft& draft);
  void handle_drop(const std::vector<std::string>& kept);

  Host _host;
  QWidget* _window;
  QPointer<AudioDialog> _dialog;
  // The kept files of the drag now over the window, read before its drop.
  std::vector<std::string> _drag_files;
  QAction* _analyze = nullptr;
  QAction* _deps = nullptr;
};

}  // namespace numbra::ui_qt
