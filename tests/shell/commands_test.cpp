#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "numbra/shell/commands.h"
#include "numbra/shell/status.h"

using namespace numbra::shell;

TEST(commands, ids_are_unique) {
  std::set<std::string_view> ids;
  for (const Command& c : commands()) EXPECT_TRUE(ids.insert(c.id).second) << c.id;
  EXPECT_THROW(command("no_such_command"), std::out_of_range);
}

TEST(commands, a_shortcut_names_one_command_per_window_and_context) {
  for (Window w : {Window::qt, Window::tk}) {
    std::set<std::pair<KeyContext, std::string_view>> seen;
    for (const Command& c : commands()) {
      const std::string_view key = c.form(w).shortcut;
      if (key.empty()) continue;
      EXPECT_TRUE(seen.insert({c.context, key}).second) << c.id << " " << key;
    }
  }
}

TEST(commands, menu_forms_of_each_window) {
  struct Case {
    const char* id;
    Window window;
    const char* label;
    const char* shortcut;
  } cases[] = {
      {"save_score_as", Window::qt, "另存为…", "Ctrl+Shift+S"},
      {"save_score_as", Window::tk, "另存为…", "Ctrl+Shift+S"},
      {"export_images", Window::qt, "导出图片", "Ctrl+E"},
      {"export_images", Window::tk, "导出图片", ""},
      {"zoom_in", Window::qt, "放大", "Ctrl+="},
      {"zoom_in", Window::tk, "放大预览", "Ctrl++"},
      {"quit", Window::tk, "退出", ""},
      {"swap_panes", Window::tk, "", ""},
      {"next_tab", Window::tk, "", "Ctrl+Tab"},
      {"octave_down", Window::tk, "降八度 ⇧↓", "Shift+Down"},
      {"toggle_sharp", Window::qt, "加/去升降号 #", "#"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_label(c.id, c.window), c.label) << c.id;
    EXPECT_EQ(command_shortcut(c.id, c.window), c.shortcut) << c.id;
  }
  EXPECT_FALSE(command("swap_panes").in(Window::tk));
  EXPECT_TRUE(command("next_tab").in(Window::tk));
  EXPECT_EQ(command("analyze_audio").qt.enabled_test, "audio_ready");
  EXPECT_TRUE(command("analyze_audio").tk.enabled_test.empty());
}

TEST(commands, hints_carry_the_shortcut_of_the_row) {
  EXPECT_EQ(score_play_tooltip(false), "演奏谱面（Ctrl+P）");
  EXPECT_EQ(score_play_tooltip(true), "暂停演奏（Ctrl+P）");
  EXPECT_EQ(paused_score_status(true), "已暂停演奏（空格可继续插音；Ctrl+P 继续演奏）");
  EXPECT_EQ(paused_score_status(false), "已暂停演奏（空格继续 / Ctrl+P 亦可）");
  for (const std::string& hint : {score_play_tooltip(false), paused_score_status(true)})
    EXPECT_NE(hint.find(command_shortcut("score_play", Window::qt)), std::string::npos) << hint;
  for (Window w : {Window::qt, Window::tk})
    EXPECT_TRUE(DEFAULT_STATUS_HINT.starts_with(std::string(command_shortcut("save_score", w)) + " 保存"));
}

TEST(commands, preview_key_help_names_preview_commands) {
  EXPECT_STREQ(preview_key_help(false),
               "1–7 改音 · 0 休止 · ←→ 切音 · Shift+←→ 跳小节 · ↑↓ 升降 · # 升号 · [/- ]/= 时值 · Delete/退格 删音 · "
               "Enter 换行小节 · 空格 播小节 · 双击试听 · 右键更多");
  EXPECT_STREQ(preview_key_help(true),
               "1–7 改音 · 0 休止 · ←→ 切音 · Shift+←→ 跳小节 · ↑↓ 升降 · # 升号 · [/- ]/= 时值 · Delete/退格 删音 · "
               "Enter 换行小节 · 空格 下一音/新音（演奏中暂停） · 双击试听 · 右键更多");
  for (bool preview_main : {false, true})
    for (const KeyHelpItem& item : preview_key_help_items(preview_main)) {
      std::string_view ids = item.ids;
      while (!ids.empty()) {
        const std::size_t end = std::min(ids.find(' '), ids.size());
        const Command& c = command(ids.substr(0, end));
        EXPECT_EQ(c.context, KeyContext::preview) << c.id;
        EXPECT_FALSE(c.qt.shortcut.empty()) << c.id;
        ids.remove_prefix(std::min(end + 1, ids.size()));
      }
    }
}

