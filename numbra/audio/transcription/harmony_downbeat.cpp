#include "numbra/audio/transcription/harmony_downbeat.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "numbra/audio/analysis/dsp.h"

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

// The bar phase: least melody notes on the beat grid, how much clearer the best phase must be
// than the given one, how many times more the final note counts than any other held note,
// and the weight of one full chord change in beats of held notes.
constexpr int PHASE_MIN_NOTES = 12;
constexpr double PHASE_MIN_GAIN = 0.5;
// A solo line's downbeat comes from its note accents alone, which a pickup misleads; with an
// accompaniment the bass band and the chord changes placed it, and the melody must say more.
constexpr double PHASE_MIN_GAIN_SOLO = 0.3;
constexpr double PHASE_FINAL_WEIGHT = 2.0;
constexpr double PHASE_CHANGE_WEIGHT = 1.0;
constexpr double PHASE_END_RATIO = 2.0;
// Phrase ends: the half bar must get twice the held beats of the bar line, and at least
// about three long closing notes more (a short tune played twice closes four phrases).
constexpr double PHASE_END_EXCESS = 5.0;
constexpr double PHASE_END_HELD_SHARE = 0.5;
// Whole-bar notes: at least this many beats to the next onset, and at least this many more of
// them on the half bar than on the bar line (a tune played twice closes on two).
constexpr double WHOLE_NOTE_BEATS = 3.5;
constexpr int WHOLE_NOTE_EXCESS = 2;

// A note starts on a beat of the bar-phase and metre checks within this share of a beat of it.
constexpr double ON_BEAT = 0.2;

// The onsets' agreement on a phase within the half beat (the length of their mean vector,
// each note weighing its length up to two beats) the grid needs before it moves to them.
constexpr double ALIGN_MIN_AGREEMENT = 0.5;
// A note starts on a grid point within this share of a beat of it.
constexpr double ALIGN_ON_BEAT = 0.15;
// Half a beat more: this many times the notes on the beat start on the half beat, and at
// least this many more.
constexpr double ALIGN_HALF_RATIO = 3.0;
constexpr int ALIGN_HALF_EXCESS = 12;
// The beat's period fitted to the onsets: steps of its share, how many either way, and how much
// more the onsets must agree on the fitted period.
constexpr double FIT_STEP = 0.0005;
constexpr int FIT_STEPS = 80;
constexpr double FIT_MIN_GAIN = 0.1;

// The metre by the melody's long notes: the least beats they hold beyond their first, the
// share of them one beat in three must hold for three beats in a bar (and more than one beat
// in two), and the share one beat in two must hold for four (with at most the last share in
// three).
constexpr double METRE_MIN_HELD = 2.5;
constexpr double METRE_LONG_NOTE = 1.5;
constexpr double METRE_THREE_SHARE = 0.8;
constexpr double METRE_FOUR_SHARE = 0.9;
// A lament in four of quarters and half notes holds all its long notes on one beat in two and
// still has half of them fall on one beat in three: only a waltz gets near all of them there.
constexpr double METRE_FOUR_MAX_THREE = 0.6;

// The pitch classes above the lowest note of the accompaniment notes starting in each slot of
// `slot` seconds from `origin`, a note counting `lead` seconds early: the bass moves inside
// the bar (root, fifth, passing notes), the chord above it does not.
std::map<long long, unsigned> chords_by_slot(const std::vector<NoteEvent>& accompaniment, double origin, double slot,
                                             double lead) {
  std::map<long long, std::vector<int>> notes;
  for (const NoteEvent& n : accompaniment)
    notes[static_cast<long long>(std::floor((n.start - origin + lead) / slot))].push_back(n.midi);
  std::map<long long, unsigned> out;
  for (auto& [at, m] : notes) {
    std::sort(m.begin(), m.end());
    unsigned mask = 0;
    for (std::size_t i = 1; i < m.size(); ++i) mask |= 1u << (((m[i] % 12) + 12) % 12);
    if (mask) out[at] = mask;
  }
  return out;
}

using Spans = std::vector<std::pair<double, double>>;

