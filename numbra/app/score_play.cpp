/*
 * Turns a parsed score into a timed play plan for harmonica samples. build flattens the measures
 * with running note offsets and gives every note a tempo: the header BPM when it is readable,
 * otherwise the body's tempo marks with gradual ramps. It then expands repeat sections into a
 * playing order. EventWriter walks that order, assigning start times, merging ties of one pitch
 * and placing grace notes, and finish adds the length, the warnings and the start index that
 * note_at and measure_at search. slice_measures cuts a finished plan down to a measure range that
 * starts at zero.
 */
#include "numbra/app/score_play.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::app {
namespace {

constexpr double kTempoEps = 1e-9;

// Clamps into the score range, then truncates toward zero, so 120.7 becomes 120. clamp_tempo keeps
// the fraction.
int clamp_bpm(double v) {
  return static_cast<int>(std::clamp(v, static_cast<double>(SCORE_BPM_MIN), static_cast<double>(SCORE_BPM_MAX)));
}
double clamp_tempo(double v) { return std::clamp(v, static_cast<double>(SCORE_BPM_MIN), static_cast<double>(SCORE_BPM_MAX)); }

int degree_semitones(char d) {
  static constexpr int kSemis[] = {0, 2, 4, 5, 7, 9, 11};
  // Major-scale semitone offsets for degrees '1' to '7'. The only caller checks that range first.
  return kSemis[d - '1'];
}

int key_pitch_class(const std::string& key) {
  static const std::map<std::string, int> kTable = {
      {"C", 0},   {"D", 2},   {"E", 4},   {"F", 5},   {"G", 7},   {"A", 9},   {"B", 11},
      {"#C", 1},  {"#D", 3},  {"#F", 6},  {"#G", 8},  {"#A", 10}, {"bD", 1},  {"bE", 3},
      {"bG", 6},  {"bA", 8},  {"bB", 10}, {"bC", 11}, {"bF", 4}};
  auto it = kTable.find(key);
  // Any key not in the table falls back to pitch class 0.
  return it == kTable.end() ? 0 : it->second;
}

std::string resolve_kind(const std::string& kind) {
  try {
    return resolve_harmonica_kind(kind);
  } catch (const ValueError&) {
    // An unknown harmonica kind falls back to the default kind instead of failing the plan.
    return std::string(DEFAULT_HARMONICA_KIND);
  }
}

struct FlatMeasure {
  const Measure* measure;
  int offset;  // notes before this measure
};

// The measure order with repeated sections played twice; sets `abandoned` when too long.
std::vector<int> expand_repeats(const std::vector<FlatMeasure>& flat, int total_notes, bool& abandoned) {
  std::vector<std::pair<int, int>> pairs;
  std::optional<int> open;
  for (int i = 0; i < static_cast<int>(flat.size()); ++i) {
    const Measure& m = *flat[i].measure;
    // A later repeat start replaces an open one. An end with no open start makes no pair, and
    // every end closes whatever start is open.
    if (m.repeat_start) open = i;
    if (m.bar_after == REPEAT_END) {
      if (open) pairs.emplace_back(*open, i);
      open.reset();
    }
  }
  std::vector<int> order(flat.size());
  for (int i = 0; i < static_cast<int>(flat.size()); ++i) order[i] = i;
  abandoned = false;
  if (pairs.empty()) return order;
  // The product bounds the expanded length without building it; when it is over the limit the
  // score plays once through.
  if (static_cast<long long>(total_notes) * static_cast<long long>(pairs.size()) > MAX_EXPANDED_NOTES) {
    abandoned = true;
    return order;
  }
  // Pairs are inserted from last to first, so each find still hits the first pass. With measures
  // 0–3 and pairs (0,1) and (2,3), the order becomes 0 1 2 3 2 3, then 0 1 0 1 2 3 2 3.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    const auto [a, b] = *it;
    const auto pos = std::find(order.begin(), order.end(), b) - order.begin();
    std::vector<int> copy;
    for (int k = a; k <= b; ++k) copy.push_back(k);
    order.insert(order.begin() + pos + 1, copy.begin(), copy.end());
  }
  return order;
}

