#include "numbra/audio/transcription/melody.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace numbra::audio {

namespace {

constexpr double DUP_OVERLAP_RATIO = 0.8;
constexpr double OCTAVE_EXTRA = 0.4;
constexpr double MORE_THAN_OCTAVE = 2.5;
constexpr double HOLD_COST = 0.15;
constexpr double HOLD_THROUGH_SHARE = 0.5;
constexpr double TAKE_OVER_SECONDS = 0.15;
constexpr double UNDER_HELD_SECONDS = 0.1;
constexpr double UNDER_HELD_COST = 1.0;
constexpr double REST_COST = 2.0;
// A chord struck while a louder note of the line sounds, let go with it (or before): its notes
// are the accompaniment's, softer than the line's note by this much.
constexpr double SOFTER_THAN_HELD = 0.15;
constexpr double LET_GO_WITH_SECONDS = 0.05;
constexpr double WITHIN_HELD_COST = 1.0;
// A note struck with a higher one that is louder by this much is the chord under the tune.
constexpr double SOFTER_THAN_TOP = 0.15;
constexpr double UNDER_LOUDER_TOP_COST = 1.0;
// A lone note within this many semitones of the line's note, struck as that one still sounds.
constexpr int MOVE_ON_SEMITONES = 12;
constexpr int BASS_CUT = 55;
constexpr double BASS_COST_PER_SEMI = 0.12;
constexpr double SHORT_RATIO = 0.34;
constexpr double SHORT_COST = 0.5;
constexpr double LEGATO_GAP_SECONDS = 0.04;
constexpr std::pair<int, double> LEAP_COST[] = {{2, 0.0}, {4, 0.3}, {7, 0.8}, {12, 1.5}};

double dur(const NoteEvent& n) { return std::max(0.0, n.end - n.start); }

// One transcribed note, told by its onset and pitch (the line keeps its notes' ends apart).
bool same_note(const NoteEvent& a, const NoteEvent& b) { return a.start == b.start && a.midi == b.midi; }

NoteEvent with_span(const NoteEvent& n, double start, double end, double velocity, double confidence) {
  NoteEvent out = n;
  out.start = start;
  out.end = end;
  out.velocity = velocity;
  out.confidence = confidence;
  return out;
}

void sort_by_start_pitch(std::vector<NoteEvent>& v) {
  std::stable_sort(v.begin(), v.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return a.start != b.start ? a.start < b.start : a.midi < b.midi;
  });
}

struct Candidate {
  NoteEvent note;
  double prior = 0.0;
};

struct State {
  int id = 0;  // -1 for HOLD, -2 for REST, else candidate index
  double cost = 0.0;
  NoteEvent note;
  int back = -1;  // index into the previous group's states
  bool before_line = false;  // a REST before the line's first note: no note to leap from or hold
};

}  // namespace

double leap_cost(int interval) {
  interval = std::abs(interval);
  if (interval == 12) return LEAP_COST[3].second + OCTAVE_EXTRA;
  if (interval > 12) return MORE_THAN_OCTAVE;
  for (auto [limit, cost] : LEAP_COST)
    if (interval <= limit) return cost;
  return MORE_THAN_OCTAVE;
}

std::vector<NoteEvent> dedupe_notes(const std::vector<NoteEvent>& notes) {
  std::vector<NoteEvent> order(notes);
  std::stable_sort(order.begin(), order.end(), [](const NoteEvent& a, const NoteEvent& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.midi != b.midi) return a.midi > b.midi;
    return a.velocity > b.velocity;
  });
  std::vector<NoteEvent> kept;
  for (const NoteEvent& n : order) {
    bool absorbed = false;
    for (NoteEvent& k : kept) {
      if (k.midi != n.midi || std::abs(n.start - k.start) > ONSET_CLUSTER_SECONDS) continue;
      const double shorter = std::min(dur(k), dur(n));
      if (shorter <= 0.0) continue;
      const double overlap = std::min(k.end, n.end) - std::max(k.start, n.start);
      if (overlap < DUP_OVERLAP_RATIO * shorter) continue;
      k = with_span(k, k.start, std::max(k.end, n.end), std::max(k.velocity, n.velocity),
                    std::max(k.confidence, n.confidence));
      absorbed = true;
      break;
    }
    if (!absorbed) kept.push_back(n);
  }
  sort_by_start_pitch(kept);
  return kept;
}

std::pair<std::vector<NoteEvent>, int> drop_fragments(const std::vector<NoteEvent>& notes, double min_seconds) {
  std::vector<NoteEvent> kept;
  int dropped = 0;
  for (const NoteEvent& n : notes) {
    if (dur(n) < min_seconds)
      ++dropped;
    else
      kept.push_back(n);
  }
  return {kept, dropped};
}

