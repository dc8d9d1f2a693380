/*
 * Plans note edits without touching the editor. Octave and degree helpers change a copy of the
 * Note. The single-note plans report the head or full token before and after, leaving the window
 * to compare them. The line plans return whole rewritten lines, using the source positions
 * recorded on each Note. note_span turns those positions into 0-based column spans for deletion
 * and multi-note rhythm. Duration edits work on plain mark counts (underlines, dot, dashes) that
 * apply_note_duration writes back onto the note. Refusals come back as texts. Only the triplet
 * plan catches the parser's Error, and the rhythm plan refuses spans that fall outside the line.
 */
#include "numbra/shell/note_edits.h"

#include <algorithm>

#include "numbra/score/edit_ops.h"
#include "numbra/score/parser.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::shell {

// low is tested first, and high2 before high, because set_oct_level sets high together with high2.
int oct_level(const Note& note) {
  if (note.low) return -1;
  if (note.high2) return 2;
  if (note.high) return 1;
  return 0;
}

// Level 2 sets both high flags. Any level outside -1..2 clears all three, which reads back as 0.
void set_oct_level(Note& note, int level) {
  note.low = level == -1;
  note.high = level == 1 || level == 2;
  note.high2 = level == 2;
}

int oct_target(const Note& note, int direction) {
  const int level = oct_level(note);
  if (direction == 0) return level;
  const bool in_group = note.src_oct_inherited.has_value();
  // A grouped note at -1 stepping up skips 0 and returns 1. Degree 5 at level 1 stepping up skips
  // 2, leaves the range and keeps 1.
  for (int wanted = level + direction; wanted >= -1 && wanted <= 2; wanted += direction) {
    if (wanted == 0 && in_group) continue;
    if (wanted == 2 && note.num != "1") continue;
    return wanted;
  }
  return level;
}

void step_degree(Note& note, int delta) {
  const auto at = NOTE_DIGITS.find(note.num);
  // Only a one-character degree found in NOTE_DIGITS is stepped; anything else is left as it is.
  if (at == std::string_view::npos || note.num.size() != 1) return;
  const int n = static_cast<int>(NOTE_DIGITS.size());
  // The second modulo keeps negative sums in range: index 0 with delta -1 gives ((-1 % n) + n) % n
  // = n - 1, the last digit.
  const int next = ((static_cast<int>(at) + delta) % n + n) % n;
  note.num = std::string(1, NOTE_DIGITS[static_cast<std::size_t>(next)]);
  // Double high is allowed only on degree 1, so high2 is dropped while high stays, which lands on
  // level 1.
  if (note.high2 && note.num != "1") note.high2 = false;
}

void set_degree(Note& note, std::string_view digit) {
  if (digit == REST_DIGIT) {
    note.num = std::string(REST_DIGIT);
    note.sharp = false;
    set_oct_level(note, 0);
    return;
  }
  // Any other string leaves the note untouched.
  if (digit.size() != 1 || NOTE_DIGITS.find(digit) == std::string_view::npos) return;
  note.num = std::string(digit);
  if (note.high2 && note.num != "1") note.high2 = false;
}

namespace {

// before equals after, so changed() is false and the window does nothing.
NoteEdit unchanged(const Note& note) {
  std::string head = note_to_token(note);
  return NoteEdit{head, head, std::nullopt};
}

NoteEdit refused(std::string_view why) { return NoteEdit{{}, {}, std::string(why)}; }

}  // namespace

NoteEdit plan_head_edit(const Note& note, HeadChange change) {
  if (note.is_rest()) return refused(REST_HAS_NO_PITCH);
  Note edited = note;
  switch (change) {
    case HeadChange::StepUp: step_degree(edited, +1); break;
    case HeadChange::StepDown: step_degree(edited, -1); break;
    // The target is computed from the unedited note; the copy has the same marks at this point.
    case HeadChange::OctaveUp: set_oct_level(edited, oct_target(note, +1)); break;
    case HeadChange::OctaveDown: set_oct_level(edited, oct_target(note, -1)); break;
    case HeadChange::ToggleSharp: edited.sharp = !edited.sharp; break;
    case HeadChange::LevelLow: set_oct_level(edited, -1); break;
    case HeadChange::LevelHigh: set_oct_level(edited, 1); break;
  }
  // Pitch changes compare head tokens only, while duration and grace edits compare full tokens.
  return NoteEdit{note_to_token(note), note_to_token(edited), std::nullopt};
}

