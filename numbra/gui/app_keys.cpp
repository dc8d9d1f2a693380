// NumbraApp: the window's commands and the editing widgets, the application-wide shortcuts and
// the wheel routing.
#include <cctype>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "numbra/config/config.h"
#include "numbra/gui/app.h"
#include "numbra/gui/audio_line.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/gui/ui_edit_script.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/note_edits.h"

namespace numbra::gui {

namespace {

using paths::TEXT;
using paths::TEXT_XS;
using paths::TEXT_YS;
using paths::CANVAS;
using paths::CANVAS_XS;
using paths::CANVAS_YS;
// The bind tag ahead of the class bindings of the widgets the wheel and the shortcuts own.
const std::string EARLY_TAG = "NumbraRoute";

// Whether some window command of the Tk table has this shortcut.
bool tk_shortcut_taken(std::string_view shortcut) {
  for (const shell::Command& c : shell::commands())
    if (c.context == shell::KeyContext::window && c.tk.shortcut == shortcut) return true;
  return false;
}

// The Tk event sequences of a shortcut as a menu shows it. A letter with Ctrl binds both
// cases unless Ctrl+Shift of it is a command of its own: the upper case (Shift or Caps Lock)
// is then that command. Left-tab forms are where the system has that key.
struct TkSequences {
  std::vector<std::string> always;
  std::vector<std::string> where_known;
};
TkSequences tk_sequences(std::string_view shortcut) {
  TkSequences out;
  if (shortcut == "#") {
    out.always.push_back("<numbersign>");
    return out;
  }
  if (shortcut.find('+') == std::string_view::npos || shortcut.size() < 2) {
    out.always.push_back(fmt::format("<{}>", shortcut));
    return out;
  }
  std::string_view rest = shortcut;
  const bool ctrl = rest.starts_with("Ctrl+");
  if (ctrl) rest.remove_prefix(5);
  const bool shift = rest.starts_with("Shift+") && rest.size() > 6;
  if (shift) rest.remove_prefix(6);
  const std::string mods = std::string(ctrl ? "Control-" : "") + (shift ? "Shift-" : "");
  auto add = [&](std::string_view key) { out.always.push_back(fmt::format("<{}{}>", mods, key)); };
  if (rest.size() == 1 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    if (shift) {
      out.always.push_back(fmt::format("<Control-{}>", upper));
      add(std::string(1, upper));
    } else {
      add(std::string(1, lower));
      if (!tk_shortcut_taken(fmt::format("Ctrl+Shift+{}", upper))) add(std::string(1, upper));
    }
  } else if (rest.size() == 1 && std::isdigit(static_cast<unsigned char>(rest[0]))) {
    add(fmt::format("Key-{}", rest));
  } else if (rest == "+") {
    add("equal");
    add("plus");
  } else if (rest == "-") {
    add("minus");
  } else if (rest == ",") {
    add("comma");
  } else {
    add(rest);
    if (rest == "Tab" && shift)
      out.where_known = {"<Control-ISO_Left_Tab>", "<Control-Shift-ISO_Left_Tab>"};
  }
  return out;
}

}  // namespace

void NumbraApp::register_window_commands() {
  shell::CommandRegistry& c = commands_;
  c.add("new_score", [this] { new_score(); });
  c.add("open_score", [this] { open_score(); });
  c.add("save_score", [this] { save_score(); });
  c.add("save_score_as", [this] { save_score_as(); });
  c.add("close_score", [this] { close_score(); });
  c.add("export_images", [this] { export_images(); });
  c.add("open_score_dir", [this] { open_path(score_dir().string()); });
  c.add("open_image_dir", [this] { open_path(image_dir().string()); });
  c.add("quit", [this] { on_close(); });
  c.add("next_tab", [this] { switch_tab_relative(1); });
  c.add("previous_tab", [this] { switch_tab_relative(-1); });
  c.add("refresh_preview", [this] { focus_preview(); });
  c.add("toggle_sidebar", [this] { toggle_sidebar(); });
  c.add("zoom_fit_width", [this] { zoom_fit_width(); });
  c.add("zoom_fit", [this] { zoom_fit(); });
  c.add("zoom_in", [this] { zoom_in(); });
  c.add("zoom_out", [this] { zoom_out(); });
  c.add("open_settings", [this] { open_settings(); });
  // Menu items, buttons and the preview's keys.
  // Text typed just before may not have reached the window's change handler yet (Tk tells of
  // it by a queued event): a command, which may keep the window busy, first keeps the copy
  // an end writes meanwhile.
  tk_.command("numbra::run_command", [this](const Args& a) {
    keep_draft_copy(editor_state());
    if (!a.empty()) commands_.run(a[0], a.size() > 1 ? std::string_view(a[1]) : std::string_view());
    return std::string();
  });
  // A window shortcut; a command that owns its key ends the key event, so a text's own
  // Ctrl+O (open a line) or Ctrl+Tab (move the focus) never runs after it. The keys are
  // bound for every widget, but they are the window's: pressed in one of its dialogs (a
  // question, a file dialog, the settings, an audio dialog) they are that dialog's own.
  tk_.command("numbra::run_key", [this](const Args& a) -> std::string {
    if (a.empty()) return {};
    if (a.size() > 1 && !in_main_window(a[1])) return {};
    keep_draft_copy(editor_state());
    if (commands_.run(a[0]) && shell::command(a[0]).tk.owns_key) throw TclBreak{};
    return {};
  });
  // The tab bar's "+".
  tk_.command("numbra::new_score", [this] { commands_.run("new_score"); });
}

void NumbraApp::register_edit_commands() {
  auto simple = [this](const std::string& name, std::function<void()> fn) {
    tk_.command("numbra::" + name, std::move(fn));
  };
  simple("on_zoom_selected", [this] { on_zoom_selected(); });
  tk_.command("numbra::step_page", [this](const Args& a) {
    step_page(arg_int(a, 0));
    return std::string();
  });
  tk_.command("numbra::on_canvas_configure", [this](const Args& a) {
    on_canvas_configure(arg_int(a, 0), arg_int(a, 1));
    return std::string();
  });
  tk_.command("numbra::on_mousewheel", [this](const Args& a) {
    if (on_mousewheel(arg_int(a, 0), arg_int(a, 1), arg_int(a, 2), arg_int(a, 3), arg_int(a, 4) != 0))
      throw TclBreak{};
    return std::string();
  });
}

void NumbraApp::build_edit_ui() {
  tk_.eval(UI_EDIT_SCRIPT);
  std::vector<std::string> labels;
  for (const shell::RhythmPreset& p : shell::RHYTHM_PRESETS) labels.emplace_back(p.label);
  tk_.call({"numbra::build_insert_toolbar", paths::INSERT_BAR, tcl_list(labels)});
  tk_.call({"numbra::bind_preview_canvas", CANVAS});
  // The preview's keys: the table's preview rows of this window.
  for (const shell::Command& c : shell::commands()) {
    if (c.context != shell::KeyContext::preview || c.tk.shortcut.empty()) continue;
    for (const std::string& seq : tk_sequences(c.tk.shortcut).always)
      tk_.call({"bind", CANVAS, seq, "numbra::run_command " + std::string(c.id)});
  }
  tk_.call({"numbra::put_early_tag", EARLY_TAG, tcl_list({TEXT, TEXT_XS, TEXT_YS, CANVAS, CANVAS_XS, CANVAS_YS})});
  tk_.eval(fmt::format("numbra::put_early_tag {} [numbra::fields_under {}]", EARLY_TAG, paths::WORKSPACE));
  bind_mousewheel();
  tk_.call({"numbra::track_focus_home", tcl_list({TEXT, CANVAS})});
  tk_.call({"numbra::hand_focus_back", tcl_list({paths::HEADER, paths::WORKSPACE})});
  bind_command_buttons();
}

void NumbraApp::bind_command_buttons() {
  tk_.command("numbra::bind_command_button", [this](const Args& a) {
    if (a.size() == 2)
      commands_.bind(a[1], [this, button = a[0]](bool on) {
        tk_.try_eval(fmt::format("{} state {}", button, on ? "!disabled" : "disabled"));
      });
    return std::string();
  });
  tk_.call({"numbra::bind_command_buttons", "."});
}

void NumbraApp::bind_shortcuts() {
  for (const shell::Command& c : shell::commands()) {
    if (c.context != shell::KeyContext::window || c.tk.shortcut.empty()) continue;
    const std::string script = "numbra::run_key " + std::string(c.id) + " %W";
    const TkSequences seqs = tk_sequences(c.tk.shortcut);
    for (const std::string& tag : c.tk.owns_key ? std::vector<std::string>{"all", EARLY_TAG} : std::vector<std::string>{"all"}) {
      for (const std::string& seq : seqs.always) tk_.call({"bind", tag, seq, script});
      for (const std::string& seq : seqs.where_known) tk_.try_eval(fmt::format("bind {} {} {{{}}}", tag, seq, script));
    }
  }
}

// Whether a key event's widget lies in the window itself or in one of its menus, rather
// than in a toplevel of its own.
bool NumbraApp::in_main_window(const std::string& widget) {
  std::string top, cls;
  if (!tk_.try_eval("winfo toplevel " + tcl_quote(widget), &top)) return false;
  return top == "." || (tk_.try_eval("winfo class " + tcl_quote(top), &cls) && cls == "Menu");
}

void NumbraApp::bind_mousewheel() { tk_.call({"numbra::bind_mousewheel", EARLY_TAG}); }

int NumbraApp::wheel_units(int button, int delta) {
  if (button == 4) return -1;
  if (button == 5) return 1;
  if (delta == 0) return 0;
  if (delta >= 120 || delta <= -120) return -(delta / 120);
  return delta > 0 ? -1 : 1;
}

bool NumbraApp::on_mousewheel(int root_x, int root_y, int button, int delta, bool shift) {
  const int units = wheel_units(button, delta);
  if (units == 0) return false;
  std::string widget;
  if (!tk_.try_eval(fmt::format("winfo containing {} {}", root_x, root_y), &widget) || widget.empty()) return false;
  // Whether `ancestor` is the widget or one of its parents.
  auto is_under = [this](std::string w, const std::string& ancestor) {
    while (!w.empty()) {
      if (w == ancestor) return true;
      if (!tk_.try_eval("winfo parent " + w, &w)) return false;
    }
    return false;
  };
  auto scroll = [this, units](const std::string& target, const char* axis) {
    tk_.try_eval(fmt::format("{} {} scroll {} units", target, axis, units));
    return true;
  };
  const bool on_preview = widget == CANVAS_XS || widget == CANVAS_YS || is_under(widget, CANVAS);
  const bool on_editor = widget == TEXT_XS || widget == TEXT_YS || is_under(widget, TEXT);
  if (shift) {
    if (on_preview) return scroll(CANVAS, "xview");
    if (on_editor) return scroll(TEXT, "xview");
    return false;
  }
  if (widget == CANVAS_XS) return scroll(CANVAS, "xview");
  if (on_preview) return scroll(CANVAS, "yview");
  if (widget == TEXT_XS) return scroll(TEXT, "xview");
  if (on_editor) return scroll(TEXT, "yview");
  return false;
}

}  // namespace numbra::gui
