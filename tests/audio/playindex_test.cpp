/*
 * Tests PlayIndex, which takes optional SpanEntry values, drops the empty ones and keeps the rest
 * in start-time order. It then answers which entry sounds at a time, which entry is nearest, and
 * what share of the timeline the entries cover. The helpers build entries with a fixed last field
 * of 60 and reduce a found entry to its (measure, slot) pair, so a null result compares as
 * nullopt.
 */
#include "numbra/audio/playindex.h"

#include <gtest/gtest.h>

using namespace numbra::audio;

namespace {
SpanEntry entry(double a, double b, int measure, int slot) { return SpanEntry{a, b, measure, slot, 60}; }
std::optional<std::pair<int, int>> key_of(const SpanEntry* e) {
  if (!e) return std::nullopt;
  return std::make_pair(e->measure, e->slot);
}
using Key = std::optional<std::pair<int, int>>;
}  // namespace

TEST(PlayIndexNoteAt, LaterStartWinsAndGapsGiveNothing) {
  PlayIndex idx({entry(1.0, 2.0, 0, 0), entry(1.5, 2.5, 0, 1)});
  // Where both entries cover a time, the one that started later (1.5) wins. An end is inclusive
  // with a small tolerance, so 2.5000005 still hits but 2.6 does not.
  struct Case { double t; Key want; } cases[] = {
      {1.2, std::make_pair(0, 0)}, {1.7, std::make_pair(0, 1)}, {2.5, std::make_pair(0, 1)},
      {2.5000005, std::make_pair(0, 1)}, {2.6, std::nullopt}, {0.9, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(idx.note_at(c.t)), c.want) << c.t;
}

TEST(PlayIndexNoteAt, OnlyTheLastStartedCandidateCounts) {
  // At 2.0 the last entry to start (1 to 1.5) has already ended, so the answer is null even though
  // the entry from 0 to 3 still covers that time.
  PlayIndex idx({entry(0, 3, 0, 0), entry(1, 1.5, 0, 1)});
  EXPECT_EQ(idx.note_at(2.0), nullptr);
}

TEST(PlayIndexNoteAt, SameIntervalLightsTheLastToken) {
  // The entry given first wins here, so a tie between identical intervals is not settled by input
  // order.
  PlayIndex idx({entry(1, 2, 4, 0), entry(1, 2, 3, 2)});
  EXPECT_EQ(key_of(idx.note_at(1.5)), Key(std::make_pair(4, 0)));
}

TEST(PlayIndexEmpty, AnswersNothing) {
  PlayIndex idx(std::vector<std::optional<SpanEntry>>{std::nullopt});
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_FALSE(static_cast<bool>(idx));
  EXPECT_EQ(idx.note_at(0.0), nullptr);
  EXPECT_EQ(idx.nearest(0.0), nullptr);
  EXPECT_EQ(idx.coverage(), 0.0);
}

TEST(PlayIndexCoverage, MergesOverlapsOverTheTimeLine) {
  // [0,1] and [2,3] cover 2 of the 3 seconds. Overlapping [0,2] and [1,3] merge to cover the whole
  // span. A zero-length span gives 0.
  EXPECT_DOUBLE_EQ(PlayIndex({entry(0, 1, 0, 0), entry(2, 3, 0, 1)}).coverage(), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(PlayIndex({entry(0, 2, 0, 0), entry(1, 3, 0, 1)}).coverage(), 1.0);
  EXPECT_EQ(PlayIndex({entry(1, 1, 0, 0)}).coverage(), 0.0);
}

TEST(PlayIndexNearest, EarlierWinsUnlessLaterIsNearer) {
  // At 1.5 both entries are 0.5 away and the earlier one wins. At 1.7 the later one is 0.3 away
  // against 0.7, so it wins.
  PlayIndex idx({entry(2, 3, 0, 1), entry(0, 1, 0, 0)});
  EXPECT_EQ(key_of(idx.nearest(1.5)), Key(std::make_pair(0, 0)));
  EXPECT_EQ(key_of(idx.nearest(1.7)), Key(std::make_pair(0, 1)));
  EXPECT_EQ(key_of(idx.nearest(0.5)), Key(std::make_pair(0, 0)));
  EXPECT_EQ(key_of(idx.nearest(9.0)), Key(std::make_pair(0, 1)));
}

TEST(PlayIndexOrder, IteratesInTimeOrder) {
  PlayIndex idx({entry(5, 6, 2, 0), entry(1, 2, 0, 0), entry(3, 4, 1, 0)});
  std::vector<double> starts;
  for (const auto& e : idx) starts.push_back(e.t_start);
  EXPECT_EQ(starts, (std::vector<double>{1, 3, 5}));
}
