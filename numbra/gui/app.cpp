/*
 * The editor's main window: the constructor builds the Tk root in a fixed order (prefs, fonts,
 * components, Tcl commands, the UI script, styles, menubar, layout, traces, first document, log
 * handler, deferred start-up) and shows it only once everything is laid out. The audio line, note
 * edits, segment bar and document flows each get a Host of lambdas that call back into this
 * window, so they share its status line, editor text and document store. Status text, chips, tab
 * labels and the gutter cache what they last handed to Tk and send only changes. mainloop runs
 * until destroyed_ is set, by destroy_window or by the root's <Destroy> binding.
 */
#include "numbra/gui/app.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "numbra/app/inspector.h"
#include "numbra/app/settings.h"
#include "numbra/app/status_chips.h"
#include "numbra/config/config.h"
#include "numbra/gui/ui_script.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/gui/work_area.h"
#include "numbra/gui/audio_line.h"
#include "numbra/gui/note_edits.h"
#include "numbra/gui/segment_bar.h"
#include "numbra/engrave/layout.h"
#include "numbra/score/model.h"
#include "numbra/score/parser.h"
#include "numbra/score/scorefile.h"
#include "numbra/engrave/theme.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/session.h"
#include "numbra/shell/status.h"
#include "numbra/shell/texts.h"
#include "numbra/support/text.h"
#include "numbra/app/ui_tokens.h"

namespace numbra::gui {

using shell::PromptButton;
using shell::PromptKind;

namespace fs = std::filesystem;
using app::Json;

namespace {

using paths::CANVAS;
using paths::CHIPS;
using paths::GUTTER;
using paths::SETTINGS_WIN;
using paths::STATUS;
using paths::STATUS_HINT;
using paths::STATUS_TEXT;
using paths::TAB_BAR;
using paths::TEXT;

// Quotes a string as a single Tcl word, so colours and font families with blanks or braces survive
// inside the scripts built with fmt below.
std::string q(std::string_view s) { return tcl_quote(s); }

// Seconds from the steady clock; only differences are meaningful, and the status line gets them as
// timestamps, so wall-clock changes cannot shift them.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Spells warn, err and critical out in full; every other level keeps spdlog's own short name.
std::string level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return std::string(spdlog::level::to_string_view(level).data());
  }
}

}  // namespace

// Shows warnings in the status hint. Called on whichever thread logs: records of the GUI
// thread set the hint at once, others are handed over to it in order.
class StatusBarLogHandler final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // The thread that constructs the sink is taken to be the GUI thread, so it has to be built on
  // that thread (attach_log_handler does this from the constructor).
  StatusBarLogHandler(NumbraApp* app, std::function<void(std::string)> post)
      : app_(app), post_(std::move(post)), gui_thread_(std::this_thread::get_id()) {
    // Records below warn are dropped before sink_it_ runs; sink_it_ checks the level again.
    set_level(spdlog::level::warn);
  }
  // After forget the GUI-thread branch no longer touches the window. Records from other threads
  // still go to post_, and the on_posted handler checks destroyed_ itself.
  void forget() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

 protected:
  // base_sink with null_mutex takes no lock of its own, so mutex_ guards only app_. Every
  // exception is swallowed, so logging never throws back into the code that logged.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    try {
      if (msg.level < spdlog::level::warn) return;
      // The hint is one line; the log file keeps the whole record.
      std::string text = shell::log_hint_text(level_label(msg.level), {msg.payload.data(), msg.payload.size()});
      // Only on the GUI thread may the Tk variable be written directly.
      if (std::this_thread::get_id() == gui_thread_) {
        std::lock_guard lock(mutex_);
        if (app_) app_->set_status_hint(text);
      } else {
        // From a worker the text is posted and reaches set_status_hint on the GUI thread through
        // the on_posted handler, in the order posted.
        post_(std::move(text));
      }
    } catch (...) {
    }
  }
  void flush_() override {}

 private:
  std::mutex mutex_;
  NumbraApp* app_;
  std::function<void(std::string)> post_;
  // Taken once at construction; compared with the logging thread on every record.
  std::thread::id gui_thread_;
};

// Picks the first entry of MONO_FONT_FAMILIES that the system knows, compared case-insensitively,
// at size 13 for the score and 9 for the gutter. When none matches, or the list is empty, a fixed
// family is used at the same sizes.
std::pair<FontSpec, FontSpec> resolve_score_fonts(const std::vector<std::string>& known_families) {
  std::vector<std::string> known;
  for (const std::string& f : known_families) known.push_back(text::lower_ascii(f));
  for (std::string_view family : MONO_FONT_FAMILIES) {
    if (std::find(known.begin(), known.end(), text::lower_ascii(family)) != known.end())
      return {{std::string(family), 13}, {std::string(family), 9}};
  }
  return {{"Consolas", 13}, {"Consolas", 9}};
}

// ---- construction ---------------------------------------------------------------------

NumbraApp::NumbraApp() {
  // 1. root window
  // Shown once it is built and sized: its size depends on the menubar's height.
  tk_.eval("wm withdraw .; wm title . {未命名曲谱 — Vellastro}");
  // 2. services
  play_svc_ = std::make_unique<app::PlayService>();
  // 3. preferences
  settings_unreadable_ = settings_unreadable();  // before a save sets the file aside
  // Preferences pass through clean_app_prefs first, so every later prefs_.value read sees cleaned
  // values.
  prefs_ = app::clean_app_prefs(app::load_app_settings());
  // activate_ui_theme returns the id it actually activated, which is the one stored and saved
  // again later.
  ui_theme_id_ = activate_ui_theme(prefs_.value("ui_theme", std::string(DEFAULT_UI_THEME)));
  saved_density_ = prefs_.value("density", std::string(DEFAULT_DENSITY));
  saved_zoom_ = app::AppPrefs::from_json(prefs_).zoom;
  // 4. fonts
  std::vector<std::string> families;
  // A failing `font families` leaves the list empty, and resolve_score_fonts then falls back.
  try {
    // Length -1 reads up to the terminating null. The reference taken next keeps the object alive
    // while Tcl converts it to a list, and the item pointers stay valid only until the matching
    // decrement, which is why each item is copied into families first.
    Tcl_Obj* list = Tcl_NewStringObj(tk_.eval("font families").c_str(), -1);
    Tcl_IncrRefCount(list);
    int n = 0;
    Tcl_Obj** items = nullptr;
    // No interpreter is passed, so a malformed list leaves no error result anywhere and just
    // yields no families.
    if (Tcl_ListObjGetElements(nullptr, list, &n, &items) == TCL_OK)
      for (int i = 0; i < n; ++i) families.emplace_back(Tcl_GetString(items[i]));
    Tcl_DecrRefCount(list);
  } catch (const TclError&) {
  }
  const auto [score_font, gutter_font] = resolve_score_fonts(families);
  const std::string ui_family = q("Microsoft YaHei UI");
  // Named fonts are created once here; styles and widgets refer to them by name only.
  tk_.eval(fmt::format(
      "font create NumbraUI -family {0} -size 10\n"
      "font create NumbraUISmall -family {0} -size 9\n"
      "font create NumbraUITiny -family {0} -size 9\n"
      "font create NumbraTitle -family {0} -size 14 -weight bold\n"
      "font create NumbraEditorTitle -family {0} -size 13 -weight bold\n"
      "font create NumbraFileTitle -family {0} -size 12\n"
      "font create NumbraBrandMark -family {1} -size 18 -weight bold\n"
      "font create NumbraScore -family {2} -size {3}\n"
      "font create NumbraScoreSmall -family {4} -size {5}\n",
      ui_family, q("Segoe UI Symbol"), q(score_font.family), score_font.size, q(gutter_font.family),
      gutter_font.size));
  // Components come before the command registrations because note_edits_ and audio_line_ register
  // their own Tcl commands on the next lines.
  make_components();
  make_file_flows();
  make_document_flows();
  register_commands();
  register_window_commands();
  register_edit_commands();
  note_edits_->register_commands();
  note_edits_->register_commands(commands_);
  // The UI script runs after every numbra:: command it may bind to is registered.
  tk_.eval(UI_SCRIPT);
  tk_.eval("numbra::speak_chinese");
  audio_line_->register_commands(commands_);
  // Built after the UI script, as make_segment_bar needs the scale bindings that script defines.
  make_segment_bar();
  // 5.-7. styles, menubar, layout
  apply_style();
  // The menubar must exist before fit_to_screen, which measures its height.
  build_menubar();
  fit_to_screen();
  build_ui();
  build_edit_ui();
  // 8. the segment bar's scale and the whole-window drop
  tk_.try_eval("numbra::bind_play_scale " + SegmentBar::BAR + ".scale");
  audio_line_->install_drop();
  // 9. preference traces
  bind_pref_traces();
  // 10. shortcuts
  bind_shortcuts();
  // 11. close request
  tk_.eval("wm protocol . WM_DELETE_WINDOW {numbra::run_command quit}");
  // 12. first document
  bootstrap_first_document();
  // 13. log handler
  attach_log_handler();
  // 14. deferred start-up
  startup_id_ = tk_.after(STARTUP_DELAY_MS, [this] { startup(); });
  // The root was withdrawn at the start; it appears only now that it is styled, sized and filled.
  tk_.eval("wm deiconify .");
  show_with_the_keys_in_the_editor();
  // Ctrl+C, a logout or `kill` ends the process from its signal watcher: the drafts are
  // written here on the window's thread first, or from the kept copy while it is busy.
  end_work_ = std::make_unique<ending::EndWork>(
      [this, post = tk_.task_poster()] {
        // The first callback runs on the signal watcher's side and only posts the work to the
        // window's thread; begin and done bracket the write there.
        post([this] {
          if (end_work_) end_work_->begin();
          try {
            // A failing write is reported and not propagated out of the posted task, so done at
            // the end still runs.
            write_drafts_before_ending();
          } catch (const std::exception& e) {
            Tk::report_callback_error("drafts before ending", e.what());
          }
          if (end_work_) end_work_->done();
        });
      },
      [this] { drafts_.write_copy(); });
}

