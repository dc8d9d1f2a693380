/*
 * Keeps the windows' commands as constexpr rows and derives from them the note menus, the
 * preview's key help, key lookup and play hints. A key stroke is matched against each row's parsed
 * shortcut and further keys, the matches are ranked by how many modifiers their form names, and
 * CommandRegistry runs the first one that is registered and enabled. The registry maps ids to
 * handlers and test names to window callbacks. enabled() needs a handler and the row's enabled
 * test, shows_enabled() also needs the item test, and changed() pushes only the differing answers
 * to bound widgets before running the listeners.
 */
#include "numbra/shell/commands.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace numbra::shell {

namespace {

using enum KeyContext;

// Same label and shortcut in both windows.
constexpr Command both(std::string_view id, std::string_view label, std::string_view shortcut,
                       bool owns_key = false) {
  // The aggregate order is id, context, Qt form, Tk form; owns_key is set in each form and
  // any_modifiers stays false.
  return {id, window, {label, shortcut, {}, {}, owns_key}, {label, shortcut, {}, {}, owns_key}};
}
// A preview command of both windows; Ctrl or Alt held still runs it.
constexpr Command both_preview(std::string_view id, std::string_view label, std::string_view shortcut) {
  // The trailing true is any_modifiers, so Ctrl+Up still matches the Up row; these rows have no
  // enabled test.
  return {id, preview, {label, shortcut}, {label, shortcut}, true};
}
// A preview command of the Qt view alone.
constexpr Command qt_preview(std::string_view id, std::string_view label, std::string_view shortcut,
                             std::string_view enabled, std::string_view also = {}) {
  // The Tk form is empty, so in(Window::tk) is false and key_forms finds no keys for Tk.
  return {id, preview, {label, shortcut, enabled, also}, {}};
}

constexpr std::string_view NOTE_SELECTED = "note_selected";

// Row order matters: commands_for_key keeps table order among matches with equal modifier counts,
// and command() returns the first row with an id.
constexpr auto COMMANDS = std::to_array<Command>({
    both("new_score", "新建", "Ctrl+N", true),
    both("open_score", "打开谱文件…", "Ctrl+O", true),
    both("save_score", "保存谱文件", "Ctrl+S", true),
    both("save_score_as", "另存为…", "Ctrl+Shift+S", true),
    both("close_score", "关闭曲谱", "Ctrl+W", true),
    {"export_images", window, {"导出图片", "Ctrl+E"}, {"导出图片", ""}},
    {"open_score_dir", window, {}, {"打开 score 文件夹", ""}},
    {"open_image_dir", window, {}, {"打开 image 文件夹", ""}},
    {"quit", window, {"退出", "Ctrl+Q"}, {"退出", ""}},
    {"next_tab", window, {}, {"", "Ctrl+Tab", {}, {}, true}},
    {"previous_tab", window, {}, {"", "Ctrl+Shift+Tab", {}, {}, true}},
    both("refresh_preview", "刷新预览", "F5"),
    {"swap_panes", window, {"交换编辑与预览位置", ""}, {}},
    {"toggle_sidebar", window, {}, {"显示/隐藏侧栏", ""}},
    both("zoom_fit_width", "适应宽度", "Ctrl+9"),
    both("zoom_fit", "适应窗口", "Ctrl+0"),
    {"zoom_in", window, {"放大", "Ctrl+="}, {"放大预览", "Ctrl++"}},
    {"zoom_out", window, {"缩小", "Ctrl+-"}, {"缩小预览", "Ctrl+-"}},
    // Without the audio components the Qt item is disabled; the Tk item is shown disabled,
    // but its key still answers with the install hint. Tk greys its cache item too.
    {"analyze_audio", window, {"分析音频文件…", "Ctrl+U", "audio_ready"},
     {"分析音频文件…", "Ctrl+U", {}, {}, true, "audio_ready"}},
    {"clear_audio_cache", window, {"清除音频缓存…", ""}, {"清除音频缓存…", "", "audio_ready"}},
    both("open_settings", "设置…", "Ctrl+,"),
    {"score_play", window, {"演奏谱面", "Ctrl+P", "score_playable"}, {}},
    {"score_stop", window, {"停止演奏", ""}, {}},
    // The focused preview's keys.
    qt_preview("select_previous", "", "Left", NOTE_SELECTED),
    qt_preview("select_next", "", "Right", NOTE_SELECTED),
    qt_preview("select_previous_measure", "", "Shift+Left", NOTE_SELECTED),
    qt_preview("select_next_measure", "", "Shift+Right", NOTE_SELECTED),
    qt_preview("set_degree", "", "0-7", NOTE_SELECTED),
    qt_preview("set_degree_advance", "", "Ctrl+0-7", NOTE_SELECTED),
    // The note context menu's items: their labels show the keys.
    both_preview("pitch_up", "升音 ↑", "Up"),
    both_preview("pitch_down", "降音 ↓", "Down"),
    both_preview("octave_up", "升八度 ⇧↑", "Shift+Up"),
    both_preview("octave_down", "降八度 ⇧↓", "Shift+Down"),
    both_preview("toggle_sharp", "加/去升降号 #", "#"),
    qt_preview("space_play", "", "Space", {}),
    qt_preview("duration_longer", "加长时值（- / 附点）", "]", NOTE_SELECTED, "="),
    qt_preview("duration_shorter", "缩短时值（_）", "[", NOTE_SELECTED, "-"),
    qt_preview("delete_note", "", "Delete", NOTE_SELECTED, "Backspace"),
    qt_preview("measure_newline", "", "Return", NOTE_SELECTED, "Enter"),
    // A submenu of measure counts; its choice is the count.
    qt_preview("play_from_measure", "从当前小节播放", "", {}),
    // The Qt note menu's item, and like the next two an insert bar's button, labelled by its
    // text; no key.
    {"measure_insert", preview, {"在此小节后插入空小节", ""}, {"插小节", ""}},
    {"measure_delete", window, {"删小节", ""}, {"删小节", ""}},
    {"measure_copy_previous", window, {"复制上节", ""}, {"复制上一", ""}},
});

// Empty ids are separators; the Tk menu is the first seven entries of the Qt menu.
constexpr auto QT_NOTE_MENU = std::to_array<std::string_view>({
    "pitch_up", "pitch_down", "", "octave_up", "octave_down", "", "toggle_sharp", "", "duration_longer",
    "duration_shorter", "", "play_from_measure", "", "measure_insert",
});
constexpr auto TK_NOTE_MENU = std::to_array<std::string_view>({
    "pitch_up", "pitch_down", "", "octave_up", "octave_down", "", "toggle_sharp",
});

// An item without keys shows the keys of its rows. The Space key plays the measure, or with
// the preview as main pane steps and inserts.
constexpr auto KEY_HELP = std::to_array<KeyHelpItem>({
    {"1–7", "改音", "set_degree set_degree_advance"},
    {"0", "休止", "set_degree"},
    {"←→", "切音", "select_previous select_next"},
    {"Shift+←→", "跳小节", "select_previous_measure select_next_measure"},
    {"↑↓", "升降", "pitch_up pitch_down octave_up octave_down"},
    {"#", "升号", "toggle_sharp"},
    {"", "时值", "duration_shorter duration_longer"},
    {"Delete/退格", "删音", "delete_note"},
    {"Enter", "换行小节", "measure_newline"},
    {"空格", "播小节", "space_play"},
    {"", "双击试听", ""},
    {"", "右键更多", ""},
});
// Index of the 空格 row in KEY_HELP; main_key_help rewrites that row's text, so this index must move
// with the row.
constexpr std::size_t SPACE_ITEM = 9;

std::array<KeyHelpItem, KEY_HELP.size()> main_key_help() {
  // A copy, so the constexpr table stays unchanged for the other mode.
  auto items = KEY_HELP;
  items[SPACE_ITEM].text = "下一音/新音（演奏中暂停）";
  return items;
}

// The keys of the item's rows: each row's keys joined by "/", the rows by a space.
std::string row_keys(std::string_view ids) {
  std::string out;
  while (!ids.empty()) {
    // find gives npos after the last id, and the min clamps that to the rest of the list.
    const std::size_t end = std::min(ids.find(' '), ids.size());
    // An id missing from the table throws std::out_of_range from command().
    const Command& c = command(ids.substr(0, end));
    if (!out.empty()) out += ' ';
    std::string keys;
    // Keys always come from the Qt forms: "duration_shorter duration_longer" renders as "[/- ]/=".
    for (const KeyForm& f : key_forms(c, Window::qt)) {
      if (!keys.empty()) keys += '/';
      keys += fmt::format("{}{}{}{}", f.ctrl ? "Ctrl+" : "", f.shift ? "Shift+" : "", f.alt ? "Alt+" : "", f.key);
    }
    out += keys;
    // Drops the id and its space; the min keeps the last id from overrunning.
    ids.remove_prefix(std::min(end + 1, ids.size()));
  }
  return out;
}

std::string join_help(std::span<const KeyHelpItem> items) {
  std::string out;
  for (const KeyHelpItem& item : items) {
    if (!out.empty()) out += " · ";
    // Explicit keys win, then keys built from the ids; an item with neither, a mouse gesture,
    // shows its text alone.
    if (!item.keys.empty())
      out += fmt::format("{} {}", item.keys, item.text);
    else if (!item.ids.empty())
      out += fmt::format("{} {}", row_keys(item.ids), item.text);
    else
      out += item.text;
  }
  return out;
}

// Ranks matches in commands_for_key: the form naming more modifiers is more specific.
int modifier_count(const KeyForm& f) { return int(f.ctrl) + int(f.shift) + int(f.alt); }

}  // namespace

