#pragma once
// The windows' commands as data: one row per command with its menu label, its shortcut and
// the name of the test that enables it. Both windows build their menu items, shortcuts and
// key hints from these rows and dispatch preview keys by id.
#include <span>
#include <string>
#include <string_view>

namespace numbra::shell {

enum class Window { qt, tk };

// Where a shortcut acts: anywhere in the window, or in the focused preview only.
enum class KeyContext { window, preview };

// A window's form of a command; an empty label means the window has no menu item for it.
struct CommandForm {
  std::string_view label;
  std::string_view shortcut;  // as a menu shows it ("Ctrl+Shift+S"); empty for none
};

struct Command {
  std::string_view id;
  KeyContext context;
  CommandForm qt;
  CommandForm tk;
  // The window-side test that enables the command ("audio_ready", "note_selected"); empty
  // for always.
  std::string_view enabled_test;
  bool in(Window w) const { return !form(w).label.empty() || !form(w).shortcut.empty(); }
  const CommandForm& form(Window w) const { return w == Window::qt ? qt : tk; }
};

std::span<const Command> commands();

// The row of an id; an unknown id throws std::out_of_range (a typo in window code).
const Command& command(std::string_view id);
std::string_view command_label(std::string_view id, Window w);
std::string_view command_shortcut(std::string_view id, Window w);

// One item of the preview's key help: the keys as the help shows them, what they do, and the
// preview commands they stand for (space-separated ids; empty for a mouse gesture).
struct KeyHelpItem {
  std::string_view keys;
  std::string_view text;
  std::string_view ids;
};
std::span<const KeyHelpItem> preview_key_help_items(bool preview_main);

// The focused preview's key help on the status line: the items joined by " · ". The text
// lives as long as the program.
const char* preview_key_help(bool preview_main);

// Key hints made from the rows.
std::string score_play_tooltip(bool pause);          // "演奏谱面（Ctrl+P）"
std::string paused_score_status(bool preview_main);  // "已暂停演奏（空格继续 / Ctrl+P 亦可）"

}  // namespace numbra::shell
