#include "numbra/audio/transcription/quantize.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "numbra/support/errors.h"
#include "numbra/support/format.h"

namespace numbra::audio {

namespace {

constexpr double TOL = QUANT_TOLERANCE;

double r6(double x) { return fmtx::round_to(x, 6); }

double snap(double beats, double grid) { return r6(fmtx::round_half_even(beats / grid) * grid); }

struct Span {
  double s = 0.0, duration = 0.0;
  int midi = 0;
  double deviation = 0.0, t_start = 0.0, t_end = 0.0, confidence = 0.0;
};

struct Piece {
  double start = 0.0, duration = 0.0;
  int span = 0;
  bool first = false;
};

// The beat grid a melody is placed on.
struct Grid {
  double beats_per_bar, seconds_per_beat, step, downbeat_sec;

  double beats(double t) const { return (t - downbeat_sec) / seconds_per_beat; }
};

std::vector<NoteEvent> sorted_melody(const std::vector<NoteEvent>& melody_in) {
  std::vector<NoteEvent> melody(melody_in);
  std::stable_sort(melody.begin(), melody.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return a.start != b.start ? a.start < b.start : a.midi < b.midi;
  });
  return melody;
}

// Each note's start and end in beats on grid points: an end no later than the next start,
// at least one step after its own start.
struct Snapped {
  std::vector<double> raw_start, start, end;
};

Snapped snapped_to_grid(const std::vector<NoteEvent>& melody, const Grid& g) {
  const std::size_t n = melody.size();
  Snapped s{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    double rs = g.beats(melody[i].start);
    double re = g.beats(melody[i].end);
    if (i + 1 < n) re = std::min(re, g.beats(melody[i + 1].start));
    re = std::max(re, rs + g.step / 2.0);
    s.raw_start[i] = rs;
    s.start[i] = snap(rs, g.step);
    s.end[i] = std::max(snap(re, g.step), r6(s.start[i] + g.step));
  }
  // A note that rounds up onto the point of the note after it, from further off than that
  // note and from near the middle of the step, takes the point below when that one is free: a
  // dotted note's short partner on an eighth grid stays a note of its own instead of crowding
  // out the next one.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double lower = r6(s.start[i] - g.step);
    const double up = s.start[i] - s.raw_start[i];
    if (std::abs(s.start[i + 1] - s.start[i]) > TOL || up < g.step / 4.0 ||
        up <= std::abs(s.raw_start[i + 1] - s.start[i + 1]))
      continue;
    if (i > 0 && lower <= s.start[i - 1] + TOL) continue;
    s.end[i] = s.start[i];
    s.start[i] = lower;
  }
  return s;
}

// At most one note per grid point (a later one on a taken point is dropped); short gaps
// to the next note kept are closed by holding the note on, overlaps end at that note.
struct KeptSpans {
  std::vector<Span> spans;
  int dropped = 0;
};

KeptSpans spans_one_per_grid_point(const std::vector<NoteEvent>& melody, const Snapped& snapped, const Grid& g) {
  KeptSpans kept;
  const std::size_t n = melody.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double s = snapped.start[i], e = snapped.end[i];
    if (!kept.spans.empty() && s <= kept.spans.back().s + TOL) {
      ++kept.dropped;
      continue;
    }
    double duration = e - s;
    // The next note kept: one on this same grid point is dropped below and cuts nothing short.
    std::size_t j = i + 1;
    while (j < n && snapped.start[j] <= s + TOL) ++j;
    if (j < n) {
      const double next = snapped.start[j];
      const double gap = next - e;
      if (gap > TOL && gap <= LEGATO_MAX_GAP_BEATS + TOL)
        duration = next - s;
      else if (next < e - TOL)
        duration = std::max(g.step, next - s);
    }
    kept.spans.push_back({s, r6(duration), melody[i].midi, s - snapped.raw_start[i], melody[i].start, melody[i].end,
                          melody[i].confidence});
  }
  return kept;
}

// The measures the kept spans touch: the first one's number and how many.
struct MeasureRange {
  int first = 0;
  int count = 0;
};

MeasureRange measure_range(const std::vector<Span>& kept, double beats_per_bar) {
  double latest_end = kept.front().s;
  for (const Span& sp : kept) latest_end = std::max(latest_end, sp.s + sp.duration);
  const int first_measure = static_cast<int>(std::floor((kept.front().s + TOL) / beats_per_bar));
  const int last_measure = static_cast<int>(std::floor((latest_end - TOL) / beats_per_bar));
  return {first_measure, std::max(0, last_measure - first_measure + 1)};
}

