#pragma once
// Tunes shaped like recorded folk and hymn tunes, for measuring what the draft's trimming
// loses: a theme with a pickup played in passes, lead-ins and outros of scale runs, and the
// ways a take departs from the written tune.
#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "numbra/audio/types.h"

namespace tune_generator {

enum class Fault {
  none,
  final_note,        // the last pass ends on another cadence note (half the time after another note)
  first_note_wrong,  // the transcription took the first note a tone off
  final_rings,       // the held final note rings into an extra bar
  pickup_rest,       // the pickup's last note is short, a rest before the bar line
  long_pickup,       // a pickup longer than half a bar
  ritardando,        // the last pass's last two bars written out in longer notes
  ornaments,         // passes differ in passing notes and turns
  shared_lead_in,    // the lead-in run ends in the pickup's bar
  mixed,             // any of the above together, each at random
  final_octave,      // the same, the note farther off: up to an octave beyond
  late_final,        // the final note comes half a beat late, after a breath
  ghost_notes,       // a short stray note in the silence before the pickup, or over the final note
  accompanied,       // block chords under the tune, a bar each, from its first downbeat to its last bar
};

struct TuneNote {
  double beat, beats;  // onset and length in beats from the first bar line of the file
  int midi;
  bool theme;          // a note of the tune (not of a lead-in or outro)
  bool ghost = false;  // a stray note the transcription found in silence or in a ringing note
};

struct Tune {
  int beats_per_bar = 4;
  double downbeat = 0.0;  // the beat of the theme's first downbeat
  std::vector<TuneNote> events;
  bool intro = false, outro = false;
};

inline const int MAJOR[] = {0, 2, 4, 5, 7, 9, 11};

inline int degree_midi(int degree) {  // degree 0 = middle C
  const int octave = degree >= 0 ? degree / 7 : -((-degree + 6) / 7);
  return 60 + 12 * octave + MAJOR[degree - 7 * octave];
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }

