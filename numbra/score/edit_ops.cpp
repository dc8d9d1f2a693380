/*
 * Turns one editor line of score text into the new text for a measure or note command. analyse
 * reads the line in two ways: text_spans cuts it at bar marks, and line_measures parses it. Then
 * match_bar_mode or match_blank_mode fits each parsed measure to a range of characters, and a line
 * whose measures cannot be fitted is marked mismatch so that edit_spans refuses it. The insert and
 * delete commands splice text at those spans, then reparse their output and compare per-measure
 * prints with the original, throwing when any measure other than the named one changed. Triplet
 * wrapping works from the source positions the parser stamps on each note.
 */
#include "numbra/score/edit_ops.h"

#include <algorithm>

#include "numbra/score/parser.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"
#include "numbra/score/validate.h"

namespace numbra {

using U = std::u32string;
using UV = std::u32string_view;

namespace {

bool is_ws(char32_t c) { return text::is_space(c); }
bool is_space_tab(char32_t c) { return c == U' ' || c == U'\t'; }
int len(const U& s) { return static_cast<int>(s.size()); }
std::string u8(UV s) { return text::to_utf8(s); }

// Two-character marks are tried first, so at "|:" the whole "|:" wins over a lone "|", and a ":"
// on its own is no mark. For "||:" this gives "||" here and leaves the ":" to the next position.
std::optional<BarMark> bar_mark_at(UV s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const char32_t c = s[i];
  const char32_t d = i + 1 < s.size() ? s[i + 1] : 0;
  const int at = static_cast<int>(i);
  if (c == U'|' && d == U':') return BarMark{at, at + 2, "|:"};
  if (c == U':' && d == U'|') return BarMark{at, at + 2, ":|"};
  if (c == U'|' && d == U'|') return BarMark{at, at + 2, "||"};
  if (c == U'|') return BarMark{at, at + 1, "|"};
  return std::nullopt;
}

// The scan jumps past each mark it finds, so marks never overlap: ":||" yields ":|" at 0 and "|"
// at 2.
std::vector<BarMark> bar_marks(UV s) {
  std::vector<BarMark> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto m = bar_mark_at(s, i)) {
      i = static_cast<std::size_t>(m->end);
      out.push_back(std::move(*m));
    } else {
      ++i;
    }
  }
  return out;
}

int skip_ws(const U& s, int i) {
  while (i < len(s) && is_ws(s[static_cast<std::size_t>(i)])) ++i;
  return i;
}

U rstrip_if(UV s, bool (*drop)(char32_t)) {
  std::size_t b = s.size();
  while (b > 0 && drop(s[b - 1])) --b;
  return U(s.substr(0, b));
}
U lstrip_if(UV s, bool (*drop)(char32_t)) {
  std::size_t a = 0;
  while (a < s.size() && drop(s[a])) ++a;
  return U(s.substr(a));
}

// The spans of the bar-mark scan alone, before matching them with the reader's measures.
std::vector<MeasureSpan> text_spans(const U& s) {
  std::vector<MeasureSpan> spans;
  if (text::strip(UV(s)).empty()) return spans;
  const std::vector<BarMark> marks = bar_marks(s);
  std::size_t next_mark = 0;
  // next_mark only moves forward, so queries must come with rising offsets; the result is the mark
  // beginning exactly at i, if there is one.
  auto mark_starting_at = [&](int i) -> const BarMark* {
    while (next_mark < marks.size() && marks[next_mark].start < i) ++next_mark;
    return next_mark < marks.size() && marks[next_mark].start == i ? &marks[next_mark] : nullptr;
  };
  // Skips blanks and any run of marks with blanks between them, so a leading "|:" or a doubled
  // mark such as "| |" opens no empty measure.
  auto step_over_marks = [&](int i) {
    i = skip_ws(s, i);
    while (const BarMark* m = mark_starting_at(i)) i = skip_ws(s, m->end);
    return i;
  };
  int i = step_over_marks(0);
  // For "1 2 | 3 4 |", span 0 is content 0..4 with bar 4..5. step_over_marks(5) then gives 6, and
  // span 1 is 6..10 with bar 10..11. Since 11 is the line's end, the loop stops with two spans.
  while (true) {
    const int cs = i;
    while (next_mark < marks.size() && marks[next_mark].start < cs) ++next_mark;
    MeasureSpan span;
    span.index = static_cast<int>(spans.size());
    span.content_start = cs;
    if (next_mark < marks.size()) {
      const BarMark& m = marks[next_mark];
      span.content_end = m.start;
      span.bar_start = m.start;
      span.bar_end = m.end;
      span.bar_kind = m.kind;
    } else {
      span.content_end = len(s);
      // Blank text after the last bar adds no measure, but a line with no bar at all still yields
      // its one span.
      if (!spans.empty() && text::strip(UV(s).substr(static_cast<std::size_t>(cs))).empty()) break;
    }
    spans.push_back(span);
    if (!span.bar_end || *span.bar_end == len(s)) break;
    i = step_over_marks(*span.bar_end);
  }
  return spans;
}