std::vector<NoteEvent> merge_legato(const std::vector<NoteEvent>& notes) {
  std::vector<NoteEvent> out;
  for (const NoteEvent& n : notes) {
    if (!out.empty() && out.back().midi == n.midi) {
      const double gap = n.start - out.back().end;
      if (gap > -LEGATO_GAP_SECONDS && gap < LEGATO_GAP_SECONDS) {
        NoteEvent& p = out.back();
        p = with_span(p, p.start, std::max(p.end, n.end), std::max(p.velocity, n.velocity),
                      std::max(p.confidence, n.confidence));
        continue;
      }
    }
    out.push_back(n);
  }
  return out;
}

std::vector<NoteEvent> line_notes(const std::vector<NoteEvent>& notes, double min_seconds) {
  std::vector<NoteEvent> clean = drop_fragments(dedupe_notes(notes), min_seconds).first;
  std::stable_sort(clean.begin(), clean.end(),
                   [](const NoteEvent& a, const NoteEvent& b) { return a.start < b.start; });
  return clean;
}

std::vector<NoteEvent> extract_melody(const std::vector<NoteEvent>& notes, const MelodyOptions& options) {
  const std::vector<NoteEvent> clean = line_notes(notes, options.min_seconds);
  if (clean.empty()) return {};

  std::vector<std::vector<NoteEvent>> groups;
  for (const NoteEvent& n : clean) {
    if (groups.empty() || n.start - groups.back().front().start > ONSET_CLUSTER_SECONDS) groups.emplace_back();
    groups.back().push_back(n);
  }

  auto candidates_of = [&](const std::vector<NoteEvent>& group) {
    std::vector<NoteEvent> by_pitch(group);
    std::stable_sort(by_pitch.begin(), by_pitch.end(), [](const NoteEvent& a, const NoteEvent& b) {
      return a.midi != b.midi ? a.midi > b.midi : a.velocity > b.velocity;
    });
    double reference = 0.0;
    for (const NoteEvent& n : group) reference = std::max(reference, dur(n));
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < by_pitch.size() && static_cast<int>(i) < options.top_k; ++i) {
      const NoteEvent& n = by_pitch[i];
      double prior = -0.5 * n.velocity - 0.3 * n.confidence;
      if (n.midi < BASS_CUT) prior += (BASS_CUT - n.midi) * BASS_COST_PER_SEMI;
      if (dur(n) < SHORT_RATIO * reference) prior += SHORT_COST;
      if (i > 0 && by_pitch[0].velocity - n.velocity >= SOFTER_THAN_TOP) prior += UNDER_LOUDER_TOP_COST;
      out.push_back({n, prior});
    }
    return out;
  };

  std::vector<std::vector<State>> states(groups.size());
  {
    std::vector<Candidate> cands = candidates_of(groups[0]);
    for (std::size_t i = 0; i < cands.size(); ++i)
      states[0].push_back({static_cast<int>(i), cands[i].prior, cands[i].note, -1});
    // A bass note struck a moment before the tune's first note need not open the line either.
    states[0].push_back({-2, REST_COST, groups[0].front(), -1, true});
  }
  for (std::size_t g = 1; g < groups.size(); ++g) {
    double s = groups[g].front().start;
    for (const NoteEvent& n : groups[g]) s = std::min(s, n.start);
    const std::vector<State>& prev = states[g - 1];
    // States are kept in order: HOLD (-1) first, then candidates, then REST (-2).
    // A note that ends within the group's onset window is only held through notes below it:
    // a higher note starting as it ends is the melody moving on. So is a lone note within an
    // octave, either way, that starts as the held note dies away: the held note must sound
    // through the first part of it. A chord (other notes within an octave below its top, not
    // its own pitch an octave down) is left to the costs.
    const NoteEvent* top = &groups[g].front();
    for (const NoteEvent& n : groups[g])
      if (n.midi > top->midi) top = &n;
    bool lone = true;
    for (const NoteEvent& n : groups[g])
      lone = lone && (&n == top || top->midi - n.midi > 12 || (top->midi - n.midi) % 12 == 0);
    // A lone note that outlasts the held note while nothing else sounds takes over from it too:
    // the held note's tail rings into the next note of a line played alone.
    auto takes_over = [&](const NoteEvent& held) {
      if (top->end <= held.end + TAKE_OVER_SECONDS) return false;
      // `clean` is in order of start.
      for (const NoteEvent& o : clean) {
        if (o.start >= held.end) break;
        if (!same_note(o, held) && !same_note(o, *top) && o.end > s) return false;
      }
      return true;
    };
    auto holds = [&](const NoteEvent& held) {
      const bool fades_into = held.end < s + HOLD_THROUGH_SHARE * dur(*top) || takes_over(held);
      if (lone && std::abs(top->midi - held.midi) <= 12 && fades_into) return false;
      return held.end >= s + ONSET_CLUSTER_SECONDS || (held.end >= s && top->midi < held.midi);
    };
    int best_hold = -1;
    for (std::size_t j = 0; j < prev.size(); ++j)
      if (!prev[j].before_line && holds(prev[j].note) && (best_hold < 0 || prev[j].cost < prev[best_hold].cost))
        best_hold = static_cast<int>(j);
    if (best_hold >= 0) states[g].push_back({-1, prev[best_hold].cost + HOLD_COST, prev[best_hold].note, best_hold});
    std::vector<Candidate> cands = candidates_of(groups[g]);
    for (std::size_t i = 0; i < cands.size(); ++i) {
      int winner = -1;
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < prev.size(); ++j) {
        const double leap = prev[j].before_line ? 0.0 : leap_cost(cands[i].note.midi - prev[j].note.midi);
        double cost = prev[j].cost + cands[i].prior + leap;
        // A chord struck under a higher note of the line that sounds on past it is the
        // accompaniment: the line moving down to its top would leave the held note there.
        const NoteEvent& held = prev[j].note;
        const NoteEvent& n = cands[i].note;
        const bool chord_while_held = !lone && !prev[j].before_line && held.start + ONSET_CLUSTER_SECONDS < n.start;
        if (chord_while_held && held.midi > n.midi && held.end >= n.end + UNDER_HELD_SECONDS)
          cost += UNDER_HELD_COST;
        // So is a softer chord struck above or under it and let go with it.
        else if (chord_while_held && n.end <= held.end + LET_GO_WITH_SECONDS &&
                 held.velocity - n.velocity >= SOFTER_THAN_HELD)
          cost += WITHIN_HELD_COST;
        if (cost < best) {
          best = cost;
          winner = static_cast<int>(j);
        }
      }
      states[g].push_back({static_cast<int>(i), best, cands[i].note, winner});
    }
    // REST: the melody rests through a group it holds nothing in, so a group of bass notes
    // alone is not forced into the line. It costs more than any melody note's worst leap.
    int quiet = 0;
    for (std::size_t j = 1; j < prev.size(); ++j)
      if (prev[j].cost < prev[quiet].cost) quiet = static_cast<int>(j);
    // Nor does it rest through the only note there is: struck alone while the line's note
    // still sounds, near it, and outlasting it with nothing else sounding, it is the next note
    // of a line played alone, however far it leaps.
    const NoteEvent& rested = prev[quiet].note;
    const bool moves_on = groups[g].size() == 1 && !prev[quiet].before_line && rested.end > s &&
                          std::abs(top->midi - rested.midi) <= MOVE_ON_SEMITONES && takes_over(rested);
    if (!moves_on)
      states[g].push_back({-2, prev[quiet].cost + REST_COST, prev[quiet].note, quiet, prev[quiet].before_line});
  }

  // A line of notes, however low, rather than none: the path that rests throughout is the
  // last choice (the last group's first state, HOLD or its first candidate, never rests).
  int at = 0;
  for (std::size_t j = 1; j < states.back().size(); ++j)
    if (!states.back()[j].before_line && states.back()[j].cost < states.back()[at].cost) at = static_cast<int>(j);
  std::vector<NoteEvent> melody;
  for (std::size_t g = states.size(); g-- > 0;) {
    const State& st = states[g][at];
    if (st.id >= 0) melody.push_back(st.note);
    at = st.back;
  }
  std::reverse(melody.begin(), melody.end());
  return melody;
}

