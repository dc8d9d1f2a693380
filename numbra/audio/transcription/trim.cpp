/*
 * Measures how alike the bars of a quantised melody are and uses that to cut untypical bars from
 * both ends. Each bar becomes a signature string of its note heads, and bars are compared with a
 * Ratcliff-Obershelp ratio over code points. typicality counts each bar's look-alikes, trim_bounds
 * turns those counts into a kept range, and trim_score applies the range to the score.
 * group_similar puts chains of similar bars into shared groups.
 */
#include "numbra/audio/transcription/trim.h"

#include <functional>

#include "numbra/support/text.h"

namespace numbra::audio {

namespace {

// Longest common block of a[alo:ahi] and b[blo:bhi]: earliest in a, then earliest in b.
struct Block {
  std::size_t i, j, size;
};

Block longest_match(const std::u32string& a, const std::u32string& b, std::size_t alo, std::size_t ahi,
                    std::size_t blo, std::size_t bhi) {
  Block best{alo, blo, 0};
  // cur[j-blo+1] holds the length of the common run ending at a[i] and b[j], and prev[j-blo] is
  // the diagonal cell. With a="abcd" and b="xbcy", the 'c' cell reads 1 from the 'b' cell and
  // gives the block {1,1,2}.
  std::vector<std::size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    for (std::size_t j = blo; j < bhi; ++j) {
      std::size_t k = a[i] == b[j] ? prev[j - blo] + 1 : 0;
      cur[j - blo + 1] = k;
      if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
    }
    std::swap(prev, cur);
    // cur is zeroed each row so a mismatch leaves 0 and no run carries over from two rows back.
    std::fill(cur.begin(), cur.end(), 0);
  }
  return best;
}

std::size_t matched(const std::u32string& a, const std::u32string& b, std::size_t alo, std::size_t ahi,
                    std::size_t blo, std::size_t bhi) {
  if (alo >= ahi || blo >= bhi) return 0;
  Block m = longest_match(a, b, alo, ahi, blo, bhi);
  if (m.size == 0) return 0;
  // Counts the longest block, then recurses on the pieces to its left and right in both strings,
  // so matches never cross.
  return m.size + matched(a, b, alo, m.i, blo, m.j) + matched(a, b, m.i + m.size, ahi, m.j + m.size, bhi);
}

}  // namespace

double similarity(const std::string& a8, const std::string& b8) {
  const std::u32string a = text::to_u32(a8), b = text::to_u32(b8);
  if (a.empty() && b.empty()) return 1.0;
  // For "abcd" and "abce", 3 matched code points over 8 gives 0.75, which exactly meets
  // TRIM_SIMILARITY. If only one text is empty, the result is 0.
  return 2.0 * static_cast<double>(matched(a, b, 0, a.size(), 0, b.size())) /
         static_cast<double>(a.size() + b.size());
}

std::vector<std::string> bar_signatures(const QuantizedScore& score, int tonic_pc, const KeyMapping& mapping) {
  // The mapping is copied so the caller's tonic stays untouched. Rests are skipped, so a bar of
  // only rests gets an empty signature.
  KeyMapping m = mapping;
  m.tonic_pc = tonic_pc;
  std::vector<std::string> out;
  for (const QuantMeasure& measure : score.measures) {
    std::vector<std::string> heads;
    for (const QuantItem& it : measure.items)
      if (!it.is_rest()) heads.push_back(note_head(*it.midi, m));
    out.push_back(text::join(heads, " "));
  }
  return out;
}

std::vector<int> typicality(const std::vector<std::string>& sigs, double threshold) {
  std::vector<int> out(sigs.size(), 0);
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    // Empty signatures score 0 and never count toward another bar.
    if (sigs[i].empty()) continue;
    for (std::size_t j = 0; j < sigs.size(); ++j)
      if (j != i && !sigs[j].empty() && similarity(sigs[i], sigs[j]) >= threshold) ++out[i];
  }
  return out;
}

std::vector<int> group_similar(const std::vector<std::string>& sigs, double threshold) {
  std::vector<int> parent(sigs.size());
  for (std::size_t i = 0; i < sigs.size(); ++i) parent[i] = static_cast<int>(i);
  auto find = [&](int x) {
    while (parent[x] != x) {
      // Path halving points each visited node at its grandparent, which keeps later lookups short.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    if (sigs[i].empty()) continue;
    for (std::size_t j = i + 1; j < sigs.size(); ++j) {
      if (sigs[j].empty() || similarity(sigs[i], sigs[j]) < threshold) continue;
      int ri = find(static_cast<int>(i)), rj = find(static_cast<int>(j));
      // Grouping is transitive, so a and c share a group when each is similar to b, even if a and
      // c are not similar to each other.
      if (ri != rj) parent[rj] = ri;
    }
  }
  std::vector<int> out(sigs.size());
  for (std::size_t i = 0; i < sigs.size(); ++i) out[i] = find(static_cast<int>(i));
  return out;
}

std::pair<int, int> trim_bounds(const std::vector<std::string>& sigs, const TrimSettings& settings) {
  const int count = static_cast<int>(sigs.size());
  // With this few bars, all of them are kept. An empty list gives {0,0}.
  if (count <= settings.min_keep) return {0, count > 0 ? count - 1 : 0};
  const std::vector<int> typ = typicality(sigs, TRIM_SIMILARITY);
  // A bar is junk when it is empty or has fewer than min_similar look-alikes at TRIM_SIMILARITY.
  auto junk = [&](int i) { return sigs[i].empty() || typ[i] < settings.min_similar; };
  int lo = 0, hi = count - 1;
  while (lo < hi && junk(lo)) ++lo;
  while (hi > lo && junk(hi)) --hi;
  bool all_junk = true;
  for (int i = 0; i < count; ++i) all_junk = all_junk && junk(i);
  // If every bar is junk or too few remain, nothing is cut.
  if (all_junk || hi - lo + 1 < settings.min_keep) return {0, count - 1};
  // Caps the cut at each end. With 10 bars and max_share 0.35, the limit is 3, so a leading junk
  // run of 5 bars is cut only to bar 3.
  const int limit = static_cast<int>(count * settings.max_share);
  if (lo > limit) lo = limit;
  if (count - 1 - hi > limit) hi = count - 1 - limit;
  if (hi - lo + 1 < settings.min_keep) return {0, count - 1};
  return {lo, hi};
}

TrimResult trim_score(const QuantizedScore& score, int tonic_pc, const KeyMapping& mapping,
                      const TrimSettings& settings) {
  auto [lo, hi] = trim_bounds(bar_signatures(score, tonic_pc, mapping), settings);
  TrimResult result{score, 0, 0};
  // Without this check, an empty score would report a tail of -1, because trim_bounds gives {0,0}.
  if (score.measures.empty()) return result;
  result.head = lo;
  result.tail = static_cast<int>(score.measures.size()) - 1 - hi;
  if (result.head == 0 && result.tail == 0) return result;
  // The range is inclusive, so it ends at hi+1.
  result.score.measures.assign(score.measures.begin() + lo, score.measures.begin() + hi + 1);
  return result;
}

}  // namespace numbra::audio