namespace {

// The ids of a help item, one by one.
std::vector<std::string_view> split_ids(std::string_view ids) {
  std::vector<std::string_view> out;
  while (!ids.empty()) {
    const std::size_t end = std::min(ids.find(' '), ids.size());
    out.push_back(ids.substr(0, end));
    ids.remove_prefix(std::min(end + 1, ids.size()));
  }
  return out;
}

// Every key a form stands for: a digit range gives each digit.
std::vector<KeyStroke> strokes_of(const KeyForm& f) {
  std::vector<KeyStroke> out;
  auto add = [&](std::string key) { out.push_back({std::move(key), f.ctrl, f.shift, f.alt}); };
  if (f.key.size() == 3 && f.key[1] == '-')
    for (char c = f.key[0]; c <= f.key[2]; ++c) add(std::string(1, c));
  else
    add(std::string(f.key));
  return out;
}

}  // namespace

TEST(commands, key_forms_parse_the_menu_notation) {
  struct Case {
    const char* text;
    bool ctrl, shift, alt;
    const char* key;
  } cases[] = {
      {"Ctrl+Shift+S", true, true, false, "S"}, {"Ctrl++", true, false, false, "+"}, {"Ctrl+-", true, false, false, "-"},
      {"Shift+Left", false, true, false, "Left"}, {"#", false, false, false, "#"},  {"Ctrl+0-7", true, false, false, "0-7"},
      {"Alt+F5", false, false, true, "F5"},
  };
  for (const Case& c : cases) {
    const KeyForm f = parse_key_form(c.text);
    EXPECT_EQ(std::tuple(f.ctrl, f.shift, f.alt, std::string(f.key)), std::tuple(c.ctrl, c.shift, c.alt, std::string(c.key)))
        << c.text;
  }
}

// The keys of the Qt preview, as its view reads them: the table's row that runs each, none
// for a key the view leaves to its own handling.
TEST(commands, preview_keys_resolve_to_their_rows) {
  struct Case {
    KeyStroke key;
    const char* id;
  } cases[] = {
      {{"Left"}, "select_previous"},
      {{"Left", false, true}, "select_previous_measure"},
      {{"Left", true}, ""},
      {{"5"}, "set_degree"},
      {{"5", true}, "set_degree_advance"},
      {{"5", false, true}, ""},
      {{"8"}, ""},
      {{"Up"}, "pitch_up"},
      {{"Up", true}, "pitch_up"},
      {{"Up", false, true}, "octave_up"},
      {{"Up", true, true}, "octave_up"},
      {{"#", false, true}, "toggle_sharp"},
      {{"Space"}, "space_play"},
      {{"Space", false, true}, ""},
      {{"="}, "duration_longer"},
      {{"-"}, "duration_shorter"},
      {{"]", true}, ""},
      {{"Backspace"}, "delete_note"},
      {{"Enter"}, "measure_newline"},
  };
  for (const Case& c : cases) {
    const std::vector<const Command*> rows = commands_for_key(Window::qt, KeyContext::preview, c.key);
    EXPECT_EQ(rows.empty() ? std::string() : std::string(rows.front()->id), c.id) << c.key.key;
  }
}

// Every entry of the key help runs its commands by the keys of their rows, and every command
// a key runs in the preview is named by the help.
TEST(commands, key_help_and_preview_keys_agree) {
  std::set<std::string_view> helped;
  for (bool preview_main : {false, true})
    for (const KeyHelpItem& item : preview_key_help_items(preview_main))
      for (std::string_view id : split_ids(item.ids)) {
        helped.insert(id);
        const Command& c = command(id);
        EXPECT_EQ(c.context, KeyContext::preview) << id;
        const std::vector<KeyForm> forms = key_forms(c, Window::qt);
        EXPECT_FALSE(forms.empty()) << id;
        for (const KeyForm& f : forms)
          for (const KeyStroke& k : strokes_of(f)) {
            const std::vector<const Command*> rows = commands_for_key(Window::qt, KeyContext::preview, k);
            ASSERT_FALSE(rows.empty()) << id << " " << k.key;
            EXPECT_EQ(rows.front()->id, id) << k.key;
          }
      }
  for (const Command& c : commands())
    if (c.context == KeyContext::preview && !key_forms(c, Window::qt).empty()) {
      EXPECT_TRUE(helped.contains(c.id)) << c.id << " has a key but no key help";
    }
  // The keys the view always took are rows, the extra ones alternatives.
  EXPECT_EQ(command("duration_longer").qt.also, "=");
  EXPECT_EQ(command("duration_shorter").qt.also, "-");
  EXPECT_EQ(command("delete_note").qt.also, "Backspace");
}

TEST(commands, note_menus_are_rows_with_labels) {
  for (Window w : {Window::qt, Window::tk})
    for (std::string_view id : note_menu_ids(w))
      if (!id.empty()) {
        EXPECT_FALSE(command_label(id, w).empty()) << id;
      }
}

