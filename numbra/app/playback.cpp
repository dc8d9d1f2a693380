#include "numbra/app/playback.h"

#include <algorithm>
#include <functional>
#include <utility>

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
  // A long score has tens of thousands of hits: they are ordered by note once (in their
  // drawing order within a note), each note's run is found by a binary search, and the keys
  // come in order, so each goes in at the map's end. No allocation but the map's own.
  std::vector<std::pair<const Note*, std::size_t>> by_note;
  by_note.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i)
    if (hits[i].note) by_note.emplace_back(hits[i].note, i);
  // std::less orders any pointers; the index keeps each note's hits in drawing order.
  const auto before = [](const std::pair<const Note*, std::size_t>& a, const std::pair<const Note*, std::size_t>& b) {
    return std::less<const Note*>{}(a.first, b.first) || (a.first == b.first && a.second < b.second);
  };
  std::sort(by_note.begin(), by_note.end(), before);
  SlotMap out;
  int m = 0;
  for (const ScoreLine& line : lines)
    for (const Measure& measure : line) {
      for (int s = 0; s < static_cast<int>(measure.notes.size()); ++s) {
        const Note* note = measure.notes[s].get();
        auto first = std::lower_bound(by_note.begin(), by_note.end(), std::pair<const Note*, std::size_t>{note, 0}, before);
        auto last = first;
        while (last != by_note.end() && last->first == note) ++last;
        if (first == last) continue;
        std::vector<NoteHit> own;
        own.reserve(static_cast<std::size_t>(last - first));
        for (auto it = first; it != last; ++it) own.push_back(hits[it->second]);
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
