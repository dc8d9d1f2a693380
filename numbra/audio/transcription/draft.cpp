#include "numbra/audio/transcription/draft.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <new>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "numbra/config/limits.h"
#include "numbra/audio/transcription/chords.h"
#include "numbra/audio/transcription/harmony_downbeat.h"
#include "numbra/audio/transcription/lone_line.h"
#include "numbra/audio/transcription/melody.h"
#include "numbra/audio/transcription/melody_close.h"
#include "numbra/audio/transcription/numbra_map.h"
#include "numbra/audio/transcription/quantize.h"
#include "numbra/audio/transcription/tempo_level.h"
#include "numbra/audio/io/decode.h"
#include "numbra/audio/span.h"
#include "numbra/audio/transcription/trim.h"
#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/json.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace {

constexpr const char* NO_NOTES = "没有识别出任何音符。换一段更清晰的录音，或改用「高精度」引擎试试。";

void check_cancel(const DraftRun& run, const char* phase) {
  if (run.cancel && run.cancel->is_set()) throw AudioCancelled(phase);
}

void report(const DraftRun& run, const char* stage) {
  if (!run.progress) return;
  for (const DraftPhase& p : DRAFT_PHASES)
    if (std::string(p.name) == stage) run.progress(stage, p.fraction);
}