std::span<const KeyHelpItem> preview_key_help_items(bool preview_main) {
  // Built on first call; the static storage keeps the returned span valid afterwards.
  static const auto MAIN = main_key_help();
  if (preview_main) return MAIN;
  return KEY_HELP;
}

const char* preview_key_help(bool preview_main) {
  // Both texts are built once, and being static, their c_str pointers stay valid for the program's
  // life.
  static const std::string TEXT = join_help(preview_key_help_items(false));
  static const std::string TEXT_MAIN = join_help(preview_key_help_items(true));
  return preview_main ? TEXT_MAIN.c_str() : TEXT.c_str();
}

std::span<const std::string_view> note_menu_ids(Window w) {
  // Every window other than Qt gets the Tk menu.
  if (w == Window::qt) return QT_NOTE_MENU;
  return TK_NOTE_MENU;
}

std::span<const Command> commands() { return COMMANDS; }

const Command& command(std::string_view id) {
  for (const Command& c : COMMANDS)
    if (c.id == id) return c;
  throw std::out_of_range(fmt::format("no command {}", id));
}

// An unknown id throws through command().
std::string_view command_label(std::string_view id, Window w) { return command(id).form(w).label; }

std::string_view command_shortcut(std::string_view id, Window w) { return command(id).form(w).shortcut; }

