#pragma once
// The windows' commands as data, and the one road from a key or a menu item to what it does.
// Each row names a command by id, with its menu label, its shortcut (and further keys that
// run it) and the window-side test that enables it, per window. A window keeps one
// `CommandRegistry`; the frame and each component register the handlers of their ids in it,
// and the menus, the window's shortcuts, the preview's keys, the note menu and the key help
// are all made from the rows and dispatch through the registry, which asks the enabled test
// first and tells its listeners when a test's answer may have changed.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace numbra::shell {

enum class Window { qt, tk };

// Where a shortcut acts: anywhere in the window, or in the focused preview only.
enum class KeyContext { window, preview };

// A window's form of a command: its menu item's or button's label, empty when the window
// has neither.
struct CommandForm {
  std::string_view label;
  std::string_view shortcut;  // as a menu shows it ("Ctrl+Shift+S"); empty for none
  // The window-side test that enables the command ("audio_ready", "note_selected"); empty
  // for always. A disabled command's key goes on to the focused widget.
  std::string_view enabled_test = {};
  // Further keys that run it, space-separated, in the shortcut's notation ("= Backspace").
  std::string_view also = {};
  // Tk: the key event ends in the command, ahead of the focused widget's own binding.
  bool owns_key = false;
  // A test that greys the command's menu item and buttons but leaves its keys running (Tk's
  // Ctrl+U answers a missing audio component with the install hint); empty for none.
  std::string_view item_test = {};
};

struct Command {
  std::string_view id;
  KeyContext context;
  CommandForm qt;
  CommandForm tk;
  // Modifiers the keys do not name may be held too (Ctrl+Up still steps the pitch).
  bool any_modifiers = false;
  bool in(Window w) const { return !form(w).label.empty() || !form(w).shortcut.empty(); }
  const CommandForm& form(Window w) const { return w == Window::qt ? qt : tk; }
};

std::span<const Command> commands();

// The row of an id; an unknown id throws std::out_of_range (a typo in window code).
const Command& command(std::string_view id);
std::string_view command_label(std::string_view id, Window w);
std::string_view command_shortcut(std::string_view id, Window w);

// ---- keys ----

// A key as a window reads it: the key's name in the table's notation ("Left", "Space",
// "#", "]", "5", "S", "F5") and the modifiers held (Alt stands for Alt or Meta).
struct KeyStroke {
  std::string key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool operator==(const KeyStroke&) const = default;
};

// One key form of a row: its modifiers and key, parsed from "Ctrl+Shift+S"; "0-7" is the
// range of digit keys.
struct KeyForm {
  bool ctrl = false, shift = false, alt = false;
  std::string_view key;
};
KeyForm parse_key_form(std::string_view shortcut);
// The row's shortcut and its further keys, in that order.
std::vector<KeyForm> key_forms(const Command& c, Window w);
bool key_form_matches(const KeyForm& form, const KeyStroke& key, bool any_modifiers);

// The rows a key runs in a context, the one naming the most of the held modifiers first,
// then in table order; the registry runs the first that is registered and enabled.
std::vector<const Command*> commands_for_key(Window w, KeyContext context, const KeyStroke& key);

// ---- the registry ----

// What a command runs: `arg` is the key that ran it (a digit key gives its digit), or a
// menu item's choice; empty otherwise.
using CommandHandler = std::function<void(std::string_view arg)>;

class CommandRegistry {
 public:
  explicit CommandRegistry(Window window) : window_(window) {}
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  Window window() const { return window_; }

  // A handler for a row of the table. An id outside the table, or one registered twice
  // (two owners), throws std::logic_error.
  void add(std::string_view id, std::function<void()> run);
  void add(std::string_view id, CommandHandler run);
  // The window's answer to an enabled-test name of the table.
  void add_test(std::string_view name, std::function<bool()> test);

  bool registered(std::string_view id) const;
  // Registered, and its row's test (when it names one) passes. A test the window never gave
  // throws std::logic_error.
  bool enabled(std::string_view id) const;
  // Runs the command when it is enabled; false otherwise. An id no one registered throws
  // std::logic_error (a button or item wired to nothing).
  bool run(std::string_view id, std::string_view arg = {}) const;
  // Looks the key up in the rows of the context and runs the first registered, enabled
  // command; false when none took the key. The handler gets the key's name.
  bool run_key(KeyContext context, const KeyStroke& key) const;

  std::vector<std::string_view> ids() const;

  // What a menu item or button of the command shows: enabled, and the row's item test (when
  // it names one) passes.
  bool shows_enabled(std::string_view id) const;

  // The owner of a tested state calls changed() when a test's answer may have changed. Each
  // bound widget (a menu item, a button) is then shown its command's answer when it differs
  // from the last one shown, and each listener runs.
  void bind(std::string_view id, std::function<void(bool enabled)> show);
  void listen(std::function<void()> listener);
  void changed();

 private:
  // Whether a test of the row of `id` passes; an empty test always does.
  bool passes(std::string_view test, std::string_view id) const;
  struct Bound {
    std::string_view id;
    std::function<void(bool)> show;
    bool shown;
  };
  Window window_;
  std::map<std::string_view, CommandHandler> handlers_;
  std::map<std::string_view, std::function<bool()>> tests_;
  std::vector<Bound> bound_;
  std::vector<std::function<void()>> listeners_;
};

// ---- menus and help made from the rows ----

// The note context menu: ids in order, an empty id for a separator. The Qt menu's
// "play_from_measure" is a submenu of measure counts.
std::span<const std::string_view> note_menu_ids(Window w);
inline constexpr int PLAY_FROM_MEASURE_MAX = 8;

// One item of the preview's key help: the keys as the help shows them (empty: the keys of
// its rows), what they do, and the preview commands they stand for (space-separated ids;
// empty for a mouse gesture).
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
