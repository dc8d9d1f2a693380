/*
 * Refines note boundaries using per-frame model probabilities. split_reattacks cuts a held note
 * where its pitch's onset column shows a fresh attack. start_at_rise moves a note's start back
 * over a slow attack. Both read the frame and onset matrices at row = frame and column = midi −
 * MIDI_OFFSET. They pass a note through unchanged when its column is outside the matrices, or when
 * its frames reach past the rows both matrices share.
 */
#include "numbra/audio/transcription/attacks.h"

#include <algorithm>

namespace numbra::audio {

std::vector<FrameNote> split_reattacks(const std::vector<FrameNote>& notes, const FrameMatrix<float>& frames,
                                       const FrameMatrix<float>& onsets, int min_note_len) {
  // Rows are bounded by the shorter matrix, so neither is read past its end.
  const int rows = static_cast<int>(std::min(frames.rows, onsets.rows));
  auto mean = [&](int from, int to, int col) {
    double sum = 0.0;
    for (int r = from; r < to; ++r) sum += frames.at(static_cast<std::size_t>(r), static_cast<std::size_t>(col));
    // An empty range yields amplitude 0.
    return to > from ? sum / (to - from) : 0.0;
  };
  std::vector<FrameNote> out;
  for (const FrameNote& n : notes) {
    const int col = n.midi - MIDI_OFFSET;
    if (col < 0 || col >= static_cast<int>(onsets.cols) || n.end > rows) {
      out.push_back(n);
      continue;
    }
    auto onset = [&](int r) { return static_cast<double>(onsets.at(static_cast<std::size_t>(r), static_cast<std::size_t>(col))); };
    auto frame = [&](int r) { return static_cast<double>(frames.at(static_cast<std::size_t>(r), static_cast<std::size_t>(col))); };
    // The sound swells again after the attack, as it does when the pitch is struck anew.
    auto swells_at = [&](int r, int from) {
      double before = 1.0;
      // The baseline is the lowest frame probability over up to five frames ending at r, never
      // before the last cut. With a baseline of 0.6 and 0.66 two frames after r (clamped to the
      // note's last frame), the 0.06 rise passes REATTACK_SWELL.
      for (int k = std::max(from, r - 4); k <= r; ++k) before = std::min(before, frame(k));
      return frame(std::min(r + 2, n.end - 1)) - before >= REATTACK_SWELL;
    };
    // The sound falls into a trough around the attack and comes back from it.
    auto falls_and_swells = [&](int r, int from) {
      const int end = n.end;
      // The trough is the earliest lowest frame from 8 frames before r to 4 after, kept inside the
      // current piece and the note.
      int low = std::max(from, r - REATTACK_TROUGH_BEFORE);
      for (int k = low; k < std::min(end, r + REATTACK_TROUGH_AFTER + 1); ++k)
        if (frame(k) < frame(low)) low = k;
      // Example: highest 0.9 before a trough of 0.4, and 0.75 after it. That is a fall of 0.5 and
      // a rise of 0.35, so both thresholds pass and the note splits.
      double before = 0.0, after = 0.0;
      for (int k = std::max(from, low - REATTACK_FALL_FRAMES); k < low; ++k) before = std::max(before, frame(k));
      for (int k = low; k < std::min(end, low + REATTACK_RISE_FRAMES); ++k) after = std::max(after, frame(k));
      return before - frame(low) >= REATTACK_SOFT_FALL && after - frame(low) >= REATTACK_SOFT_RISE;
    };
    std::vector<int> cuts;
    int from = n.start;
    double trough = 1.0;  // lowest onset since the last attack
    // r stops one frame short of each end so onset(r−1) and onset(r+1) stay inside the note.
    for (int r = n.start + 1; r + 1 < n.end; ++r) {
      // The trough includes v itself, so the dip test rejects any peak not preceded by an onset at
      // or below a quarter of it. A peak of 0.8 needs an earlier value of 0.2 or less since the
      // last cut.
      trough = std::min(trough, onset(r));
      const double v = onset(r);
      const bool peak = v > onset(r - 1) && v > onset(r + 1);
      if (!peak || v < REATTACK_SOFT_ONSET || trough > REATTACK_DIP * v) continue;
      // With min_note_len 3, a cut at r needs r − from ≥ 4 and end − r ≥ 4.
      if (r - from <= min_note_len || n.end - r <= min_note_len) continue;
      const bool struck = v >= REATTACK_ONSET && swells_at(r, from);
      if (!struck && !falls_and_swells(r, from)) continue;
      cuts.push_back(r);
      from = r;
      // After a cut the trough restarts at the peak, so the next attack needs a fresh dip of its
      // own.
      trough = v;
    }
    if (cuts.empty()) {
      out.push_back(n);
      continue;
    }
    // Appending the end makes the cuts give pieces [start,c1), [c1,c2), …, [ck,end), each keeping
    // the pitch and taking its own mean frame probability.
    cuts.push_back(n.end);
    int s = n.start;
    for (int c : cuts) {
      out.push_back({s, c, n.midi, mean(s, c, col)});
      s = c;
    }
  }
  return out;
}

std::vector<FrameNote> start_at_rise(const std::vector<FrameNote>& notes, const FrameMatrix<float>& frames,
                                     const FrameMatrix<float>& onsets, double frame_thresh) {
  const int rows = static_cast<int>(std::min(frames.rows, onsets.rows));
  std::vector<FrameNote> out = notes;
  for (FrameNote& n : out) {
    const int col = n.midi - MIDI_OFFSET;
    if (col < 0 || col >= static_cast<int>(onsets.cols) || n.start >= rows) continue;
    auto at = [&](const FrameMatrix<float>& m, int r) {
      return static_cast<double>(m.at(static_cast<std::size_t>(r), static_cast<std::size_t>(col)));
    };
    // The reference peak is the onset at the note's current start.
    const double peak = at(onsets, n.start);
    int s = n.start;
    // Walks back only while every frame is contiguous and passes. With a peak of 0.9 at frame 20,
    // onsets of 0.7 and 0.55 at 19 and 18 stay above 0.54, and 0.5 at 17 stops the walk, so the
    // start becomes 18 if those frames also sound.
    while (s > 0 && n.start - (s - 1) <= ATTACK_MAX_FRAMES && at(onsets, s - 1) >= ATTACK_RISE * peak &&
           at(frames, s - 1) >= frame_thresh)
      --s;
    n.start = s;
  }
  return out;
}

}  // namespace numbra::audio
