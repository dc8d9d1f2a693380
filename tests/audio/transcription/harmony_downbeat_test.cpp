#include "numbra/audio/transcription/harmony_downbeat.h"

#include <gtest/gtest.h>

#include <vector>

namespace numbra::audio {
namespace {

constexpr double SPB = 0.5;

// A bass-and-chords accompaniment in 4/4: root on 1, a passing note a tone up on 3, the
// triad on 2 and 4, one chord a bar, starting at `start`. The bass changes every half bar.
std::vector<NoteEvent> oom_pah(double start, const std::vector<int>& roots) {
  std::vector<NoteEvent> out;
  for (std::size_t b = 0; b < roots.size(); ++b) {
    const int r = roots[b];
    const double t = start + static_cast<double>(b) * 4 * SPB;
    out.push_back({t, t + 0.4, 36 + r, 0.8, 0.9});
    out.push_back({t + 2 * SPB, t + 2 * SPB + 0.4, 38 + r, 0.8, 0.9});
    for (double k : {1.0, 3.0})
      for (int s : {0, 4, 7}) out.push_back({t + k * SPB, t + k * SPB + 0.3, 48 + r + s, 0.5, 0.9});
  }
  return out;
}

const std::vector<int> CHANGES = {0, 5, 7, 0, 9, 5, 7, 0};

TEST(SettleHalfBar, MovesOnlyABarLineThatSplitsTheChords) {
  const auto acc = oom_pah(1.0, CHANGES);
  // Bar lines on beat 3: every chord change falls mid-bar, so the downbeat moves half a bar.
  EXPECT_DOUBLE_EQ(settle_half_bar(acc, 1.0 + 2 * SPB, 4, SPB), 1.0 + 4 * SPB);
  // Already on the chord changes, a few milliseconds early or late: unchanged.
  for (double d : {1.0, 0.98, 1.02}) EXPECT_DOUBLE_EQ(settle_half_bar(acc, d, 4, SPB), d) << d;
}

TEST(SettleHalfBar, LeavesTheDownbeatWithoutEvidence) {
  // One chord throughout: no changes anywhere.
  EXPECT_DOUBLE_EQ(settle_half_bar(oom_pah(1.0, std::vector<int>(8, 0)), 2.0, 4, SPB), 2.0);
  // Too few bars, a solo line, and 3/4.
  EXPECT_DOUBLE_EQ(settle_half_bar(oom_pah(1.0, {0, 5, 7}), 2.0, 4, SPB), 2.0);
  EXPECT_DOUBLE_EQ(settle_half_bar({}, 2.0, 4, SPB), 2.0);
  EXPECT_DOUBLE_EQ(settle_half_bar(oom_pah(1.0, CHANGES), 2.0, 3, SPB), 2.0);
}

}  // namespace
}  // namespace numbra::audio