// Only with at least one document in the store; update_window_title calls this on every change, so
// the kept copy tracks the editor.
void NumbraApp::keep_draft_copy(const shell::EditorState& state) {
  if (store_.size() > 0) drafts_.keep_copy(store_.docs(), store_.active_index(), state);
}

void NumbraApp::write_drafts_before_ending() {
  // Once the window is gone, docs_ is not asked to write.
  if (!destroyed_) docs_->write_draft_now();
}

NumbraApp::~NumbraApp() {
  // Resetting end_work_ first means a signal arriving during the rest of this destructor no longer
  // posts work to this window.
  end_work_.reset();  // an end from now on no longer waits for this window
  // forget before removal, so a record logged concurrently on the GUI thread no longer reaches
  // set_status_hint.
  if (log_handler_) {
    log_handler_->forget();
    remove_log_handler(log_handler_);
    log_handler_.reset();
  }
  if (audio_line_) audio_line_->close_dialog();  // cancels its job before the window goes
  if (!destroyed_) destroy_window();
}

// Blocks on one Tk event at a time and returns only after destroyed_ is set.
void NumbraApp::mainloop() {
  while (!destroyed_) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void NumbraApp::destroy_window() {
  // Every pending after-callback is cancelled and its id cleared, so none of them fires against a
  // destroyed root.
  for (auto* id : {&autosave_id_, &debounce_id_, &startup_id_, &refresh_poll_id_, &held_report_id_}) {
    if (*id) tk_.cancel(**id);
    id->reset();
  }
  // try_eval: the root may already be gone when <Destroy> came first.
  tk_.try_eval("destroy .");
  destroyed_ = true;
}

void NumbraApp::register_commands() {
  // For Tcl commands that take no arguments.
  auto simple = [this](const std::string& name, std::function<void()> fn) {
    tk_.command("numbra::" + name, std::move(fn));
  };
  // The sidebar's page settings: the user's changes.
  simple("on_page_setting_changed", [this] {
    // The sidebar's page settings count as user changes and refresh the preview immediately.
    user_changed();
    refresh_preview();
  });
  simple("schedule_preview", [this] {
    // Marks the document changed but only schedules the preview, so a burst of such changes costs
    // one render.
    user_changed();
    schedule_preview();
  });
  simple("on_density_selected", [this] {
    user_changed();
    on_density_selected();
  });
  simple("on_annotation_mode_selected", [this] {
    user_changed();
    on_annotation_mode_selected();
  });
  simple("on_text_modified", [this] { on_text_modified(); });
  simple("update_editor_visuals", [this] { update_editor_visuals(); });
  simple("update_line_numbers", [this] { update_line_numbers(); });
  simple("close_settings", [this] {
    if (!settings_win_.empty()) tk_.try_eval("destroy " + settings_win_);
    settings_win_.clear();
  });
  tk_.command("numbra::on_score_yscroll", [this](const Args& a) {
    // Needs both fractions (first, last); fewer arguments are ignored.
    if (a.size() >= 2) on_score_yscroll(a[0], a[1]);
    return std::string();
  });
  tk_.command("numbra::switch_tab", [this](const Args& a) {
    // The index comes as text; one that is not a number makes std::stoi throw out of the command.
    if (!a.empty()) switch_tab(std::stoi(a[0]));
    return std::string();
  });
  tk_.command("numbra::close_score", [this](const Args& a) {
    std::optional<int> index;
    // With no argument the index stays empty and docs_->close decides which tab it means.
    if (!a.empty()) index = std::stoi(a[0]);
    close_score(index);
    return std::string();
  });
  tk_.command("numbra::set_ui_theme", [this](const Args& a) {
    if (!a.empty()) set_ui_theme(a[0]);
    return std::string();
  });
  // The dialogs' sizes: toplevel, width, height, minimum width, minimum height.
  tk_.command("numbra::fit_toplevel", [this](const Args& a) {
    // Fewer than five arguments do nothing; the numbers go to std::stoi in the order toplevel,
    // width, height, minimum width, minimum height.
    if (a.size() >= 5)
      fit_toplevel(tk_, a[0], std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]));
    return std::string();
  });
  tk_.command("numbra::on_destroy", [this](const Args& a) {
    // %W of the binding made in attach_log_handler; detach_log_handler acts only on ".".
    detach_log_handler(a.empty() ? "" : a[0]);
    return std::string();
  });
}

// ---- styles -----------------------------------------------------------------------------

