#pragma once
// The Tk window's audio line: the audio menu, the cache clear, whole-window file drops, the
// one analysis dialog, filling the header from an analysis and inserting a draft as a new
// tab. It holds the dialog; everything it needs of the window goes through its Host.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/shell/commands.h"
#include "numbra/shell/header.h"
#include "numbra/shell/prompts.h"
#include "numbra/app/document_store.h"
#include "numbra/app/json_values.h"
#include "numbra/audio/types.h"
#include "numbra/gui/tk_bridge.h"

namespace numbra::gui {

class AudioAnalysisDialog;

class AudioLine {
 public:
  struct Host {
    std::function<void(const std::string& message, bool error)> status;
    std::function<void(const std::string& hint)> status_hint;
    // A message box over the window: the button pressed.
    std::function<shell::PromptButton(const shell::MessagePrompt&)> ask;
    // A menu item of a command of the shell's table, enabled as the registry answers.
    std::function<void(const std::string& menu, std::string_view id)> menu_item;
    std::function<bool()> is_dirty;
    // The header's title as typed; and a fill of the header fields (an empty one stays as it
    // is), the window's own write and not the user's edit.
    std::function<std::string()> title;
    std::function<void(const shell::HeaderFields& fill)> fill_header;
    std::function<void()> schedule_preview;
    std::function<bool()> can_open_more;
    std::function<void(app::DocumentPtr doc, std::string_view status)> append_document;
    std::function<void()> schedule_autosave;
  };

  AudioLine(Tk& tk, Host host);
  ~AudioLine();
  AudioLine(const AudioLine&) = delete;
  AudioLine& operator=(const AudioLine&) = delete;

  // The Tcl procedures and the line's commands; before the menus are built.
  // The audio commands in the window's registry, and the Tcl commands of the audio script.
  void register_commands(shell::CommandRegistry& commands);
  void build_menu(const std::string& menu);
  void show_install_hint();
  void clear_cache();
  void install_drop();
  void on_drop_hover(bool over);
  void on_drop(const std::vector<std::string>& paths);
  void analyze_file();
  void open_dialog(const std::string& path);
  // Cancels the dialog's job; the window calls it before it goes.
  void close_dialog();
  void on_status(const std::string& message, bool error);
  // True when the fields were filled / the tab was opened; declining and refusing answer false.
  bool apply_payload(const app::Json& payload);
  bool insert_draft(const audio::NumbraDraft& draft);

  const std::shared_ptr<AudioAnalysisDialog>& dialog() const { return dialog_; }

 private:
  Tk& tk_;
  Host host_;
  std::shared_ptr<AudioAnalysisDialog> dialog_;
};

}  // namespace numbra::gui