NoteEdit plan_degree_edit(const Note& note, std::string_view digit) {
  // The grace check comes before the digit check, so "0" on a grace note is always refused.
  if (digit == REST_DIGIT && note.grace) return refused(GRACE_HAS_NO_REST);
  if (digit.size() != 1 || (digit != REST_DIGIT && NOTE_DIGITS.find(digit) == std::string_view::npos)) {
    return unchanged(note);
  }
  Note edited = note;
  set_degree(edited, digit);
  return NoteEdit{note_to_token(note), note_to_token(edited), std::nullopt};
}

std::string head_change_word(HeadChange change) {
  switch (change) {
    case HeadChange::StepUp: return "升音";
    case HeadChange::StepDown: return "降音";
    case HeadChange::OctaveUp: return "升八度";
    case HeadChange::OctaveDown: return "降八度";
    case HeadChange::ToggleSharp: return "升降号";
    case HeadChange::LevelLow: return "低八度";
    case HeadChange::LevelHigh: return "高八度";
  }
  return {};
}

std::string degree_change_word(std::string_view digit) {
  if (digit == REST_DIGIT) return "改为休止";
  return "改音级为 " + std::string(digit);
}

std::string edit_status_text(std::string_view what, const NoteEdit& edit) {
  return std::string(what) + "：" + edit.before + " → " + edit.after;
}

DurationCounts counts_from_tail(std::string_view tail) {
  DurationCounts c;
  // Marks are counted anywhere in the tail; any number of dots counts as one dot.
  c.underlines = static_cast<int>(std::count(tail.begin(), tail.end(), '_'));
  c.dotted = tail.find('.') != std::string_view::npos;
  c.dashes = static_cast<int>(std::count(tail.begin(), tail.end(), '-'));
  return c;
}

DurationStep step_duration(const DurationCounts& counts, int delta) {
  DurationCounts c = counts;
  // Longer: {2,false,0} becomes {1,false,0}, and {0,true,0} becomes {0,true,1}. Shorter:
  // {0,false,0} becomes {1,false,0}, and {3,false,0} is refused.
  if (delta > 0) {
    if (c.underlines > 0) {
      --c.underlines;
    } else if (!c.dotted) {
      c.dotted = true;
    } else {
      ++c.dashes;
    }
    return {c, {}};
  }
  if (c.dashes > 0) {
    --c.dashes;
  } else if (c.dotted) {
    c.dotted = false;
  } else if (c.underlines < 3) {
    ++c.underlines;
  } else {
    return {std::nullopt, std::string(SHORTEST_DURATION)};
  }
  return {c, {}};
}

DurationStep bump_duration(const DurationCounts& counts, int dash_delta, int underline_delta,
                           bool toggle_dot) {
  DurationCounts c = counts;
  // Only growth past three underlines is refused: 3 + 1 fails. Negative deltas are clamped at zero
  // instead.
  if (underline_delta > 0 && c.underlines + underline_delta > 3) {
    return {std::nullopt, std::string(SHORTEST_UNDERLINE)};
  }
  c.underlines = std::max(0, c.underlines + underline_delta);
  c.dashes = std::max(0, c.dashes + dash_delta);
  if (toggle_dot) c.dotted = !c.dotted;
  return {c, {}};
}

NoteEdit plan_duration_edit(const Note& note, const DurationCounts& counts, std::string_view grace_refusal,
                            std::optional<bool> tie) {
  if (note.grace) return refused(grace_refusal);
  Note edited = note;
  apply_note_duration(edited, counts.underlines, counts.dotted, counts.dashes, true);
  // The tie is overwritten only when the caller passes a value.
  if (tie) edited.tie_to_next = *tie;
  return NoteEdit{full_note_token(note), full_note_token(edited), std::nullopt};
}