  Tune make(Fault fault, int beats_per_bar) {
    faults_.clear();
    if (fault == Fault::mixed) {
      for (Fault f : {Fault::final_note, Fault::first_note_wrong, Fault::final_rings, Fault::pickup_rest,
                      Fault::long_pickup, Fault::ritardando, Fault::ornaments, Fault::shared_lead_in})
        if (chance(0.3)) faults_.push_back(f);
    } else {
      faults_.push_back(fault);
    }
    Tune t;
    t.beats_per_bar = beats_per_bar;
    const int bpb = beats_per_bar;
    const int bars = bpb == 3 ? 2 * pick(2, 4) : bpb == 2 ? 4 * pick(1, 2) : 2 * pick(2, 3);  // theme bars
    double pickup = has(Fault::long_pickup) ? bpb - 1 : pick(0, bpb - 1);
    if ((has(Fault::pickup_rest) || has(Fault::shared_lead_in)) && pickup == 0) pickup = 1;
    if (bpb == 2 && pickup == 1 && !has(Fault::long_pickup) && chance(0.4)) pickup = 0.5;
    const int passes = pick(2, 4);
    t.intro = chance(0.5) || has(Fault::shared_lead_in);
    t.outro = chance(0.4);
    // The theme: rhythms per bar and a walk over the scale; the last bar a cadence to 1.
    std::vector<std::vector<std::pair<double, int>>> theme;  // per bar: (beats, degree)
    int deg = pick(0, 4);
    for (int b = 0; b < bars; ++b) {
      std::vector<double> rhythm = rhythm_of(bpb, b == bars / 2 - 1);
      std::vector<std::pair<double, int>> bar;
      for (double r : rhythm) {
        deg = std::clamp(deg + pick(-2, 2), -3, 9);
        bar.push_back({r, deg});
      }
      theme.push_back(bar);
    }
    // The last bar: the cadence note(s), then room for the pickup of the next pass.
    const double room = bpb - pickup;
    std::vector<std::pair<double, int>> close;
    if (room >= 2) close = {{1.0, pick(1, 2)}, {room - 1, 0}};
    else close = {{room, 0}};
    theme.back() = close;
    std::vector<std::pair<double, int>> up;  // the pickup, rising into the first note
    const int first = theme.front().front().second;
    for (int i = 0; i < pickup; ++i) up.push_back({1.0, first - (static_cast<int>(pickup) - i)});
    if (pickup == 0.5) up = {{0.5, first - 1}};
    if (pickup == 1 && chance(0.5)) up = {{0.5, first - 2}, {0.5, first - 1}};

    // The theme's first downbeat follows the lead-in and the bar that holds the pickup.
    const int intro_bars = t.intro ? (bpb == 2 ? pick(2, 4) : pick(1, 2)) : 0;
    const double beat = (intro_bars + 1) * bpb;
    t.downbeat = beat;
    if (t.intro) {
      // A descending run of eighths from high, ending before the pickup's bar (or in it).
      const double end = has(Fault::shared_lead_in) ? beat - pickup : intro_bars * bpb;
      int d = 14;
      for (double b = 0.0; b < end - 1e-9; b += 0.5) add(t, b, 0.5, degree_midi(d--), false);
    }
    double b = beat - pickup;
    for (const auto& [len, d] : up) add(t, b, len, degree_midi(d), true), b += len;
    for (int p = 0; p < passes; ++p) {
      const bool last = p == passes - 1;
      for (int bar = 0; bar < bars; ++bar) {
        auto notes = theme[bar];
        if (has(Fault::ornaments) && p % 2 == 1 && bar % 2 == 0 && !notes.empty()) {
          // A turn: the bar's longest note split into the note and its upper neighbour.
          std::size_t k = 0;
          for (std::size_t i = 0; i < notes.size(); ++i)
            if (notes[i].first > notes[k].first) k = i;
          if (notes[k].first >= 1.0 && bar != bars - 1) {
            const double half = notes[k].first / 2;
            notes[k].first = half;
            notes.insert(notes.begin() + static_cast<long>(k) + 1, {half, notes[k].second + 1});
          }
        }
        if (last && bar == bars - 1) {
          // The last pass holds its final note to the bar line: no pickup follows.
          if (has(Fault::final_note)) notes.back().second = chance(0.5) ? 2 : 4;
          if (has(Fault::final_octave)) notes.back().second = std::array{-3, -5, 7, 4, 2}[pick(0, 4)];
          if ((has(Fault::final_note) || has(Fault::final_octave)) && notes.size() >= 2 && chance(0.5))
            notes[notes.size() - 2].second = notes.back().second + (chance(0.5) ? 1 : -1);
          double used = 0.0;
          for (std::size_t i = 0; i + 1 < notes.size(); ++i) used += notes[i].first;
          notes.back().first = bpb - used;
          if (has(Fault::final_rings)) notes.back().first += bpb;
        }
        // A written-out ritardando: the last pass's last two bars in notes twice as long.
        if (last && has(Fault::ritardando) && bar >= bars - 2)
          for (auto& n : notes) n.first *= 2;
        for (const auto& [len, d] : notes) add(t, b, len, degree_midi(d), true), b += len;
        if (bar == bars - 1 && !last) {
          for (const auto& [len, d] : up) add(t, b, len, degree_midi(d), true), b += len;
        }
      }
    }
    if (has(Fault::pickup_rest))
      for (TuneNote& e : t.events)
        if (e.theme && e.beat < beat) {  // the first pickup only: its last note staccato
          if (e.beat + e.beats >= beat - 1e-9) e.beats = std::min(e.beats, 0.5);
        }
    if (has(Fault::late_final))
      for (auto e = t.events.rbegin(); e != t.events.rend(); ++e)
        if (e->theme) {
          e->beat += 0.5, e->beats -= 0.5;
          break;
        }
    if (has(Fault::first_note_wrong))
      for (TuneNote& e : t.events)
        if (e.theme) {
          e.midi += 2;
          break;
        }
    if (has(Fault::ghost_notes)) {
      // Before the pickup, in the bar's rest; after the final note's onset, an octave or a
      // fifth above it, as a ringing note's partial is taken for a note.
      const double rest_from = beat - bpb, rest_to = beat - pickup - 0.5;
      const bool head = !has(Fault::shared_lead_in) && rest_to - rest_from >= 0.5 - 1e-9 && chance(0.6);
      if (head) {
        const double at = rest_from + 0.5 * pick(0, static_cast<int>((rest_to - rest_from) / 0.5) - 1);
        t.events.push_back({at, 0.25, degree_midi(pick(-3, 7)), false, true});
      }
      if (!head || chance(0.5))
        for (auto e = t.events.rbegin(); e != t.events.rend(); ++e)
          if (e->theme) {
            if (e->beats >= 2.0)
              t.events.push_back({e->beat + 0.5 * pick(2, static_cast<int>(e->beats * 2) - 1), 0.25,
                                  e->midi + (chance(0.5) ? 12 : 7), false, true});
            break;
          }
      std::stable_sort(t.events.begin(), t.events.end(),
                       [](const TuneNote& x, const TuneNote& y) { return x.beat < y.beat; });
    }
    // Round the end up to a bar line, then an outro run.
    b = std::ceil(b / bpb - 1e-9) * bpb;
    if (has(Fault::accompanied)) {
      // I, IV, V and vi chords below middle C, the tonic's in the last bar.
      static const int chords[4][3] = {{48, 52, 55}, {41, 45, 48}, {43, 47, 50}, {45, 48, 52}};
      for (double bar = beat; bar < b - 1e-9; bar += bpb) {
        const int c = bar + bpb >= b - 1e-9 ? 0 : pick(0, 3);
        for (int m : chords[c]) t.events.push_back({bar, static_cast<double>(bpb), m, false, true});
      }
      std::stable_sort(t.events.begin(), t.events.end(),
                       [](const TuneNote& x, const TuneNote& y) { return x.beat < y.beat; });
    }
    if (t.outro) {
      int d = 7 + pick(0, 3);
      const int outro_bars = bpb == 2 ? pick(2, 4) : pick(1, 2);
      for (double o = 0.0; o < outro_bars * bpb - 1.0 - 1e-9; o += 0.5) add(t, b + o, 0.5, degree_midi(d++), false);
      add(t, b + outro_bars * bpb - 1.0, 1.0, degree_midi(d), false);
    }
    return t;
  }