// The melody's notes as (start, end) in beats from the downbeat, in order of start.
Spans spans_in_beats(const std::vector<NoteEvent>& melody, double downbeat, double seconds_per_beat) {
  Spans spans;
  for (const NoteEvent& n : melody) spans.push_back({(n.start - downbeat) / seconds_per_beat, (n.end - downbeat) / seconds_per_beat});
  std::sort(spans.begin(), spans.end());
  return spans;
}

// Angles at twice the beat's rate: an onset on the beat and one on its half beat agree.
const double TWICE_A_BEAT = 4.0 * std::acos(-1.0);

// The onsets' mean vector at twice the beat's rate, each note weighing its length up to two
// beats: its angle is the phase they agree on, its length against the weight how well.
struct OnsetPhase {
  double x = 0.0, y = 0.0, weight = 0.0;
  double agreement() const { return weight > 0.0 ? std::hypot(x, y) / weight : 0.0; }
};

OnsetPhase onset_phase(const Spans& spans) {
  OnsetPhase p;
  for (const auto& [start, end] : spans) {
    const double w = std::min(std::max(0.0, end - start), 2.0);
    p.x += w * std::cos(TWICE_A_BEAT * start), p.y += w * std::sin(TWICE_A_BEAT * start), p.weight += w;
  }
  return p;
}

// Where note `i` of the spans gives way: the next onset (so a rest after it counts), or its own
// end for the last note.
double to_next_onset(const Spans& spans, std::size_t i) {
  return i + 1 < spans.size() ? spans[i + 1].first : spans[i].second;
}

// The beat of the bar (0 = the downbeat) a whole beat count falls on.
std::size_t bar_position(double beat, int beats_per_bar) {
  return static_cast<std::size_t>(dsp::floor_mod(static_cast<long long>(beat), beats_per_bar));
}

// In four, beats 1 and 3 are both strong, and the lengths of the notes that start on them
// need not tell the two apart (a tune may hold its long notes on 3). Phrases close on a long
// note held up to a bar line, though: the beats of the notes of two beats or more, counted
// to the next onset, that end on each half bar. 2 when the half bar gets clearly more.
int half_bar_by_phrase_ends(const Spans& spans) {
  double at_bar = 0.0, at_half = 0.0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const double end = to_next_onset(spans, i);
    const double length = end - spans[i].first;
    const double beat = std::round(end);
    if (length < 2.0 - 0.25 || std::abs(end - beat) > 0.25) continue;
    const std::size_t pos = bar_position(beat, 4);
    if (pos == 0) at_bar += length;
    else if (pos == 2) at_half += length;
  }
  return at_half >= PHASE_END_RATIO * at_bar && at_half - at_bar >= PHASE_END_EXCESS ? 2 : 0;
}

// A note that fills a whole bar of four starts on its bar line; tied over from the half bar it
// is a syncopation a folk tune rarely has. 2 when the melody's notes of a bar or more (counted
// to the next onset, so a rest after them counts) start clearly more often on the half bar.
// The final note, which nothing follows, counts by its own length: a cadence held a whole bar.
int half_bar_by_whole_notes(const Spans& spans) {
  int at_bar = 0, at_half = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const double start = spans[i].first;
    const double beat = std::round(start);
    if (to_next_onset(spans, i) - start < WHOLE_NOTE_BEATS || std::abs(start - beat) > 0.25) continue;
    const std::size_t pos = bar_position(beat, 4);
    at_bar += pos == 0;
    at_half += pos == 2;
  }
  return at_half >= PHASE_END_RATIO * at_bar && at_half - at_bar >= WHOLE_NOTE_EXCESS ? 2 : 0;
}

}  // namespace