void NumbraApp::apply_style() {
  // Each theme token is copied into the Tcl array ::UI so the UI script reads the same colours.
  for (const auto& [key, value] : UI) tk_.eval(fmt::format("set ::UI({}) {}", key, q(value)));
  // UI.at throws for a token the active theme lacks, which aborts the style pass.
  auto c = [](std::string_view token) { return q(UI.at(token)); };
  // The theme is chosen before any configure, so the options below override clam's defaults.
  tk_.try_eval("ttk::style theme use clam");
  tk_.try_eval(". configure -background " + c("bg"));
  // All configure and map lines go into one script, evaluated once at the end.
  std::string s;
  auto conf = [&s](std::string_view style, const std::string& opts) {
    s += fmt::format("ttk::style configure {} {}\n", style, opts);
  };
  auto map = [&s](std::string_view style, const std::string& opts) {
    s += fmt::format("ttk::style map {} {}\n", style, opts);
  };
  conf(".", fmt::format("-background {} -foreground {} -font NumbraUI -bordercolor {} -darkcolor {} "
                        "-lightcolor {} -troughcolor {} -focuscolor {}",
                        c("bg"), c("ink"), c("line"), c("line"), c("line"), c("preview"), c("accent")));
  for (auto [style, token] : std::initializer_list<std::pair<const char*, const char*>>{
           {"TFrame", "bg"}, {"Workspace.TFrame", "bg"}, {"Sidebar.TFrame", "sidebar"},
           {"Editor.TFrame", "editor"}, {"Preview.TFrame", "preview"}, {"Header.TFrame", "panel"},
           {"Status.TFrame", "panel"}, {"StatusError.TFrame", "danger_bg"}})
    conf(style, "-background " + c(token));
  // A null font or padding leaves that option unset, so the label keeps the one from the "."
  // style.
  struct LabelStyle {
    const char* style;
    const char* bg;
    const char* fg;
    const char* font;
    const char* padding;
  };
  // Each row is style, background token, foreground token, font, padding.
  for (const LabelStyle& l : std::initializer_list<LabelStyle>{
           {"TLabel", "bg", "ink", nullptr, nullptr},
           {"Title.TLabel", "panel", "ink", "NumbraTitle", nullptr},
           {"EditorTitle.TLabel", "editor", "ink", "NumbraEditorTitle", nullptr},
           {"FileTitle.TLabel", "panel", "ink", "NumbraFileTitle", nullptr},
           {"PreviewTitle.TLabel", "preview", "ink", "NumbraEditorTitle", nullptr},
           {"PreviewMuted.TLabel", "preview", "muted", "NumbraUITiny", nullptr},
           {"Tab.TLabel", "line_soft", "ink", "NumbraUISmall", "{7 5}"},
           {"TabActive.TLabel", "accent_bg", "accent", "NumbraUISmall", "{7 5}"},
           {"TabClose.TLabel", "line_soft", "muted", "NumbraUISmall", "{2 5}"},
           {"TabCloseActive.TLabel", "accent_bg", "accent", "NumbraUISmall", "{2 5}"},
           {"SidebarSub.TLabel", "sidebar", "muted", "NumbraUITiny", nullptr},
           {"Muted.TLabel", "bg", "muted", "NumbraUISmall", nullptr},
           {"SidebarMuted.TLabel", "sidebar", "muted", "NumbraUISmall", nullptr},
           {"Hint.TLabel", "editor", "muted", "NumbraUISmall", nullptr},
           {"Status.TLabel", "panel", "muted", "NumbraUISmall", nullptr},
           {"StatusError.TLabel", "danger_bg", "danger", "NumbraUISmall", nullptr},
           {"Chip.TLabel", "panel", "muted", "NumbraUISmall", "{8 2}"},
           {"ChipOk.TLabel", "panel", "success", "NumbraUISmall", "{8 2}"},
           {"ChipWarn.TLabel", "panel", "danger", "NumbraUISmall", "{8 2}"},
           {"ChipInfo.TLabel", "panel", "ink", "NumbraUISmall", "{8 2}"}}) {
    std::string opts = fmt::format("-background {} -foreground {}", c(l.bg), c(l.fg));
    if (l.font) opts += std::string(" -font ") + l.font;
    if (l.padding) opts += std::string(" -padding ") + l.padding;
    conf(l.style, opts);
  }
  conf("Card.TLabelframe", fmt::format("-background {} -foreground {} -bordercolor {} -lightcolor {} "
                                       "-darkcolor {} -relief solid",
                                       c("sidebar"), c("ink"), c("line"), c("line"), c("line")));
  conf("Card.TLabelframe.Label",
       fmt::format("-background {} -foreground {} -font NumbraUISmall", c("sidebar"), c("ink")));
  conf("TSeparator", "-background " + c("line"));
  conf("TScrollbar", fmt::format("-background {} -troughcolor {} -bordercolor {} -arrowsize 11",
                                 c("line"), c("bg"), c("bg")));
  // clam greys out a scrollbar with nothing to scroll; keep it in the theme's colours.
  map("TScrollbar", fmt::format("-background [list disabled {0} active {0}]", c("line")));
  // fmt's doubled braces produce a Tcl list, so Tk sees -padding {9 5}.
  conf("TButton", fmt::format("-background {} -foreground {} -padding {{9 5}} -borderwidth 1 -relief flat",
                              c("panel"), c("ink")));
  map("TButton", fmt::format("-background [list pressed {0} active {0}] -foreground [list disabled {1}]",
                             c("line"), c("muted2")));
  conf("Tool.TButton",
       fmt::format("-background {} -foreground {} -padding {{5 3}} -borderwidth 1", c("line_soft"), c("ink")));
  // A disabled tool button (the audio dialogs' "取消") must look disabled.
  map("Tool.TButton", fmt::format("-background [list pressed {0} active {1}] "
                                  "-foreground [list disabled {3} pressed {2} active {2}]",
                                  c("accent_bg"), c("line"), c("accent"), c("muted2")));
  conf("Accent.TButton", fmt::format("-background {} -foreground {} -padding {{13 6}} -borderwidth 0",
                                     c("accent"), c("ink_dark")));
  map("Accent.TButton", fmt::format("-background [list disabled {0} pressed {1} active {1}] "
                                    "-foreground [list disabled {2}]",
                                    c("line"), c("accent_active"), c("muted2")));
  conf("TCheckbutton",
       fmt::format("-background {} -foreground {} -padding {{3 2}}", c("sidebar"), c("ink")));
  map("TCheckbutton",
      fmt::format("-background [list active {}] -foreground [list active {}]", c("sidebar"), c("ink")));
  conf("TEntry", fmt::format("-fieldbackground {} -foreground {} -insertcolor {} -bordercolor {} "
                             "-lightcolor {} -darkcolor {} -padding 6",
                             c("line_soft"), c("ink"), c("accent"), c("line"), c("line"), c("line")));
  // The sidebar's fields take less room inside their borders, so that its three cards fit
  // the window's minimum height in the taller Chinese UI face too; the BPM field shares a
  // row and is narrower still.
  conf("Side.TEntry", "-padding {6 4}");
  conf("Narrow.TEntry", "-padding {3 4}");
  map("TEntry", fmt::format("-fieldbackground [list focus {0}] -bordercolor [list focus {1}] "
                            "-lightcolor [list focus {1}]",
                            c("line_soft"), c("accent")));
  conf("TCombobox", fmt::format("-fieldbackground {0} -background {0} -foreground {1} -bordercolor {2} "
                                "-lightcolor {2} -darkcolor {2} -arrowcolor {1} -padding 5 -arrowsize 12",
                                c("line_soft"), c("ink"), c("line")));
  conf("Side.TCombobox", "-padding {5 2}");
  map("TCombobox", fmt::format("-fieldbackground [list readonly {0} focus {0}] -foreground [list readonly {1}] "
                               "-selectbackground [list readonly {2}] -selectforeground [list readonly {1}] "
                               "-bordercolor [list focus {3}] -background [list readonly {0}]",
                               c("line_soft"), c("ink"), c("accent_bg"), c("accent")));
  // The combobox drop-down is a classic listbox that ttk styles do not reach, so its colours go
  // through the option database.
  s += fmt::format("option add *TCombobox*Listbox.background {}\n", c("line_soft"));
  s += fmt::format("option add *TCombobox*Listbox.foreground {}\n", c("ink"));
  s += fmt::format("option add *TCombobox*Listbox.selectBackground {}\n", c("accent_bg"));
  s += fmt::format("option add *TCombobox*Listbox.selectForeground {}\n", c("ink"));
  s += "option add *TCombobox*Listbox.font NumbraUI\n";
  tk_.eval(s);
  // The label table above reset the chip styles to their normal colours, so the cached chip script
  // no longer matches what Tk holds.
  chip_styles_.clear();  // the styles above set the chips' colours afresh
  // chips_ready_ turns true only at the end of build_ui, so the first apply_style during
  // construction skips this.
  if (chips_ready_) sync_chip_style_backgrounds(status_line_.is_error());
}

// A screen smaller than the window's size gets a window as large as its work area, the
// menubar and, once the window manager has framed it, the frame included.
void NumbraApp::fit_to_screen() {
  // The measured menubar height goes to fit_toplevel along with the window's size and minimum
  // size.
  fit_toplevel(tk_, ".", WINDOW_WIDTH, WINDOW_HEIGHT, MIN_WIDTH, MIN_HEIGHT, menubar_height());
}