// Bracket depth before each character (all bracket kinds together).
std::vector<int> bracket_depths(const U& s) {
  // There is one more slot than the string has characters, holding the depth after the last one. A
  // closer at depth 0 is ignored, and mixed kinds such as "(]" count as a matched pair.
  std::vector<int> depth(s.size() + 1, 0);
  int d = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    depth[i] = d;
    const char32_t c = s[i];
    if (c == U'(' || c == U'[' || c == U'\u3010' || c == U'{') ++d;
    else if ((c == U')' || c == U']' || c == U'\u3011' || c == U'}') && d > 0) --d;
  }
  depth[s.size()] = d;
  return depth;
}

// Everything analyse learns about one line. raw holds text_spans' cuts. spans holds the cuts that
// edits use: the matched ones, or raw when matching failed or the line did not parse. measures
// holds the parse result.
struct LineInfo {
  U s;
  bool parsed = false;       // the line reads without error
  bool bar_mode = false;
  bool matched = false;      // spans correspond to the reader's measures
  bool mismatch = false;     // the line reads, but its measures cannot be placed in the text
  std::vector<MeasureSpan> spans;
  std::vector<MeasureSpan> raw;
  ScoreLine measures;
};

int indent_of(const U& s) {
  int i = 0;
  while (i < len(s) && is_ws(s[static_cast<std::size_t>(i)])) ++i;
  return i;
}

// First characters of the notes of each measure, as offsets in the line.
std::vector<std::vector<int>> note_offsets(const ScoreLine& measures) {
  std::vector<std::vector<int>> out;
  for (const Measure& m : measures) {
    std::vector<int> offs;
    // src_col is 1-based, so each note must carry one; subtracting 1 gives the note's 0-based
    // offset in the line.
    for (const NotePtr& p : m.notes) offs.push_back(*p->src_col - 1);
    out.push_back(std::move(offs));
  }
  return out;
}

// Index of the range holding the offset, or -1.
// Ranges are in order and do not overlap.
int range_of(const std::vector<std::pair<int, int>>& ranges, int off) {
  // upper_bound finds the first range starting after off, and the range before it holds off if off
  // lies below its end. With ranges (0,4) and (6,10), 7 gives 1, 5 gives -1, and any negative
  // offset gives -1.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), off,
                             [](int v, const std::pair<int, int>& r) { return v < r.first; });
  if (it == ranges.begin()) return -1;
  --it;
  return off < it->second ? static_cast<int>(it - ranges.begin()) : -1;
}