double fit_beat_period(const std::vector<NoteEvent>& melody, double downbeat, double seconds_per_beat) {
  if (static_cast<int>(melody.size()) < PHASE_MIN_NOTES || !(seconds_per_beat > 0.0)) return seconds_per_beat;
  auto agreement = [&](double period) { return onset_phase(spans_in_beats(melody, downbeat, period)).agreement(); };
  const double given = agreement(seconds_per_beat);
  double best = seconds_per_beat, best_agreement = given;
  for (int k = -FIT_STEPS; k <= FIT_STEPS; ++k) {
    const double period = seconds_per_beat * (1.0 + k * FIT_STEP);
    const double a = agreement(period);
    if (a > best_agreement) best = period, best_agreement = a;
  }
  if (best_agreement < ALIGN_MIN_AGREEMENT || best_agreement - given < FIT_MIN_GAIN) return seconds_per_beat;
  return best;
}

double align_beats_to_onsets(const std::vector<NoteEvent>& melody, double downbeat, double seconds_per_beat) {
  if (static_cast<int>(melody.size()) < PHASE_MIN_NOTES || !(seconds_per_beat > 0.0)) return downbeat;
  const Spans spans = spans_in_beats(melody, downbeat, seconds_per_beat);
  const OnsetPhase phase = onset_phase(spans);
  if (!(phase.weight > 0.0) || phase.agreement() < ALIGN_MIN_AGREEMENT) return downbeat;
  double shift = std::atan2(phase.y, phase.x) / TWICE_A_BEAT;  // beats, within a quarter beat either way
  int on = 0, half = 0;
  for (const auto& [start, end] : spans) {
    const double at = start - shift;
    const double off = std::abs(at - std::round(at));
    on += off <= ALIGN_ON_BEAT;
    half += std::abs(off - 0.5) <= ALIGN_ON_BEAT;
  }
  if (half >= ALIGN_HALF_RATIO * on && half - on >= ALIGN_HALF_EXCESS) shift += shift > 0.0 ? -0.5 : 0.5;
  return downbeat + shift * seconds_per_beat;
}

BarMetre settle_metre(const std::vector<NoteEvent>& melody, double downbeat, int beats_per_bar,
                      double seconds_per_beat) {
  const BarMetre given{beats_per_bar, downbeat};
  if ((beats_per_bar != 3 && beats_per_bar != 4) || !(seconds_per_beat > 0.0)) return given;
  const Spans spans = spans_in_beats(melody, downbeat, seconds_per_beat);
  // Each long note on the beat grid, counted to the next onset (so a rest after it counts), up
  // to a bar of four: the beats it holds beyond its first, at its beat in two and in three.
  double in_two[2] = {0.0, 0.0}, in_three[3] = {0.0, 0.0, 0.0}, held = 0.0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const double start = spans[i].first;
    const double beat = std::round(start);
    if (std::abs(start - beat) > ON_BEAT) continue;
    const double length = std::min(4.0, to_next_onset(spans, i) - start);
    if (length < METRE_LONG_NOTE) continue;
    const auto b = static_cast<long long>(beat);
    in_two[dsp::floor_mod(b, 2)] += length - 1.0;
    in_three[dsp::floor_mod(b, 3)] += length - 1.0;
    held += length - 1.0;
  }
  if (held < METRE_MIN_HELD) return given;
  const int two = in_two[1] > in_two[0] ? 1 : 0;
  const int three = static_cast<int>(std::max_element(in_three, in_three + 3) - in_three);
  const double share_two = in_two[two] / held, share_three = in_three[three] / held;
  if (beats_per_bar == 4 && share_three >= METRE_THREE_SHARE && share_three > share_two)
    return {3, downbeat + three * seconds_per_beat};
  if (beats_per_bar == 3 && share_two >= METRE_FOUR_SHARE && share_three <= METRE_FOUR_MAX_THREE)
    return {4, downbeat + two * seconds_per_beat};
  return given;
}