// Returns 0 when the clone does not exist yet or its height is not a number, leaving fit_to_screen
// without a menubar allowance.
int NumbraApp::menubar_height() {
  std::string h;
  // The window shows the menubar as a clone named after it.
  if (!tk_.try_eval("update idletasks; winfo reqheight .#menubar", &h)) return 0;
  try {
    return std::stoi(h);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- menubar ----------------------------------------------------------------------------

std::string NumbraApp::submenu(const std::string& parent, const std::string& label) {
  // Every menu after the menubar is named after the count of menus made so far: the bar is first,
  // so the first submenu under it is "<bar>.m1" and the next "<bar>.m2". Names stay unique because
  // menu_refs_ only grows.
  const std::string path = parent == "." ? paths::MENUBAR : fmt::format("{}.m{}", parent, menu_refs_.size());
  tk_.eval(fmt::format("menu {} -tearoff 0 -background {} -foreground {} -activebackground {} "
                       "-activeforeground {} -borderwidth 0",
                       path, q(UI["panel"]), q(UI["ink"]), q(UI["accent_bg"]), q(UI["ink"])));
  // Kept so refresh_chrome_colors can recolour every menu on a theme change.
  menu_refs_.push_back(path);
  // The menubar itself is attached with `. configure -menu`, not as a cascade.
  if (parent != ".") tk_.call({parent, "add", "cascade", "-label", label, "-menu", path});
  return path;
}

// Label, accelerator text and command come from the shared command table, so the menu shows the
// same shortcut as the key bindings.
void NumbraApp::menu_item(const std::string& menu, std::string_view id) {
  const shell::CommandForm& form = shell::command(id).tk;
  std::vector<std::string> words{menu, "add", "command", "-label", std::string(form.label), "-command",
                                 "numbra::run_command " + std::string(id)};
  if (!form.shortcut.empty()) words.insert(words.end(), {"-accelerator", std::string(form.shortcut)});
  tk_.call(words);
  // Index of the entry just added; captured so the bound callback can enable or disable exactly
  // this entry when the command's availability changes.
  const std::string entry = tk_.call({menu, "index", "end"});
  commands_.bind(id, [this, menu, entry](bool on) {
    tk_.try_eval(fmt::format("{} entryconfigure {} -state {}", menu, entry, on ? "normal" : "disabled"));
  });
}

void NumbraApp::build_menubar() {
  const std::string bar = submenu(".", "");
  tk_.eval(". configure -menu " + bar);
  auto item = [this](const std::string& menu, std::string_view id) { menu_item(menu, id); };
  auto sep = [this](const std::string& menu) { tk_.call({menu, "add", "separator"}); };
  const std::string file = submenu(bar, "文件");
  item(file, "new_score");
  item(file, "open_score");
  item(file, "save_score");
  item(file, "save_score_as");
  item(file, "close_score");
  sep(file);
  item(file, "export_images");
  sep(file);
  item(file, "open_score_dir");
  item(file, "open_image_dir");
  sep(file);
  item(file, "quit");
  const std::string view = submenu(bar, "视图");
  item(view, "refresh_preview");
  sep(view);
  item(view, "zoom_in");
  item(view, "zoom_out");
  item(view, "zoom_fit_width");
  item(view, "zoom_fit");
  sep(view);
  item(view, "toggle_sidebar");
  // The audio menu's items are added by the audio line, which calls menu_item back through its
  // Host.
  audio_line_->build_menu(submenu(bar, "音频"));
  const std::string settings = submenu(bar, "设置");
  item(settings, "open_settings");
}

// ---- layout -----------------------------------------------------------------------------

void NumbraApp::build_ui() {
  // Maps a stored preference key to its shown label; an unknown key falls back to the default's
  // label, and a missing default gives an empty string.
  auto label_of = [](const auto& table, std::string_view key, std::string_view fallback) {
    for (const NamedText& t : table)
      if (t.name == key) return std::string(t.text);
    for (const NamedText& t : table)
      if (t.name == fallback) return std::string(t.text);
    return std::string();
  };
  // The variables are set before numbra::build_ui so widgets created with them show these values
  // from the start.
  tk_.set_var("file_title_var", "未命名曲谱");
  tk_.set_var("title_var", "未命名");
  for (const char* v : {"key_var", "time_var", "bpm_var", "status_var", "_page_label_var", "_play_info_var"})
    tk_.set_var(v, "");
  tk_.set_var("status_hint_var", DEFAULT_STATUS_HINT);
  tk_.set_var("_play_pos_var", "0.0");
  tk_.set_var("_play_time_var", "0:00 / 0:00");
  tk_.set_var("theme_var", prefs_.value("theme", std::string(app::DEFAULT_SCORE_THEME)));
  tk_.set_var("page_var", prefs_.value("page", std::string(DEFAULT_PAGE)));
  tk_.set_var("page_mode_var", label_of(PAGE_MODE_LABELS, prefs_.value("page_mode", ""), DEFAULT_PAGE_MODE));
  tk_.set_var("density_var", label_of(DENSITY_LABELS, saved_density_, DEFAULT_DENSITY));
  tk_.set_var("annotation_mode_var",
              label_of(ANNOTATION_MODE_LABELS, prefs_.value("annotation_mode", ""), DEFAULT_ANNOTATION_MODE));
  tk_.set_var("harmonica_kind_var",
              label_of(HARMONICA_KIND_LABELS, prefs_.value("harmonica_kind", ""), DEFAULT_HARMONICA_KIND));
  tk_.set_var("zoom_var", shell::zoom_label(saved_zoom_));
  // The inspector's fields start from the snapshot for no selected note.
  for (const auto& [key, value] : app::note_inspector_snapshot(nullptr).items())
    tk_.set_var("inspector(" + key + ")", value);

  tk_.call({"numbra::build_ui", std::string(app::DEFAULT_SCORE_BODY)});

  // Fills a combobox's drop-down list with the items given as a Tcl list.
  auto values = [this](const std::string& box, const std::vector<std::string>& items) {
    tk_.call({box, "configure", "-values", tcl_list(items)});
  };
  auto labels = [](const auto& table) {
    std::vector<std::string> out;
    for (const NamedText& t : table) out.emplace_back(t.text);
    return out;
  };
  std::vector<std::string> themes, pages, zooms;
  for (const auto& t : THEMES) themes.emplace_back(t.first);
  for (const auto& p : PAGE_PRESETS) pages.emplace_back(p.name);
  for (std::string_view z : app::ZOOM_PRESETS) zooms.emplace_back(z);
  values(paths::SIDE_THEME, themes);
  values(paths::SIDE_PAGE, pages);
  values(paths::SIDE_PAGE_MODE, labels(PAGE_MODE_LABELS));
  values(paths::SIDE_DENSITY, labels(DENSITY_LABELS));
  values(paths::SIDE_ANNOTATION, labels(ANNOTATION_MODE_LABELS));
  values(paths::SIDE_HARMONICA, labels(HARMONICA_KIND_LABELS));
  values(paths::ZOOM_BOX, zooms);
  // Needs the sidebar, so it runs after numbra::build_ui.
  sync_harmonica_kind_visibility();

  // Header fields: every change schedules a preview.
  for (const char* v : {"title_var", "key_var", "bpm_var"})
    tk_.trace_write(v, [this] {
      if (!suppress_modified_) user_changed();
      schedule_preview();
    });

  // From here on chips are rendered and apply_style re-syncs their colours.
  chips_ready_ = true;
  render_status_chips();
  update_line_numbers();
  update_editor_visuals();
}

void NumbraApp::show_with_the_keys_in_the_editor() {
  // Grid and pack map a widget only once its master is mapped, a level at a time when the
  // loop is idle, so the editor comes on screen a moment after the window. A focus asked
  // for while it is unmapped waits for its first visibility event, and keys typed before
  // that reach the bare toplevel, where they do nothing. Laid out here, before the loop
  // takes an event, the editor is the toplevel's focus from the first key on.
  tk_.eval("update idletasks; focus " + TEXT);
}

// Redraws the gutter's line numbers for the visible lines, with the cursor's line in the accent
// colour.
void NumbraApp::update_line_numbers() {
  try {
    // Either widget may not exist yet, or any longer.
    if (tk_.eval(fmt::format("expr {{[winfo exists {}] && [winfo exists {}]}}", GUTTER, TEXT)) != "1") return;
    // The lines in view with their tops, and the cursor's line, read in one go.
    const std::string shown = tk_.eval(
        "apply {{t} {\n"
        "  set out [list [expr {int([$t index insert])}]]\n"
        "  set last [expr {int([$t index @0,[winfo height $t]]) + 1}]\n"
        "  for {set l [expr {int([$t index @0,0])}]} {$l <= $last} {incr l} {\n"
        "    set info [$t dlineinfo $l.0]\n"
        "    if {$info ne {}} {lappend out $l [lindex $info 1]}\n"
        "  }\n"
        "  return $out\n"
        "}} " + TEXT);
    const std::string accent = UI["accent"], muted = UI["muted"];
    // Most calls (every refresh, every scroll event) find the gutter as it is.
    const std::string key = shown + " " + accent + " " + muted;
    if (key == gutter_shown_) return;
    std::vector<std::string> items;
    {
      std::istringstream in(shown);
      for (std::string word; in >> word;) items.push_back(word);
    }
    if (items.empty()) return;
    const int cursor = std::stoi(items[0]);
    std::string script = GUTTER + " delete all\n";
    // Walks the pairs after the cursor entry; an unpaired trailing item is ignored.
    for (std::size_t i = 1; i + 1 < items.size(); i += 2) {
      const int line = std::stoi(items[i]);
      // Right-anchored at x 36, two pixels below the line's top.
      script += fmt::format("{} create text 36 {} -anchor ne -text {} -font NumbraScoreSmall -fill {}\n", GUTTER,
                            std::stoi(items[i + 1]) + 2, line, q(line == cursor ? accent : muted));
    }
    tk_.eval(script);
    // Cached only after a successful redraw, so a failed one is retried on the next call.
    gutter_shown_ = key;
  } catch (const std::exception&) {
  }
}

void NumbraApp::update_editor_visuals() {
  if (!tk_.try_eval("winfo exists " + TEXT)) return;
  // The current_line tag moves to the insert line; raising error above it keeps error marks
  // visible on that line.
  tk_.try_eval(TEXT + " tag remove current_line 1.0 end; " + TEXT +
               " tag add current_line {insert linestart} {insert lineend}; " + TEXT +
               " tag raise error current_line");
  update_line_numbers();
}

// The text's scroll report is routed through here so the scrollbar and the gutter move together.
void NumbraApp::on_score_yscroll(const std::string& first, const std::string& last) {
  tk_.try_eval(fmt::format("{} set {} {}", paths::TEXT_YS, first, last));
  update_line_numbers();
}

// ---- status line and chips ----------------------------------------------------------------

void NumbraApp::set_status(std::string_view message, bool error, std::optional<std::string_view> hint) {
  // An action's outcome outlives the refreshes that the action's own changes scheduled.
  status_hold_.arm();
  // Records whether this status came with its own hint.
  hint_given_ = hint.has_value();
  show_status(message, error, hint);
}

void NumbraApp::show_status(std::string_view message, bool error, std::optional<std::string_view> hint) {
  // Only one pending held report may exist; it is cancelled, not merged.
  if (held_report_id_) tk_.cancel(*held_report_id_);  // this report is newer than the one held
  held_report_id_.reset();
  status_line_.set(message, error, hint ? std::optional<std::string>(*hint) : std::nullopt, monotonic_seconds());
  render_status_line();
}

// Pushes the status line's text, colours and hint to Tk and refreshes the title.
void NumbraApp::render_status_line() {
  // Each refresh shows a status, mostly the one shown: only what changed is handed to Tk.
  tk_.set_var_if_changed("status_var", status_line_.text());
  const bool error = status_line_.is_error();
  const char* frame = error ? "StatusError.TFrame" : "Status.TFrame";
  const char* label = error ? "StatusError.TLabel" : "Status.TLabel";
  const std::string styles = fmt::format("{3} configure -style {0}; {1} configure -style {0}; {4} configure -style {2}; "
                                         "{5} configure -style {2}",
                                         frame, CHIPS, label, STATUS, STATUS_TEXT, STATUS_HINT);
  // The style script is cached only when it ran without error, so a failure is tried again on the
  // next render.
  if (styles != status_styles_ && tk_.try_eval(styles)) status_styles_ = styles;
  // Before chips_ready_ nothing else syncs them; afterwards update_window_title at the end renders
  // the chips, which syncs the colours.
  if (!chips_ready_) sync_chip_style_backgrounds(error);  // else the chips' rendering with the title does
  tk_.set_var_if_changed("status_hint_var", status_line_.hint());
  update_window_title();
}

// Changes only the hint: the message and the status hold stay as they are.
void NumbraApp::set_status_hint(std::string_view text) {
  hint_given_ = true;
  status_line_.set_hint(text);
  tk_.set_var("status_hint_var", text);
}

// In the error state every toned chip turns the danger colour on the danger background, and the
// plain chip stays muted. For example ChipOk uses success on panel normally and danger on
// danger_bg in error.
void NumbraApp::sync_chip_style_backgrounds(bool error) {
  const std::string bg = UI[error ? "danger_bg" : "panel"];
  struct Tone {
    const char* style;
    const char* normal;
    const char* in_error;
  };
  std::string script;
  for (const Tone& t : {Tone{"ChipOk.TLabel", "success", "danger"}, Tone{"ChipWarn.TLabel", "danger", "danger"},
                        Tone{"ChipInfo.TLabel", "ink", "danger"}, Tone{"Chip.TLabel", "muted", "muted"}})
    script += fmt::format("ttk::style configure {} -background {} -foreground {}\n", t.style, q(bg),
                          q(UI[error ? t.in_error : t.normal]));
  // A style change re-lays out every themed widget; a refresh mostly asks for the same colours.
  if (script == chip_styles_) return;
  chip_styles_ = script;
  tk_.try_eval(script);
}

namespace {
// Any tone other than ok, warn or info gets the plain chip style.
const char* chip_style_for_tone(std::string_view tone) {
  if (tone == "ok") return "ChipOk.TLabel";
  if (tone == "warn") return "ChipWarn.TLabel";
  if (tone == "info") return "ChipInfo.TLabel";
  return "Chip.TLabel";
}
}  // namespace

// Builds the chips from chip_ctx_ plus the saved state and shows them in CHIPS.
void NumbraApp::render_status_chips() {
  if (!chips_ready_) return;
  const auto chips = app::build_status_chips({.measure_count = chip_ctx_.measure_count,
                                              .time_signature = chip_ctx_.time_signature,
                                              .beat_issue_count = chip_ctx_.beat_issue_count,
                                              .key = chip_ctx_.key,
                                              .harmonica = chip_ctx_.harmonica,
                                              .saved = !is_dirty()});
  // Same count: each label is reconfigured only if its text or style changed.
  if (chip_labels_.size() == chips.size()) {
    chip_shown_.resize(chips.size());
    for (std::size_t i = 0; i < chips.size(); ++i) {
      std::string shown = fmt::format("-text {} -style {}", q(chips[i].text), chip_style_for_tone(chips[i].tone));
      if (shown == chip_shown_[i]) continue;  // a chip configured again is laid out again
      tk_.try_eval(fmt::format("{} configure {}", chip_labels_[i], shown));
      chip_shown_[i] = std::move(shown);
    }
  } else {
    // A different count: every old label is destroyed and the new ones are packed left in order as
    // CHIPS.c0, .c1, …; going from 4 chips to 5 rebuilds all five.
    chip_shown_.clear();
    for (const std::string& w : chip_labels_) tk_.try_eval("destroy " + w);
    chip_labels_.clear();
    for (std::size_t i = 0; i < chips.size(); ++i) {
      const std::string w = fmt::format("{}.c{}", CHIPS, i);
      chip_shown_.push_back(fmt::format("-text {} -style {}", q(chips[i].text), chip_style_for_tone(chips[i].tone)));
      tk_.try_eval(fmt::format("ttk::label {} {}; pack {} -side left -padx {{0 2}}", w, chip_shown_.back(), w));
      chip_labels_.push_back(w);
    }
  }
  // Runs after every render, so new labels take the current error colours.
  sync_chip_style_backgrounds(status_line_.is_error());
}

void NumbraApp::update_status_chips(std::optional<int> measure_count, std::string_view time_signature,
                                    std::optional<int> beat_issue_count, std::string_view key, bool harmonica,
                                    bool clear_score) {
  // Clearing the score drops the measure count, time signature and beat issues but keeps key and
  // harmonica.
  if (clear_score) {
    chip_ctx_ = {std::nullopt, "", std::nullopt, std::string(key), harmonica};
  } else {
    chip_ctx_ = {measure_count, std::string(time_signature), beat_issue_count, std::string(key), harmonica};
  }
  render_status_chips();
}

// ---- sidebar and preferences ----------------------------------------------------------------

std::string NumbraApp::label_key(const std::string& var, const auto& table, std::string_view fallback) {
  const std::string shown = text::strip(tk_.get_var(var));
  for (const NamedText& t : table)
    if (t.text == shown) return std::string(t.name);
  return std::string(fallback);
}

std::string NumbraApp::current_page_mode() {
  return label_key("page_mode_var", PAGE_MODE_LABELS, DEFAULT_PAGE_MODE);
}
std::string NumbraApp::current_density() { return label_key("density_var", DENSITY_LABELS, DEFAULT_DENSITY); }
std::string NumbraApp::current_annotation_mode() {
  // Before the sidebar exists the default mode is reported.
  if (!tk_.try_eval("winfo exists " + paths::SIDE_ANNOTATION)) return std::string(DEFAULT_ANNOTATION_MODE);
  return label_key("annotation_mode_var", ANNOTATION_MODE_LABELS, DEFAULT_ANNOTATION_MODE);
}
std::string NumbraApp::current_harmonica_kind() {
  return label_key("harmonica_kind_var", HARMONICA_KIND_LABELS, DEFAULT_HARMONICA_KIND);
}

void NumbraApp::sync_harmonica_kind_visibility() {
  // grid with no options restores the settings that grid remove kept, so the harmonica rows return
  // where they were.
  if (current_annotation_mode() == "harmonica")
    tk_.try_eval(fmt::format("grid {}; grid {}", paths::SIDE_HARMONICA_LABEL, paths::SIDE_HARMONICA));
  else
    tk_.try_eval(fmt::format("grid remove {}; grid remove {}", paths::SIDE_HARMONICA_LABEL, paths::SIDE_HARMONICA));
}

void NumbraApp::on_annotation_mode_selected() {
  sync_harmonica_kind_visibility();
  refresh_preview();
}

void NumbraApp::on_density_selected() { refresh_preview(); }

// Bound after build_ui set the variables, and prefs_ready_ is only true from here on, so the
// start-up values are not saved back.
void NumbraApp::bind_pref_traces() {
  for (const char* v : {"theme_var", "page_var", "page_mode_var", "density_var", "annotation_mode_var",
                        "harmonica_kind_var", "zoom_var"})
    tk_.trace_write(v, [this] { save_prefs(); });
  prefs_ready_ = true;
}

Json NumbraApp::collect_app_prefs() {
  Json input = Json::object();
  input["ui_theme"] = ui_theme_id_;
  input["theme"] = tk_.get_var("theme_var");
  input["page"] = tk_.get_var("page_var");
  input["page_mode"] = current_page_mode();
  input["density"] = current_density();
  input["annotation_mode"] = current_annotation_mode();
  input["harmonica_kind"] = current_harmonica_kind();
  input["zoom"] = tk_.get_var("zoom_var");
  // The same cleaning as at load, so saved values compare equal to loaded ones.
  return app::clean_app_prefs(input);
}

// Reads the settings file again, overlays the keys this window owns and writes only when one of
// them differs from the file; choosing the zoom already saved writes nothing.
void NumbraApp::save_prefs() {
  if (!prefs_ready_) return;
  const Json before = app::load_app_settings();
  const Json prefs = collect_app_prefs();
  Json merged = before;
  Json owned = Json::object();
  for (const char* key : {"ui_theme", "theme", "page", "page_mode", "density", "annotation_mode", "harmonica",
                          "harmonica_kind", "zoom"}) {
    merged[key] = prefs[key];
    owned[key] = prefs[key];
  }
  if (merged == before) return;
  // Only the owned keys are handed to save_app_settings.
  app::save_app_settings(owned);
}

void NumbraApp::toggle_sidebar() {
  // Hiding also drops the column's minimum size to 0 so the workspace takes the room; showing
  // restores 220.
  if (sidebar_shown_) {
    tk_.try_eval(
        fmt::format("grid remove {}; grid columnconfigure {} 0 -minsize 0", paths::SIDE_PANEL, paths::WORKSPACE));
  } else {
    tk_.try_eval(fmt::format("grid columnconfigure {} 0 -minsize 220; grid {}", paths::WORKSPACE, paths::SIDE_PANEL));
  }
  sidebar_shown_ = !sidebar_shown_;
}

void NumbraApp::focus_preview() {
  refresh_preview();
  tk_.try_eval("focus " + CANVAS);
  set_status("预览已刷新 · 点击音符可用方向键改音高");
}

void NumbraApp::open_settings() {
  // An existing settings window is raised and focused instead of building a second one; a name
  // whose window is gone is cleared.
  if (!settings_win_.empty()) {
    std::string exists;
    if (tk_.try_eval("winfo exists " + settings_win_, &exists)) {
      if (exists == "1") {
        tk_.try_eval(fmt::format("raise {0}; focus -force {0}", settings_win_));
        return;
      }
    }
    settings_win_.clear();
  }
  std::vector<std::string> themes;
  // Seven entries per theme in a flat list: id, then name, desc, bg, line, accent and ink.
  for (const auto& [id, tokens] : UI_THEMES)
    for (const char* k : {"", "name", "desc", "bg", "line", "accent", "ink"})
      themes.push_back(*k ? tokens.at(k) : id);
  tk_.call({"numbra::build_settings", SETTINGS_WIN, tcl_list(themes), ui_theme_id_});
  settings_win_ = SETTINGS_WIN;
  // The grab keeps input on the settings window while it is open.
  tk_.try_eval("grab set " + settings_win_);
  set_status("设置：可切换界面主题；页面设置里的选择也会记住");
}

void NumbraApp::set_ui_theme(std::string_view theme_id) {
  // The activated id is stored first, so save_prefs records it and apply_style reads the new
  // tokens.
  ui_theme_id_ = activate_ui_theme(theme_id);
  save_prefs();
  apply_style();
  refresh_chrome_colors();
  if (!settings_win_.empty()) tk_.try_eval(fmt::format("{} configure -background {}", settings_win_, q(UI["bg"])));
  set_status("界面主题：" + UI["name"]);
}

// Classic Tk widgets (menus, text, gutter, canvas, preview frame) ignore ttk styles and are
// recoloured one by one here.
void NumbraApp::refresh_chrome_colors() {
  // The note menu too, once it is built: a menu of the old theme over the new one is a
  // leftover, not a choice.
  std::vector<std::string> menus = menu_refs_;
  std::string built;
  // The note menu exists only after it is first built, so it is recoloured only when winfo says
  // so.
  if (tk_.try_eval("winfo exists " + paths::NOTE_MENU, &built) && built == "1") menus.push_back(paths::NOTE_MENU);
  for (const std::string& m : menus)
    tk_.try_eval(fmt::format("{} configure -background {} -foreground {} -activebackground {} -activeforeground {}",
                             m, q(UI["panel"]), q(UI["ink"]), q(UI["accent_bg"]), q(UI["ink"])));
  tk_.try_eval(fmt::format("{0} configure -background {1} -foreground {2} -insertbackground {3} "
                           "-selectbackground {4} -selectforeground {2} -highlightbackground {5} "
                           "-highlightcolor {3}; "
                           "{0} tag configure error -foreground {6} -underline 1 -background {7}; "
                           "{0} tag configure current_line -background {8}",
                           TEXT, q(UI["editor"]), q(UI["ink"]), q(UI["accent"]), q(UI["accent_bg"]),
                           q(UI["line"]), q(UI["danger"]), q(UI["danger_bg"]), q(UI["current_line"])));
  // The gutter's cache key includes the colours, so this redraw really repaints the numbers.
  if (tk_.try_eval(GUTTER + " configure -background " + q(UI["editor"]))) update_line_numbers();
  tk_.try_eval(fmt::format("{} configure -background {}; {} itemconfigure paper -fill {} -outline {}", CANVAS,
                           q(UI["preview"]), CANVAS, q(UI["paper"]), q(UI["paper_border"])));
  tk_.try_eval(fmt::format("{} configure -background {} -highlightbackground {} -highlightcolor {}",
                           paths::PREVIEW_FRAME, q(UI["preview"]), q(UI["line"]), q(UI["line"])));
  update_editor_visuals();
  redraw_selection();
}

// ---- log handler and folders ---------------------------------------------------------------

void NumbraApp::attach_log_handler() {
  // Texts the sink posts from other threads arrive here on the GUI thread; after destruction they
  // are dropped.
  tk_.on_posted([this](const std::string& text) {
    if (!destroyed_) set_status_hint(text);
  });
  log_handler_ = std::make_shared<StatusBarLogHandler>(this, tk_.poster());
  add_log_handler(log_handler_);
  // The + adds to the root's bindings instead of replacing them; because the root is in every
  // descendant's bind tags, the command fires for each destroyed widget with %W naming it.
  tk_.eval("bind . <Destroy> {+numbra::on_destroy %W}");
}

void NumbraApp::detach_log_handler(const std::string& widget) {
  // Only the root's destruction counts; child widgets also trigger the binding.
  if (widget != ".") return;
  destroyed_ = true;
  if (!log_handler_) return;
  log_handler_->forget();
  remove_log_handler(log_handler_);
  log_handler_.reset();
}

void NumbraApp::open_path(const std::string& path) {
  // This overload of create_directories throws when the folder cannot be made.
  fs::create_directories(path);
  // Without a program to hand the folder to, Tcl's English error would be all the user saw.
  if (!prompter_->open_folder(path)) set_status(shell::folder_not_opened_text(path), true);
}

// ---- documents --------------------------------------------------------------------------

std::string NumbraApp::body_text() { return tk_.eval(TEXT + " get 1.0 {end - 1 chars}"); }

// Fields come from the Tk variables, the body from the text widget, the selection from
// note_edits_.
shell::EditorState NumbraApp::editor_state() {
  return {{tk_.get_var("title_var"), tk_.get_var("key_var"), tk_.get_var("time_var"), tk_.get_var("bpm_var")},
          body_text(),
          current_file_,
          clean_snapshot_,
          note_edits_->selection()};
}

app::EditorSnapshot NumbraApp::editor_snapshot() { return shell::editor_snapshot(editor_state()); }

// Derived from the full editor state, so each call reads the whole text.
bool NumbraApp::is_dirty() { return shell::editor_is_dirty(editor_state()); }

// The first document takes whatever build_ui put in the fields and editor, then is marked clean so
// the untouched start document shows as saved.
void NumbraApp::bootstrap_first_document() {
  auto doc = std::make_shared<app::ScoreDocument>();
  doc->title = tk_.get_var("title_var");
  doc->key = tk_.get_var("key_var");
  doc->time_signature = tk_.get_var("time_var");
  doc->bpm = tk_.get_var("bpm_var");
  doc->body = body_text();
  store_.bootstrap(doc);
  current_file_.reset();
  clean_snapshot_ = editor_snapshot();
  doc->mark_clean();
  clean_snapshot_ = doc->clean_snapshot;
  rebuild_tab_bar();
  update_window_title();
}

void NumbraApp::flush_editor_to_doc() {
  if (store_.size() == 0) return;
  // A no-op while the store is empty; the selection is stored with the text.
  shell::flush_editor(*store_.active(), editor_state(), /*store_selection=*/true);
}

void NumbraApp::load_doc_into_editor(const app::ScoreDocument& doc) {
  const shell::EditorState s = shell::editor_state_of(doc);
  {
    // While the guard lives, traces and modified events from these writes do not count as user
    // changes.
    FlagScope guard(suppress_modified_);
    tk_.set_var("title_var", s.fields.title);
    tk_.set_var("key_var", s.fields.key);
    tk_.set_var("time_var", s.fields.time_signature);
    tk_.set_var("bpm_var", s.fields.bpm);
    tk_.call({TEXT, "delete", "1.0", "end"});
    tk_.call({TEXT, "insert", "1.0", s.body});
    tk_.eval(TEXT + " edit modified 0");
    // The modified flag and the undo stack are cleared, so undo cannot reach the previous
    // document's text.
    tk_.try_eval(TEXT + " edit reset");
  }
  // The trail restarts from the loaded body.
  edit_trail_.reset(doc.body);  // another score: nothing picked on the old page carries over
  own_text_edit_ = false;
  current_file_ = s.current_file;
  clean_snapshot_ = s.clean_snapshot;
  note_edits_->set_selection(s.sel);
  clear_error_marks();
  update_window_title();
  update_editor_visuals();
  update_play_bar();  // the segment play bar follows the document
}

// Rebuilds every tab from scratch: a frame per document with a name label bound to switch_tab and
// a × bound to close_score, both carrying the tab's index.
void NumbraApp::rebuild_tab_bar() {
  if (!tk_.try_eval("winfo exists " + TAB_BAR)) return;
  // Separate from the check above: the eval may succeed and answer 0.
  if (tk_.eval("winfo exists " + TAB_BAR) != "1") return;
  tk_.eval(fmt::format("foreach w [winfo children {}] {{destroy $w}}", TAB_BAR));
  tab_label_vars_.clear();
  tab_widgets_.clear();
  const int n = static_cast<int>(store_.size());
  const std::vector<std::string> texts = shell::tab_texts(store_, editor_state(), 2);
  for (int i = 0; i < n; ++i) {
    const bool active = i == store_.active_index();
    const std::string cell = fmt::format("{}.t{}", TAB_BAR, i);
    // Each label's text is read from its own ::_tab_label_i variable when built;
    // refresh_tab_labels later rewrites these variables.
    const std::string var = fmt::format("::_tab_label_{}", i);
    tk_.set_var(var, texts[i]);
    tk_.eval(fmt::format(
        "ttk::frame {0} -style Editor.TFrame; pack {0} -side left -padx {{0 2}} -pady {{0 2}}\n"
        "ttk::label {0}.name -text [set {1}] -style {2} -cursor hand2\n"
        "ttk::label {0}.x -text \u00d7 -style {3} -cursor hand2\n"
        "pack {0}.name {0}.x -side left\n"
        "bind {0}.name <Button-1> {{numbra::switch_tab {4}}}\n"
        "bind {0}.x <Button-1> {{numbra::close_score {4}}}\n",
        cell, var, active ? "TabActive.TLabel" : "Tab.TLabel", active ? "TabCloseActive.TLabel" : "TabClose.TLabel",
        i));
    tab_label_vars_.push_back(var);
    tab_widgets_.push_back(cell + ".name");
  }
  // The "+" tab is offered only while the store can take another document.
  if (store_.can_open_more())
    tk_.eval(fmt::format("ttk::label {0}.plus -text {{  +  }} -style Tab.TLabel -cursor hand2; "
                         "pack {0}.plus -side left -padx {{4 0}} -pady {{0 2}}; "
                         "bind {0}.plus <Button-1> numbra::new_score",
                         TAB_BAR));
  tk_.try_eval("numbra::fit_tabs");
}

void NumbraApp::refresh_tab_labels() {
  const std::vector<std::string> texts = shell::tab_texts(store_, editor_state(), 2);
  // Only as many labels as both lists hold are updated, in case the tabs and the store differ in
  // count.
  const std::size_t n = std::min(texts.size(), tab_label_vars_.size());
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) changed |= tk_.set_var_if_changed(tab_label_vars_[i], texts[i]);
  // Widths are refitted only when some label's text changed.
  if (changed) tk_.try_eval("numbra::fit_tabs");
}

void NumbraApp::switch_tab(int index) { docs_->switch_to(index); }

void NumbraApp::switch_tab_relative(int delta) { docs_->switch_by(delta); }

void NumbraApp::append_document(app::DocumentPtr doc, std::optional<std::string_view> status) {
  docs_->append(std::move(doc), std::string(status.value_or("")));
}

void NumbraApp::close_score(std::optional<int> index) { docs_->close(index); }

void NumbraApp::new_score() { docs_->new_score(); }

void NumbraApp::make_document_flows() {
  shell::DocumentFlowHost host;
  host.prompter = [this]() -> shell::Prompter& { return *prompter_; };
  host.store = [this]() -> app::DocumentStore& { return store_; };
  host.drafts = [this]() -> shell::DraftKeeper& { return drafts_; };
  host.flush = [this] { flush_editor_to_doc(); };
  host.editor = [this] { return editor_state(); };
  host.stop_playback = [this] { teardown_playback(); };
  host.show_active = [this] {
    load_doc_into_editor(*store_.active());
    rebuild_tab_bar();
    refresh_preview();
  };
  host.rebuild_tabs = [this] { rebuild_tab_bar(); };
  host.status = [this](const std::string& text, bool error) { set_status(text, error); };
  host.save = [this] { save_score(); };
  // A single-document draft fills the active tab without being marked clean.
  host.fill_active = [this](const app::ScoreDocument& doc) {
    // The older single-document draft fills the start-up tab and stays unsaved.
    const std::string bpm_text = text::strip(doc.bpm);
    std::optional<int> bpm;
    // The BPM is kept only when it is all digits after stripping: " 96 " gives 96, while "96.5" or
    // an empty field gives none. A digit string past int's range makes std::stoi throw.
    if (!bpm_text.empty() && std::all_of(bpm_text.begin(), bpm_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      bpm = std::stoi(bpm_text);
    set_editor_content(doc.title, doc.key, doc.body, doc.source_file, doc.time_signature, bpm, false);
  };
  // A failed write says so once, without a box, and holds until a write works again.
  host.autosave_noted = [this](bool written) {
    if (!written) {
      if (status_line_.note_autosave_failed(monotonic_seconds())) render_status_line();
    } else if (status_line_.note_autosaved(monotonic_seconds())) {
      status_hold_.arm();
      render_status_line();
    } else {
      update_window_title();
    }
  };
  docs_ = std::make_unique<shell::DocumentFlows>(shell::TK_DOCUMENT_FLOWS, std::move(host));
}

void NumbraApp::update_window_title() {
  const shell::EditorState state = editor_state();
  // Every path that changes the editor ends here, so the draft copy is refreshed each time.
  keep_draft_copy(state);  // every change passes here
  const shell::TitleTexts t = shell::title_texts(current_file_, shell::editor_is_dirty(state), store_.active_index(),
                                                 static_cast<int>(store_.size()));
  // The window title is set only when it changed.
  if (t.window != window_title_) {
    tk_.call({"wm", "title", ".", t.window});
    window_title_ = t.window;
  }
  tk_.set_var_if_changed("file_title_var", t.header);
  refresh_tab_labels();
  render_status_chips();
}

// The editor is flushed first so the clean snapshot includes the latest typing.
void NumbraApp::mark_clean() {
  flush_editor_to_doc();
  const app::DocumentPtr doc = store_.active();
  doc->mark_clean();
  clean_snapshot_ = doc->clean_snapshot;
  update_window_title();
}

// Replaces the fields and body in the editor and the active document; mark decides whether the
// result counts as saved.
void NumbraApp::set_editor_content(const std::string& title, const std::string& key, const std::string& body,
                                   const std::optional<std::string>& source_file,
                                   const std::string& time_signature, std::optional<int> bpm, bool mark) {
  {
    FlagScope guard(suppress_modified_);
    tk_.set_var("title_var", title);
    tk_.set_var("key_var", key);
    tk_.set_var("time_var", time_signature);
    // No BPM shows as an empty field.
    tk_.set_var("bpm_var", bpm ? std::to_string(*bpm) : "");
    // The undo history stays; separators keep the replacement and the next typing apart.
    tk_.try_eval(TEXT + " edit separator");
    tk_.call({TEXT, "delete", "1.0", "end"});
    tk_.call({TEXT, "insert", "1.0", body});
    tk_.try_eval(TEXT + " edit separator");
    tk_.eval(TEXT + " edit modified 0");
  }
  // The trail restarts from the text as Tk now holds it.
  edit_trail_.reset(body_text());
  own_text_edit_ = false;
  current_file_ = source_file;
  note_edits_->set_selection(std::nullopt);
  // With no document in the store only the editor's snapshot is taken, and only when mark is set.
  if (store_.size() > 0) {
    const app::DocumentPtr doc = store_.active();
    doc->title = title;
    doc->key = key;
    doc->time_signature = time_signature;
    doc->bpm = bpm ? std::to_string(*bpm) : "";
    doc->body = body;
    doc->source_file = source_file;
    doc->sel.reset();
    if (mark) {
      doc->mark_clean();
      clean_snapshot_ = doc->clean_snapshot;
    }
  } else if (mark) {
    clean_snapshot_ = editor_snapshot();
  }
  update_window_title();
  update_editor_visuals();
}

// ---- start-up, recovery, autosave ------------------------------------------------------------

void NumbraApp::startup() {
  // Each stage is caught on its own, so a failed recovery still gets a preview and autosave is
  // always scheduled.
  startup_id_.reset();
  bool shown = false;
  try {
    shown = docs_->start(settings_unreadable_);
  } catch (const std::exception& e) {
    Tk::report_callback_error("draft recovery", e.what());
  }
  try {
    // Tabs restored by docs_->start drew their own preview.
    if (!shown) refresh_preview();  // restored tabs drew theirs
  } catch (const std::exception& e) {
    Tk::report_callback_error("preview", e.what());
  }
  schedule_autosave();
}

void NumbraApp::schedule_autosave() {
  // Cancelling first keeps at most one autosave timer pending.
  if (autosave_id_) tk_.cancel(*autosave_id_);
  autosave_id_ = tk_.after(app::AUTOSAVE_INTERVAL_MS, [this] { autosave_tick(); });
}

void NumbraApp::autosave_tick() {
  autosave_id_.reset();
  // The destructor reschedules even when docs_->autosave_tick throws, but not after the window is
  // gone.
  struct Reschedule {
    NumbraApp* app;
    ~Reschedule() {
      if (!app->destroyed_) app->schedule_autosave();
    }
  } reschedule{this};
  docs_->autosave_tick();
}

// ---- quit ---------------------------------------------------------------------------------

void NumbraApp::on_close() {
  // Playback stops and the editor is flushed before may_quit, so the quit check sees the latest
  // text.
  teardown_playback();
  flush_editor_to_doc();
  save_prefs();
  // When docs_ declines, the window stays open and autosave keeps running.
  if (!docs_->may_quit()) return;
  if (autosave_id_) tk_.cancel(*autosave_id_);
  autosave_id_.reset();
  // The audio dialog's job is cancelled before the window is destroyed.
  audio_line_->close_dialog();
  destroy_window();
}

// ---- small helpers and hooks -------------------------------------------------------------------

void NumbraApp::teardown_playback() {
  // The segment bar owns playback once it exists; before that the service is stopped directly.
  if (segment_bar_)
    segment_bar_->teardown();
  else if (play_svc_)
    play_svc_->stop();
}

void NumbraApp::clear_error_marks() { tk_.try_eval(TEXT + " tag remove error 1.0 end"); }

// Runs on the text's modified event. Clearing the flag re-arms the event for the next edit;
// clearing it also raises the event once more, and that call returns at the flag check.
void NumbraApp::on_text_modified() {
  std::string flag;
  if (!tk_.try_eval(TEXT + " edit modified", &flag) || flag != "1") return;
  tk_.try_eval(TEXT + " edit modified 0");
  // The trail follows every change, including the window's own guarded writes.
  edit_trail_.update(body_text(), insert_position());
  if (suppress_modified_) return;
  // The event comes after the handler that changed the text: the window's own rewrites are
  // flagged there, anything else is the user's typing.
  if (!std::exchange(own_text_edit_, false)) user_changed();
  update_window_title();
  schedule_preview();
}

// Each call cancels the pending timer, so a burst of typing renders once, DEBOUNCE_MS after the
// last change.
void NumbraApp::schedule_preview() {
  if (debounce_id_) tk_.cancel(*debounce_id_);
  debounce_id_ = tk_.after(app::DEBOUNCE_MS, [this] {
    debounce_id_.reset();
    start_preview_refresh();
  });
  // The dirty star follows the typing.
  update_window_title();
}

// ---- start function ---------------------------------------------------------------------------

// ---- components ---------------------------------------------------------------------------

void NumbraApp::make_components() {
  // One status lambda serves both components.
  auto status = [this](const std::string& m, bool e) { set_status(m, e); };
  audio_line_ = std::make_unique<AudioLine>(
      tk_, AudioLine::Host{
               .status = status,
               .status_hint = [this](const std::string& h) { set_status_hint(h); },
               .ask = [this](const shell::MessagePrompt& prompt) { return prompter_->message(prompt); },
               .menu_item = [this](const std::string& menu, std::string_view id) { menu_item(menu, id); },
               .is_dirty = [this] { return is_dirty(); },
               .title = [this] { return tk_.get_var("title_var"); },
               .fill_header =
                   [this](const shell::HeaderFields& fill) {
                     // Only non-empty fields overwrite the header: a fill with an empty title
                     // keeps the current title.
                     FlagScope guard(suppress_modified_);  // the window's own writes
                     if (!fill.key.empty()) tk_.set_var("key_var", fill.key);
                     if (!fill.time_signature.empty()) tk_.set_var("time_var", fill.time_signature);
                     if (!fill.bpm.empty()) tk_.set_var("bpm_var", fill.bpm);
                     if (!fill.title.empty()) tk_.set_var("title_var", fill.title);
                   },
               .schedule_preview = [this] { schedule_preview(); },
               .can_open_more = [this] { return store_.can_open_more(); },
               .append_document = [this](app::DocumentPtr doc,
                                         std::string_view text) { append_document(std::move(doc), text); },
               .schedule_autosave = [this] { schedule_autosave(); }});
  note_edits_ = std::make_unique<NoteEdits>(
      tk_, preview_,
      NoteEdits::Host{.status = status,
                      .refresh_now = [this] { refresh_now(); },
                      .redraw_selection = [this] { redraw_selection(); },
                      .user_changed = [this] { user_changed(); },
                      .own_text_edit = [this](bool own) { own_text_edit_ = own; },
                      .update_editor_visuals = [this] { update_editor_visuals(); },
                      .schedule_preview = [this] { schedule_preview(); },
                      .trail = [this]() -> const shell::EditTrail& {
                        // The trail is synced before the reference is handed out.
                        sync_edit_trail();
                        return edit_trail_;
                      },
                      .zoom = [this] { return zoom(); },
                      .time_signature = [this] { return tk_.get_var("time_var"); }});
}

// After the audio script, which holds the bar's scale bindings.
void NumbraApp::make_segment_bar() {
  segment_bar_ = std::make_unique<SegmentBar>(
      tk_, *play_svc_,
      SegmentBar::Host{.active_context = [this] { return play_active_ctx(); },
                       .body = [this] { return body_text(); },
                       .status = [this](const std::string& m, bool e) { set_status(m, e); },
                       .status_hint = [this](const std::string& h) { set_status_hint(h); }});
  // The playhead follows the preview: its slot map after each render, its page and scale.
  segment_bar_->set_view(PlayheadView{
      .page_shown = [this] { return preview_.current_page_no(); },
      .to_canvas = [this](const imaging::Box& b) {
        // A box the preview cannot map onto the canvas is returned in image coordinates as given.
        const std::optional<imaging::Box> c = preview_.img_to_canvas(b);
        const imaging::Box& r = c ? *c : b;
        return std::array<double, 4>{r.left, r.top, r.right, r.bottom};
      }});
  // The slot map is taken after every render and cleared when the preview drops the playhead.
  preview_.after_render = [this] { set_play_slots(preview_.take_slots()); };
  preview_.redraw_playhead = [this] { redraw_playhead_from_key(); };
  preview_.forget_playhead = [this] { set_play_slots({}); };
  auto simple = [this](const std::string& name, std::function<void()> fn) {
    tk_.command("numbra::" + name, std::move(fn));
  };
  simple("on_play_toggle", [this] { segment_bar_->on_toggle(); });
  simple("on_play_stop", [this] { segment_bar_->on_stop(); });
  simple("on_play_scale_press", [this] { segment_bar_->on_scale_press(); });
  simple("on_play_scale_motion", [this] { segment_bar_->on_scale_motion(); });
  simple("on_play_scale_release", [this] { segment_bar_->on_scale_release(); });
}

// Null when the store is empty, the active document has no play context, or that context's index
// is empty.
const app::PlayContext* NumbraApp::play_active_ctx() {
  if (store_.size() == 0) return nullptr;
  const app::DocumentPtr doc = store_.active();
  if (!doc || !doc->play_ctx || doc->play_ctx->index.empty()) return nullptr;
  return doc->play_ctx.get();
}

void NumbraApp::update_play_bar() {
  if (segment_bar_) segment_bar_->update_bar();
}

void NumbraApp::set_play_slots(app::SlotMap slots) {
  if (segment_bar_) segment_bar_->set_slots(std::move(slots));
}

void NumbraApp::redraw_playhead_from_key() {
  if (segment_bar_) segment_bar_->redraw_playhead_from_key();
}

// Runs the editor and returns the process's exit code.
int run_gui() {
  // The shell's colours are defined before any window exists.
  activate_ui_theme(DEFAULT_UI_THEME);
  bootstrap();
  try {
    // Missing folders are created; a failure is only logged as a warning, so start-up goes on.
    for (const Path& dir : {score_dir(), image_dir(), autosave_dir()}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) logger()->warn("建不了目录 {}：{}", dir.string(), ec.message());
    }
    // The window lives for this block, so its destructor runs before the return.
    NumbraApp window;
    window.mainloop();
    return 0;
  } catch (...) {
    // Any exception out of the window ends here, and report_crash's result becomes the exit code.
    return report_crash(std::current_exception());
  }
}

}  // namespace numbra::gui