// Spans of a bar-mode line: the bar-mark spans, with those that hold no note merged into
// the measure after them (a chord or an empty group there belongs to that measure).
bool match_bar_mode(LineInfo& info, const ScoreLine& measures) {
  const std::vector<int> depth = bracket_depths(info.s);
  // A bar mark inside any bracket makes the whole line unmatched.
  for (const BarMark& m : bar_marks(info.s))
    if (depth[static_cast<std::size_t>(m.start)] > 0) return false;
  std::vector<std::pair<int, int>> ranges;
  // Each raw span's range runs through its closing bar mark, so bar characters belong to the
  // measure they close.
  for (const MeasureSpan& sp : info.raw)
    ranges.emplace_back(sp.content_start, sp.bar_end.value_or(sp.content_end));
  std::vector<int> owner;
  // Every note of a parsed measure must lie in one raw span, and each measure must own a later
  // span than the measure before it; otherwise matching fails before any span is pushed.
  for (const auto& offs : note_offsets(measures)) {
    int r = range_of(ranges, offs.front());
    for (int off : offs)
      if (range_of(ranges, off) != r) return false;
    if (r < 0 || (!owner.empty() && r <= owner.back())) return false;
    owner.push_back(r);
  }
  int prev_end_raw = -1;
  for (std::size_t k = 0; k < owner.size(); ++k) {
    MeasureSpan sp = info.raw[static_cast<std::size_t>(owner[k])];
    sp.index = static_cast<int>(k);
    // Taking content_start from the raw span just after the previous owner folds note-less spans
    // into the following measure. For example, raw spans "[C] |" and "1 2 3 4 |", with only the
    // second owned, give one span starting at the chord. Raw spans after the last owner get no
    // span.
    sp.content_start = info.raw[static_cast<std::size_t>(prev_end_raw + 1)].content_start;
    info.spans.push_back(sp);
    prev_end_raw = owner[k];
  }
  return true;
}

// Spans of a blank-mode line: the blank-separated runs outside brackets, a run without
// notes (a chord) or with grace notes only joining the measure it leads into.
bool match_blank_mode(LineInfo& info, const ScoreLine& measures) {
  const U& s = info.s;
  const std::vector<int> depth = bracket_depths(s);
  std::vector<std::pair<int, int>> runs;
  int i = 0;
  while (i < len(s)) {
    i = skip_ws(s, i);
    if (i >= len(s)) break;
    const int a = i;
    while (i < len(s) && !(is_ws(s[static_cast<std::size_t>(i)]) && depth[static_cast<std::size_t>(i)] == 0)) ++i;
    runs.emplace_back(a, i);
  }
  int prev_last = -1;
  for (const auto& offs : note_offsets(measures)) {
    // Only a measure's first and last notes are located. Its span reaches from the run after the
    // previous measure's last run through its own last run.
    const int first = range_of(runs, offs.front());
    const int last = range_of(runs, offs.back());
    // Two measures in one run cannot be told apart by blanks, so matching fails here; spans pushed
    // for earlier measures are left for analyse to discard.
    if (first < 0 || last < 0 || first <= prev_last) return false;
    MeasureSpan sp;
    sp.index = static_cast<int>(info.spans.size());
    sp.content_start = runs[static_cast<std::size_t>(prev_last + 1)].first;
    sp.content_end = runs[static_cast<std::size_t>(last)].second;
    info.spans.push_back(sp);
    prev_last = last;
  }
  return true;
}

LineInfo analyse(std::string_view line) {
  LineInfo info;
  info.s = text::to_u32(line);
  info.raw = text_spans(info.s);
  // Any "|" at all, even one inside brackets, puts the line in bar mode.
  info.bar_mode = info.s.find(U'|') != U::npos;
  ScoreLine& measures = info.measures;
  // A line that fails to parse keeps parsed and mismatch false, so it is still edited by its raw
  // bar-mark spans.
  try {
    measures = line_measures(line, 1);
    info.parsed = true;
  } catch (const ParseError&) {
  }
  if (info.parsed && !measures.empty()) {
    info.matched = info.bar_mode ? match_bar_mode(info, measures) : match_blank_mode(info, measures);
    // match_blank_mode may fail after pushing some spans.
    if (!info.matched) info.spans.clear();
    info.mismatch = !info.matched;
  }
  // This fallback covers failed matches, unparsed lines and lines that parse to no measure.
  if (!info.matched) info.spans = info.raw;
  return info;
}