struct TempoTable {
  std::vector<double> tempo;  // per note, unexpanded numbering
  int gradual_without_effect = 0;
  int effective_marks = 0;
};

TempoTable tempo_table(const std::vector<FlatMeasure>& flat, int total_notes,
                       const std::vector<TempoMark>& marks) {
  TempoTable out;
  out.tempo.assign(static_cast<std::size_t>(total_notes), static_cast<double>(DEFAULT_PLAY_BPM));
  const int n_measures = static_cast<int>(flat.size());
  std::map<int, TempoMark> effective;  // a later mark at the same measure replaces an earlier one
  for (const TempoMark& m : marks)
    if (m.measure >= 0 && m.measure < n_measures) effective[m.measure] = m;
  out.effective_marks = static_cast<int>(effective.size());
  // A measure index at or past the end maps to total_notes, the end of the last zone.
  auto first_note = [&](int measure) { return measure >= n_measures ? total_notes : flat[measure].offset; };

  double running = DEFAULT_PLAY_BPM;
  for (auto it = effective.begin(); it != effective.end(); ++it) {
    const TempoMark& mark = it->second;
    const int zone_begin = mark.measure;
    const int zone_end = std::next(it) == effective.end() ? n_measures : std::next(it)->first;
    if (!mark.gradual) {
      // A plain mark without a value keeps the tempo in force for its zone.
      if (mark.bpm) running = clamp_bpm(*mark.bpm);
      // Notes before the first mark keep DEFAULT_PLAY_BPM from the assign above.
      for (int k = first_note(zone_begin); k < first_note(zone_end); ++k) out.tempo[k] = running;
      continue;
    }
    double target;
    if (mark.bpm) {
      target = clamp_bpm(*mark.bpm);
    } else {
      // A zero factor counts as 1. The target is rounded half to even, then clamped: running 100
      // with factor 1.2 gives 120.
      const double factor = mark.factor == 0 ? 1.0 : mark.factor;
      target = clamp_tempo(fmtx::round_half_even(running * factor));
    }
    if (std::fabs(target - running) <= kTempoEps) ++out.gradual_without_effect;
    // A window of 0 means 2 measures. The ramp is cut short at the next mark's measure.
    const int window = std::max(1, mark.measures == 0 ? 2 : mark.measures);
    const int ramp_end = std::min(zone_end, zone_begin + window);
    const int r0 = first_note(zone_begin), r1 = first_note(ramp_end);
    const int n = r1 - r0;
    // The ramp is linear over the window's notes and reaches the target on the last one. From 100
    // to 120 over 4 notes, the notes get 105, 110, 115 and 120.
    for (int k = 1; k <= n; ++k) out.tempo[r0 + k - 1] = running + (target - running) * k / n;
    for (int k = r1; k < first_note(zone_end); ++k) out.tempo[k] = target;
    running = target;
  }
  return out;
}

void append_warning(std::string& warning, const std::string& text) {
  // Warnings are joined with a full-width semicolon; the first one gets no separator.
  if (!warning.empty()) warning += "；";
  warning += text;
}

}  // namespace

audio::TimedNoteEvent ScoreEvent::timed() const {
  audio::TimedNoteEvent e(midi, start, duration);
  e.grace = grace;
  e.harmonica_kind = harmonica_kind;
  e.sample_key = sample_key;
  e.hole = hole;
  e.breath = breath;
  return e;
}

void ScorePlayPlan::fill_starts() {
  // The index is filled only once and only when there are events. The writer never starts an event
  // before the last one, so starts stay nondecreasing for upper_bound.
  if (!starts.empty() || events.empty()) return;
  starts.reserve(events.size());
  for (const auto& e : events) starts.push_back(e.start);
}

std::vector<audio::TimedNoteEvent> ScorePlayPlan::timed_events() const {
  std::vector<audio::TimedNoteEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(e.timed());
  return out;
}