NoteEdit plan_grace_toggle(const Note& note) {
  if (note.is_rest()) return refused(GRACE_HAS_NO_REST);
  if (note.triplet) return refused("先去掉三连音，再改倚音");
  Note edited = note;
  edited.grace = !note.grace;
  // Both directions clear every duration mark and the tie. A grace note gets duration 0 and a
  // plain one 1.
  edited.underline = 0;
  edited.dotted = false;
  edited.prolong = false;
  edited.tie_to_next = false;
  edited.duration = edited.grace ? 0.0 : 1.0;
  return NoteEdit{full_note_token(note), full_note_token(edited), std::nullopt};
}

LineRewrite plan_triplet_toggle(const std::optional<std::string>& line_text, const Note& note) {
  LineRewrite out;
  if (!note.src_line || !note.src_ord) {
    out.refusal = "这个音符没有源码位置信息，无法改三连音";
    return out;
  }
  if (!line_text) {
    out.refusal = "找不到对应谱面行，无法改三连音";
    return out;
  }
  std::optional<std::string> line;
  try {
    // A note already in a triplet is unwrapped, otherwise a group is wrapped around it. An empty
    // result means no group or not enough notes were found.
    line = note.triplet ? unwrap_triplet_at(*line_text, *note.src_ord, *note.src_line)
                        : wrap_triplet_at(*line_text, *note.src_ord, *note.src_line);
  } catch (const Error&) {
    out.refusal = "这一行谱面有误，先改好再改三连音";
    return out;
  }
  if (!line) {
    out.refusal = note.triplet ? "找不到包住该音的 {}"
                  : note.grace ? "倚音不能单独开三连音，请点选主音"
                               : "三连音需要从选中音起同小节还有连续 3 个非倚音";
    return out;
  }
  // An unchanged line yields neither new_line nor refusal.
  if (*line == *line_text) return out;
  out.new_line = std::move(line);
  out.status = note.triplet ? "去掉三连音" : "加上三连音";
  return out;
}

LineRewrite plan_note_delete(const std::optional<std::string>& line_text, const Note& note) {
  LineRewrite out;
  auto span = note_span(note);
  if (!note.src_line || !span) {
    out.refusal = "这个音符没有源码位置信息，无法删除";
    return out;
  }
  if (!line_text) {
    out.refusal = "找不到对应谱面行，无法删除";
    return out;
  }
  std::string line = remove_note_from_line(*line_text, span->start, span->end, note.space_before);
  // A removal that leaves the text as it was reports nothing.
  if (line == *line_text) return out;
  out.new_line = std::move(line);
  out.status = "已删除音符：" + full_note_token(note);
  return out;
}

const std::vector<RhythmPreset> RHYTHM_PRESETS = {
    {"四分", {{0, false, 0}}, "1"},
    {"八分", {{1, false, 0}}, "1_"},
    {"十六", {{2, false, 0}}, "1__"},
    {"附点八", {{1, true, 0}}, "1_."},
    {"八分×2", {{1, false, 0}, {1, false, 0}}, "1_ 1_"},
    {"前八后十六", {{1, false, 0}, {2, false, 0}, {2, false, 0}}, "1_ 1__ 1__"},
};

const std::vector<std::pair<std::string_view, DurationCounts>> INSPECTOR_DURATION_BUTTONS = {
    {"四分", {0, false, 0}}, {"八分", {1, false, 0}}, {"十六", {2, false, 0}}, {"附点八", {1, true, 0}}};

