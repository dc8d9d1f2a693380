#pragma once
// Map from recording time to the drafted note sounding then, for the playhead of
// segment playback. Times are file seconds, the scale of the segment player.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

namespace numbra::audio {

struct SpanEntry {
  double t_start = 0.0;
  double t_end = 0.0;
  int measure = 0;  // 0-based measure of the draft body
  int slot = 0;     // 0-based token index in the measure
  int midi = 0;
  bool low_confidence = false;

  bool operator==(const SpanEntry&) const = default;
};

class PlayIndex {
 public:
  static constexpr double TOLERANCE = 1e-6;

  PlayIndex() = default;
  explicit PlayIndex(std::vector<SpanEntry> entries);
  PlayIndex(std::initializer_list<SpanEntry> entries) : PlayIndex(std::vector<SpanEntry>(entries)) {}
  // Absent items are dropped.
  explicit PlayIndex(const std::vector<std::optional<SpanEntry>>& entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  explicit operator bool() const { return !entries_.empty(); }
  std::vector<SpanEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<SpanEntry>::const_iterator end() const { return entries_.end(); }
  const std::vector<SpanEntry>& entries() const { return entries_; }

  // The entry sounding at t: the last one starting at or before t, if t is within its end.
  const SpanEntry* note_at(double t) const;
  // The entry nearest to t; the earlier candidate wins unless the later is clearly nearer.
  const SpanEntry* nearest(double t) const;
  // Share of the time line (earliest start .. latest end) covered by notes.
  double coverage() const;

 private:
  void sort_entries();
  std::vector<SpanEntry> entries_;
  std::vector<double> starts_;
};

}  // namespace numbra::audio
