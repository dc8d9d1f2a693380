/*
 * Implements the measure commands as text transforms on one line. resolve_measure_context turns a
 * cursor position and line text into a MeasureContext or a refusal. Each command then rewrites the
 * context's line with the score edit helpers and returns a LineEdit with the new text and a
 * filled-in status, or an error status. Two style records give the Qt and Tk windows their wording
 * and choose between behaviours: whether a blank line counts as an error, whether insert needs a
 * time signature, and whether copy replaces the current measure. Errors of the score's Error type
 * thrown by the helpers become error statuses instead of propagating.
 */
#include "numbra/shell/measure_ops.h"

#include "numbra/score/edit_ops.h"
#include "numbra/score/parser.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::shell {

// Qt: copy overwrites the current measure, and copy_unparsed has no trailing "：", so no parser
// message is appended.
const MeasureOpsStyle QT_MEASURE_OPS{
    .no_position = "光标不在谱面行上",
    .no_line = "光标不在谱面行上",
    .blank_line = "当前行是空行，先写点小节内容",
    .blank_line_is_error = true,
    .lyric_line = "当前行是歌词行，小节操作只对谱面行生效",
    .insert_needs_time_signature = true,
    .insert_needs_ts_text = "先设置拍号，再插入小节",
    .newline_needs_ts_text = "先设置拍号，再换行创建小节",
    .insert_status = "已插入空小节：{placeholder}（{ts}）",
    .newline_status = "已换行插入空小节：{placeholder}（{ts}）",
    .only_measure = "这是本行唯一的小节，删掉就成空行了",
    .deleted_status = "已删除当前小节",
    .copy_replaces_current = true,
    .copy_first_measure = "第一小节前面没有可复制的内容",
    .copy_unparsed = "这一行的小节还没解析出来",
    .copy_index_mismatch = "这一行的小节还没解析出来",
    .copy_needs_current_measure = false,
    .copy_empty = "上一小节是空的，没有可复制内容",
    .copy_status = "已用上一小节内容覆盖当前小节：{content}",
};

// Tk: a blank line gives a non-error status, insert proceeds without a time signature, and copy
// inserts after the current measure. copy_unparsed ends in "：", so the parser's message follows
// it.
const MeasureOpsStyle TK_MEASURE_OPS{
    .no_position = "无法定位光标",
    .no_line = "无法读取当前行",
    .blank_line = "当前行是空行，先写几个音或插入占位",
    .blank_line_is_error = false,
    .lyric_line = "歌词行不能做小节操作",
    .insert_needs_time_signature = false,
    .insert_needs_ts_text = "先设置拍号，再插入小节",
    .newline_needs_ts_text = "先设置拍号，再换行创建小节",
    .insert_status = "已插入小节：{placeholder}",
    .newline_status = "已换行插入空小节：{placeholder}",
    .only_measure = "这一行只剩一个小节，不能再删",
    .deleted_status = "已删除小节",
    .copy_replaces_current = false,
    .copy_first_measure = "没有上一小节可复制",
    .copy_unparsed = "当前行解析失败，无法复制：",
    .copy_index_mismatch = "小节定位与解析不一致",
    .copy_needs_current_measure = true,
    .copy_empty = "上一小节是空的",
    .copy_status = "已复制上一小节：{content}",
};

namespace {

// Replaces every occurrence of "{name}". The search resumes after the inserted value, so a value
// that itself contains the mark is not filled again. For example, fill("{ts} / {ts}", "ts", "3/4")
// gives "3/4 / 3/4".
std::string fill(std::string pattern, std::string_view name, std::string_view value) {
  const std::string mark = "{" + std::string(name) + "}";
  for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark, at)) {
    pattern.replace(at, mark.size(), value);
    at += value.size();
  }
  return pattern;
}

LineEdit error(std::string text) {
  LineEdit e;
  e.status = std::move(text);
  e.error = true;
  return e;
}

LineEdit done(std::string new_text, std::string status) {
  LineEdit e;
  e.new_text = std::move(new_text);
  e.status = std::move(status);
  return e;
}

}  // namespace

