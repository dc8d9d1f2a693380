/*
 * Checks the pure text and font helpers behind the window frame, with no display: the window and
 * header titles, the status line's bullet, the autosave notice, tab labels, the restore and quit
 * prompts, and the score font choice. Each test feeds plain values or parsed JSON and compares the
 * exact string or pair returned.
 */
#include "numbra/gui/frame_status.h"

#include <gtest/gtest.h>

#include "numbra/gui/app.h"
#include "numbra/shell/frame_texts.h"

namespace {

using numbra::app::Json;
using namespace numbra::gui;

TEST(FrameTexts, TitleCarriesStarAndCounterOnlyWhenDue) {
  using numbra::shell::FrameTitle;
  EXPECT_EQ(numbra::shell::window_title({"未命名曲谱", false, 0, 1}), "未命名曲谱 — Vellastro");
  // Index 1 of 3 is shown as (2/3). The star appears only for a dirty score, and with a count of 1
  // no counter appears.
  EXPECT_EQ(numbra::shell::window_title({"a.txt", true, 1, 3}), "a.txt * (2/3) — Vellastro");
  EXPECT_EQ(numbra::shell::header_title({"未命名曲谱", true, 0, 2}), "未命名曲谱 * (1/2)");
}

TEST(FrameTexts, StatusLineGetsOneBullet) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"已删除小节", "● 已删除小节"}, {"● 新建曲谱", "● 新建曲谱"}, {"", ""},
               {"  已保存：a.txt \n", "● 已保存：a.txt"}, {"●紧贴", "●紧贴"}};
  // Surrounding whitespace is trimmed. An existing bullet is not doubled, even with no space after
  // it, and an empty status stays empty.
  for (const Case& c : cases) EXPECT_EQ(numbra::shell::status_line_text(c.in, true), c.out) << c.in;
  EXPECT_EQ(numbra::shell::status_line_text(" 已保存 ", false), "已保存");
}

TEST(FrameStatus, AutosaveSuffixIsReplacedNotAppended) {
  struct Case {
    const char* current;
    const char* expected;
  } cases[] = {
      {"", "✓ 草稿已自动保存"},
      {"● 新建曲谱", "● 新建曲谱 · ✓ 草稿已自动保存"},
      {"● 新建曲谱 · ✓ 草稿已自动保存", "● 新建曲谱 · ✓ 草稿已自动保存"},
      {"● 已切换：a · 已自动保存", "● 已切换：a · ✓ 草稿已自动保存"},
      // A status holding only the notice must not become the notice twice.
      {"● ✓ 草稿已自动保存", "✓ 草稿已自动保存"},
  };
  // An earlier autosave notice after " · " is replaced rather than kept beside the new one.
  for (const Case& c : cases) EXPECT_EQ(autosave_status_text(c.current), c.expected) << c.current;
}

TEST(FrameStatus, TabLabelPadsNameAndMarksDirty) {
  EXPECT_EQ(tab_label_text("未命名", false), "  未命名  ");
  EXPECT_EQ(tab_label_text("a.txt", true), "  a.txt *  ");
}

TEST(FrameStatus, RecoveryPromptOfBothDraftForms) {
  Json multi = Json::parse(R"({"saved_at": "2026-01-02 03:04:05", "documents": [
      {"title": "甲", "body": "1"}, 7, {"title": "", "body": "2"}, {"body": "3"},
      {"title": "戊", "body": "4"}, {"title": "己", "body": "5"}, {"title": "庚", "body": "6"}]})");
  // Empty and missing titles both read 未命名, and the listed names stop at four.
  EXPECT_EQ(draft_recovery_prompt(multi),
            "检测到未保存草稿（5 份曲谱）\n\n曲名：甲、未命名、未命名、戊\n时间：2026-01-02 03:04:05\n\n是否恢复？");
  Json single = Json::parse(R"({"title": "旧谱", "body": "1 2"})");
  // A single-score draft without saved_at shows 未知时间 and adds an original-file line.
  EXPECT_EQ(draft_recovery_prompt(single),
            "检测到未保存草稿\n\n曲名：旧谱\n时间：未知时间\n原文件：（尚未保存到文件）\n\n是否恢复？");
}

TEST(FrameStatus, QuitPromptNamesTheFirstFive) {
  // Six are counted, but only the first five are named.
  EXPECT_EQ(quit_prompt(6, {"a", "b", "c", "d", "e", "f"}),
            "有 6 份曲谱尚未保存：\na、b、c、d、e\n\n是：逐份保存后退出\n否：不保存并退出（可稍后从草稿恢复）\n取消：不退出");
}

TEST(ScoreFonts, FirstKnownFamilyWinsElseConsolas) {
  using P = std::pair<FontSpec, FontSpec>;
  // Names match regardless of case and come back in canonical case. Cascadia Mono wins over
  // Courier New though listed after it, so the preference order is the function's own.
  EXPECT_EQ(resolve_score_fonts({"DejaVu Sans", "courier new", "CASCADIA MONO"}),
            (P{{"Cascadia Mono", 13}, {"Cascadia Mono", 9}}));
  EXPECT_EQ(resolve_score_fonts({"Courier New"}), (P{{"Courier New", 13}, {"Courier New", 9}}));
  EXPECT_EQ(resolve_score_fonts({}), (P{{"Consolas", 13}, {"Consolas", 9}}));
}

}  // namespace
