/*
 * Keeps span entries sorted by start (ties by end, measure, slot), with a parallel array of
 * starts, so point lookups are binary searches over starts_.
 */
#include "numbra/audio/playindex.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace numbra::audio {

PlayIndex::PlayIndex(std::vector<SpanEntry> entries) : entries_(std::move(entries)) { sort_entries(); }

PlayIndex::PlayIndex(const std::vector<std::optional<SpanEntry>>& entries) {
  for (const auto& e : entries)
    if (e) entries_.push_back(*e);
  sort_entries();
}

void PlayIndex::sort_entries() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const SpanEntry& a, const SpanEntry& b) {
    return std::tie(a.t_start, a.t_end, a.measure, a.slot) < std::tie(b.t_start, b.t_end, b.measure, b.slot);
  });
  starts_.clear();
  starts_.reserve(entries_.size());
  for (const auto& e : entries_) starts_.push_back(e.t_start);
}

const SpanEntry* PlayIndex::note_at(double t) const {
  // Finds the last entry starting at or before t; among equal starts that is the one sorted last,
  // the latest end. For [1,2] and [3,4], t = 2.5 picks [1,2] and then rejects it, since 2.5 is
  // past its end.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), t);
  if (it == starts_.begin()) return nullptr;
  const SpanEntry& cand = entries_[static_cast<std::size_t>(it - starts_.begin()) - 1];
  return t <= cand.t_end + TOLERANCE ? &cand : nullptr;
}

const SpanEntry* PlayIndex::nearest(double t) const {
  if (entries_.empty()) return nullptr;
  auto it = std::lower_bound(starts_.begin(), starts_.end(), t);
  std::size_t pos = static_cast<std::size_t>(it - starts_.begin());
  const SpanEntry* before = pos > 0 ? &entries_[pos - 1] : nullptr;
  const SpanEntry* after = pos < entries_.size() ? &entries_[pos] : nullptr;
  auto distance = [t](const SpanEntry& e) {
    if (e.t_start <= t && t <= e.t_end) return 0.0;
    return std::min(std::fabs(t - e.t_start), std::fabs(t - e.t_end));
  };
  if (!before) return after;
  if (!after) return before;
  // Ties go to the earlier entry: at t = 2.5 between [1,2] and [3,4] both distances are 0.5, so
  // [1,2] is returned.
  return distance(*after) < distance(*before) - TOLERANCE ? after : before;
}

double PlayIndex::coverage() const {
  if (entries_.empty()) return 0.0;
  double lo = entries_.front().t_start;
  double hi = entries_.front().t_end;
  for (const auto& e : entries_) hi = std::max(hi, e.t_end);
  double span = hi - lo;
  // A time line of zero length counts as no coverage.
  if (span <= 0.0) return 0.0;
  double total = 0.0;
  double cur_start = entries_.front().t_start;
  double cur_end = entries_.front().t_end;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const SpanEntry& e = entries_[i];
    // Merges spans in start order; a gap wider than TOLERANCE closes the current run. For [0,1],
    // [0.5,2], [3,4] the runs cover 3 of a span of 4, giving 0.75.
    if (e.t_start > cur_end + TOLERANCE) {
      total += cur_end - cur_start;
      cur_start = e.t_start;
      cur_end = e.t_end;
    } else {
      cur_end = std::max(cur_end, e.t_end);
    }
  }
  total += cur_end - cur_start;
  return total / span;
}

}  // namespace numbra::audio
