#include "numbra/audio/transcription/harmony_downbeat.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace numbra::audio {

namespace {

// Least number of bars with accompaniment, least share of changes at the bar lines that the
// half bars must exceed, and least number of changes, for a move.
constexpr int MIN_BARS = 6;
constexpr double MIN_RATIO = 1.5;
constexpr double MIN_EXCESS = 2.0;

// 1 - Jaccard similarity of two pitch-class sets (bit masks).
double change(unsigned a, unsigned b) {
  const int both = __builtin_popcount(a & b);
  const int any = __builtin_popcount(a | b);
  return any ? 1.0 - static_cast<double>(both) / any : 0.0;
}

}  // namespace

double settle_half_bar(const std::vector<NoteEvent>& accompaniment, double downbeat, double beats_per_bar,
                       double seconds_per_beat) {
  if (beats_per_bar != 4.0 || !(seconds_per_beat > 0.0) || accompaniment.empty()) return downbeat;
  const double half = 2.0 * seconds_per_beat;
  // Notes starting in each half bar, counted from the downbeat.
  std::map<long long, std::vector<int>> notes;
  for (const NoteEvent& n : accompaniment)
    notes[static_cast<long long>(std::floor((n.start - downbeat + 0.1 * seconds_per_beat) / half))].push_back(n.midi);
  // The bass moves inside the bar (root, fifth, passing notes); the chord above it does not,
  // so each half bar keeps the pitch classes above its lowest note.
  std::map<long long, unsigned> halves;
  for (auto& [h, m] : notes) {
    std::sort(m.begin(), m.end());
    unsigned mask = 0;
    for (std::size_t i = 1; i < m.size(); ++i) mask |= 1u << (((m[i] % 12) + 12) % 12);
    if (mask) halves[h] = mask;
  }
  double at_bar = 0.0, at_half = 0.0;
  std::map<long long, bool> bars;
  for (const auto& [h, mask] : halves) {
    bars[h >> 1] = true;
    const auto prev = halves.find(h - 1);
    if (prev == halves.end()) continue;
    (h % 2 == 0 ? at_bar : at_half) += change(prev->second, mask);
  }
  if (static_cast<int>(bars.size()) < MIN_BARS) return downbeat;
  if (at_half >= MIN_RATIO * at_bar && at_half - at_bar >= MIN_EXCESS) return downbeat + half;
  return downbeat;
}

}  // namespace numbra::audio