std::optional<PlayKey> ScorePlayPlan::note_at(double position) const {
  if (events.empty()) return std::nullopt;
  const double t = std::max(0.0, position);
  // upper_bound finds the first start after t, and the event before it is the latest to have
  // started. With starts 0, 0.5 and 1.0, t = 0.7 picks the event at 0.5.
  const auto it = std::upper_bound(starts.begin(), starts.end(), t);
  if (it == starts.begin()) return std::nullopt;
  const ScoreEvent& e = events[static_cast<std::size_t>(it - starts.begin() - 1)];
  // The event counts only while t is within its end plus 1e-6, so a gap left by a rest returns
  // nothing.
  if (t <= e.end() + 1e-6) return e.key();
  return std::nullopt;
}

std::optional<int> ScorePlayPlan::measure_at(double position) const {
  if (events.empty()) return std::nullopt;
  const double t = std::max(0.0, position);
  const auto it = std::upper_bound(starts.begin(), starts.end(), t);
  if (it == starts.begin()) return std::nullopt;
  // There is no end check, so during a rest this still returns the measure of the event before it.
  return events[static_cast<std::size_t>(it - starts.begin() - 1)].measure;
}

std::optional<double> ScorePlayPlan::measure_start(int measure_index) const {
  for (const auto& e : events)
    if (e.measure >= measure_index) return e.start;
  return std::nullopt;
}

std::string normalize_play_key(std::string_view key) {
  std::string t = text::strip(key);
  // A leading "1=" style prefix is cut at the first '='. A key that cannot be normalized becomes
  // an empty string.
  if (t.starts_with("1")) {
    const auto eq = t.find('=');
    if (eq != std::string::npos) t = text::strip(std::string_view(t).substr(eq + 1));
  }
  try {
    return normalize_key(t);
  } catch (const ValueError&) {
    return {};
  }
}

int tonic_midi(std::string_view key) {
  const int pc = key_pitch_class(normalize_play_key(key));
  // The tonic falls between 65 and 76: pitch classes up to 4 sit from 72 upward, the rest from 60.
  // G (7) gives 67 and D (2) gives 74.
  return pc <= 4 ? 72 + pc : 60 + pc;
}

namespace {
std::optional<int> midi_under_tonic(const Note& note, int tonic) {
  const std::string d = text::strip(note.num);
  // Only a single digit from 1 to 7 sounds; anything else, such as 0, is treated as a rest.
  if (d.size() != 1 || d[0] < '1' || d[0] > '7') return std::nullopt;
  int m = tonic + degree_semitones(d[0]);
  // high2 takes precedence over high. The low and sharp adjustments apply independently of either.
  if (note.high2) m += 24;
  else if (note.high) m += 12;
  if (note.low) m -= 12;
  if (note.sharp) m += 1;
  return m;
}
}  // namespace

std::optional<int> note_midi(const Note& note, std::string_view key) {
  return midi_under_tonic(note, tonic_midi(key));
}