TEST(commands, registry_asks_the_enabled_test_before_it_runs) {
  CommandRegistry registry(Window::qt);
  std::vector<std::string> ran;
  bool selected = false;
  registry.add_test("note_selected", [&] { return selected; });
  for (const char* id : {"select_previous", "pitch_up", "octave_up", "set_degree"})
    registry.add(id, [&ran, id](std::string_view arg) { ran.push_back(std::string(id) + ":" + std::string(arg)); });
  EXPECT_THROW(registry.add("pitch_up", [] {}), std::logic_error);
  EXPECT_THROW(registry.add("no_such_command", [] {}), std::logic_error);

  // Without a selection Left goes on to the view; Up needs none.
  EXPECT_FALSE(registry.run_key(KeyContext::preview, {"Left"}));
  EXPECT_TRUE(registry.run_key(KeyContext::preview, {"Up"}));
  EXPECT_FALSE(registry.run("set_degree", "3"));
  selected = true;
  EXPECT_TRUE(registry.run_key(KeyContext::preview, {"Left"}));
  EXPECT_TRUE(registry.run_key(KeyContext::preview, {"4"}));
  EXPECT_TRUE(registry.run_key(KeyContext::preview, {"Up", false, true}));
  // Unregistered in this window, and a window key in the preview's context: nothing.
  EXPECT_FALSE(registry.run_key(KeyContext::preview, {"Delete"}));
  EXPECT_FALSE(registry.run_key(KeyContext::preview, {"S", true}));
  EXPECT_EQ(ran, (std::vector<std::string>{"pitch_up:Up", "select_previous:Left", "set_degree:4", "octave_up:Up"}));

  // A button or item wired to an id no one registered is a fault of the window, not a no.
  EXPECT_THROW(registry.run("delete_note"), std::logic_error);
  EXPECT_THROW(registry.run("no_such_command"), std::logic_error);

  CommandRegistry untested(Window::qt);
  untested.add("analyze_audio", [] {});
  EXPECT_THROW(untested.enabled("analyze_audio"), std::logic_error);
  EXPECT_FALSE(untested.enabled("new_score"));
}

// A menu item made from a row follows its test: the state's owner tells the registry, and
// every listener reads the new answer.
TEST(commands, listeners_follow_the_tests_their_owners_change) {
  CommandRegistry registry(Window::qt);
  bool playable = true;
  registry.add_test("score_playable", [&] { return playable; });
  registry.add("score_play", [] {});
  std::vector<bool> menu, button;
  registry.listen([&] { menu.push_back(registry.enabled("score_play")); });
  registry.listen([&] { button.push_back(registry.enabled("score_play")); });
  playable = false;
  registry.changed();
  playable = true;
  registry.changed();
  EXPECT_EQ(menu, (std::vector<bool>{false, true}));
  EXPECT_EQ(button, menu);
}

// A bound widget is shown its command's answer when bound, then only when a notification
// finds the answer changed. Tk's item test greys the audio item while the item's key still
// runs it; the cache item has no key and is refused as well.
TEST(commands, bound_widgets_are_shown_each_changed_answer_once) {
  CommandRegistry registry(Window::tk);
  bool ready = false;
  int hints = 0;
  registry.add_test("audio_ready", [&] { return ready; });
  registry.add("analyze_audio", [&] { ++hints; });
  registry.add("clear_audio_cache", [] {});
  std::vector<bool> analyze, cache, save;
  registry.bind("analyze_audio", [&](bool on) { analyze.push_back(on); });
  registry.bind("clear_audio_cache", [&](bool on) { cache.push_back(on); });
  registry.bind("save_score", [&](bool on) { save.push_back(on); });  // its handler comes later
  EXPECT_THROW(registry.bind("no_such_command", [](bool) {}), std::out_of_range);
  registry.changed();
  EXPECT_TRUE(registry.run("analyze_audio"));
  EXPECT_FALSE(registry.run("clear_audio_cache"));
  EXPECT_EQ(hints, 1);

  ready = true;
  registry.changed();
  registry.add("save_score", [] {});
  registry.changed();
  EXPECT_EQ(analyze, (std::vector<bool>{false, true}));
  EXPECT_EQ(cache, (std::vector<bool>{false, true}));
  EXPECT_EQ(save, (std::vector<bool>{false, true}));
  // Qt has no item test: its item is what its key does.
  CommandRegistry qt(Window::qt);
  qt.add_test("audio_ready", [] { return false; });
  qt.add("analyze_audio", [] {});
  qt.add("clear_audio_cache", [] {});
  EXPECT_FALSE(qt.shows_enabled("analyze_audio"));
  EXPECT_FALSE(qt.run("analyze_audio"));
  EXPECT_TRUE(qt.shows_enabled("clear_audio_cache"));
}
