#pragma once
// The measure commands on one editor line: insert an empty measure after the one under the
// cursor (or the selected note), start a new line with one, delete it, and copy the
// measure before it. The windows word their refusals differently and copy differently, so
// both come in a style record.
#include <optional>
#include <string>
#include <string_view>

namespace numbra::shell {

struct MeasureOpsStyle {
  // Context refusals.
  std::string no_position;
  std::string no_line;
  std::string blank_line;
  bool blank_line_is_error = true;
  std::string lyric_line;
  // Insert: refused without a time signature (Qt) or "0 0 0 0" for none (Tk).
  bool insert_needs_time_signature = true;
  std::string insert_needs_ts_text;
  std::string newline_needs_ts_text;
  // Statuses take the placeholder and the time signature.
  std::string insert_status;   // "{placeholder}" and "{ts}" are filled in
  std::string newline_status;
  std::string only_measure;
  std::string deleted_status;
  // Copy: the previous measure replaces the current one (Qt) or goes in after it (Tk).
  bool copy_replaces_current = true;
  std::string copy_first_measure;
  std::string copy_unparsed;            // a ParseError's text is appended when it ends in "："
  std::string copy_index_mismatch;
  // Tk also needs the current measure among the parsed ones.
  bool copy_needs_current_measure = false;
  std::string copy_empty;
  std::string copy_status;              // "{content}" is filled in
};

extern const MeasureOpsStyle QT_MEASURE_OPS;
extern const MeasureOpsStyle TK_MEASURE_OPS;

// Where a measure command works: 1-based line, 0-based column.
struct LinePosition {
  int line = 1;
  int column = 0;
};

// The line a command rewrites and the 0-based index of the measure under the position.
struct MeasureContext {
  int line = 1;
  std::string text;
  int measure_index = 0;
};

// The outcome of a command: the new line text (it may hold a line break) or a refusal.
struct LineEdit {
  std::optional<std::string> new_text;
  std::string status;
  bool error = false;
  // The measure whose first note the window selects afterwards: (line, measure index).
  std::optional<std::pair<int, int>> select_first_of;
};

struct ContextResult {
  std::optional<MeasureContext> context;
  LineEdit refusal;
};

// The line text is absent when the line does not exist.
ContextResult resolve_measure_context(const std::optional<LinePosition>& position,
                                      const std::optional<std::string>& line_text,
                                      const MeasureOpsStyle& style);

// The time signature as normalised from the field text; empty when blank or refused.
LineEdit measure_insert_after(const MeasureContext& ctx, std::string_view time_signature,
                              const MeasureOpsStyle& style);
LineEdit measure_insert_newline_after(const MeasureContext& ctx, std::string_view time_signature,
                                      const MeasureOpsStyle& style);
LineEdit measure_delete(const MeasureContext& ctx, const MeasureOpsStyle& style);
LineEdit measure_copy_previous(const MeasureContext& ctx, const MeasureOpsStyle& style);

}  // namespace numbra::shell
