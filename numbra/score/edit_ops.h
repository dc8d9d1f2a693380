#pragma once
// Text side of the measure and note commands: pure functions from one editor line to its
// new text. Offsets are 0-based code-point positions in the editor line, ends exclusive.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/score/model.h"

namespace numbra {

// The characters of one measure in a line.
struct MeasureSpan {
  int index = 0;
  int content_start = 0;
  int content_end = 0;
  std::optional<int> bar_start;          // the bar mark that closes the measure, if any
  std::optional<int> bar_end;
  std::optional<std::string> bar_kind;   // "|", "||", "|:" or ":|"

  bool operator==(const MeasureSpan&) const = default;
};

struct BarMark {
  int start = 0;
  int end = 0;
  std::string kind;

  bool operator==(const BarMark&) const = default;
};

// The bar marks left to right, the first of "|:", ":|", "||", "|" at each position.
std::vector<BarMark> find_bar_marks(std::string_view line);

// One span per measure the line reader makes of the line; none for a blank line.
std::vector<MeasureSpan> measure_spans(std::string_view line);
std::vector<MeasureSpan> split_measures(std::string_view line);

// Index of the measure under the column; 0 for a line without spans.
int measure_index_at_col(std::string_view line, int col);

// Rests filling one measure of the signature: "0 0 0 0" for "4/4" and blank.
std::string placeholder_measure(std::string_view time_signature = "");

// Text of a parsed measure that reads back to the same notes; no bar marks around it.
std::string serialize_measure(const Measure& measure);

// Raise IndexError "小节序号越界：{i}" for an index that is not a measure of the line.
std::string insert_measure_after(std::string_view line, int measure_index,
                                 std::string_view content);
std::string insert_measure_newline_after(std::string_view line, int measure_index,
                                         std::string_view content);
std::string remove_note_from_line(std::string_view line, int start, int end,
                                  bool space_before = false);
// Absent when the line has at most one measure.
std::optional<std::string> delete_measure_at(std::string_view line, int measure_index);

// The measures of one editor line with source positions and ordinals; raises ParseError.
ScoreLine line_measures(std::string_view line, int line_no = 1);

struct NoteRef {
  std::size_t measure = 0;  // index of the measure in the line
  std::size_t index = 0;    // index of the note in the measure
  NotePtr note;
};
std::optional<NoteRef> find_note_by_ord(const ScoreLine& measures, int ordinal);

// Absent when refused; raise ParseError when the line does not read.
std::optional<std::string> wrap_triplet_at(std::string_view line, int ordinal, int line_no = 1);
std::optional<std::string> unwrap_triplet_at(std::string_view line, int ordinal,
                                             int line_no = 1);

}  // namespace numbra