// ---- keys ---------------------------------------------------------------------------------

KeyForm parse_key_form(std::string_view s) {
  KeyForm f;
  // A prefix is a modifier only when a key follows it ("Ctrl++" is Ctrl with the plus key).
  for (bool more = true; more;) {
    more = false;
    for (auto [prefix, flag] : {std::pair{std::string_view("Ctrl+"), &f.ctrl}, std::pair{std::string_view("Shift+"), &f.shift},
                                std::pair{std::string_view("Alt+"), &f.alt}})
      if (s.size() > prefix.size() && s.starts_with(prefix)) {
        *flag = true;
        s.remove_prefix(prefix.size());
        more = true;
      }
  }
  // What is left is the key: "Ctrl+Shift+Tab" gives ctrl, shift and "Tab"; "Ctrl++" gives ctrl and
  // "+".
  f.key = s;
  return f;
}

std::vector<KeyForm> key_forms(const Command& c, Window w) {
  std::vector<KeyForm> out;
  const CommandForm& form = c.form(w);
  // An empty shortcut adds no form, so a row may run only by its further keys.
  if (!form.shortcut.empty()) out.push_back(parse_key_form(form.shortcut));
  std::string_view also = form.also;
  while (!also.empty()) {
    const std::size_t end = std::min(also.find(' '), also.size());
    // A doubled space gives an empty piece, which is skipped.
    if (end > 0) out.push_back(parse_key_form(also.substr(0, end)));
    also.remove_prefix(std::min(end + 1, also.size()));
  }
  return out;
}

bool key_form_matches(const KeyForm& form, const KeyStroke& k, bool any_modifiers) {
  // A three-character key with '-' in the middle is a range matching a single-character key inside
  // it: "0-7" takes "5" but not "8". Any other key must be equal as a whole.
  const bool key_ok = form.key.size() == 3 && form.key[1] == '-' && k.key.size() == 1
                          ? k.key[0] >= form.key[0] && k.key[0] <= form.key[2]
                          : k.key == form.key;
  if (!key_ok) return false;
  // With any_modifiers, each modifier the form names must be held, and extra ones are allowed.
  if (any_modifiers) return (!form.ctrl || k.ctrl) && (!form.shift || k.shift) && (!form.alt || k.alt);
  // Otherwise the held modifiers must equal the named ones exactly.
  return form.ctrl == k.ctrl && form.shift == k.shift && form.alt == k.alt;
}