// Every span cut at the bar lines into token durations, gathered per measure.
std::vector<std::vector<Piece>> pieces_within_bars(const std::vector<Span>& kept, const MeasureRange& range,
                                                   const Grid& g) {
  std::vector<std::vector<Piece>> pieces(range.count);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    double pos = kept[k].s, left = kept[k].duration;
    bool first = true;
    while (left > TOL) {
      int m = static_cast<int>(std::floor((pos + TOL) / g.beats_per_bar));
      double room = r6((m + 1) * g.beats_per_bar - pos);
      double here = left <= room + TOL ? left : room;
      for (double d : split_duration(here, g.step)) {
        if (m - range.first >= 0 && m - range.first < range.count)
          pieces[m - range.first].push_back({pos, d, static_cast<int>(k), first});
        first = false;
        pos = r6(pos + d);
      }
      left = r6(left - here);
      pos = r6((m + 1) * g.beats_per_bar);
    }
  }
  return pieces;
}

// Fills the measures with the pieces in order and rests in the holes, and records the
// largest onset deviation; returns the span of each item over the whole piece (-1 for rests).
std::vector<int> measures_filled(QuantizedScore& out, std::vector<std::vector<Piece>> pieces,
                                 const std::vector<Span>& kept, const MeasureRange& range, const Grid& g) {
  std::vector<int> item_span;
  double max_dev = 0.0;
  out.measures.resize(range.count);
  for (int mi = 0; mi < range.count; ++mi) {
    QuantMeasure& measure = out.measures[mi];
    measure.index = range.first + mi;
    measure.start = measure.index * g.beats_per_bar;
    std::vector<Piece>& ps = pieces[mi];
    std::stable_sort(ps.begin(), ps.end(), [](const Piece& a, const Piece& b) {
      return a.start != b.start ? a.start < b.start : a.duration < b.duration;
    });
    double cursor = measure.start;
    auto fill_rest = [&](double until) {
      if (until - cursor <= TOL) return;
      for (double d : split_duration(r6(until - cursor), g.step)) {
        QuantItem rest;
        rest.start = r6(cursor);
        rest.duration = d;
        measure.items.push_back(rest);
        item_span.push_back(-1);
        cursor = r6(cursor + d);
      }
    };
    for (const Piece& p : ps) {
      fill_rest(p.start);
      const Span& sp = kept[p.span];
      QuantItem item;
      item.midi = sp.midi;
      item.start = r6(p.start);
      item.duration = p.duration;
      item.onset_deviation = p.first ? fmtx::round_to(sp.deviation, 4) : 0.0;
      item.t_start = sp.t_start;
      item.t_end = sp.t_end;
      item.confidence = sp.confidence;
      if (p.first) max_dev = std::max(max_dev, std::abs(item.onset_deviation));
      measure.items.push_back(item);
      item_span.push_back(p.span);
      cursor = r6(p.start + p.duration);
    }
    fill_rest(measure.start + g.beats_per_bar);
  }
  out.max_onset_deviation = fmtx::round_to(max_dev, 4);
  return item_span;
}

// Neighbouring pieces of one span with the same pitch are tied.
void ties_marked(QuantizedScore& out, const std::vector<int>& item_span) {
  std::vector<QuantItem*> all_items;
  for (QuantMeasure& m : out.measures)
    for (QuantItem& it : m.items) all_items.push_back(&it);
  for (std::size_t i = 0; i + 1 < all_items.size(); ++i) {
    QuantItem& a = *all_items[i];
    const QuantItem& b = *all_items[i + 1];
    if (!a.is_rest() && !b.is_rest() && item_span[i] == item_span[i + 1] && *a.midi == *b.midi &&
        std::abs(b.start - (a.start + a.duration)) <= TOL)
      a.tie_to_next = true;
  }
}

void bar_sums_checked(const QuantizedScore& out) {
  for (std::size_t mi = 0; mi < out.measures.size(); ++mi) {
    double total = r6(out.measures[mi].total());
    if (std::abs(total - out.beats_per_bar) > TOL)
      throw RuntimeError(fmt::format("小节 {} 拍数和 {:.6f} != {:.6f}（量化内部错误，请报告）", mi, total,
                                     out.beats_per_bar));
  }
}

