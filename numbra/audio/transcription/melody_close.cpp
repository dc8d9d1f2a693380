#include "numbra/audio/transcription/melody_close.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "numbra/audio/analysis/dsp.h"
#include "numbra/audio/transcription/melody.h"

namespace numbra::audio {

namespace {

// sounded_through, repeats_another_voice: what sounds on of a note of the line, through notes
// of its pitch outside the line that take over from it.
constexpr double VOICE_ONSET_SECONDS = 0.05;
constexpr double VOICE_GAP_SECONDS = 0.04;
// restrikes_chord_under: the notes struck with a note, and the held note's strikes.
constexpr double RESTRIKE_ONSET_SECONDS = 0.05;
constexpr double RESTRIKE_GAP_SECONDS = 0.04;
// overtone: fainter than the note before and the note it is the octave of.
constexpr double OVERTONE_ONSET_SECONDS = 0.05;
constexpr double OVERTONE_GAP_SECONDS = 0.04;
constexpr double OVERTONE_FAINT_RATIO = 0.85;
// The closing run on the grid: each note within this many beats of the end of the one before,
// its first note within this share of a beat of a beat.
constexpr double RUN_GAP_BEATS = 2.0;
constexpr double RUN_ON_BEAT = 0.2;
// weak_beat_restrike: legato, on a beat that is not strong (within this share of a beat).
constexpr double WEAK_GAP_SECONDS = 0.04;
constexpr double WEAK_ON_BEAT = 0.2;
// faint_tail: fainter than the run's first strike, off a beat or on a weak one.
constexpr double TAIL_FAINT_RATIO = 0.85;
constexpr double TAIL_ON_BEAT = 0.2;

// One transcribed note, told by its onset and pitch (the line keeps its notes' ends apart).
bool same_note(const NoteEvent& a, const NoteEvent& b) { return a.start == b.start && a.midi == b.midi; }

std::string at(const NoteEvent& n) { return fmt::format("{} at {:.3f} s", n.midi, n.start); }

// What a rule does with the line's last note: it leaves the line, joined into the note before
// it (the held note, which then sounds on to its end) or dropped as another voice's.
struct Change {
  bool joins;
  std::string reason;
};

// What the rules read beside the line: the notes it was chosen from (cleaned, in order of
// start), or the beat grid.
struct Context {
  const std::vector<NoteEvent>* heard = nullptr;
  const CloseGrid* grid = nullptr;
};

using Line = std::vector<NoteEvent>;
using Rule = std::optional<Change> (*)(const Line&, const Context&);

// ---- what was heard around the line ----

// The pitches of a run of notes, each once, low to high.
template <class It>
std::vector<int> pitch_set(It from, It to) {
  std::vector<int> out;
  for (; from != to; ++from) out.push_back(from->midi);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The notes struck with a note, within `window` either side (a group of the line starts at its
// earliest note and may cut a chord short).
std::pair<Line::const_iterator, Line::const_iterator> struck_with(const Line& heard, const NoteEvent& top,
                                                                  double window) {
  const auto from = std::lower_bound(heard.begin(), heard.end(), top.start - window,
                                     [](const NoteEvent& n, double t) { return n.start < t; });
  auto to = from;
  while (to != heard.end() && to->start <= top.start + window) ++to;
  return {from, to};
}

// The chord a note tops: the pitches struck with it in the octave below it, its own included.
std::vector<int> chord_under(const Line& heard, const NoteEvent& top, double window) {
  const auto with = struck_with(heard, top, window);
  std::vector<int> out;
  for (int m : pitch_set(with.first, with.second))
    if (m <= top.midi && top.midi - m < 12) out.push_back(m);
  return out;
}

// A note on top of a chord: two other pitches or more struck with it, less than an octave below.
bool tops_chord(const Line& heard, const NoteEvent& top, double window) {
  const std::vector<int> chord = chord_under(heard, top, window);
  return std::count_if(chord.begin(), chord.end(), [&](int m) { return m < top.midi; }) >= 2;
}

// Where a note of the line stops sounding: it sounds on through a note of its pitch outside
// the line that takes over as it ends (an accompaniment striking the same pitch), as legato
// notes are joined.
double sounds_until(const Line& line, const Line& heard, const NoteEvent& n) {
  double end = n.end;
  for (bool longer = true; longer;) {
    longer = false;
    for (const NoteEvent& c : heard)
      if (c.midi == n.midi && c.start > n.start + VOICE_ONSET_SECONDS && c.start <= end + VOICE_GAP_SECONDS &&
          c.end > end && std::none_of(line.begin(), line.end(), [&](const NoteEvent& m) { return same_note(m, c); })) {
        end = c.end;
        longer = true;
      }
  }
  return end;
}

// ---- the rules that need no grid ----
// The line is one voice: a note that begins and ends while a note of the line before it still
// sounds is another voice's. Within the line the leap back to the melody's next note keeps such
// notes out; after its last note nothing does, so the chords played under a held final note
// would otherwise close the line.

// A note that begins and ends while a note of the line before it still sounds.
std::optional<Change> sounded_through(const Line& line, const Context& c) {
  const NoteEvent& last = line.back();
  const auto through = std::find_if(line.begin(), line.end() - 1, [&](const NoteEvent& n) {
    return n.start + VOICE_ONSET_SECONDS < last.start && sounds_until(line, *c.heard, n) >= last.end;
  });
  if (through == line.end() - 1) return std::nullopt;
  return Change{false, "sounds within the " + at(*through) + ": another voice"};
}

// A note struck again while the note that sounded through its first strike still sounds is that
// same other voice, though it rings on longer.
std::optional<Change> repeats_another_voice(const Line& line, const Context& c) {
  if (line.size() < 3) return std::nullopt;
  const NoteEvent& last = line.back();
  const NoteEvent& first = line[line.size() - 2];
  if (first.midi != last.midi) return std::nullopt;
  const auto through = std::find_if(line.begin(), line.end() - 2, [&](const NoteEvent& n) {
    const double until = sounds_until(line, *c.heard, n);
    return n.start + VOICE_ONSET_SECONDS < first.start && until >= first.end &&
           last.start + VOICE_ONSET_SECONDS < until;
  });
  if (through == line.end() - 2) return std::nullopt;
  return Change{false, "struck again while the " + at(*through) + " sounds on: another voice repeating"};
}

// The chord struck under the held note and struck again, there or under the note before, is
// the accompaniment going on, however the model loses the held note: its top is no step down,
// even where the chord came with the held note or as it died. A chord is told by its pitches in
// the octave below its top, as the bass and the held note are struck with it. A closing note
// adds a pitch of its own.
std::optional<Change> restrikes_chord_under(const Line& line, const Context& c) {
  const Line& heard = *c.heard;
  const NoteEvent& last = line.back();
  auto held = line.end() - 2;
  while (held != line.begin() && held->midi == last.midi) --held;
  if (held->midi <= last.midi) return std::nullopt;
  // A held note the model lost and heard again is held from its first strike to its last end.
  double held_end = held->end;
  while (held != line.begin() && (held - 1)->midi == held->midi) held_end = std::max(held_end, (--held)->end);
  // The closing note tops its chord, but for the held note heard again.
  const auto with_last = struck_with(heard, last, RESTRIKE_ONSET_SECONDS);
  if (std::any_of(with_last.first, with_last.second,
                  [&](const NoteEvent& n) { return n.midi > last.midi && n.midi != held->midi; }))
    return std::nullopt;
  const std::vector<int> chord = chord_under(heard, last, RESTRIKE_ONSET_SECONDS);
  if (chord.size() < 2) return std::nullopt;
  int strikes = 0;
  bool under_held = false;
  const double since = held != line.begin() ? (held - 1)->start : held->start;
  // A chord heard with one note fewer or more, its attack spread past the onset window, is that
  // chord too.
  const auto same_chord = [&](const std::vector<int>& other) {
    if (other == chord) return true;
    const auto& small = other.size() < chord.size() ? other : chord;
    const auto& big = other.size() < chord.size() ? chord : other;
    return small.size() >= 2 && small.size() + 1 == big.size() &&
           std::includes(big.begin(), big.end(), small.begin(), small.end());
  };
  for (const NoteEvent& n : heard)
    if (n.midi == last.midi && n.start + RESTRIKE_ONSET_SECONDS > since &&
        same_chord(chord_under(heard, n, RESTRIKE_ONSET_SECONDS))) {
      ++strikes;
      under_held = under_held || (n.start + RESTRIKE_ONSET_SECONDS > held->start &&
                                  n.start < held_end + RESTRIKE_GAP_SECONDS);
    }
  if (strikes < 2 || !under_held) return std::nullopt;
  return Change{false,
                fmt::format("tops the chord struck {} times under the held {}: the accompaniment", strikes, at(*held))};
}

// A closing step down to the octave of a chord's note struck with it, fainter than that note and
// than the line before it and no longer than it: that note's overtone, as a chord's root sounds
// its octave when the melody has stopped. A bare octave under a soft last note is the player's
// own.
std::optional<Change> overtone(const Line& line, const Context& c) {
  const Line& heard = *c.heard;
  const NoteEvent& last = line.back();
  const NoteEvent& before = line[line.size() - 2];
  if (before.midi <= last.midi || !(last.velocity < OVERTONE_FAINT_RATIO * before.velocity) ||
      !tops_chord(heard, last, OVERTONE_ONSET_SECONDS))
    return std::nullopt;
  const auto with_last = struck_with(heard, last, OVERTONE_ONSET_SECONDS);
  const auto root = std::find_if(with_last.first, with_last.second, [&](const NoteEvent& n) {
    return n.midi + 12 == last.midi && last.end <= n.end + OVERTONE_GAP_SECONDS &&
           last.velocity < OVERTONE_FAINT_RATIO * n.velocity;
  });
  if (root == with_last.second) return std::nullopt;
  return Change{false, "the octave of the " + at(*root) + ", fainter: its overtone"};
}

// ---- the rules told on the beat grid ----
// A tune closes on a beat, and its real last repeats are played on one; vibrato, the
// accompaniment's attack or a plucked note dying away makes the model hear a held note again
// anywhere.

double off_beat(const NoteEvent& n, const CloseGrid& g) {
  const double beat = (n.start - g.downbeat) / g.seconds_per_beat;
  return std::abs(beat - std::round(beat));
}

// The bar's first beat, and the middle one of a bar of four.
bool on_strong_beat(const NoteEvent& n, const CloseGrid& g, double fits) {
  const long long bar = std::llround(g.beats_per_bar);
  if (off_beat(n, g) > fits || bar < 1) return false;
  const long long beat = dsp::floor_mod(std::llround((n.start - g.downbeat) / g.seconds_per_beat), bar);
  return beat == 0 || (bar == 4 && beat == 2);
}

// The run of the closing pitch, each note starting within two beats of the end of the one
// before it: the index of its first note, when that lies on a beat (else the grid is not the
// tune's own there: half a beat off, drifting) and the run holds more than the last note.
std::optional<std::size_t> closing_run(const Line& line, const CloseGrid& g) {
  if (!(g.seconds_per_beat > 0.0) || line.size() < 2) return std::nullopt;
  std::size_t first = line.size() - 1;
  while (first > 0 && line[first - 1].midi == line[first].midi && line[first].start > line[first - 1].start &&
         line[first].start <= line[first - 1].end + RUN_GAP_BEATS * g.seconds_per_beat)
    --first;
  if (first == line.size() - 1 || off_beat(line[first], g) > RUN_ON_BEAT) return std::nullopt;
  return first;
}

Change joined(std::string reason) { return Change{true, std::move(reason)}; }

// A tune's last note falls on a strong beat; the accompaniment striking a weak beat under a held
// closing note makes the model hear that note again there, however often it split the note
// before.
std::optional<Change> weak_beat_restrike(const Line& line, const Context& c) {
  const CloseGrid& g = *c.grid;
  const auto first = closing_run(line, g);
  if (!first) return std::nullopt;
  const NoteEvent& held = line[line.size() - 2];
  const NoteEvent& last = line.back();
  const bool legato = last.start <= held.end + WEAK_GAP_SECONDS;
  const bool strong_before = on_strong_beat(held, g, WEAK_ON_BEAT) || on_strong_beat(line[*first], g, WEAK_ON_BEAT);
  if (!legato || !strong_before || on_strong_beat(last, g, WEAK_ON_BEAT)) return std::nullopt;
  return joined("struck again legato on a weak beat after a strong one");
}

// A plucked or struck closing note dies away and the model hears its tail again, fainter,
// between beats or where the accompaniment strikes a weak beat; a real repeat is struck about as
// hard as the note it repeats.
std::optional<Change> faint_tail(const Line& line, const Context& c) {
  const CloseGrid& g = *c.grid;
  const auto first = closing_run(line, g);
  if (!first) return std::nullopt;
  const NoteEvent& last = line.back();
  const NoteEvent& strike = line[*first];
  if (!(last.velocity < TAIL_FAINT_RATIO * strike.velocity)) return std::nullopt;
  const bool between = off_beat(last, g) > TAIL_ON_BEAT;
  if (!between && !(on_strong_beat(strike, g, TAIL_ON_BEAT) && !on_strong_beat(last, g, TAIL_ON_BEAT)))
    return std::nullopt;
  return joined(fmt::format("heard again at {:.0f} % of the {}'s strength, {}", 100.0 * last.velocity / strike.velocity,
                                  at(strike), between ? "between beats" : "on a weak beat"));
}

struct NamedRule {
  const char* name;
  bool on_grid;
  Rule rule;
};

// In the order they are tried; the rules on the grid come last.
constexpr NamedRule RULES[] = {
    {"sounded_through", false, sounded_through},
    {"repeats_another_voice", false, repeats_another_voice},
    {"restrikes_chord_under", false, restrikes_chord_under},
    {"overtone", false, overtone},
    {"weak_beat_restrike", true, weak_beat_restrike},
    {"faint_tail", true, faint_tail},
};

// Runs the rules of one side of the list until none changes the line. A joined note's end waits
// until the rules are done, so that each note is judged as it was heard.
Line run_rules(Line line, const Context& c, bool on_grid, std::vector<TraceEntry>* trace) {
  double joined_end = -std::numeric_limits<double>::infinity();
  bool changed = true;
  while (changed && line.size() >= 2) {
    changed = false;
    for (const NamedRule& r : RULES) {
      if (r.on_grid != on_grid) continue;
      std::optional<Change> change = r.rule(line, c);
      if (!change) continue;
      if (trace) trace->push_back({line.back(), r.name, change->reason});
      if (change->joins) joined_end = std::max(joined_end, line.back().end);
      line.pop_back();
      changed = true;
      break;
    }
  }
  if (!line.empty()) line.back().end = std::max(line.back().end, joined_end);
  return line;
}

}  // namespace

std::vector<const char*> close_rule_names() {
  std::vector<const char*> out;
  for (const NamedRule& r : RULES) out.push_back(r.name);
  return out;
}

std::vector<NoteEvent> close_line(std::vector<NoteEvent> line, const std::vector<NoteEvent>& notes,
                                  std::vector<TraceEntry>* trace) {
  const std::vector<NoteEvent> heard = line_notes(notes);
  Context c;
  c.heard = &heard;
  return run_rules(std::move(line), c, false, trace);
}

std::vector<NoteEvent> close_on_grid(std::vector<NoteEvent> line, const CloseGrid& grid,
                                     std::vector<TraceEntry>* trace) {
  Context c;
  c.grid = &grid;
  return run_rules(std::move(line), c, true, trace);
}

}  // namespace numbra::audio