std::vector<const Command*> commands_for_key(Window w, KeyContext context, const KeyStroke& key) {
  std::vector<std::pair<int, const Command*>> found;
  for (const Command& c : COMMANDS) {
    if (c.context != context) continue;
    for (const KeyForm& f : key_forms(c, w))
      if (key_form_matches(f, key, c.any_modifiers)) {
        // Only the row's first matching form counts, so a row appears at most once.
        found.emplace_back(modifier_count(f), &c);
        break;
      }
  }
  // Stable and descending, so Shift+Up in the preview puts octave_up (one modifier) ahead of
  // pitch_up (none, matched through any_modifiers).
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Command*> out;
  for (const auto& [n, c] : found) out.push_back(c);
  return out;
}

// ---- the registry -------------------------------------------------------------------------

void CommandRegistry::add(std::string_view id, std::function<void()> run) {
  // The plain callback is wrapped to ignore the argument.
  add(id, CommandHandler([run = std::move(run)](std::string_view) { run(); }));
}

void CommandRegistry::add(std::string_view id, CommandHandler run) {
  const Command* row = nullptr;
  for (const Command& c : COMMANDS)
    if (c.id == id) row = &c;
  if (!row) throw std::logic_error(fmt::format("no command {}", id));
  // The map key is the table's own id, so the stored string_view outlives the caller's text.
  if (!handlers_.emplace(row->id, std::move(run)).second)
    throw std::logic_error(fmt::format("command {} registered twice", id));
}

void CommandRegistry::add_test(std::string_view name, std::function<bool()> test) {
  // Assignment replaces an earlier test of the same name; a second handler for an id is refused
  // instead.
  tests_[name] = std::move(test);
}

bool CommandRegistry::registered(std::string_view id) const { return handlers_.contains(id); }

bool CommandRegistry::passes(std::string_view test, std::string_view id) const {
  if (test.empty()) return true;
  const auto it = tests_.find(test);
  // A row naming a test that was never given throws.
  if (it == tests_.end()) throw std::logic_error(fmt::format("no test {} for command {}", test, id));
  return it->second();
}

bool CommandRegistry::enabled(std::string_view id) const {
  // An unregistered id returns false before its row or test is looked up.
  return registered(id) && passes(command(id).form(window_).enabled_test, id);
}

bool CommandRegistry::shows_enabled(std::string_view id) const {
  return enabled(id) && passes(command(id).form(window_).item_test, id);
}

bool CommandRegistry::run(std::string_view id, std::string_view arg) const {
  // An unregistered id throws, while a disabled one only returns false.
  if (!registered(id)) throw std::logic_error(fmt::format("command {} not registered", id));
  if (!enabled(id)) return false;
  handlers_.at(id)(arg);
  return true;
}

bool CommandRegistry::run_key(KeyContext context, const KeyStroke& key) const {
  for (const Command* c : commands_for_key(window_, context, key))
    if (registered(c->id) && run(c->id, key.key)) return true;
  return false;
}

std::vector<std::string_view> CommandRegistry::ids() const {
  std::vector<std::string_view> out;
  // The map keeps ids sorted, so the list comes back in id order.
  for (const auto& [id, handler] : handlers_) out.push_back(id);
  return out;
}

void CommandRegistry::bind(std::string_view id, std::function<void(bool)> show) {
  // The table's id is stored, which keeps the string_view valid and throws for an unknown id.
  const std::string_view row_id = command(id).id;
  const bool now = shows_enabled(row_id);
  // The widget is shown its state at once, and that answer is cached for changed() to compare
  // against.
  show(now);
  bound_.push_back({row_id, std::move(show), now});
}

void CommandRegistry::listen(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

void CommandRegistry::changed() {
  // Only what differs: each write makes a toolkit lay out and draw again.
  for (Bound& b : bound_) {
    const bool now = shows_enabled(b.id);
    if (now == b.shown) continue;
    b.shown = now;
    b.show(now);
  }
  // Listeners run on every call, even when no bound widget changed.
  for (const auto& listener : listeners_) listener();
}

// ---- hints ---------------------------------------------------------------------------------

std::string score_play_tooltip(bool pause) {
  // Label and shortcut come from the Qt row, so changing the table changes the tooltip.
  return fmt::format("{}（{}）", pause ? "暂停演奏" : command_label("score_play", Window::qt),
                     command_shortcut("score_play", Window::qt));
}

std::string paused_score_status(bool preview_main) {
  const std::string_view play = command_shortcut("score_play", Window::qt);
  // The text differs by mode: with the preview as main pane, Space inserts notes rather than
  // resuming.
  return preview_main ? fmt::format("已暂停演奏（空格可继续插音；{} 继续演奏）", play)
                      : fmt::format("已暂停演奏（空格继续 / {} 亦可）", play);
}

}  // namespace numbra::shell
