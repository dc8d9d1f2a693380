#include "numbra/app/playback.h"

#include <algorithm>
#include <unordered_map>

#include "numbra/score/scorefile.h"
#include "numbra/support/text.h"

namespace numbra::app {

double PlayContext::duration(std::optional<double> source_duration) const {
  if (end_seconds) return std::max(0.0, *end_seconds - start_seconds);
  if (source_duration) return std::max(0.0, *source_duration - start_seconds);
  if (index.empty()) return 0.0;
  double latest = index.entries().front().t_end;
  for (const auto& e : index) latest = std::max(latest, e.t_end);
  return latest - start_seconds;
}

SlotMap build_slot_map(const std::vector<ScoreLine>& lines, const std::vector<NoteHit>& hits) {
  // A long score has tens of thousands of hits: the hits of each note are found by one
  // lookup, and the keys come in order, so each goes in at the map's end.
  std::unordered_map<const Note*, std::vector<NoteHit>> by_note;
  by_note.reserve(hits.size());
  for (const NoteHit& h : hits)
    if (h.note) by_note[h.note].push_back(h);
  SlotMap out;
  int m = 0;
  for (const ScoreLine& line : lines)
    for (const Measure& measure : line) {
      for (int s = 0; s < static_cast<int>(measure.notes.size()); ++s) {
        auto it = by_note.find(measure.notes[s].get());
        if (it != by_note.end()) out.emplace_hint(out.end(), PlayKey{m, s}, it->second);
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
  for (const std::string& raw : text::splitlines(body.value_or(std::string_view{}))) {
    const std::string line = text::strip(raw);
    if (line.empty() || is_comment(line)) continue;
    std::string compact;
    for (char32_t c : text::to_u32(line))
      if (!text::is_space(c)) text::append_utf8(compact, c);
    kept.push_back(std::move(compact));
  }
  return text::join(kept, "\n");
}

}  // namespace numbra::app