std::vector<NoteEvent> start_with_chord(std::vector<NoteEvent> line, const std::vector<NoteEvent>& notes) {
  const std::vector<NoteEvent> heard = line_notes(notes);
  const auto in_line = [&](const NoteEvent& x) {
    return std::any_of(line.begin(), line.end(), [&](const NoteEvent& m) { return same_note(m, x); });
  };
  std::vector<double> starts;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const NoteEvent& n = line[i];
    double first = std::numeric_limits<double>::infinity();
    for (const NoteEvent& x : heard)
      if (x.midi < n.midi && x.start >= n.start - CHORD_LEAD_MAX_SECONDS &&
          x.start <= n.start - CHORD_LEAD_MIN_SECONDS && !in_line(x))
        first = std::min(first, x.start);
    double start = n.start;
    if (std::isfinite(first) && (i == 0 || line[i - 1].start < first - ONSET_CLUSTER_SECONDS)) {
      int struck = 0;
      for (const NoteEvent& x : heard)
        struck += x.start >= first && x.start <= first + CHORD_SPREAD_SECONDS && x.midi < n.midi && !in_line(x);
      if (struck >= CHORD_MIN_NOTES) start = first;
    }
    starts.push_back(start);
  }
  for (std::size_t i = 0; i < line.size(); ++i) line[i].start = starts[i];
  return line;
}

}  // namespace numbra::audio