namespace {

// The header's tempo, when it gives a readable one; it then overrides the body's marks.
std::optional<int> header_tempo(const PlayPlanOptions& options) {
  // A header BPM that is absent, empty or unreadable gives none, and the body's marks are used
  // instead.
  if (!options.bpm || options.bpm->empty()) return std::nullopt;
  try {
    return normalize_bpm(*options.bpm);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Every measure of the score in reading order, with the count of notes before it.
struct FlatScore {
  std::vector<FlatMeasure> measures;
  int total_notes = 0;
};

FlatScore flatten(const std::vector<ScoreLine>& lines) {
  FlatScore flat;
  for (const ScoreLine& line : lines)
    for (const Measure& m : line) {
      flat.measures.push_back({&m, flat.total_notes});
      flat.total_notes += static_cast<int>(m.notes.size());
    }
  return flat;
}

// Every note has its tempo and the plan its starting BPM.
TempoTable tempo_of_every_note(const FlatScore& flat, const std::vector<TempoMark>& marks,
                               std::optional<int> header_bpm, ScorePlayPlan& plan) {
  TempoTable table;
  if (header_bpm) {
    // A header tempo overrides every mark. effective_marks stays 0, so finish adds no tempo
    // warnings.
    table.tempo.assign(static_cast<std::size_t>(flat.total_notes), clamp_bpm(*header_bpm));
    plan.bpm = clamp_bpm(*header_bpm);
  } else {
    table = tempo_table(flat.measures, flat.total_notes, marks);
    // The plan's starting BPM is the first note's tempo, rounded half to even.
    plan.bpm = table.tempo.empty() ? DEFAULT_PLAY_BPM
                                   : clamp_bpm(fmtx::round_half_even(table.tempo.front()));
  }
  return table;
}

// The measures in playing order; the plan says how repeats were taken.
std::vector<int> playing_order(const FlatScore& flat, ScorePlayPlan& plan) {
  bool abandoned = false;
  std::vector<int> order = expand_repeats(flat.measures, flat.total_notes, abandoned);
  // A longer order means repeats were expanded. The incomplete-repeat warning appears only when no
  // pair formed at all, but some repeat sign exists.
  if (order.size() > flat.measures.size()) {
    plan.repeat_passes = MAX_REPEAT_PASSES;
  } else if (abandoned) {
    plan.warning = "反复段太长（展开后超过 " + std::to_string(MAX_EXPANDED_NOTES) + " 个音），本次按单遍演奏";
  } else {
    for (const auto& f : flat.measures)
      if (f.measure->repeat_start || f.measure->bar_after == REPEAT_END) {
        plan.warning = "反复记号不完整（|: 与 :| 没配成对），本次按单遍演奏";
        break;
      }
  }
  return order;
}

// Walks the notes in playing order and writes the plan's events and tempo changes: grace
// notes lean on the note after them, tied notes of one pitch sound as one event.
class EventWriter {
 public:
  EventWriter(ScorePlayPlan& plan, const FlatScore& flat, const TempoTable& table)
      : plan_(plan), flat_(flat), table_(table), tonic_(tonic_midi(plan.key)), shown_(plan.bpm) {}

  // Every note up to the length limit has its event; true when the limit cut the score.
  bool write(const std::vector<int>& order) {
    for (const int mi : order) {
      const Measure& m = *flat_.measures[mi].measure;
      for (int slot = 0; slot < static_cast<int>(m.notes.size()); ++slot)
        if (!take(mi, slot, *m.notes[slot])) {
          flush_trailing_graces();
          return true;
        }
    }
    flush_trailing_graces();
    return false;
  }

 private:
  struct PendingGrace {
    int measure, slot, midi;
    const Note* note;
  };

  // False when the note would pass the length limit.
  bool take(int mi, int slot, const Note& note) {
    // Tempo is looked up by flat offset plus slot, so each pass of a repeated measure plays at the
    // same tempos.
    const double tempo = table_.tempo[static_cast<std::size_t>(flat_.measures[mi].offset + slot)];
    const double beat = 60.0 / tempo;
    note_tempo_change(static_cast<int>(fmtx::round_half_even(tempo)));
    const std::optional<int> midi = midi_under_tonic(note, tonic_);
    // A rest breaks any open tie and advances time by at least MIN_NOTE_SECONDS. Pending grace
    // notes keep waiting for the next sounding note.
    if (!midi) {
      ++plan_.rest_count;
      open_tie_.reset();
      t_ += std::max(MIN_NOTE_SECONDS, note.duration * beat);
      return true;
    }
    if (note.grace) {
      // A grace note takes no time here; its place is fixed once the note after it is known.
      pending_.push_back({mi, slot, *midi, &note});
      return true;
    }
    const double length = std::max(MIN_NOTE_SECONDS, note.duration * beat);
    // The limit applies only after the first event, so a first note that is too long still plays.
    // A refusal ends write(), which then flushes any waiting graces.
    if (!plan_.events.empty() && t_ + length > MAX_PLAN_SECONDS) return false;
    if (!pending_.empty()) place_graces_before(length);
    // A tie merges only into a non-grace event of the same pitch; a different pitch starts a new
    // event.
    if (open_tie_ && !plan_.events[*open_tie_].grace && plan_.events[*open_tie_].midi == *midi) {
      plan_.events[*open_tie_].duration += length;
      if (!note.tie_to_next) open_tie_.reset();
    } else {
      add_event(mi, slot, note, *midi, t_, length, false);
      if (note.tie_to_next) open_tie_ = plan_.events.size() - 1;
      else open_tie_.reset();
    }
    t_ += length;
    return true;
  }

  void note_tempo_change(int rounded) {
    if (rounded == shown_) return;
    const bool exists = std::any_of(plan_.tempos.begin(), plan_.tempos.end(),
                                    [&](const auto& p) { return p.first >= t_ - kTempoEps; });
    // No change is recorded at time 0, since plan.bpm covers the start, nor when one is already
    // recorded at or after now. shown_ is updated either way.
    if (t_ > 0 && !exists) plan_.tempos.emplace_back(t_, rounded);
    shown_ = rounded;
  }

  // The waiting grace notes end where the main note of that length starts (or after it).
  void place_graces_before(double length) {
    // Each grace note lasts the smaller of GRACE_SECONDS and half the main note. They are placed
    // back to back, ending at t_, but never start before the last event's start. Two graces of 0.1
    // s with t_ = 2.0 start at 1.8 and 1.9.
    const double e = std::min(GRACE_SECONDS, length / 2);
    const double last_start = plan_.events.empty() ? 0.0 : plan_.events.back().start;
    double s = std::max(last_start, t_ - e * static_cast<double>(pending_.size()));
    for (const auto& g : pending_) {
      add_event(g.measure, g.slot, *g.note, g.midi, s, e, true);
      s += e;
    }
    pending_.clear();
    open_tie_.reset();
    // When clamping pushed the graces past t_, the main note moves to start after them. The tie
    // reset above keeps it from merging into an earlier tied note.
    t_ = std::max(t_, plan_.events.back().end());
  }

  // Grace notes with no main note after them play one after another at the end.
  void flush_trailing_graces() {
    for (const auto& g : pending_) {
      add_event(g.measure, g.slot, *g.note, g.midi, t_, GRACE_SECONDS, true);
      t_ += GRACE_SECONDS;
    }
    pending_.clear();
  }

  void add_event(int measure, int slot, const Note& note, int midi, double start, double duration,
                 bool grace) {
    ScoreEvent e;
    e.measure = measure;
    e.slot = slot;
    e.start = start;
    e.duration = duration;
    e.midi = midi;
    e.grace = grace;
    e.sample_key = sample_key(note);
    if (auto slot_info = harmonica_sample_slot(note, plan_.harmonica_kind)) {
      e.harmonica_kind = slot_info->kind;
      e.hole = slot_info->hole;
      e.breath = slot_info->breath;
      e.slide = slot_info->slide;
      e.playable = slot_info->playable;
      e.native_midi = slot_info->native_midi;
    } else {
      e.harmonica_kind = plan_.harmonica_kind;
      e.playable = false;
    }
    plan_.events.push_back(std::move(e));
  }

  ScorePlayPlan& plan_;
  const FlatScore& flat_;
  const TempoTable& table_;
  const int tonic_;
  std::vector<PendingGrace> pending_;
  std::optional<std::size_t> open_tie_;
  double t_ = 0.0;
  int shown_;
};

// The plan has its length, its closing warnings and its start index.
void finish(ScorePlayPlan& plan, bool cut, bool header_bpm, const TempoTable& table) {
  for (const auto& e : plan.events) plan.seconds = std::max(plan.seconds, e.end());
  if (cut) {
    // Played time is floored and shown as minutes and two-digit seconds: 605.4 s reads as 10 and
    // 05.
    const long played = static_cast<long>(std::floor(plan.seconds));
    char buf[160];
    std::snprintf(buf, sizeof buf, "曲谱超过 %d 分钟，只演奏了前 %ld 分 %02ld 秒",
                  static_cast<int>(MAX_PLAN_SECONDS / 60), played / 60, played % 60);
    append_warning(plan.warning, buf);
  }
  if (std::any_of(plan.events.begin(), plan.events.end(), [](const ScoreEvent& e) { return !e.playable; }))
    append_warning(plan.warning, "有音位在当前琴型上无法用口琴采样，将用示意音代替");
  // Tempo warnings cover body marks only. c counts the effective marks other than gradual ones
  // that made no change.
  if (!header_bpm && table.effective_marks > 0) {
    const int n = table.gradual_without_effect;
    if (n > 0) append_warning(plan.warning, "渐变的目标和当时速度相同，没有变化（" + std::to_string(n) + " 处）");
    const int c = table.effective_marks - n;
    if (c > 0) append_warning(plan.warning, "已按谱面变速演奏（" + std::to_string(c) + " 处换速）");
  }
  plan.note_count = static_cast<int>(plan.events.size());
  plan.fill_starts();
}

ScorePlayPlan build(const std::vector<ScoreLine>& lines, const std::vector<TempoMark>& marks,
                    const PlayPlanOptions& options) {
  ScorePlayPlan plan;
  const std::optional<int> header_bpm = header_tempo(options);
  plan.key = normalize_play_key(options.key);
  plan.time_signature = options.time_signature;
  plan.harmonica_kind = resolve_kind(options.harmonica_kind);

  const FlatScore flat = flatten(lines);
  // With no measures, the plan carries only a BPM, from the header or the default, and an error.
  if (flat.measures.empty()) {
    plan.bpm = clamp_bpm(header_bpm.value_or(DEFAULT_PLAY_BPM));
    plan.error = "谱面里还没有小节";
    return plan;
  }
  const TempoTable table = tempo_of_every_note(flat, marks, header_bpm, plan);
  const std::vector<int> order = playing_order(flat, plan);
  const bool cut = EventWriter(plan, flat, table).write(order);
  if (plan.events.empty()) {
    // A score of rests only yields no events; its recorded tempo changes are cleared too.
    plan.tempos.clear();
    plan.error = "谱面里没有能发声的音（只有休止符？）";
    return plan;
  }
  finish(plan, cut, header_bpm.has_value(), table);
  return plan;
}

}  // namespace

ScorePlayPlan build_play_plan(const ParsedScore& parsed, const PlayPlanOptions& options) {
  return build(parsed.lines, parsed.tempo_marks, options);
}

ScorePlayPlan build_play_plan(const std::vector<ScoreLine>& lines, const PlayPlanOptions& options) {
  // This overload has no tempo marks, so tempo comes only from the header or DEFAULT_PLAY_BPM.
  return build(lines, {}, options);
}

std::optional<ScorePlayPlan> slice_measures(const ScorePlayPlan* plan, double start_measure, double count) {
  if (!plan || plan->events.empty()) return std::nullopt;
  // A non-finite or fractional start or count gives no plan. A negative start becomes 0 and a
  // count below 1 becomes 1.
  if (!std::isfinite(start_measure) || !std::isfinite(count) || std::trunc(start_measure) != start_measure ||
      std::trunc(count) != count)
    return std::nullopt;
  const long long lo = std::max(0LL, static_cast<long long>(start_measure));
  const long long n = std::max(1LL, static_cast<long long>(count));
  ScorePlayPlan out;
  for (const auto& e : plan->events)
    if (e.measure >= lo && e.measure <= lo + n - 1) out.events.push_back(e);
  if (out.events.empty()) return std::nullopt;
  // The first kept event moves to time zero. Tempo changes, warnings and errors are not carried
  // into the slice.
  const double shift = out.events.front().start;
  for (auto& e : out.events) {
    e.start -= shift;
    out.seconds = std::max(out.seconds, e.end());
  }
  out.bpm = plan->bpm;
  out.key = plan->key;
  out.time_signature = plan->time_signature;
  out.repeat_passes = plan->repeat_passes;
  out.harmonica_kind = plan->harmonica_kind;
  out.note_count = static_cast<int>(out.events.size());
  out.fill_starts();
  return out;
}

}  // namespace numbra::app
