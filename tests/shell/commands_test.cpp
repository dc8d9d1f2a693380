#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(command("analyze_audio").enabled_test, "audio_ready");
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
               "1–7 改音 · 0 休止 · ←→ 切音 · Shift+←→ 跳小节 · ↑↓ 升降 · # 升号 · [ ] 时值 · Delete/退格 删音 · "
               "Enter 换行小节 · 空格 播小节 · 双击试听 · 右键更多");
  EXPECT_STREQ(preview_key_help(true),
               "1–7 改音 · 0 休止 · ←→ 切音 · Shift+←→ 跳小节 · ↑↓ 升降 · # 升号 · [ ] 时值 · Delete/退格 删音 · "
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
