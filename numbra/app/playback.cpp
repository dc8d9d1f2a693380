/*
 * Connects a draft to its recording. It measures a play context's span and maps each score note's
 * play key (measure counted across all lines, slot in the measure) to that note's render hit
 * records. It also reduces a body to a signature that ignores blank lines, comment lines and all
 * white space, which play_invalidation compares to detect edits that matter.
 */
#include "numbra/app/playback.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "numbra/score/scorefile.h"
#include "numbra/support/text.h"

namespace numbra::app {

double PlayContext::duration(std::optional<double> source_duration) const {
  // An explicit end wins, then the source duration, then the latest note end in the index. For
  // example, start 5 and end 12 give 7.
  if (end_seconds) return std::max(0.0, *end_seconds - start_seconds);
  if (source_duration) return std::max(0.0, *source_duration - start_seconds);
  if (index.empty()) return 0.0;
  double latest = index.entries().front().t_end;
  for (const auto& e : index) latest = std::max(latest, e.t_end);
  return latest - start_seconds;
}

SlotMap build_slot_map(const std::vector<ScoreLine>& lines, const std::vector<NoteHit>& hits) {
  // A long score has tens of thousands of hits: each note's hits are chained in drawing order
  // in a flat table keyed by the note's address (one pass, no sort), and the keys come in
  // order, so each goes in at the map's end. No allocation but the table and the map's own.
  struct Chain {
    const Note* note = nullptr;
    std::uint32_t first = 0, last = 0, count = 0;
  };
  // The table is the smallest power of two that is at least 16 slots and at least twice the hit
  // count, so it is at most half full. For example, 100 hits give 256 slots with bits = 8.
  int bits = 4;
  while ((std::size_t(1) << bits) < 2 * hits.size()) ++bits;
  std::vector<Chain> table(std::size_t(1) << bits);
  const std::size_t mask = table.size() - 1;
  const auto slot_of = [&](const Note* note) -> Chain& {
    // The address is multiplied and its top `bits` bits pick the first slot. Linear probing,
    // wrapped by the mask, stops at an empty slot or at this note's slot; the half-empty table
    // guarantees one is found.
    std::size_t i = std::size_t((std::uint64_t(reinterpret_cast<std::uintptr_t>(note)) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
    while (table[i].note && table[i].note != note) i = (i + 1) & mask;
    return table[i];
  };
  // next[i] is the index of the following hit of the same note. A chain is walked exactly count
  // steps from first, so the last link's default zero is never followed.
  std::vector<std::uint32_t> next(hits.size(), 0);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const Note* note = hits[i].note;
    if (!note) continue;
    Chain& c = slot_of(note);
    // Comma operator: both assignments happen only on the note's first hit. Later hits link from
    // the previous last.
    if (c.count == 0) c.note = note, c.first = std::uint32_t(i);
    else next[c.last] = std::uint32_t(i);
    c.last = std::uint32_t(i);
    ++c.count;
  }
  SlotMap out;
  // m runs across all lines, so measure numbers in play keys continue from line to line.
  int m = 0;
  for (const ScoreLine& line : lines)
    for (const Measure& measure : line) {
      for (int s = 0; s < static_cast<int>(measure.notes.size()); ++s) {
        const Note* note = measure.notes[s].get();
        if (!note) continue;
        const Chain& c = slot_of(note);
        // A note with no hits lands on an empty slot with count 0 and gets no map entry.
        if (c.count == 0) continue;
        std::vector<NoteHit> own;
        own.reserve(c.count);
        for (std::uint32_t k = 0, i = c.first; k < c.count; ++k, i = next[i]) own.push_back(hits[i]);
        out.emplace_hint(out.end(), PlayKey{m, s}, std::move(own));
      }
      ++m;
    }
  return out;
}

SlotMap build_slot_map(const ParsedScore& parsed, const std::vector<NoteHit>& hits) {
  return build_slot_map(parsed.lines, hits);
}

std::string token_signature(std::optional<std::string_view> body) {
  std::vector<std::string> kept;
  // An absent body is read as empty. Lines are stripped before the comment test, so an indented
  // comment line is dropped too.
  for (const std::string& raw : text::splitlines(body.value_or(std::string_view{}))) {
    const std::string line = text::strip(raw);
    if (line.empty() || is_comment(line)) continue;
    std::string compact;
    // Each code point is tested by text::is_space. White space inside a line is removed as well,
    // so "1 2" and "12" give the same signature.
    for (char32_t c : text::to_u32(line))
      if (!text::is_space(c)) text::append_utf8(compact, c);
    kept.push_back(std::move(compact));
  }
  return text::join(kept, "\n");
}

}  // namespace numbra::app
