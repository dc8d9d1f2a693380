#include "numbra/audio/transcription/trim.h"

#include <gtest/gtest.h>

using namespace numbra::audio;

namespace {

const KeyMapping C{0, 60, ""};

// One measure per signature: quarter notes of the given MIDI pitches, rests elsewhere.
QuantizedScore score_of(const std::vector<std::vector<int>>& bars) {
  QuantizedScore q;
  q.beats_per_bar = 4.0;
  int index = 0;
  for (const auto& bar : bars) {
    QuantMeasure m;
    m.index = index + 7;  // absolute numbers need not start at 0
    m.start = m.index * 4.0;
    for (int b = 0; b < 4; ++b) {
      QuantItem it;
      it.start = m.start + b;
      it.duration = 1.0;
      if (b < static_cast<int>(bar.size())) it.midi = bar[b];
      m.items.push_back(it);
    }
    q.measures.push_back(m);
    ++index;
  }
  return q;
}

const std::vector<int> THEME = {60, 60, 67, 67};
const std::vector<int> FLOURISH_A = {71, 62, 65, 69};
const std::vector<int> FLOURISH_B = {74, 77, 81, 84};

}  // namespace

TEST(Similarity, IsTheRatcliffObershelpRatio) {
  EXPECT_NEAR(similarity("1 1 5 5", "1 1 5 6"), 0.857, 5e-4);
  EXPECT_NEAR(similarity("1 2 3 4", "1 2 3"), 0.833, 5e-4);
  EXPECT_DOUBLE_EQ(similarity("5 5", "5"), 0.5);
}

TEST(BarSignatures, HeadsWithoutRestsOrDurations) {
  auto sigs = bar_signatures(score_of({{60, 61, 72, 48}, {}}), 0, C);
  EXPECT_EQ(sigs, (std::vector<std::string>{"1 #1 1' 1,", ""}));
}

TEST(TrimBounds, FewBarsOrNoTypicalBarsAreKept) {
  EXPECT_EQ(trim_bounds({"1", "2", "3", "4"}), (std::pair<int, int>{0, 3}));
  EXPECT_EQ(trim_bounds({}), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(trim_bounds({"1 2", "3 4", "5 6", "7 1", "2 3", "4 5"}), (std::pair<int, int>{0, 5}));
}

TEST(TrimScore, CutsJunkHeadUpToTheShareLimit) {
  std::vector<std::vector<int>> bars = {FLOURISH_A, FLOURISH_B, {},    FLOURISH_A, FLOURISH_B,
                                        THEME,      THEME,      THEME, THEME,      THEME};
  // The first four junk bars differ from the theme; the limit of 10 x 0.35 is 3.
  bars[3] = {62, 64, 71, 83};
  bars[4] = {84, 62, 77, 59};
  TrimResult r = trim_score(score_of(bars), 0, C);
  EXPECT_EQ(r.head, 3);
  EXPECT_EQ(r.tail, 0);
  ASSERT_EQ(r.score.measures.size(), 7u);
  EXPECT_EQ(r.score.measures.front().index, 10);  // absolute index kept
}

TEST(TrimScore, RestBarsAtTheEndsAreJunkButMiddleJunkStays) {
  std::vector<std::vector<int>> bars = {{}, THEME, THEME, FLOURISH_B, THEME, THEME, THEME, {}};
  TrimResult r = trim_score(score_of(bars), 0, C);
  EXPECT_EQ(r.head, 1);
  EXPECT_EQ(r.tail, 1);
  ASSERT_EQ(r.score.measures.size(), 6u);
}

TEST(TrimScore, ShortTypicalStretchIsNotCut) {
  std::vector<std::vector<int>> bars = {FLOURISH_A, FLOURISH_B, THEME, THEME, THEME, {62, 71, 65}, {83, 74}};
  // Three theme bars have only two similar bars each: all junk, nothing cut.
  TrimResult r = trim_score(score_of(bars), 0, C);
  EXPECT_EQ(r.head + r.tail, 0);
  bars.insert(bars.begin() + 2, THEME);  // four theme bars, but the stretch is the minimum kept
  EXPECT_EQ(trim_score(score_of(bars), 0, C).head, 2);
}

TEST(GroupSimilar, ChainsJoinOneGroupAndEmptyBarsStayAlone) {
  // a ~ b, b ~ c, a !~ c.
  std::vector<std::string> sigs = {"1 2 3 4 5 6", "1 2 3 7 5 6", "1 5 3 7 5 1", "", "2 2 2 2 2 2"};
  EXPECT_LT(similarity(sigs[0], sigs[2]), 0.75);
  auto g = group_similar(sigs);
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[1], g[2]);
  EXPECT_EQ(g[3], 3);
  EXPECT_EQ(g[4], 4);
}