// Notes about dropped crowded notes and a playing that sits off the grid throughout.
void timing_warnings_added(QuantizedScore& out, const KeptSpans& kept, double grid) {
  if (kept.dropped > 0)
    out.warnings.push_back(fmt::format(
        "{} 个音与前一音落在同一网格点（过密），已丢弃后到的那个（同一拍点放不下两个音）", kept.dropped));
  std::vector<double> devs;
  for (const Span& sp : kept.spans)
    if (std::abs(sp.deviation) > 1e-9) devs.push_back(sp.deviation);
  if (devs.size() >= 4) {
    bool all_pos = std::all_of(devs.begin(), devs.end(), [](double d) { return d > 0; });
    bool all_neg = std::all_of(devs.begin(), devs.end(), [](double d) { return d < 0; });
    double sum = 0.0, abs_sum = 0.0;
    for (double d : devs) {
      sum += d;
      abs_sum += std::abs(d);
    }
    const double mean_abs = abs_sum / devs.size();
    if ((all_pos || all_neg) && mean_abs > grid / 4.0)
      out.warnings.push_back(fmt::format("节奏比较自由（演奏与节拍网格有系统性偏移 {:.2f} 拍），时值供参考",
                                         sum / devs.size()));
  }
}

}  // namespace

double QuantMeasure::total() const {
  double sum = 0.0;
  for (const QuantItem& it : items) sum += it.duration;
  return sum;
}

int QuantizedScore::note_count() const {
  int n = 0;
  for (const QuantMeasure& m : measures)
    for (const QuantItem& it : m.items) n += it.is_rest() ? 0 : 1;
  return n;
}

std::vector<double> QuantizedScore::measure_starts_sec() const {
  std::vector<double> out;
  out.reserve(measures.size());
  for (const QuantMeasure& m : measures) out.push_back(downbeat_sec + m.start * seconds_per_beat);
  return out;
}

std::vector<std::tuple<double, double, int, bool>> QuantizedScore::notes() const {
  std::vector<std::tuple<double, double, int, bool>> out;
  for (const QuantMeasure& m : measures)
    for (const QuantItem& it : m.items)
      if (!it.is_rest()) out.emplace_back(it.start, it.duration, *it.midi, it.tie_to_next);
  return out;
}

std::vector<double> split_duration(double d, double grid) {
  std::vector<double> out;
  while (d > 0.0) {
    bool exact = false;
    for (double t : TOKEN_DURATIONS)
      if (std::abs(d - t) <= TOL) {
        out.push_back(r6(t));
        exact = true;
        break;
      }
    if (exact) break;
    double largest = 0.0;
    for (double t : TOKEN_DURATIONS)
      if (t < d - TOL) {
        largest = t;
        break;
      }
    if (largest <= 0.0) {
      // Not a multiple of 1/8 beat: cut into grid steps.
      while (d > TOL) {
        double step = std::min(grid, d);
        out.push_back(r6(step));
        d = r6(d - step);
      }
      break;
    }
    out.push_back(largest);
    d = r6(d - largest);
  }
  return out;
}

QuantizedScore quantize(const std::vector<NoteEvent>& melody_in, double beats_per_bar,
                        double seconds_per_beat, double grid, double downbeat_sec) {
  const std::vector<NoteEvent> melody = sorted_melody(melody_in);
  if (melody.empty()) throw ValueError("旋律线是空的，没有可量化的音符");
  if (!(beats_per_bar > 0.0) || !(seconds_per_beat > 0.0) || !(grid > 0.0))
    throw ValueError("拍数/拍长/网格必须是正数");

  const Grid g{beats_per_bar, seconds_per_beat, grid, downbeat_sec};
  const KeptSpans kept = spans_one_per_grid_point(melody, snapped_to_grid(melody, g), g);
  const MeasureRange range = measure_range(kept.spans, beats_per_bar);
  std::vector<std::vector<Piece>> pieces = pieces_within_bars(kept.spans, range, g);

  QuantizedScore out;
  out.beats_per_bar = beats_per_bar;
  out.grid = grid;
  out.seconds_per_beat = seconds_per_beat;
  out.downbeat_sec = downbeat_sec;
  const std::vector<int> item_span = measures_filled(out, std::move(pieces), kept.spans, range, g);
  ties_marked(out, item_span);
  bar_sums_checked(out);
  timing_warnings_added(out, kept, grid);
  return out;
}

}  // namespace numbra::audio
