// Feeds arbitrary bytes to the score line reader (strict and tolerant), the whole-score
// parse and the line edit operations. Every input must end in a result or a located error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "numbra/score/edit_ops.h"
#include "numbra/score/parser.h"
#include "numbra/support/text.h"
#include "numbra/score/validate.h"

using namespace numbra;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A note written back and read again is the same note.
void check_round_trip(const Note& n) {
  if (n.triplet) return;
  Note copy = n;
  copy.tie_to_next = false;
  copy.src_oct_inherited.reset();
  const std::vector<NotePtr> back = parse_token(full_note_token(copy));
  check(back.size() == 1);
  const Note& b = *back[0];
  check(b.num == n.num && b.sharp == n.sharp && b.grace == n.grace);
  if (n.num != "0") check(b.low == n.low && b.high == n.high && b.high2 == n.high2);
  check(b.underline == n.underline && b.dotted == n.dotted);
  check(std::fabs(b.duration - n.duration) < 1e-9 * std::max(1.0, n.duration));
}

void check_line(const std::string& line) {
  try {
    parse_line(line, {.base_col = 0, .line_no = 1, .tie_at_end = false});
  } catch (const ParseError& e) {
    check(e.col() >= 1);
  }
  const TolerantResult r = parse_line_tolerant(line, {.base_col = 3, .line_no = 2, .tie_at_end = true});
  if (r.error) check(r.error->col() >= 4);
  for (const Measure& m : r.measures) {
    check(!m.notes.empty());
    for (const NotePtr& p : m.notes) check_round_trip(*p);
    const std::string text = serialize_measure(m);
    (void)text;
  }
  measure_beat_issues({r.measures}, "3/4");

  const std::vector<MeasureSpan> spans = measure_spans(line);
  const int n = static_cast<int>(text::length(line));
  measure_index_at_col(line, n / 2);
  remove_note_from_line(line, n / 3, n / 2, (n & 1) != 0);
  try {
    insert_measure_after(line, 0, "0 0");
    insert_measure_newline_after(line, static_cast<int>(spans.size()) - 1, "1 2");
    delete_measure_at(line, 0);
    wrap_triplet_at(line, 0);
    unwrap_triplet_at(line, 1);
  } catch (const Error&) {
    // out-of-range indexes, lines that do not read, measures inside brackets
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_line(input);

  std::vector<ScoreEntry> entries;
  int line_no = 0;
  for (const std::string& raw : text::splitlines(input)) {
    ++line_no;
    const std::string t = text::strip(raw);
    if (t.empty()) continue;
    entries.push_back({.line_no = line_no, .text = t, .indent = 1});
  }
  std::size_t notices = 0;
  try {
    const ParsedScore score = parse_score(entries, [&](const std::string&) { ++notices; });
    for (const ScoreLine& line : score) check(!line.empty());
  } catch (const ValueError&) {
  }
  return 0;
}