// The spans an edit may use; an edit never touches a measure it cannot place exactly.
const std::vector<MeasureSpan>& edit_spans(const LineInfo& info) {
  // Only mismatch throws here; an unparsed line passes with its raw spans.
  if (info.mismatch)
    throw ValueError("这一行的小节线或空格写在括号里，无法按小节编辑");
  return info.spans;
}

[[noreturn]] void out_of_range(int i) { throw IndexError("小节序号越界：" + std::to_string(i)); }

U body_of(std::string_view content, bool compact) {
  U body = text::strip(UV(text::to_u32(content)));
  // Empty content becomes a measure of four rests.
  if (body.empty()) body = U"0 0 0 0";
  // In compact form every blank is dropped, so "1 2 3 4" becomes "1234".
  if (compact) body.erase(std::remove_if(body.begin(), body.end(), is_ws), body.end());
  return body;
}

bool blank_mode_edit(const LineInfo& info) { return info.matched && !info.bar_mode; }

UV sub(const U& s, int a, int b = -1) {
  if (b < 0) b = len(s);
  return UV(s).substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
}

// What identifies a measure across an edit: its chord and its notes' pitches, octaves,
// grace and triplet marks (durations may change when a tie loses its target).
std::vector<std::string> prints_of(const ScoreLine& measures) {
  // A measure with chord C, a middle 1 and a sharp high 5 prints as "[C]1M #5H ". Rests get no
  // octave letter, and high2 is checked before high and low.
  std::vector<std::string> out;
  for (const Measure& m : measures) {
    std::string p = m.chord ? "[" + *m.chord + "]" : "";
    for (const NotePtr& n : m.notes) {
      p += n->grace ? "^" : "";
      p += n->sharp ? "#" : "";
      p += n->num;
      p += n->num == "0" ? "" : n->high2 ? "H2" : n->high ? "H" : n->low ? "L" : "M";
      p += n->triplet ? "T" : "";
      p += " ";
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Returns nullopt when the text does not parse; the callers then skip the comparison and return
// the edited text unchecked.
std::optional<std::vector<std::string>> prints_of_text(std::string_view line) {
  try {
    return prints_of(line_measures(line, 1));
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

bool starts_with_prints(const std::vector<std::string>& got, const std::vector<std::string>& want,
                        std::size_t n) {
  // n must not exceed want.size(); the first n prints of got must equal those of want.
  return got.size() >= n && std::equal(want.begin(), want.begin() + static_cast<long>(n), got.begin());
}
bool ends_with_prints(const std::vector<std::string>& got, const std::vector<std::string>& want,
                      std::size_t from) {
  // want is compared from index from against the same number of prints at got's end: for want
  // A,B,C and from 1, got must end with B,C.
  const std::size_t n = want.size() - from;
  return got.size() >= n && std::equal(want.begin() + static_cast<long>(from), want.end(), got.end() - static_cast<long>(n));
}

// An edit that would change a measure other than the one named is refused.
[[noreturn]] void refuse_edit() {
  throw ValueError("这一行的写法无法按小节编辑（改动会牵连别的小节）");
}

// Only lines whose measures were matched, and are not empty, are reparsed and compared after an
// edit.
bool checked(const LineInfo& info) { return info.matched && !info.measures.empty(); }

}  // namespace

std::vector<BarMark> find_bar_marks(std::string_view line) { return bar_marks(text::to_u32(line)); }

std::vector<MeasureSpan> measure_spans(std::string_view line) { return analyse(line).spans; }
std::vector<MeasureSpan> split_measures(std::string_view line) { return measure_spans(line); }

int measure_index_at_col(std::string_view line, int col) {
  const std::vector<MeasureSpan> spans = measure_spans(line);
  if (spans.empty()) return 0;
  col = std::max(col, 0);
  // col is compared with 0-based offsets, and a measure reaches to the end of its closing bar. For
  // "1 2 | 3 4 |", columns 0 to 4 give 0 and 5 onward give 1; columns past every span fall to the
  // last measure.
  for (const MeasureSpan& sp : spans)
    if (sp.bar_end.value_or(sp.content_end) > col) return sp.index;
  return spans.back().index;
}

std::string placeholder_measure(std::string_view time_signature) {
  // The beat count is rounded half to even and kept at least 1, so a count rounding to 0 or below
  // still yields "0".
  const long long n = std::max(1LL, fmtx::round_half_even_int(expected_beats(time_signature)));
  std::string out;
  for (long long k = 0; k < n; ++k) out += k ? " 0" : "0";
  return out;
}

std::string serialize_measure(const Measure& measure) {
  std::string out;
  if (measure.chord) out = "[" + *measure.chord + "] ";
  const auto& notes = measure.notes;
  auto write = [](const Note& n) {
    // The note is copied, so clearing src_oct_inherited leaves the measure's own note unchanged.
    Note copy = n;
    copy.src_oct_inherited.reset();
    return full_note_token(copy);
  };
  std::size_t k = 0;
  while (k < notes.size()) {
    const Note& n = *notes[k];
    if (!n.triplet) {
      // space_before of the first note is ignored, so no blank is added at the start of the notes.
      if (k > 0 && n.space_before) out += " ";
      out += write(n);
      ++k;
      continue;
    }
    // One brace group: triplet members up to the fourth main note.
    std::size_t e = k;
    int mains = 0;
    bool blank = false;
    // Graces after the third main note stay in the group, and the fourth main note starts a new
    // one. Six triplet mains 2 3 4 5 6 7 therefore serialize as "{234}{567}".
    while (e < notes.size() && notes[e]->triplet && !(mains == TRIPLET_SIZE && !notes[e]->grace)) {
      if (!notes[e]->grace) ++mains;
      if (notes[e]->space_before && e > 0) blank = true;
      ++e;
    }
    // Members are written with no blanks between them, so a blank before any member becomes one
    // blank before the brace.
    if (blank) out += " ";
    out += "{";
    for (std::size_t j = k; j < e; ++j) out += write(*notes[j]);
    out += "}";
    k = e;
  }
  return out;
}

namespace {
std::string insert_after(const LineInfo& info, int measure_index, std::string_view content) {
  const std::vector<MeasureSpan>& spans = edit_spans(info);
  // A blank line gets the new measure alone, closed by a bar.
  if (spans.empty()) return u8(body_of(content, false)) + " |";
  if (measure_index < 0 || measure_index >= static_cast<int>(spans.size())) out_of_range(measure_index);
  const MeasureSpan& sp = spans[static_cast<std::size_t>(measure_index)];
  const U& s = info.s;
  if (blank_mode_edit(info)) {
    // Blanks separate measures here, so the new measure is written without blanks.
    return u8(sub(s, 0, sp.content_end)) + " " + u8(body_of(content, true)) + u8(sub(s, sp.content_end));
  }
  const U body = body_of(content, false);
  if (sp.bar_kind == "|:") {
    // The repeat keeps opening at the measure the user put it before.
    return u8(rstrip_if(sub(s, 0, *sp.bar_start), is_space_tab)) + " | " + u8(body) + " " +
           u8(sub(s, *sp.bar_start));
  }
  // After a closing bar, the new measure follows it and gets its own bar: inserting X after
  // measure 0 of "a | b |" gives "a | X | b |".
  if (sp.bar_end) return u8(sub(s, 0, *sp.bar_end)) + " " + u8(body) + " |" + u8(sub(s, *sp.bar_end));
  // A last measure without a closing bar first gets one: "a | b" with X after measure 1 becomes "a
  // | b | X |".
  return u8(rstrip_if(sub(s, 0, sp.content_end), is_ws)) + " | " + u8(body) + " |" +
         u8(sub(s, sp.content_end));
}

std::string insert_newline_after(const LineInfo& info, int measure_index, std::string_view content) {
  const std::vector<MeasureSpan>& spans = edit_spans(info);
  const U& s = info.s;
  if (spans.empty()) return u8(body_of(content, false)) + " |";
  if (measure_index < 0 || measure_index >= static_cast<int>(spans.size())) out_of_range(measure_index);
  const MeasureSpan& sp = spans[static_cast<std::size_t>(measure_index)];
  // left ends the first line; measure starts the second line, and right follows it on that same
  // line.
  U left, right, measure;
  if (blank_mode_edit(info)) {
    left = rstrip_if(sub(s, 0, sp.content_end), is_ws);
    right = lstrip_if(sub(s, sp.content_end), is_ws);
    measure = body_of(content, true);
  } else if (sp.bar_kind == "|:") {
    // The new measure closes with the "|:", so the repeat still opens at the next measure.
    left = rstrip_if(sub(s, 0, *sp.bar_start), is_ws) + U" |";
    measure = body_of(content, false);
    right = lstrip_if(sub(s, *sp.bar_start), is_ws);
  } else {
    // Outside blank mode the new measure always ends in a bar. For a last measure with no closing
    // bar, the bar is added at the end of the first line: "a | b" with X after measure 1 gives "a
    // | b |" and "X |".
    measure = body_of(content, false) + U" |";
    if (sp.bar_end) {
      left = rstrip_if(sub(s, 0, *sp.bar_end), is_ws);
      right = lstrip_if(sub(s, *sp.bar_end), is_ws);
    } else {
      left = rstrip_if(sub(s, 0, sp.content_end), is_ws) + U" |";
      right = lstrip_if(sub(s, sp.content_end), is_ws);
    }
  }
  U out = left + U"\n" + measure;
  if (!right.empty()) out += U" " + right;
  return u8(out);
}

}  // namespace

std::string insert_measure_after(std::string_view line, int measure_index, std::string_view content) {
  const LineInfo info = analyse(line);
  std::string out = insert_after(info, measure_index, content);
  if (checked(info)) {
    const auto old = prints_of(info.measures);
    const auto got = prints_of_text(out);
    // keep counts the measures that come before the new one. With old prints A,B,C and index 0,
    // the new text must read to more than three measures, starting with A and ending with B,C, or
    // the edit is refused.
    const std::size_t keep = static_cast<std::size_t>(measure_index) + 1;
    if (got && !(got->size() > old.size() && starts_with_prints(*got, old, keep) &&
                 ends_with_prints(*got, old, keep)))
      refuse_edit();
  }
  return out;
}

std::string insert_measure_newline_after(std::string_view line, int measure_index,
                                         std::string_view content) {
  const LineInfo info = analyse(line);
  std::string out = insert_newline_after(info, measure_index, content);
  if (checked(info)) {
    const auto old = prints_of(info.measures);
    // A newline is always present when checked holds: checked needs a non-blank line, and such a
    // line has spans.
    const std::size_t nl = out.find('\n');
    const auto first = prints_of_text(std::string_view(out).substr(0, nl));
    const auto second = prints_of_text(std::string_view(out).substr(nl + 1));
    // The first line must hold exactly the first keep measures. The second must hold more than the
    // rest and end with them.
    const std::size_t keep = static_cast<std::size_t>(measure_index) + 1;
    if (first && second &&
        !(first->size() == keep && starts_with_prints(*first, old, keep) &&
          second->size() > old.size() - keep && ends_with_prints(*second, old, keep)))
      refuse_edit();
  }
  return out;
}

std::string remove_note_from_line(std::string_view line, int start, int end, bool space_before) {
  const U s = text::to_u32(line);
  // Offsets are clamped into the line, and end is kept at or after start.
  start = std::clamp(start, 0, len(s));
  end = std::clamp(end, start, len(s));
  const bool ws_before = start > 0 && is_ws(s[static_cast<std::size_t>(start - 1)]);
  const bool ws_after = end < len(s) && is_ws(s[static_cast<std::size_t>(end)]);
  const bool edge_before = start == 0;
  const bool edge_after = end == len(s);
  // A blank goes with the note only where the note stood alone between blanks (or at an
  // end of the line); a note written against a neighbour keeps the blank on its other side,
  // so the measures and beams it separated stay apart.
  int a = start, b = end;
  if ((ws_before || edge_before) && (ws_after || edge_after)) {
    // space_before picks the left blank when both sides have one; otherwise the right blank goes
    // first. Removing 2..3 from "1 2 3" gives "1 3". Removing 1..2 from "12 3" drops no blank and
    // also gives "1 3".
    if (space_before && ws_before)
      --a;
    else if (ws_after)
      ++b;
    else if (ws_before)
      --a;
  }
  return u8(sub(s, 0, a)) + u8(sub(s, b));
}

namespace {
std::optional<std::string> delete_at(const LineInfo& info, int measure_index) {
  const std::vector<MeasureSpan>& spans = edit_spans(info);
  // A line with one measure, or none, cannot lose one, so the result is nullopt.
  if (spans.size() <= 1) return std::nullopt;
  if (measure_index < 0 || measure_index >= static_cast<int>(spans.size())) out_of_range(measure_index);
  const MeasureSpan& sp = spans[static_cast<std::size_t>(measure_index)];
  const U& s = info.s;
  const bool keeps_repeat = sp.bar_kind == "|:";
  // A "|:" that closes the measure opens the next one: it stays.
  const int end = keeps_repeat ? *sp.bar_start : sp.bar_end.value_or(sp.content_end);
  // In bar mode, trimming removes only spaces and tabs; in blank mode it removes any blank.
  bool (*blank)(char32_t) = blank_mode_edit(info) ? is_ws : is_space_tab;
  // A "|:" before the deleted measure's notes opened the repeat there; it now opens at the
  // next measure.
  bool opened_repeat = false;
  // For measure 0, any "|:" before its end counts, including one leading the line. Deleting
  // measure 0 of "|: 1 2 | 3 4 |" leaves right as "3 4 |", which then becomes "|: 3 4 |".
  const int from = measure_index == 0 ? 0 : sp.content_start;
  for (const BarMark& m : bar_marks(sub(s, 0, end)))
    opened_repeat = opened_repeat || (m.kind == "|:" && m.start >= from);
  U right = lstrip_if(sub(s, end), blank);
  // The "|:" is not re-added when the deleted measure closed with ":|", nor when nothing follows
  // it.
  if (opened_repeat && !keeps_repeat && sp.bar_kind != ":|" && !right.empty()) right = U"|: " + right;
  if (measure_index == 0) {
    // The line's leading spaces and tabs are kept before the remaining text.
    int k = 0;
    while (k < len(s) && is_space_tab(s[static_cast<std::size_t>(k)])) ++k;
    return u8(U(sub(s, 0, k)) + right);
  }
  U left = rstrip_if(sub(s, 0, sp.content_start), blank);
  if (keeps_repeat) {
    // "a | 1 2 |: 3" loses the plain bar before the deleted measure: "a |: 3".
    const MeasureSpan& prev = spans[static_cast<std::size_t>(measure_index - 1)];
    if (prev.bar_kind == "|" && *prev.bar_end == len(left)) left = rstrip_if(sub(left, 0, *prev.bar_start), blank);
  }
  // After each side's blanks are trimmed, the two parts are rejoined with one space.
  if (right.empty()) return u8(left);
  if (left.empty()) return u8(right);
  return u8(left + U" " + right);
}

}  // namespace

std::optional<std::string> delete_measure_at(std::string_view line, int measure_index) {
  const LineInfo info = analyse(line);
  std::optional<std::string> out = delete_at(info, measure_index);
  if (out && info.bar_mode && out->find('|') == std::string::npos) {
    // Without any bar mark left the line would be read blank-separated, splitting the
    // measures that remain: it keeps a closing bar.
    *out = text::rstrip(*out) + " |";
  }
  if (out && checked(info)) {
    std::vector<std::string> want = prints_of(info.measures);
    // measure_index is in range here: delete_at already threw for an index outside the spans, and
    // a matched line has one span per measure.
    want.erase(want.begin() + measure_index);
    const auto got = prints_of_text(*out);
    if (got && *got != want) refuse_edit();
  }
  return out;
}

ScoreLine line_measures(std::string_view line, int line_no) {
  const U s = text::to_u32(line);
  const int indent = indent_of(s);
  // An empty or all-blank line has no measures and is not parsed.
  if (indent == len(s)) return {};
  ScoreLine measures = parse_line(line, {.base_col = indent, .line_no = line_no, .tie_at_end = false});
  // The ordinals stamped here are what find_note_by_ord and the triplet commands look up.
  stamp_src_ord(measures);
  return measures;
}

std::optional<NoteRef> find_note_by_ord(const ScoreLine& measures, int ordinal) {
  // Returns the first note, in line order, whose src_ord equals ordinal.
  for (std::size_t m = 0; m < measures.size(); ++m)
    for (std::size_t i = 0; i < measures[m].notes.size(); ++i)
      if (measures[m].notes[i]->src_ord == ordinal) return NoteRef{m, i, measures[m].notes[i]};
  return std::nullopt;
}

namespace {
bool has_position(const Note& n) { return n.src_col && n.src_head_len && n.src_tail_len; }
int note_start(const Note& n) { return *n.src_col - 1; }
// A note's text runs from its 0-based start through its head and tail lengths, end exclusive.
int note_end(const Note& n) { return *n.src_col - 1 + *n.src_head_len + *n.src_tail_len; }
}  // namespace

std::optional<std::string> wrap_triplet_at(std::string_view line, int ordinal, int line_no) {
  const ScoreLine measures = line_measures(line, line_no);
  const auto ref = find_note_by_ord(measures, ordinal);
  if (!ref || ref->note->triplet || ref->note->grace) return std::nullopt;
  const auto& notes = measures[ref->measure].notes;
  std::vector<NotePtr> three;
  // Collects the next three main notes of the same measure, starting from the named one. Graces
  // are not counted, but any lying between them end up inside the braces. A triplet note among
  // them, or fewer than three before the measure ends, refuses the wrap.
  for (std::size_t i = ref->index; i < notes.size() && three.size() < 3; ++i) {
    if (notes[i]->grace) continue;
    if (notes[i]->triplet) return std::nullopt;
    three.push_back(notes[i]);
  }
  if (three.size() < 3) return std::nullopt;
  for (const NotePtr& p : three)
    if (!has_position(*p)) return std::nullopt;
  const U s = text::to_u32(line);
  const int a = note_start(*three[0]);
  const int b = note_end(*three[2]);
  // Positions that fall outside the line, or that give an empty range, refuse the wrap.
  if (a < 0 || b <= a || b > len(s)) return std::nullopt;
  // If the three notes cover offsets 0..5 of "1 2 3 4", the result is "{1 2 3} 4".
  const std::string out = u8(sub(s, 0, a)) + "{" + u8(sub(s, a, b)) + "}" + u8(sub(s, b));
  // Braces that would interleave with an octave group's brackets break the line: refuse.
  try {
    line_measures(out, line_no);
  } catch (const ParseError&) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> unwrap_triplet_at(std::string_view line, int ordinal, int line_no) {
  const ScoreLine measures = line_measures(line, line_no);
  const auto ref = find_note_by_ord(measures, ordinal);
  if (!ref || !ref->note->triplet || !has_position(*ref->note)) return std::nullopt;
  const U s = text::to_u32(line);
  const int ns = note_start(*ref->note);
  const int ne = note_end(*ref->note);
  int depth = 0, open_at = -1;
  // Only "{" and "}" are counted, and only pairs opening at depth 0. The first outermost pair that
  // opens before the note and closes at or after its end loses both braces, and everything between
  // them is kept.
  for (int i = 0; i < len(s); ++i) {
    const char32_t c = s[static_cast<std::size_t>(i)];
    if (c == U'{') {
      if (depth++ == 0) open_at = i;
    } else if (c == U'}' && depth > 0) {
      if (--depth == 0) {
        if (open_at < ns && i >= ne)
          return u8(sub(s, 0, open_at)) + u8(sub(s, open_at + 1, i)) + u8(sub(s, i + 1));
      }
    }
  }
  return std::nullopt;
}

}  // namespace numbra
