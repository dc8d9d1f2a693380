/*
 * Tests the measure commands that act on a single line. resolve_measure_context turns a cursor
 * position and the text of its line into a MeasureContext or a refusal, and each command takes
 * that context and returns a LineEdit with the new text, a status and, where set, an error flag or
 * a selection. Every call takes QT_MEASURE_OPS or TK_MEASURE_OPS. These change the wording and, in
 * places, the behaviour: Qt refuses inserts without a time signature and copies over the current
 * measure, where Tk inserts a new one.
 */
#include <gtest/gtest.h>

#include "numbra/shell/measure_ops.h"

using namespace numbra::shell;

namespace {

// Two measures, each closed by a bar.
const std::string LINE = "1 2 3 4 | 5 6 7 1 |";

MeasureContext context_at(const std::string& line, int column, const MeasureOpsStyle& style) {
  ContextResult r = resolve_measure_context(LinePosition{3, column}, line, style);
  EXPECT_TRUE(r.context) << r.refusal.status;
  return r.context.value_or(MeasureContext{});
}

// Drops trailing blanks, so results are compared on their content alone.
std::string text_without_trailing_blanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(measure_context, refusals_in_each_windows_words) {
  struct Case {
    std::optional<LinePosition> pos;
    std::optional<std::string> line;
    const char* qt;
    const char* tk;
    bool tk_error;
  } cases[] = {
      {std::nullopt, LINE, "光标不在谱面行上", "无法定位光标", true},
      {LinePosition{9, 0}, std::nullopt, "光标不在谱面行上", "无法读取当前行", true},
      {LinePosition{1, 0}, "   ", "当前行是空行，先写点小节内容", "当前行是空行，先写几个音或插入占位", false},
      {LinePosition{1, 0}, "一闪一闪亮晶晶", "当前行是歌词行，小节操作只对谱面行生效", "歌词行不能做小节操作", true},
  };
  // A missing position, an unreadable line, a blank line and a lyric line are each refused. Qt
  // flags all four as errors, and Tk flags all but the blank line.
  for (const auto& c : cases) {
    ContextResult qt = resolve_measure_context(c.pos, c.line, QT_MEASURE_OPS);
    ContextResult tk = resolve_measure_context(c.pos, c.line, TK_MEASURE_OPS);
    EXPECT_FALSE(qt.context);
    EXPECT_FALSE(tk.context);
    EXPECT_EQ(qt.refusal.status, c.qt);
    EXPECT_TRUE(qt.refusal.error);
    EXPECT_EQ(tk.refusal.status, c.tk);
    EXPECT_EQ(tk.refusal.error, c.tk_error) << c.tk;
  }
  // Column 12 falls on the 6 in the second measure (index 1), and column 0 falls in the first
  // measure.
  EXPECT_EQ(context_at(LINE, 12, TK_MEASURE_OPS).measure_index, 1);
  EXPECT_EQ(context_at(LINE, 0, TK_MEASURE_OPS).measure_index, 0);
}

TEST(measure_insert, placeholder_follows_the_time_signature) {
  MeasureContext ctx = context_at(LINE, 12, TK_MEASURE_OPS);
  // The placeholder has one 0 per beat: 3/4 gives three, and with no signature Tk uses four. The
  // new measure goes after the current one, which here is the last.
  LineEdit tk = measure_insert_after(ctx, "3/4", TK_MEASURE_OPS);
  EXPECT_EQ(tk.new_text, "1 2 3 4 | 5 6 7 1 | 0 0 0 |");
  EXPECT_EQ(tk.status, "已插入小节：0 0 0");
  EXPECT_EQ(measure_insert_after(ctx, "", TK_MEASURE_OPS).new_text, "1 2 3 4 | 5 6 7 1 | 0 0 0 0 |");

  // Qt refuses to insert without a time signature and returns no new text.
  LineEdit qt_refused = measure_insert_after(ctx, "", QT_MEASURE_OPS);
  EXPECT_FALSE(qt_refused.new_text);
  EXPECT_EQ(qt_refused.status, "先设置拍号，再插入小节");
  LineEdit qt = measure_insert_after(ctx, "3/4", QT_MEASURE_OPS);
  EXPECT_EQ(qt.status, "已插入空小节：0 0 0（3/4）");
  EXPECT_EQ(qt.select_first_of, (std::pair{3, 2}));

  // The last measure has no closing bar; the newline insert closes it and puts the placeholder on
  // a new line.
  MeasureContext last = context_at("1 2 3 4 | 5 6 7 1", 12, QT_MEASURE_OPS);
  LineEdit newline = measure_insert_newline_after(last, "4/4", QT_MEASURE_OPS);
  EXPECT_EQ(newline.new_text, "1 2 3 4 | 5 6 7 1 |\n0 0 0 0 |");
  EXPECT_EQ(newline.status, "已换行插入空小节：0 0 0 0（4/4）");
  EXPECT_EQ(newline.select_first_of, (std::pair{4, 0}));
  EXPECT_EQ(measure_insert_newline_after(last, "", QT_MEASURE_OPS).status, "先设置拍号，再换行创建小节");
}

TEST(measure_delete, keeps_the_only_measure) {
  MeasureContext ctx = context_at(LINE, 12, QT_MEASURE_OPS);
  // Deleting the second measure leaves only the first.
  LineEdit qt = measure_delete(ctx, QT_MEASURE_OPS);
  ASSERT_TRUE(qt.new_text);
  EXPECT_EQ(text_without_trailing_blanks(*qt.new_text), "1 2 3 4 |");
  EXPECT_EQ(qt.status, "已删除当前小节");
  // A line with a single measure refuses deletion in both windows, with different wording and no
  // new text.
  MeasureContext only = context_at("1 2 3 4 |", 2, TK_MEASURE_OPS);
  EXPECT_EQ(measure_delete(only, TK_MEASURE_OPS).status, "这一行只剩一个小节，不能再删");
  EXPECT_FALSE(measure_delete(only, TK_MEASURE_OPS).new_text);
  EXPECT_EQ(measure_delete(only, QT_MEASURE_OPS).status, "这是本行唯一的小节，删掉就成空行了");
}

TEST(measure_copy, replaces_in_qt_and_inserts_in_tk) {
  MeasureContext ctx = context_at(LINE, 12, TK_MEASURE_OPS);
  // Tk inserts a copy of the previous measure after the current one, while Qt overwrites the
  // current measure with it.
  LineEdit tk = measure_copy_previous(ctx, TK_MEASURE_OPS);
  EXPECT_EQ(tk.new_text, "1 2 3 4 | 5 6 7 1 | 1 2 3 4 |");
  EXPECT_EQ(tk.status, "已复制上一小节：1 2 3 4");
  LineEdit qt = measure_copy_previous(ctx, QT_MEASURE_OPS);
  ASSERT_TRUE(qt.new_text);
  EXPECT_EQ(text_without_trailing_blanks(*qt.new_text), "1 2 3 4 | 1 2 3 4 |");
  EXPECT_EQ(qt.status, "已用上一小节内容覆盖当前小节：1 2 3 4");

  // At the first measure there is no previous measure to copy.
  MeasureContext first = context_at(LINE, 0, TK_MEASURE_OPS);
  EXPECT_EQ(measure_copy_previous(first, TK_MEASURE_OPS).status, "没有上一小节可复制");
  EXPECT_EQ(measure_copy_previous(first, QT_MEASURE_OPS).status, "第一小节前面没有可复制的内容");

  // The x does not parse: Tk reports the parser's message after a fixed prefix and flags an error,
  // while Qt gives a fixed message.
  MeasureContext broken = context_at("1 2 x | 5 6", 9, TK_MEASURE_OPS);
  LineEdit tk_broken = measure_copy_previous(broken, TK_MEASURE_OPS);
  EXPECT_TRUE(tk_broken.error);
  EXPECT_EQ(tk_broken.status.rfind("当前行解析失败，无法复制：", 0), 0u) << tk_broken.status;
  EXPECT_GT(tk_broken.status.size(), std::string("当前行解析失败，无法复制：").size());
  EXPECT_EQ(measure_copy_previous(broken, QT_MEASURE_OPS).status, "这一行的小节还没解析出来");

  // A chord and beam breaks are copied with the measure.
  MeasureContext chord = context_at("[Am] 6 6_7_ | 1", 14, TK_MEASURE_OPS);
  EXPECT_EQ(measure_copy_previous(chord, TK_MEASURE_OPS).status, "已复制上一小节：[Am] 6 6_7_");
}