std::string base_name(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string stem_of(const std::string& path) {
  std::string name = base_name(path);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

const PitchRange* find_range(const std::string& name) {
  for (const PitchRange& r : RANGES)
    if (name == r.key) return &r;
  return nullptr;
}

}  // namespace

std::vector<std::string> range_labels() {
  std::vector<std::string> out;
  for (const PitchRange& r : RANGES) out.push_back(r.label);
  return out;
}

DraftOptions::DraftOptions(const DraftFields& fields) : f_(fields) {
  auto fail = [](const std::string& message) { return AudioError(message, PHASE_OPTIONS); };
  bool engine_known = false;
  for (const EngineSpec& s : engine_specs()) engine_known = engine_known || s.id == f_.engine;
  if (!engine_known) throw fail("没有这个转谱引擎：" + f_.engine);
  if (f_.grid != 0.5 && f_.grid != 0.25) throw fail("量化网格只能是 1/8 或 1/16，收到 " + fmtx::float_repr(f_.grid));
  if (!find_range(f_.range)) {
    std::vector<std::string> keys;
    for (const PitchRange& r : RANGES) keys.push_back(r.key);
    throw fail(fmt::format("没有这个音区选项：{}（可选 {}）", f_.range, text::join_list(keys)));
  }
  const bool metre_ok = f_.time_signature == "2/4" || f_.time_signature == "3/4" || f_.time_signature == "4/4" ||
                        f_.time_signature == "6/8";
  if (!metre_ok) throw fail("不支持的拍号：" + f_.time_signature);
  if (f_.measures_per_line != 2 && f_.measures_per_line != 4 && f_.measures_per_line != 8)
    throw fail(fmt::format("每行小节只能是 2 / 4 / 8，收到 {}", f_.measures_per_line));
  if (!std::isfinite(f_.bpm)) throw fail("BPM 不是数字：" + fmtx::float_repr(f_.bpm));
  const double bpm = fmtx::round_half_even(f_.bpm);
  if (bpm < SCORE_BPM_MIN || bpm > SCORE_BPM_MAX) throw fail(fmt::format("BPM 要在 30–300 之间，收到 {}", static_cast<long long>(bpm)));
  f_.bpm = bpm;
  const double start = f_.start_seconds.value_or(0.0);
  if (start < 0) throw fail("片段起点不能是负数：" + fmtx::format_g(start) + " 秒");
  if (f_.end_seconds) {
    try {
      f_.end_seconds = normalize_span(start, f_.end_seconds).second;
    } catch (const ValueError& e) {
      throw fail(e.what());
    }
  }
  f_.start_seconds = start;
}

DraftOptions DraftOptions::with_changes(const std::function<void(DraftFields&)>& change) const {
  DraftFields f = f_;
  if (change) change(f);
  return DraftOptions(f);
}

Json DraftOptions::to_dict() const {
  Json d;
  d["engine"] = f_.engine;
  d["grid"] = f_.grid;
  d["range"] = f_.range;
  d["title"] = f_.title;
  d["tonic_pc"] = f_.tonic_pc;
  d["mode"] = f_.mode;
  d["bpm"] = bpm();
  d["time_signature"] = f_.time_signature;
  d["measures_per_line"] = f_.measures_per_line;
  d["max_seconds"] = f_.max_seconds;
  d["downbeat_sec"] = f_.downbeat_sec;
  d["onset_threshold"] = f_.onset_threshold;
  d["frame_threshold"] = f_.frame_threshold;
  d["trim_intro"] = f_.trim_intro;
  d["start_seconds"] = start_seconds();
  d["end_seconds"] = json::or_null(f_.end_seconds);
  return d;
}

std::pair<std::optional<int>, std::optional<int>> range_bounds(const std::string& name) {
  const PitchRange* r = find_range(name);
  if (!r) throw AudioError("没有这个音区选项：" + name, PHASE_OPTIONS);
  return {r->low, r->high};
}

namespace {

// The kept bars after a changed cut.
void recut(TrimResult& trimmed, const QuantizedScore& q, int head, int tail) {
  if (head == trimmed.head && tail == trimmed.tail) return;
  trimmed.head = head;
  trimmed.tail = tail;
  trimmed.score = q;
  trimmed.score.measures.assign(q.measures.begin() + head, q.measures.end() - tail);
}

// Narrows a cut to the bars that hold no note when the cut bars are no flourish set apart from
// a recurring theme: when fewer than half of the sounding bars recur often enough to be
// typical (a tune played once or twice has hardly any typical bar, and its first and last
// bars are then cut as if they were an intro).
void keep_sounding_bars(TrimResult& trimmed, const QuantizedScore& q, int tonic, const KeyMapping& mapping) {
  const std::vector<std::string> signatures = bar_signatures(q, tonic, mapping);
  const std::vector<int> counts = typicality(signatures);
  int sounding = 0, typical = 0;
  for (std::size_t i = 0; i < signatures.size(); ++i)
    if (!signatures[i].empty()) ++sounding, typical += counts[i] >= TRIM_MIN_SIMILAR ? 1 : 0;
  if (2 * typical >= sounding) return;
  const int n = static_cast<int>(signatures.size());
  int head = 0, tail = 0;
  while (head < trimmed.head && signatures[static_cast<std::size_t>(head)].empty()) ++head;
  while (tail < trimmed.tail && signatures[static_cast<std::size_t>(n - 1 - tail)].empty()) ++tail;
  recut(trimmed, q, head, tail);
}

// Narrows a cut to the bars at each end that recur nowhere in the kept stretch: a flourish is
// played once, while the first and last bars of a tune played twice or more come back in
// every pass, only too few times to count as typical. The last bar of the last pass lacks the
// pickup that leads into the next pass elsewhere, so it recurs when it opens a kept bar; the
// first bar, likewise, when it closes one.
// A signature with runs of one head written once and without octave marks: a held last note
// that the transcription reports again as it rings on is still the bar it ends, and a note
// taken an octave off (or a bass note taken into the line) leaves the bar's shape.
std::string bar_shape(const std::string& signature) {
  std::string out, previous, head;
  std::istringstream in(signature);
  while (in >> head) {
    std::erase_if(head, [](char c) { return c == '\'' || c == ','; });
    if (head == previous) continue;
    if (!out.empty()) out += ' ';
    out += head;
    previous = head;
  }
  return out;
}

// Every bar's shape.
std::vector<std::string> bar_shapes(const QuantizedScore& q, int tonic, const KeyMapping& mapping) {
  std::vector<std::string> shapes = bar_signatures(q, tonic, mapping);
  for (std::string& s : shapes) s = bar_shape(s);
  return shapes;
}

void keep_recurring_bars(TrimResult& trimmed, const QuantizedScore& q, int tonic, const KeyMapping& mapping) {
  const std::vector<std::string> signatures = bar_shapes(q, tonic, mapping);
  const int n = static_cast<int>(signatures.size());
  auto recurs = [&](int bar, bool last) {
    const std::string& own = signatures[static_cast<std::size_t>(bar)];
    if (own.empty()) return false;
    for (int j = trimmed.head; j < n - trimmed.tail; ++j) {
      const std::string& kept = signatures[static_cast<std::size_t>(j)];
      if (similarity(own, kept) >= TRIM_SIMILARITY) return true;
      if (kept.size() <= own.size()) continue;
      const bool opens = kept.compare(0, own.size(), own) == 0 && kept[own.size()] == ' ';
      const bool closes = kept.compare(kept.size() - own.size(), own.size(), own) == 0 &&
                          kept[kept.size() - own.size() - 1] == ' ';
      if (last ? opens : closes) return true;
    }
    return false;
  };
  int head = 0, tail = 0;
  while (head < trimmed.head && !recurs(head, false)) ++head;
  while (tail < trimmed.tail && !recurs(n - 1 - tail, true)) ++tail;
  recut(trimmed, q, head, tail);
}

// A cut may not split what the tune holds together: a note tied over the cut line (the kept
// draft would end on a tie into nothing, or begin with a note's tail), and a pickup (the last
// bar before the kept ones opening with rests for half the bar or more, then sounding up to
// the bar line) that leads into the first kept bar.
void keep_whole_notes_and_pickup(TrimResult& trimmed, const QuantizedScore& q) {
  const auto& m = q.measures;
  const int n = static_cast<int>(m.size());
  auto ties_over = [&](int bar) { return !m[bar].items.empty() && m[bar].items.back().tie_to_next; };
  auto pickup = [&](int bar) {
    const auto& items = m[bar].items;
    double rest = 0.0;
    std::size_t i = 0;
    for (; i < items.size() && items[i].is_rest(); ++i) rest += items[i].duration;
    return i < items.size() && !items.back().is_rest() && rest >= 0.5 * q.beats_per_bar - 1e-6;
  };
  int head = trimmed.head, tail = trimmed.tail;
  while (head > 0 && ties_over(head - 1)) --head;
  if (head > 0 && pickup(head - 1)) --head;
  while (head > 0 && ties_over(head - 1)) --head;
  while (tail > 0 && ties_over(n - 1 - tail)) --tail;
  recut(trimmed, q, head, tail);
}

// The written heads (octave marks left out) and the in-bar beats of the notes that start in
// `bar`; a tied continuation starts nothing.
struct BarOnsets {
  std::vector<std::string> heads;
  std::vector<double> beats;
  std::vector<double> lengths;  // within the bar
  std::vector<int> midis;
};

BarOnsets bar_onsets(const QuantizedScore& q, int bar, const KeyMapping& mapping) {
  BarOnsets out;
  const auto& m = q.measures;
  bool continued = bar > 0 && !m[bar - 1].items.empty() && m[bar - 1].items.back().tie_to_next;
  for (const QuantItem& it : m[bar].items) {
    if (!it.is_rest() && !continued) {
      std::string head = note_head(*it.midi, mapping);
      std::erase_if(head, [](char c) { return c == '\'' || c == ','; });
      out.heads.push_back(head);
      out.beats.push_back(it.start - m[bar].start);
      out.lengths.push_back(it.duration);
      out.midis.push_back(*it.midi);
    } else if (!it.is_rest() && !out.lengths.empty()) {
      out.lengths.back() += it.duration;
    }
    continued = !it.is_rest() && it.tie_to_next;
  }
  return out;
}

// A bar's onsets with the last note's re-strikes folded into it: the transcription reports a
// held last note again as it rings on.
BarOnsets ringing_folded(BarOnsets b) {
  for (std::size_t n = b.midis.size(); n >= 2 && b.midis[n - 1] == b.midis[n - 2] && b.lengths[n - 2] >= 1.0 - 1e-6; --n) {
    b.lengths[n - 2] += b.lengths[n - 1];
    b.heads.pop_back(), b.beats.pop_back(), b.lengths.pop_back(), b.midis.pop_back();
  }
  return b;
}

// Semitones beyond the kept line's compass a held final note of the home triad may lie.
constexpr int FINAL_NOTE_REACH = 7;

// The lowest and highest pitch of the bars kept between a cut of head and tail bars.
std::pair<int, int> line_compass(const QuantizedScore& q, int head, int tail) {
  int low = 127, high = 0;
  for (int b = head; b < static_cast<int>(q.measures.size()) - tail; ++b)
    for (const QuantItem& it : q.measures[static_cast<std::size_t>(b)].items)
      if (!it.is_rest()) low = std::min(low, *it.midi), high = std::max(high, *it.midi);
  return {low, high};
}

// A line may close on its 5 (or 3) above or below all it played before: a note of the home
// triad (of the major or its relative minor) within a fifth of the compass, or one the
// transcription took an octave off (a long last note is where it most often does).
bool is_home_close(int midi, int tonic, std::pair<int, int> compass) {
  const int degree = ((midi - tonic) % 12 + 12) % 12;
  const bool home = degree == 0 || degree == 4 || degree == 7 || degree == 9;
  const auto [low, high] = compass;
  const bool near = midi >= low - FINAL_NOTE_REACH && midi <= high + FINAL_NOTE_REACH;
  const bool octave_off = (midi + 12 >= low && midi + 12 <= high) || (midi - 12 >= low && midi - 12 <= high);
  return home && (near || octave_off);
}

// Widens a cut back over the bars at each end that carry the phrase on as it goes elsewhere,
// only their outermost note told apart: an ending that comes back with another cadence note,
// or an opening whose first note was taken wrong. The next bar inward must be like the one
// next to a kept bar of the same rhythm whose notes agree but for that outermost one, or, at
// the end, whose rhythm it closes on in other notes, onto a held note of the home triad. A
// bar after the kept line that holds one pitch from its downbeat, within the line's compass
// or a home close, is the line's final note (held, re-struck as it rings, or drawn out by a
// ritardando), not a flourish.
void keep_phrase_ends(TrimResult& trimmed, const QuantizedScore& q, int tonic, const KeyMapping& mapping) {
  KeyMapping m = mapping;
  m.tonic_pc = tonic;
  const std::vector<std::string> shapes = bar_shapes(q, tonic, mapping);
  const int n = static_cast<int>(shapes.size());
  std::vector<BarOnsets> onsets;
  for (int b = 0; b < n; ++b) onsets.push_back(bar_onsets(q, b, m));
  int head = trimmed.head, tail = trimmed.tail;
  auto compass = [&] { return line_compass(q, head, tail); };
  auto home_close = [&](int midi) { return is_home_close(midi, tonic, compass()); };
  // The last pass's cadence may come in other notes on the closing bar's rhythm: its last
  // note held longer than any other of the bar (or as long, with the bar silent after it),
  // and a home close.
  auto cadence = [&](int bar) {
    const BarOnsets own = ringing_folded(onsets[static_cast<std::size_t>(bar)]);
    if (own.heads.size() < 2) return false;
    const auto& items = q.measures[static_cast<std::size_t>(bar)].items;
    const double longest = *std::max_element(own.lengths.begin(), own.lengths.end() - 1);
    const bool rests_after = items.back().is_rest();
    if (longest > own.lengths.back() + 1e-6 || (longest > own.lengths.back() - 1e-6 && !rests_after)) return false;
    auto last = std::find_if(items.rbegin(), items.rend(), [](const QuantItem& it) { return !it.is_rest(); });
    return last != items.rend() && home_close(*last->midi);
  };
  // step is the way out of the kept stretch: +1 at the tail, -1 at the head.
  auto carries_on = [&](int bar, int step) {
    const BarOnsets& seen = onsets[static_cast<std::size_t>(bar)];
    const BarOnsets own = step > 0 ? ringing_folded(seen) : seen;
    const int inner = bar - step;
    if (own.heads.empty() || shapes[static_cast<std::size_t>(inner)].empty()) return false;
    for (int j = head; j < n - tail; ++j) {
      const int before = j - step;
      if (j == bar || before < 0 || before >= n || before == inner) continue;
      if (similarity(shapes[static_cast<std::size_t>(inner)], shapes[static_cast<std::size_t>(before)]) < TRIM_SIMILARITY)
        continue;
      const BarOnsets& other = onsets[static_cast<std::size_t>(j)];
      const std::size_t k = own.heads.size(), o = other.heads.size();
      // Elsewhere the close may have lost its last notes to the transcription: the bar opens
      // as that one does and ends in a cadence.
      if (step > 0 && o > 0 && o < k && std::equal(other.beats.begin(), other.beats.end(), own.beats.begin()) &&
          std::equal(other.heads.begin(), other.heads.end(), own.heads.begin()) && cadence(bar))
        return true;
      // Elsewhere the bar may go on into the pickup of a next pass (tail), or hold the end of
      // the pass before its pickup (head).
      const std::size_t extra = o - std::min(k, o);
      if (o < k || (extra > 0 && k < 2)) continue;
      const std::size_t at = step > 0 ? 0 : extra;
      if (!std::equal(own.beats.begin(), own.beats.end(), other.beats.begin() + static_cast<long>(at))) continue;
      const auto from = other.heads.begin() + static_cast<long>(at);
      if (step > 0 ? std::equal(own.heads.begin(), own.heads.end() - 1, from) || cadence(bar)
                   : std::equal(own.heads.begin() + 1, own.heads.end(), from + 1))
        return true;
    }
    return false;
  };
  auto final_note = [&](int bar) {
    const auto& items = q.measures[static_cast<std::size_t>(bar)].items;
    if (items.empty() || items.front().is_rest() || shapes[static_cast<std::size_t>(bar - 1)].empty()) return false;
    for (const QuantItem& it : items)
      if (!it.is_rest() && *it.midi != *items.front().midi) return false;
    const auto [low, high] = compass();
    const int held = *items.front().midi;
    return (held >= low && held <= high) || home_close(held);
  };
  while (tail > 0 && tail < n && (final_note(n - tail) || carries_on(n - tail, 1))) --tail;
  while (head > 0 && head < n && carries_on(head - 1, -1)) --head;
  recut(trimmed, q, head, tail);
}

// A flourish runs: four notes or more of one length, a beat or shorter, each a step or a leap
// on from the one before in one direction (a scale or an arpeggio).
bool runs(const QuantMeasure& bar) {
  std::vector<const QuantItem*> notes;
  for (const QuantItem& it : bar.items)
    if (!it.is_rest()) notes.push_back(&it);
  int longest = 1, length = 1, direction = 0;
  for (std::size_t i = 1; i < notes.size(); ++i) {
    const int step = *notes[i]->midi - *notes[i - 1]->midi;
    const int d = step > 0 ? 1 : step < 0 ? -1 : 0;
    const bool like = std::abs(notes[i]->duration - notes[i - 1]->duration) < 1e-6 && notes[i]->duration <= 1.0 + 1e-6;
    const bool on = d != 0 && (length == 1 || d == direction) && like;
    length = on ? length + 1 : (d != 0 && like ? 2 : 1);
    direction = d;
    longest = std::max(longest, length);
  }
  return longest >= 4;
}

// Widens a cut back over end bars that sound like the tune: every note within the kept line's
// compass and no run among them. What the repetition rule cuts as an intro or an outro is then
// only what sets itself apart from the tune as a flourish does, by its range or its run.
void keep_plain_end_bars(TrimResult& trimmed, const QuantizedScore& q) {
  const int n = static_cast<int>(q.measures.size());
  int head = trimmed.head, tail = trimmed.tail;
  auto plain = [&](int bar) {
    const auto [low, high] = line_compass(q, head, tail);
    const auto& items = q.measures[static_cast<std::size_t>(bar)].items;
    bool sounding = false;
    for (const QuantItem& it : items) {
      if (it.is_rest()) continue;
      sounding = true;
      if (*it.midi < low || *it.midi > high) return false;
    }
    return sounding && !runs(q.measures[static_cast<std::size_t>(bar)]);
  };
  while (tail > 0 && plain(n - tail)) --tail;
  while (head > 0 && plain(head - 1)) --head;
  recut(trimmed, q, head, tail);
}

// The notes of a bar from `from` to `to` beats made rests, eighths and shorter joined into
// whole beats where they pair up on one.
void silence(QuantMeasure& bar, double from, double to) {
  std::vector<QuantItem> out;
  for (QuantItem it : bar.items) {
    const double at = it.start - bar.start;
    if (at > from - 1e-6 && at < to - 1e-6) {
      it = QuantItem{std::nullopt, it.start, it.duration};
      if (!out.empty()) out.back().tie_to_next = false;
    }
    if (!out.empty() && out.back().is_rest() && it.is_rest() && out.back().duration == it.duration &&
        it.duration <= 0.5 && std::fmod(out.back().start - bar.start, 2 * it.duration) < 1e-6) {
      out.back().duration *= 2;
      continue;
    }
    out.push_back(it);
  }
  bar.items = std::move(out);
}

// A lead-in run may end in the bar that holds the tune's pickup. When the last notes of the
// bar before the kept stretch are, by head and beat, those that close the bar before a later
// pass's opening bar (the first of them perhaps in another head), that bar is kept as the
// pickup bar with the run's notes made rests.
void keep_pickup_after_lead_in(TrimResult& trimmed, const QuantizedScore& q, int tonic, const KeyMapping& mapping) {
  KeyMapping m = mapping;
  m.tonic_pc = tonic;
  const int head = trimmed.head, n = static_cast<int>(q.measures.size());
  // A first kept bar that opens with rests is the pickup's bar already.
  if (head == 0 || q.measures[static_cast<std::size_t>(head)].items.empty() ||
      q.measures[static_cast<std::size_t>(head)].items.front().is_rest())
    return;
  const std::vector<std::string> shapes = bar_shapes(q, tonic, mapping);
  const BarOnsets lead = bar_onsets(q, head - 1, m);
  if (lead.heads.empty() || shapes[static_cast<std::size_t>(head)].empty()) return;
  std::size_t shared = 0;
  for (int j = head + 1; j < n - trimmed.tail; ++j) {
    if (similarity(shapes[static_cast<std::size_t>(j)], shapes[static_cast<std::size_t>(head)]) < TRIM_SIMILARITY)
      continue;
    const BarOnsets before = bar_onsets(q, j - 1, m);
    std::size_t k = 0;
    while (k < lead.heads.size() && k < before.heads.size() &&
           lead.heads[lead.heads.size() - 1 - k] == before.heads[before.heads.size() - 1 - k] &&
           std::abs(lead.beats[lead.beats.size() - 1 - k] - before.beats[before.beats.size() - 1 - k]) < 1e-6)
      ++k;
    // The pickup's first note may be taken wrong: one more note on the same beat, where the
    // note before it elsewhere is held over the run's note before it.
    const std::size_t li = lead.heads.size() - 1 - k, bi = before.heads.size() - 1 - k;
    if (k > 0 && k < lead.heads.size() && k < before.heads.size() && std::abs(lead.beats[li] - before.beats[bi]) < 1e-6 &&
        (li == 0 || std::none_of(before.beats.begin(), before.beats.end(),
                                 [&](double b) { return std::abs(b - lead.beats[li - 1]) < 1e-6; })))
      ++k;
    shared = std::max(shared, k);
  }
  if (shared == 0) return;
  recut(trimmed, q, head - 1, trimmed.tail);
  // A lead-in within that one bar leaves nothing cut: the draft stays whole.
  if (trimmed.head > 0 || trimmed.tail > 0)
    silence(trimmed.score.measures.front(), 0.0, lead.beats[lead.beats.size() - shared]);
}

// An outro run may begin in the bar that holds the tune's close (a tune in two drafted in
// four, its bars half a drafted bar off). When the first notes of the bar after the kept
// stretch are, by head and beat, those that open the bar after an earlier bar like the last
// kept one, and they fill half the bar or more and end on a held note, that bar is kept as the close with the run's notes made rests.
void keep_close_before_outro(TrimResult& trimmed, const QuantizedScore& q, int tonic, const KeyMapping& mapping) {
  KeyMapping m = mapping;
  m.tonic_pc = tonic;
  const int cut = static_cast<int>(q.measures.size()) - trimmed.tail;  // the first bar cut
  const auto& items = q.measures[static_cast<std::size_t>(cut)].items;
  if (cut <= trimmed.head || items.empty() || items.front().is_rest()) return;
  const std::vector<std::string> shapes = bar_shapes(q, tonic, mapping);
  const BarOnsets close = bar_onsets(q, cut, m);
  if (close.heads.empty() || shapes[static_cast<std::size_t>(cut - 1)].empty()) return;
  const std::pair<int, int> compass = line_compass(q, trimmed.head, trimmed.tail);
  std::size_t shared = 0;
  for (int j = trimmed.head + 1; j < cut - 1; ++j) {
    if (similarity(shapes[static_cast<std::size_t>(j - 1)], shapes[static_cast<std::size_t>(cut - 1)]) < TRIM_SIMILARITY)
      continue;
    const BarOnsets after = bar_onsets(q, j, m);
    std::size_t k = 0;
    while (k < close.heads.size() && k < after.heads.size() && close.heads[k] == after.heads[k] &&
           std::abs(close.beats[k] - after.beats[k]) < 1e-6)
      ++k;
    // The last pass may close in another note on that beat: a held note of the home triad.
    if (k < close.heads.size() && k < after.heads.size() && std::abs(close.beats[k] - after.beats[k]) < 1e-6 &&
        close.lengths[k] >= 1.0 - 1e-6 && is_home_close(close.midis[k], tonic, compass))
      ++k;
    // A close that ends short of half the bar still ends the line when its last note is a
    // held note of the home triad cut short by a shorter one: a stray note the transcription
    // heard as it rang (a partial taken for a note). A run as long a note goes on from it.
    const double filled = k < close.heads.size() ? close.beats[k] : q.beats_per_bar;
    const bool held = k > 0 && close.lengths[k - 1] >= 1.0 - 1e-6;
    const bool stray = held && k < close.heads.size() && close.lengths[k] < close.lengths[k - 1] - 1e-6 &&
                       is_home_close(close.midis[k - 1], tonic, compass);
    if (held && (filled >= 0.5 * q.beats_per_bar - 1e-6 || stray)) shared = std::max(shared, k);
  }
  if (shared == 0) return;
  recut(trimmed, q, trimmed.head, trimmed.tail - 1);
  if (shared < close.heads.size()) silence(trimmed.score.measures.back(), close.beats[shared], q.beats_per_bar);
}

}  // namespace

double place_downbeat(double downbeat, double first_start, double bar) {
  if (!(bar > 0.0)) return downbeat;
  if (downbeat < first_start - bar) return downbeat + std::ceil((first_start - bar - downbeat) / bar) * bar;
  if (downbeat > first_start + bar) return downbeat - std::ceil((downbeat - first_start - bar) / bar) * bar;
  return downbeat;
}

NumbraDraft draft_from_file(const std::string& path, const std::optional<DraftOptions>& given, const DraftRun& run) {
  const DraftOptions options = given.value_or(DraftOptions{});
  if (auto problem = audio_path_problem(path, "（空）")) throw AudioError(*problem, PHASE_TRANSCRIBE);
  check_cancel(run, PHASE_BEFORE_TRANSCRIBE);
  report(run, PHASE_TRANSCRIBE);
  const auto t0 = std::chrono::steady_clock::now();

  TranscribeRequest req;
  req.path = path;
  req.engine = options.engine();
  req.max_seconds = options.max_seconds();
  req.start_seconds = options.start_seconds();
  req.end_seconds = options.end_seconds();
  req.cancel = run.cancel;
  if (options.engine() == LIGHT)
    req.options = {{"onset_threshold", options.onset_threshold()}, {"frame_threshold", options.frame_threshold()}};
  if (run.progress)
    req.progress = [&run](double f) { run.progress(PHASE_TRANSCRIBE, 0.06 + 0.70 * std::clamp(f, 0.0, 1.0)); };
  Transcription tr;
  try {
    tr = transcribe(req);
  } catch (const AudioError&) {
    throw;
  } catch (const ValueError& e) {
    throw AudioError(std::string("转谱失败：") + e.what(), PHASE_TRANSCRIBE);
  } catch (const std::bad_alloc& e) {
    throw AudioError(std::string("转谱失败：") + e.what(), PHASE_TRANSCRIBE);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  check_cancel(run, PHASE_TRANSCRIBE);

  std::vector<std::string> comments = {fmt::format("转谱用时 {:.1f} 秒 · {} 个音符", seconds, tr.note_count())};
  if (options.end_seconds())
    comments.push_back(fmt::format("只转谱了 {}–{} 这段音频", format_clock(options.start_seconds()),
                                   format_clock(*options.end_seconds())));
  else if (options.start_seconds() != 0.0)
    comments.push_back(fmt::format("只转谱了 {} 之后的音频", format_clock(options.start_seconds())));
  return draft_from_transcription(tr, options, path, comments, run);
}

NumbraDraft draft_from_transcription(const std::optional<Transcription>& tr, const DraftOptions& options,
                                     const std::string& source, const std::vector<std::string>& extra_comments,
                                     const DraftRun& run) {
  if (!tr) throw AudioError("没有转谱结果", PHASE_TRANSCRIBE);
  if (tr->notes.empty()) throw AudioError(NO_NOTES, PHASE_TRANSCRIBE);
  return draft_from_notes(tr->notes, options, text::strip(source).empty() ? tr->path : source, extra_comments, run);
}

namespace {

// Stage 1: the notes within the chosen pitch range.
std::vector<NoteEvent> notes_in_range(const std::vector<NoteEvent>& notes, const DraftOptions& options) {
  auto [low, high] = range_bounds(options.range());
  std::vector<NoteEvent> in_range;
  for (const NoteEvent& n : notes)
    if ((!low || n.midi >= *low) && (!high || n.midi <= *high)) in_range.push_back(n);
  if (in_range.empty()) {
    std::string label = find_range(options.range())->label;
    throw AudioError("所选音区（" + label + "）里一个音都没有。把音区改成「自动」再试。", PHASE_MELODY);
  }
  return in_range;
}

// Stage 2: the melody line, its close where that needs no beat grid, and its notes begun with
// the chords struck under them.
std::vector<NoteEvent> melody_line(const std::vector<NoteEvent>& in_range, const DraftRun& run,
                                   std::vector<TraceEntry>& trace) {
  report(run, PHASE_MELODY);
  check_cancel(run, PHASE_MELODY);
  std::vector<NoteEvent> melody = extract_melody(in_range);
  if (melody.empty())
    throw AudioError(fmt::format("识别到 {} 个音，但没提取出稳定的旋律线。这段音频可能太短、或者主要是打击乐。",
                                 in_range.size()),
                     PHASE_MELODY);
  return start_with_chord(close_line(std::move(melody), in_range, &trace), in_range);
}

// The beat grid of the options.
struct Grid {
  double beats_per_bar;
  double seconds_per_beat;
  double bar() const { return beats_per_bar * seconds_per_beat; }
};

// Stage 3: the bars, their metre and where they begin. The beat's period is fitted to the
// melody's onsets (within four percent; the score keeps the tempo given) and the analysed
// downbeat aligned to them (at most half a beat); a metre that is the analysis's may be settled
// by the melody's long notes (3/4 or 4/4); the downbeat is settled against the chord changes
// (half a bar) and the melody's long and final notes (whole beats), then moved by whole bars to
// within one bar of the first melody note, so a pickup opens an incomplete first bar.
struct Bars {
  Grid grid;
  std::string metre;
  double downbeat;
};

Bars bar_lines(const std::vector<NoteEvent>& in_range, const std::vector<NoteEvent>& melody,
               const DraftOptions& options, int bpm) {
  Bars bars{{beats_per_bar(options.time_signature()), 60.0 / bpm}, options.time_signature(), 0.0};
  Grid& grid = bars.grid;
  double first_start = melody.front().start;
  for (const NoteEvent& n : melody) first_start = std::min(first_start, n.start);
  std::set<std::pair<double, int>> in_melody;
  for (const NoteEvent& n : melody) in_melody.insert({n.start, n.midi});
  std::vector<NoteEvent> accompaniment;
  for (const NoteEvent& n : in_range)
    if (!in_melody.count({n.start, n.midi})) accompaniment.push_back(n);
  grid.seconds_per_beat = fit_beat_period(melody, options.downbeat_sec(), grid.seconds_per_beat);
  double downbeat = align_beats_to_onsets(melody, options.downbeat_sec(), grid.seconds_per_beat);
  if (options.metre_from_analysis() && (bars.metre == "3/4" || bars.metre == "4/4")) {
    const BarMetre settled =
        settle_metre(melody, downbeat, static_cast<int>(std::lround(grid.beats_per_bar)), grid.seconds_per_beat);
    if (settled.beats_per_bar != std::lround(grid.beats_per_bar)) {
      bars.metre = settled.beats_per_bar == 3 ? "3/4" : "4/4";
      grid.beats_per_bar = settled.beats_per_bar;
      downbeat = settled.downbeat;
    }
  }
  downbeat = settle_half_bar(accompaniment, downbeat, grid.beats_per_bar, grid.seconds_per_beat);
  downbeat = settle_bar_phase(melody, accompaniment, downbeat, grid.beats_per_bar, grid.seconds_per_beat);
  bars.downbeat = place_downbeat(downbeat, first_start, grid.bar());
  return bars;
}

// Stage 4: the melody on the beat grid.
QuantizedScore quantized_melody(const std::vector<NoteEvent>& melody, const DraftOptions& options, const Grid& grid,
                                double downbeat, const DraftRun& run) {
  report(run, PHASE_QUANTIZE);
  check_cancel(run, PHASE_QUANTIZE);
  try {
    return quantize(melody, grid.beats_per_bar, grid.seconds_per_beat, options.grid(), downbeat);
  } catch (const ValueError& e) {
    throw AudioError(e.what(), PHASE_QUANTIZE);
  }
}

// Stage 5: the key folded to its relative major and the octave anchor of the melody.
KeyMapping melody_mapping(const std::vector<NoteEvent>& melody, const DraftOptions& options) {
  const int tonic = relative_major(options.tonic_pc(), options.mode()).first;
  std::vector<int> pitches;
  for (const NoteEvent& n : melody) pitches.push_back(n.midi);
  return KeyMapping{tonic, choose_anchor(pitches, tonic), ""};
}

// Stage 6: intro and outro trimmed, with the comment that says so.
void trim_intro_outro(QuantizedScore& q, const KeyMapping& mapping, std::vector<std::string>& comments) {
  TrimResult trimmed = trim_score(q, mapping.tonic_pc, mapping);
  // Each step only gives bars back, and a bar given back may let another step give back the
  // next (a note tied into a held final bar, say): they run until none changes the cut.
  for (int head = -1, tail = -1; (trimmed.head > 0 || trimmed.tail > 0) && (head != trimmed.head || tail != trimmed.tail);) {
    head = trimmed.head, tail = trimmed.tail;
    keep_sounding_bars(trimmed, q, mapping.tonic_pc, mapping);
    keep_recurring_bars(trimmed, q, mapping.tonic_pc, mapping);
    keep_phrase_ends(trimmed, q, mapping.tonic_pc, mapping);
    keep_plain_end_bars(trimmed, q);
    keep_whole_notes_and_pickup(trimmed, q);
  }
  if (trimmed.head > 0) keep_pickup_after_lead_in(trimmed, q, mapping.tonic_pc, mapping);
  if (trimmed.tail > 0) keep_close_before_outro(trimmed, q, mapping.tonic_pc, mapping);
  if (trimmed.head == 0 && trimmed.tail == 0) return;
  q = std::move(trimmed.score);
  comments.push_back(fmt::format(
      "已裁掉开头 {} 小节（引子）和结尾 {} 小节（尾奏），只留反复出现的主题；要完整谱面请关掉「裁掉引子/尾奏」",
      trimmed.head, trimmed.tail));
}

// Stage 7: chords, when the recording holds enough pitch classes a bar for them; otherwise
// the comment that says why there are none.
std::vector<ChordGuess> chord_marks(const std::vector<NoteEvent>& in_range, const std::vector<NoteEvent>& melody,
                                    const QuantizedScore& q, const KeyMapping& mapping, double bar,
                                    std::vector<std::string>& comments) {
  const std::vector<int> groups = group_similar(bar_signatures(q, mapping.tonic_pc, mapping));
  double average = 0.0;
  const std::vector<double> starts = q.measure_starts_sec();
  for (double s : starts) {
    std::set<int> classes;
    for (const NoteEvent& n : in_range)
      if (std::min(n.end, s + bar) - std::max(n.start, s) >= 0.05 * bar) classes.insert(((n.midi % 12) + 12) % 12);
    average += static_cast<double>(classes.size());
  }
  average = starts.empty() ? 0.0 : average / static_cast<double>(starts.size());
  // A line alone reaches three pitch classes a bar with its passing tones; it gets chords
  // only when it outlines them, and otherwise the count of what an accompaniment adds stands.
  if (average >= CHORD_MIN_PITCH_CLASSES) {
    const double added = accompaniment_classes(in_range, melody, starts, bar);
    if (added < LONE_LINE_CLASSES && triad_share(melody, starts, bar) < LONE_LINE_TRIAD_SHARE) average = added;
  }
  if (average < CHORD_MIN_PITCH_CLASSES) {
    comments.push_back(fmt::format("旋律线较单薄（平均每小节 {:.1f} 个音级），未标和弦；需要时手写 [C] 这种标记", average));
    return {};
  }
  try {
    return chords_from_measures(in_range, q, groups);
  } catch (const ValueError& e) {
    comments.push_back(std::string("和弦识别失败：") + e.what());
    return {};
  }
}

// The options' title, else the source's file stem, else the default.
std::string draft_title(const DraftOptions& options, const std::string& source) {
  std::string title = text::strip(options.title());
  if (title.empty()) title = text::strip(stem_of(source));
  if (title.empty()) title = "音频草稿";
  return title;
}

// Melody notes whose engine reported a confidence, and a low one.
int low_confidence_count(const std::vector<NoteEvent>& melody) {
  int n = 0;
  for (const NoteEvent& e : melody) n += (e.confidence > 0.0 && e.confidence < 0.5) ? 1 : 0;
  return n;
}

}  // namespace

NumbraDraft draft_from_notes(const std::vector<NoteEvent>& notes, const DraftOptions& options,
                             const std::string& source, const std::vector<std::string>& extra_comments,
                             const DraftRun& run) {
  if (notes.empty()) throw AudioError(NO_NOTES, PHASE_TRANSCRIBE);
  const std::vector<NoteEvent> in_range = notes_in_range(notes, options);
  std::vector<TraceEntry> trace;
  std::vector<NoteEvent> melody = melody_line(in_range, run, trace);
  // The analysis's tempo level, or the one the melody's note values are written at.
  const TempoLevel level = options.bpm_candidates().empty()
                               ? TempoLevel{options.bpm(), 1.0}
                               : written_tempo_level(melody, options.bpm(), options.bpm_candidates());
  const Bars bars = bar_lines(in_range, melody, options, level.bpm);
  const Grid& grid = bars.grid;
  const double downbeat = bars.downbeat;
  // Whether the closing note is a note of its own is told on the beat grid just laid.
  melody = close_on_grid(std::move(melody), {downbeat, grid.seconds_per_beat, grid.beats_per_bar}, &trace);
  QuantizedScore q = quantized_melody(melody, options, grid, downbeat, run);
  if (level.bpm != options.bpm())
    q.warnings.push_back(fmt::format("速度按旋律的音符时值定为 {}（节拍分析听出的是 {}）", level.bpm,
                                     options.bpm()));

  report(run, PHASE_HARMONY);
  check_cancel(run, PHASE_HARMONY);
  const KeyMapping mapping = melody_mapping(melody, options);
  std::vector<std::string> comments = extra_comments;
  if (bars.metre != options.time_signature())
    comments.push_back(fmt::format("拍号按旋律的长音定为 {}（节拍分析听出的是 {}）", bars.metre, options.time_signature()));
  if (options.trim_intro()) trim_intro_outro(q, mapping, comments);
  const std::vector<ChordGuess> chords = chord_marks(in_range, melody, q, mapping, grid.bar(), comments);

  report(run, PHASE_SCORE);
  check_cancel(run, PHASE_SCORE);
  BuildDraftOptions b;
  b.title = draft_title(options, source);
  b.tonic_pc = options.tonic_pc();
  b.mode = options.mode();
  b.bpm = level.bpm;
  b.time_signature = bars.metre;
  b.source = source.empty() ? "" : base_name(source);
  b.engine = options.engine();
  b.low_confidence = low_confidence_count(melody);
  b.measures_per_line = options.measures_per_line();
  b.extra_comments = comments;
  b.parse_fn = run.parse_fn;
  b.start_seconds = options.start_seconds();
  b.date = run.date;
  NumbraDraft draft = build_draft(q, chords, b);
  draft.source_path = source;
  draft.start_seconds = options.start_seconds();
  draft.end_seconds = options.end_seconds();
  draft.trace = std::move(trace);
  return draft;
}

DraftJob::DraftJob(std::string path, Params params)
    : BaseJob(path, params.name,
              [path, options = params.options, analyzer = params.analyzer,
               parse_fn = params.parse_fn](const ProgressFn& progress, const Event& cancel) -> JobMessage {
                if (analyzer) return DraftDone{analyzer(path, options, progress, cancel)};
                DraftRun run;
                run.progress = progress;
                run.cancel = &cancel;
                run.parse_fn = parse_fn;
                return DraftDone{draft_from_file(path, options, run)};
              }),
      options_(params.options) {}

}  // namespace numbra::audio