  std::vector<numbra::audio::NoteEvent> notes(const Tune& t, double beat_sec = 0.5) {
    std::vector<numbra::audio::NoteEvent> out;
    for (const TuneNote& e : t.events)
      out.push_back({e.beat * beat_sec, (e.beat + e.beats * 0.9) * beat_sec, e.midi, 0.9, 0.9});
    return out;
  }

 private:
  bool has(Fault f) const { return std::find(faults_.begin(), faults_.end(), f) != faults_.end(); }
  std::vector<Fault> faults_;

  std::vector<double> rhythm_of(int bpb, bool phrase_end) {
    if (phrase_end) return bpb == 3 ? std::vector<double>{2, 1} : bpb == 2 ? std::vector<double>{2} : std::vector<double>{1, 1, 2};
    static const std::vector<std::vector<double>> four = {
        {1, 1, 1, 1}, {2, 1, 1}, {1, 1, 2}, {0.5, 0.5, 1, 1, 1}, {1, 0.5, 0.5, 2}, {1.5, 0.5, 1, 1}};
    static const std::vector<std::vector<double>> three = {{1, 1, 1}, {2, 1}, {1, 0.5, 0.5, 1}, {1.5, 0.5, 1}};
    static const std::vector<std::vector<double>> two = {{1, 1}, {0.5, 0.5, 1}, {1.5, 0.5}, {1, 0.5, 0.5}};
    const auto& set = bpb == 3 ? three : bpb == 2 ? two : four;
    return set[static_cast<std::size_t>(pick(0, static_cast<int>(set.size()) - 1))];
  }

  static void add(Tune& t, double beat, double beats, int midi, bool theme) {
    t.events.push_back({beat, beats, midi, theme});
  }

  std::mt19937 rng_;
};

}  // namespace tune_generator