RhythmEdit plan_multi_rhythm(std::string_view line_text, const std::vector<const Note*>& line_notes,
                             const Note& start, const std::vector<DurationCounts>& steps) {
  RhythmEdit out;
  std::vector<const Note*> peers;
  // Peers are the notes on the start note's line at or after its ordinal, each counted once. A
  // start note without a position yields no peers and the first refusal.
  if (start.src_line && start.src_ord) {
    for (const Note* n : line_notes) {
      if (n && n->src_line == start.src_line && n->src_ord && *n->src_ord >= *start.src_ord &&
          std::find(peers.begin(), peers.end(), n) == peers.end()) {
        peers.push_back(n);
      }
    }
  }
  std::sort(peers.begin(), peers.end(), [](const Note* a, const Note* b) { return *a->src_ord < *b->src_ord; });
  if (peers.empty()) {
    out.refusal = "找不到同行后续音符";
    return out;
  }
  // Grace notes are removed only after the first emptiness check, so "no later notes" and "only
  // grace notes" give different refusals.
  std::erase_if(peers, [](const Note* n) { return n->grace; });
  if (peers.empty()) {
    out.refusal = "倚音后没有可改的实音";
    return out;
  }
  // Surplus notes keep their rhythm. Surplus steps become added notes below.
  const std::size_t k = std::min(steps.size(), peers.size());
  // k is zero only for empty steps: nothing to do and nothing refused.
  if (k == 0) return out;

  struct Rewrite {
    int start, end;
    std::u32string text;
  };
  std::vector<Rewrite> rewrites;
  for (std::size_t i = 0; i < k; ++i) {
    auto span = note_span(*peers[i]);
    if (!span) {
      out.refusal = "源码位置不完整，无法套节奏";
      return out;
    }
    Note edited = *peers[i];
    apply_note_duration(edited, steps[i].underlines, steps[i].dotted, steps[i].dashes, true);
    // Spans are used as indices into the UTF-32 form of the line, one per code point.
    rewrites.push_back(Rewrite{span->start, span->end, text::to_u32(full_note_token(edited))});
  }
  std::u32string line = text::to_u32(line_text);
  // The line is a local copy, so a bad span found midway refuses the whole edit with nothing
  // applied.
  for (auto it = rewrites.rbegin(); it != rewrites.rend(); ++it) {
    if (it->start < 0 || it->end > static_cast<int>(line.size()) || it->start > it->end) {
      out.refusal = "源码位置不完整，无法套节奏";
      return out;
    }
    line.replace(static_cast<std::size_t>(it->start), static_cast<std::size_t>(it->end - it->start), it->text);
  }
  if (steps.size() > k) {
    const Note& anchor = *peers[k - 1];
    // The anchor moved by every length change to its left.
    int at = rewrites[k - 1].start;
    for (std::size_t i = 0; i + 1 < k; ++i) {
      at += static_cast<int>(rewrites[i].text.size()) - (rewrites[i].end - rewrites[i].start);
    }
    at += static_cast<int>(rewrites[k - 1].text.size());
    std::string added;
    for (std::size_t i = k; i < steps.size(); ++i) {
      // Added notes copy only the anchor's pitch and octave marks; everything else starts from a
      // default Note.
      Note extra;
      extra.num = anchor.num;
      extra.sharp = anchor.sharp;
      extra.low = anchor.low;
      extra.high = anchor.high;
      extra.high2 = anchor.high2;
      extra.src_oct_inherited = anchor.src_oct_inherited;
      extra.src_oct_explicit = anchor.src_oct_explicit;
      apply_note_duration(extra, steps[i].underlines, steps[i].dotted, steps[i].dashes, false);
      // Each added note is preceded by one space.
      added += " " + full_note_token(extra);
    }
    line.insert(static_cast<std::size_t>(at), text::to_u32(added));
  }
  out.new_line = text::to_utf8(line);
  return out;
}

std::optional<NoteSpan> note_span(const Note& note) {
  // Both the column and the head length are needed; a missing tail length counts as 0.
  if (!note.src_col || !note.src_head_len) return std::nullopt;
  NoteSpan s;
  // src_col is 1-based. With column 5, head 2 and tail 1, the span is start 4, head_end 6, end 7.
  s.start = *note.src_col - 1;
  s.head_end = s.start + *note.src_head_len;
  s.end = s.head_end + note.src_tail_len.value_or(0);
  return s;
}

}  // namespace numbra::shell