ContextResult resolve_measure_context(const std::optional<LinePosition>& position,
                                      const std::optional<std::string>& line_text,
                                      const MeasureOpsStyle& style) {
  // Checks run in order: no position, then no line, then blank, then lyric. The first that applies
  // is the refusal, and the context stays empty so no command runs.
  if (!position) return {std::nullopt, error(style.no_position)};
  if (!line_text) return {std::nullopt, error(style.no_line)};
  const std::string trimmed = text::strip(*line_text);
  if (trimmed.empty()) {
    // The refusal carries the blank-line text, but its error flag follows the style, so Tk shows
    // it as a plain status.
    LineEdit e = error(style.blank_line);
    e.error = style.blank_line_is_error;
    return {std::nullopt, e};
  }
  if (is_lyric_line(trimmed)) return {std::nullopt, error(style.lyric_line)};
  // The untrimmed text is kept because the column indexes the line as written.
  return {MeasureContext{position->line, *line_text,
                         measure_index_at_col(*line_text, position->column)},
          {}};
}

LineEdit measure_insert_after(const MeasureContext& ctx, std::string_view time_signature,
                              const MeasureOpsStyle& style) {
  if (time_signature.empty() && style.insert_needs_time_signature) {
    return error(style.insert_needs_ts_text);
  }
  const std::string placeholder = placeholder_measure(time_signature);
  try {
    LineEdit e = done(insert_measure_after(ctx.text, ctx.measure_index, placeholder),
                      fill(fill(style.insert_status, "placeholder", placeholder), "ts",
                           time_signature));
    // Selects the new measure, which sits right after the current one on the same line.
    e.select_first_of = std::pair{ctx.line, ctx.measure_index + 1};
    return e;
  } catch (const Error& ex) {
    return error(ex.what());
  }
}

LineEdit measure_insert_newline_after(const MeasureContext& ctx, std::string_view time_signature,
                                      const MeasureOpsStyle& style) {
  if (time_signature.empty() && style.insert_needs_time_signature) {
    return error(style.newline_needs_ts_text);
  }
  const std::string placeholder = placeholder_measure(time_signature);
  try {
    LineEdit e = done(insert_measure_newline_after(ctx.text, ctx.measure_index, placeholder),
                      fill(fill(style.newline_status, "placeholder", placeholder), "ts",
                           time_signature));
    // The new measure opens the following line, so it is measure 0 of line + 1.
    e.select_first_of = std::pair{ctx.line + 1, 0};
    return e;
  } catch (const Error& ex) {
    return error(ex.what());
  }
}

LineEdit measure_delete(const MeasureContext& ctx, const MeasureOpsStyle& style) {
  try {
    auto line = delete_measure_at(ctx.text, ctx.measure_index);
    // An empty result from delete_measure_at is reported as the line's only measure.
    if (!line) return error(style.only_measure);
    return done(*line, style.deleted_status);
  } catch (const Error& ex) {
    return error(ex.what());
  }
}

LineEdit measure_copy_previous(const MeasureContext& ctx, const MeasureOpsStyle& style) {
  // Measure 0 has no predecessor to copy.
  if (ctx.measure_index <= 0) return error(style.copy_first_measure);
  ScoreLine measures;
  try {
    measures = line_measures(ctx.text, ctx.line);
  } catch (const Error& ex) {
    // The parser's message is appended only when the style text ends in "：", which holds for Tk
    // but not for Qt.
    const bool with_reason = text::ends_with(style.copy_unparsed, "：");
    return error(with_reason ? style.copy_unparsed + ex.what() : style.copy_unparsed);
  }
  const auto count = static_cast<int>(measures.size());
  // With 3 parsed measures and index 3, Qt still copies measures[2], while Tk refuses because it
  // also needs the current measure parsed. Either way index - 1 below is within range.
  const bool missing = style.copy_needs_current_measure ? ctx.measure_index >= count
                                                        : ctx.measure_index > count;
  if (missing) return error(style.copy_index_mismatch);
  const std::string content = serialize_measure(measures[static_cast<std::size_t>(ctx.measure_index - 1)]);
  if (text::strip(content).empty()) return error(style.copy_empty);
  try {
    std::string line;
    if (style.copy_replaces_current) {
      // Qt removes the current measure, then inserts the copy after the previous one (index - 1),
      // so the copy lands where the current measure was.
      auto without = delete_measure_at(ctx.text, ctx.measure_index);
      if (!without) return error(style.copy_index_mismatch);
      line = insert_measure_after(*without, ctx.measure_index - 1, content);
    } else {
      // Tk keeps the current measure and puts the copy right after it.
      line = insert_measure_after(ctx.text, ctx.measure_index, content);
    }
    return done(line, fill(style.copy_status, "content", content));
  } catch (const Error& ex) {
    return error(ex.what());
  }
}

}  // namespace numbra::shell
