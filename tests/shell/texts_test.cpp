/*
 * Checks the shell's window, header, tab and prompt texts by passing fixed inputs to the text
 * helpers and comparing each result with an exact expected string.
 */
#include <gtest/gtest.h>

#include "numbra/shell/texts.h"

using namespace numbra::shell;

TEST(title_texts, name_mark_counter_and_brand) {
  // The untitled name "未命名曲谱" stands in for both a missing and an empty path. A dirty score adds "
  // *". The counter shows index+1 over count only when count is above 1, so index 1 of 3 gives
  // "(2/3)". The window title adds the brand suffix after the header.
  struct Case {
    std::optional<std::string> file;
    bool dirty;
    int index, count;
    const char* window;
    const char* header;
  } cases[] = {
      {std::nullopt, false, 0, 1, "未命名曲谱 — Vellastro", "未命名曲谱"},
      {std::nullopt, true, 1, 3, "未命名曲谱 * (2/3) — Vellastro", "未命名曲谱 * (2/3)"},
      {"/scores/小星星.txt", false, 0, 2, "小星星.txt (1/2) — Vellastro", "小星星.txt (1/2)"},
      {"", true, 0, 1, "未命名曲谱 * — Vellastro", "未命名曲谱 *"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_texts(c.file, c.dirty, c.index, c.count), (TitleTexts{c.window, c.header}))
        << c.window;
  }
}

TEST(title_texts, tab_name_uses_the_title_field_where_the_window_title_does_not) {
  // A modified score with a title but no file: the window says "未命名曲谱", its tab the title.
  EXPECT_EQ(window_title_name(std::nullopt), "未命名曲谱");
  // Surrounding white space is trimmed from the title, and a blank title falls back to the
  // untitled name. A path wins over the title and shows only its file name.
  EXPECT_EQ(tab_display_name("  小星星 ", std::nullopt), "小星星");
  EXPECT_EQ(tab_display_name(" \t", std::nullopt), "未命名曲谱");
  EXPECT_EQ(tab_display_name("小星星", "/s/a.txt"), "a.txt");
  EXPECT_EQ(tab_text("小星星", true), "小星星 *");
  // The pad count puts that many spaces on each side, outside the dirty mark: "a" that is dirty
  // with pad 2 gives "  a *  ".
  EXPECT_EQ(tab_text("小星星", false, 2), "  小星星  ");
  EXPECT_EQ(tab_text("a", true, 2), "  a *  ");
}

TEST(prompt_texts, are_the_windows_own) {
  EXPECT_EQ(too_many_scores_text(5), "最多同时打开 5 张简谱，请先关闭不需要的曲谱。");
  EXPECT_EQ(too_many_for_draft_text(5), "最多同时打开 5 张简谱，请先关闭不需要的曲谱再插入。");
  EXPECT_EQ(close_dirty_question("a.txt"),
            "「a.txt」尚未保存，是否先保存？\n\n是：保存后关闭\n否：不保存直接关闭\n取消：不关闭");
  EXPECT_EQ(close_clean_question("a.txt"), "确认关闭「a.txt」？");
  EXPECT_EQ(file_open_elsewhere_text(),
            "该文件已在另一个标签中打开。\n请先切换到该标签，或换一个文件名另存。");
  // With a name, it appears in full-width parentheses before the first line break; without one,
  // the parentheses are left out.
  EXPECT_EQ(file_open_elsewhere_text("b.txt"),
            "该文件已在另一个标签中打开（b.txt）。\n请先切换到该标签，或换一个文件名另存。");
}
