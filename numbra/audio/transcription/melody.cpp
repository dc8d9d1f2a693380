#include "numbra/audio/transcription/melody.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "numbra/audio/analysis/dsp.h"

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
constexpr int BASS_CUT = 55;
constexpr double BASS_COST_PER_SEMI = 0.12;
constexpr double SHORT_RATIO = 0.34;
constexpr double SHORT_COST = 0.5;
constexpr double LEGATO_GAP_SECONDS = 0.04;
constexpr double CLOSE_OFF_BEAT = 0.08;
constexpr double CLOSE_GRID_FITS = 0.2;
constexpr double CLOSE_MIN_BEATS = 0.5;
constexpr double CLOSE_RUN_BEATS = 2.0;
constexpr double CLOSE_FAINT_RATIO = 0.85;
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

// The pitches a run of notes struck together holds, each once, low to high.
template <class It>
std::vector<int> pitch_set(It from, It to) {
  std::vector<int> out;
  for (; from != to; ++from) out.push_back(from->midi);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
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

std::vector<NoteEvent> extract_melody(const std::vector<NoteEvent>& notes, const MelodyOptions& options) {
  std::vector<NoteEvent> clean = drop_fragments(dedupe_notes(notes), options.min_seconds).first;
  if (clean.empty()) return {};
  std::stable_sort(clean.begin(), clean.end(),
                   [](const NoteEvent& a, const NoteEvent& b) { return a.start < b.start; });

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
        if (!lone && !prev[j].before_line && held.midi > n.midi && held.start + ONSET_CLUSTER_SECONDS < n.start &&
            held.end >= n.end + UNDER_HELD_SECONDS)
          cost += UNDER_HELD_COST;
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
  // The line is one voice: a note that begins and ends while a note of the line before it
  // still sounds is another voice's. Within the line the leap back to the melody's next note
  // keeps such notes out; after its last note nothing does, so the chords played under a held
  // final note would otherwise close the line.
  // A note sounds on through a note of its pitch outside the line that takes over as it ends
  // (an accompaniment striking the same pitch), as legato notes are joined.
  auto sounds_until = [&](const NoteEvent& n) {
    double end = n.end;
    for (bool longer = true; longer;) {
      longer = false;
      for (const NoteEvent& c : clean)
        if (c.midi == n.midi && c.start > n.start + ONSET_CLUSTER_SECONDS && c.start <= end + LEGATO_GAP_SECONDS &&
            c.end > end &&
            std::none_of(melody.begin(), melody.end(), [&](const NoteEvent& m) { return same_note(m, c); })) {
          end = c.end;
          longer = true;
        }
    }
    return end;
  };
  // The notes struck with a note, within the onset window either side (a group starts at its
  // earliest note and may cut a chord short).
  const auto struck_with = [&](const NoteEvent& top) {
    const auto from = std::lower_bound(clean.begin(), clean.end(), top.start - ONSET_CLUSTER_SECONDS,
                                       [](const NoteEvent& n, double t) { return n.start < t; });
    auto to = from;
    while (to != clean.end() && to->start <= top.start + ONSET_CLUSTER_SECONDS) ++to;
    return std::pair{from, to};
  };
  // The chord a note tops: the pitches struck with it in the octave below it, its own included.
  const auto chord_under = [&](const NoteEvent& top) {
    const auto with = struck_with(top);
    std::vector<int> out;
    for (int m : pitch_set(with.first, with.second))
      if (m <= top.midi && top.midi - m < 12) out.push_back(m);
    return out;
  };
  // A note on top of a chord: two other pitches or more struck with it, less than an octave below.
  const auto tops_chord = [&](const NoteEvent& top) {
    const std::vector<int> chord = chord_under(top);
    return std::count_if(chord.begin(), chord.end(), [&](int m) { return m < top.midi; }) >= 2;
  };
  while (melody.size() >= 2) {
    const NoteEvent& last = melody.back();
    // The last note taking over, legato, from a note of its pitch further back in the line is
    // that note sounding on; the line's notes since then were another voice's (see below).
    const auto from = std::find_if(melody.begin(), melody.end() - 2, [&](const NoteEvent& n) {
      return n.midi == last.midi && n.start + ONSET_CLUSTER_SECONDS < last.start &&
             last.start <= n.end + LEGATO_GAP_SECONDS && last.end > n.end;
    });
    if (from != melody.end() - 2) {
      from->end = last.end;
      melody.pop_back();
      continue;
    }
    const bool sounded_through = std::any_of(melody.begin(), melody.end() - 1, [&](const NoteEvent& n) {
      return n.start + ONSET_CLUSTER_SECONDS < last.start && sounds_until(n) >= last.end;
    });
    // A note struck again while the note that sounded through its first strike still sounds
    // is that same other voice, though it rings on longer.
    const auto repeats_another_voice = [&] {
      if (melody.size() < 3) return false;
      const NoteEvent& first = melody[melody.size() - 2];
      if (first.midi != last.midi) return false;
      return std::any_of(melody.begin(), melody.end() - 2, [&](const NoteEvent& n) {
        const double until = sounds_until(n);
        return n.start + ONSET_CLUSTER_SECONDS < first.start && until >= first.end &&
               last.start + ONSET_CLUSTER_SECONDS < until;
      });
    };
    // The chord struck under the held note and struck again, there or under the note before,
    // is the accompaniment going on, however the model loses the held note: its top is no step
    // down, even where the chord came with the held note or as it died. A chord is told by its
    // pitches in the octave below its top, as the bass and the held note are struck with it. A
    // closing note adds a pitch of its own.
    const auto restrikes_chord_under = [&] {
      auto held = melody.end() - 2;
      while (held != melody.begin() && held->midi == last.midi) --held;
      if (held->midi <= last.midi) return false;
      // A held note the model lost and heard again is held from its first strike to its last end.
      double held_end = held->end;
      while (held != melody.begin() && (held - 1)->midi == held->midi) held_end = std::max(held_end, (--held)->end);
      // The closing note tops its chord, but for the held note heard again.
      const auto with_last = struck_with(last);
      if (std::any_of(with_last.first, with_last.second,
                      [&](const NoteEvent& n) { return n.midi > last.midi && n.midi != held->midi; }))
        return false;
      const std::vector<int> chord = chord_under(last);
      if (chord.size() < 2) return false;
      int strikes = 0;
      bool under_held = false;
      const double since = held != melody.begin() ? (held - 1)->start : held->start;
      // A chord heard with one note fewer or more, its attack spread past the onset window, is
      // that chord too.
      const auto same_chord = [&](const std::vector<int>& heard) {
        if (heard == chord) return true;
        const auto& small = heard.size() < chord.size() ? heard : chord;
        const auto& big = heard.size() < chord.size() ? chord : heard;
        return small.size() >= 2 && small.size() + 1 == big.size() &&
               std::includes(big.begin(), big.end(), small.begin(), small.end());
      };
      for (const NoteEvent& n : clean)
        if (n.midi == last.midi && n.start + ONSET_CLUSTER_SECONDS > since && same_chord(chord_under(n))) {
          ++strikes;
          under_held = under_held ||
                       (n.start + ONSET_CLUSTER_SECONDS > held->start && n.start < held_end + LEGATO_GAP_SECONDS);
        }
      return strikes >= 2 && under_held;
    };
    // A plucked held note fades under the model's threshold while the chords struck under it
    // still sound, so the line steps down to their tops and comes back to the held pitch as it
    // hears it again, fainter: all of that is the held note. The first of those tops must start
    // while the held note still sounds, through half of it, and each must top a chord; a real
    // repeat is struck about as hard.
    const auto fades_back = [&]() -> std::vector<NoteEvent>::iterator {
      auto it = melody.end() - 1;
      while (it != melody.begin() && it->midi == last.midi) --it;
      auto held = it;
      while (held != melody.begin() && held->midi < last.midi) --held;
      if (held == it || held->midi != last.midi) return melody.end();
      const NoteEvent& under = *(held + 1);
      if (under.start <= held->start + ONSET_CLUSTER_SECONDS || held->end < under.start + HOLD_THROUGH_SHARE * dur(under))
        return melody.end();
      if (!std::all_of(held + 1, it + 1, tops_chord)) return melody.end();
      for (auto r = it + 1; r != melody.end(); ++r)
        if (!(r->velocity < CLOSE_FAINT_RATIO * held->velocity)) return melody.end();
      return held;
    };
    // A closing step down to the octave of a chord's note struck with it, fainter than that note
    // and than the line before it and no longer than it: that note's overtone, as a chord's root
    // sounds its octave when the melody has stopped. A bare octave under a soft last note is
    // the player's own.
    const auto overtone = [&] {
      const NoteEvent& before = melody[melody.size() - 2];
      if (before.midi <= last.midi || !(last.velocity < CLOSE_FAINT_RATIO * before.velocity) || !tops_chord(last))
        return false;
      const auto with_last = struck_with(last);
      return std::any_of(with_last.first, with_last.second, [&](const NoteEvent& n) {
        return n.midi + 12 == last.midi && last.end <= n.end + LEGATO_GAP_SECONDS &&
               last.velocity < CLOSE_FAINT_RATIO * n.velocity;
      });
    };
    if (!sounded_through && !repeats_another_voice() && !restrikes_chord_under() && !overtone()) {
      const auto held = fades_back();
      if (held == melody.end()) break;
      held->end = std::max(held->end, last.end);
      melody.erase(held + 1, melody.end());
      continue;
    }
    melody.pop_back();
  }
  return melody;
}

std::vector<NoteEvent> join_split_close(std::vector<NoteEvent> melody, double downbeat, double seconds_per_beat,
                                        double beats_per_bar) {
  if (!(seconds_per_beat > 0.0) || melody.size() < 2) return melody;
  auto off_beat = [&](const NoteEvent& n) {
    const double at = (n.start - downbeat) / seconds_per_beat;
    return std::abs(at - std::round(at));
  };
  // The bar's first beat, and the middle one of a bar of four.
  const long long bar = std::llround(beats_per_bar);
  auto on_strong_beat = [&](const NoteEvent& n) {
    if (off_beat(n) > CLOSE_GRID_FITS || bar < 1) return false;
    const long long beat = dsp::floor_mod(std::llround((n.start - downbeat) / seconds_per_beat), bar);
    return beat == 0 || (bar == 4 && beat == 2);
  };
  // The run of the closing pitch, each note starting within two beats of the end of the one
  // before it. Its first note must lie on a beat, or the grid is not the tune's own there (half a
  // beat off, drifting).
  std::size_t first = melody.size() - 1;
  while (first > 0 && melody[first - 1].midi == melody[first].midi && melody[first].start > melody[first - 1].start &&
         melody[first].start <= melody[first - 1].end + CLOSE_RUN_BEATS * seconds_per_beat)
    --first;
  if (first == melody.size() - 1 || off_beat(melody[first]) > CLOSE_GRID_FITS) return melody;
  const bool run_on_strong_beat = on_strong_beat(melody[first]);
  // Each note is judged by its own length; the joined notes' end goes on the note they join.
  double joined_end = melody.back().end;
  while (melody.size() > first + 1) {
    const NoteEvent& held = melody[melody.size() - 2];
    const NoteEvent& last = melody.back();
    // A tune closes on a beat, and its real last repeats are played on one; vibrato or the
    // accompaniment's attack splits a held note anywhere.
    const bool legato = last.start <= held.end + LEGATO_GAP_SECONDS;
    const bool off_time = legato && off_beat(last) > CLOSE_OFF_BEAT;
    const bool fragment = dur(last) < CLOSE_MIN_BEATS * seconds_per_beat;
    // A tune's last note falls on a strong beat; the accompaniment striking a weak beat under
    // a held closing note makes the model hear that note again there, however often it split
    // the note before.
    const bool on_weak_beat = !on_strong_beat(last);
    const bool weak_restrike = legato && (on_strong_beat(held) || run_on_strong_beat) && on_weak_beat;
    // A plucked or struck closing note dies away and the model hears its tail again, fainter,
    // between beats or where the accompaniment strikes a weak beat; a real repeat is struck
    // about as hard as the note it repeats.
    const bool faint_tail =
        last.velocity < CLOSE_FAINT_RATIO * melody[first].velocity &&
        (off_beat(last) > CLOSE_GRID_FITS || (run_on_strong_beat && on_weak_beat));
    if (!off_time && !fragment && !weak_restrike && !faint_tail) break;
    joined_end = std::max(joined_end, last.end);
    melody.pop_back();
  }
  melody.back().end = std::max(melody.back().end, joined_end);
  return melody;
}

}  // namespace numbra::audio