double settle_bar_phase(const std::vector<NoteEvent>& melody, const std::vector<NoteEvent>& accompaniment,
                        double downbeat, double beats_per_bar, double seconds_per_beat) {
  const int bpb = static_cast<int>(std::lround(beats_per_bar));
  if (bpb < 2 || std::abs(beats_per_bar - bpb) > 1e-9 || !(seconds_per_beat > 0.0)) return downbeat;
  // Evidence at each beat of the bar, counted from the given downbeat: the beats held by the
  // notes that start on it (a note lasts at most a bar here).
  std::vector<double> held(static_cast<std::size_t>(bpb), 0.0);
  int on_grid = 0;
  const NoteEvent* last = nullptr;
  for (const NoteEvent& n : melody) {
    const double at = (n.start - downbeat) / seconds_per_beat;
    const double beat = std::round(at);
    if (std::abs(at - beat) > ON_BEAT) continue;
    const std::size_t pos = bar_position(beat, bpb);
    held[pos] += std::min(n.duration() / seconds_per_beat, beats_per_bar);
    ++on_grid;
    if (!last || n.start > last->start) last = &n;
  }
  if (on_grid < PHASE_MIN_NOTES) return downbeat;
  // The final note weighs more, but it alone never moves the bar lines: a line of even notes
  // whose last one rings on keeps its phase.
  const double last_held = std::min(last->duration() / seconds_per_beat, beats_per_bar);
  const double at_last = std::round((last->start - downbeat) / seconds_per_beat);
  const std::size_t last_pos = bar_position(at_last, bpb);
  std::vector<double> without_final = held;
  without_final[last_pos] -= last_held;
  held[last_pos] += (PHASE_FINAL_WEIGHT - 1.0) * last_held;
  const auto chords = chords_by_slot(accompaniment, downbeat, seconds_per_beat, 0.2 * seconds_per_beat);
  for (const auto& [beat, mask] : chords) {
    const auto prev = chords.find(beat - 1);
    if (prev == chords.end()) continue;
    held[static_cast<std::size_t>(dsp::floor_mod(beat, bpb))] += PHASE_CHANGE_WEIGHT * change(prev->second, mask);
  }
  // A phase is as strong as its first beat, and in 4/4 half as much again as its third.
  auto strength_of = [&](const std::vector<double>& at, int shift) {
    double s = at[static_cast<std::size_t>(shift % bpb)];
    if (bpb == 4) s += 0.5 * at[static_cast<std::size_t>((shift + 2) % bpb)];
    return s;
  };
  auto strength = [&](int shift) { return strength_of(held, shift); };
  int best = 0;
  for (int shift = 1; shift < bpb; ++shift)
    if (strength(shift) > strength(best)) best = shift;
  const double gain = accompaniment.empty() ? PHASE_MIN_GAIN_SOLO : PHASE_MIN_GAIN;
  int chosen = best;
  if (best == 0 || strength(best) < (1.0 + gain) * strength(0)) chosen = 0;
  else if (strength_of(without_final, best) < (1.0 + 0.5 * gain) * strength_of(without_final, 0)) chosen = 0;
  // Phrase ends move the bar lines by half a bar only where the notes starting on the other
  // half bar hold nearly as much: a march's long notes on 1 end mid-bar.
  // So do the notes of a whole bar, which start on its bar line.
  // The final note is left out of that measure: how long it lasts is mostly how long the
  // recording rings on after it, and a tune that closes on a half note on 3 (held to its last
  // bar line) would otherwise keep bar lines that put every phrase end mid-bar.
  if (bpb == 4 && without_final[static_cast<std::size_t>((chosen + 2) % 4)] >=
                      PHASE_END_HELD_SHARE * without_final[static_cast<std::size_t>(chosen)]) {
    const Spans spans = spans_in_beats(melody, downbeat + chosen * seconds_per_beat, seconds_per_beat);
    int move = half_bar_by_phrase_ends(spans);
    if (move == 0) move = half_bar_by_whole_notes(spans);
    chosen = (chosen + move) % 4;
  }
  return downbeat + chosen * seconds_per_beat;
}

double settle_half_bar(const std::vector<NoteEvent>& accompaniment, double downbeat, double beats_per_bar,
                       double seconds_per_beat) {
  if (beats_per_bar != 4.0 || !(seconds_per_beat > 0.0) || accompaniment.empty()) return downbeat;
  const double half = 2.0 * seconds_per_beat;
  // Chords starting in each half bar, counted from the downbeat.
  const auto halves = chords_by_slot(accompaniment, downbeat, half, 0.1 * seconds_per_beat);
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
