#include "numbra/audio/transcription/quantize.h"

#include <algorithm>
#include <cmath>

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
  std::vector<NoteEvent> melody(melody_in);
  std::stable_sort(melody.begin(), melody.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return a.start != b.start ? a.start < b.start : a.midi < b.midi;
  });
  if (melody.empty()) throw ValueError("旋律线是空的，没有可量化的音符");
  if (!(beats_per_bar > 0.0) || !(seconds_per_beat > 0.0) || !(grid > 0.0))
    throw ValueError("拍数/拍长/网格必须是正数");

  auto beats = [&](double t) { return (t - downbeat_sec) / seconds_per_beat; };
  const std::size_t n = melody.size();
  std::vector<double> raw_start(n), snapped_start(n), snapped_end(n);
  for (std::size_t i = 0; i < n; ++i) {
    double rs = beats(melody[i].start);
    double re = beats(melody[i].end);
    if (i + 1 < n) re = std::min(re, beats(melody[i + 1].start));
    re = std::max(re, rs + grid / 2.0);
    raw_start[i] = rs;
    snapped_start[i] = snap(rs, grid);
    snapped_end[i] = std::max(snap(re, grid), r6(snapped_start[i] + grid));
  }

  std::vector<Span> kept;
  int dropped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = snapped_start[i], e = snapped_end[i];
    if (!kept.empty() && s <= kept.back().s + TOL) {
      ++dropped;
      continue;
    }
    double duration = e - s;
    if (i + 1 < n) {
      const double next = snapped_start[i + 1];
      const double gap = next - e;
      if (gap > TOL && gap <= LEGATO_MAX_GAP_BEATS + TOL)
        duration = next - s;
      else if (next < e - TOL)
        duration = std::max(grid, next - s);
    }
    kept.push_back({s, r6(duration), melody[i].midi, s - raw_start[i], melody[i].start, melody[i].end,
                    melody[i].confidence});
  }

  double latest_end = kept.front().s;
  for (const Span& sp : kept) latest_end = std::max(latest_end, sp.s + sp.duration);
  const int first_measure = static_cast<int>(std::floor((kept.front().s + TOL) / beats_per_bar));
  const int last_measure = static_cast<int>(std::floor((latest_end - TOL) / beats_per_bar));
  const int n_measures = std::max(0, last_measure - first_measure + 1);

  std::vector<std::vector<Piece>> pieces(n_measures);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    double pos = kept[k].s, left = kept[k].duration;
    bool first = true;
    while (left > TOL) {
      int m = static_cast<int>(std::floor((pos + TOL) / beats_per_bar));
      double room = r6((m + 1) * beats_per_bar - pos);
      double here = left <= room + TOL ? left : room;
      for (double d : split_duration(here, grid)) {
        if (m - first_measure >= 0 && m - first_measure < n_measures)
          pieces[m - first_measure].push_back({pos, d, static_cast<int>(k), first});
        first = false;
        pos = r6(pos + d);
      }
      left = r6(left - here);
      pos = r6((m + 1) * beats_per_bar);
    }
  }

  QuantizedScore out;
  out.beats_per_bar = beats_per_bar;
  out.grid = grid;
  out.seconds_per_beat = seconds_per_beat;
  out.downbeat_sec = downbeat_sec;

  std::vector<int> item_span;  // span of each item over the whole piece, -1 for rests
  double max_dev = 0.0;
  out.measures.resize(n_measures);
  for (int mi = 0; mi < n_measures; ++mi) {
    QuantMeasure& measure = out.measures[mi];
    measure.index = first_measure + mi;
    measure.start = measure.index * beats_per_bar;
    std::vector<Piece>& ps = pieces[mi];
    std::stable_sort(ps.begin(), ps.end(), [](const Piece& a, const Piece& b) {
      return a.start != b.start ? a.start < b.start : a.duration < b.duration;
    });
    double cursor = measure.start;
    auto fill_rest = [&](double until) {
      if (until - cursor <= TOL) return;
      for (double d : split_duration(r6(until - cursor), grid)) {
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
    fill_rest(measure.start + beats_per_bar);
  }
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

  for (int mi = 0; mi < n_measures; ++mi) {
    double total = r6(out.measures[mi].total());
    if (std::abs(total - beats_per_bar) > TOL)
      throw RuntimeError(fmt::format("小节 {} 拍数和 {:.6f} != {:.6f}（量化内部错误，请报告）", mi, total,
                                     beats_per_bar));
  }
  out.max_onset_deviation = fmtx::round_to(max_dev, 4);

  if (dropped > 0)
    out.warnings.push_back(fmt::format(
        "{} 个音与前一音落在同一网格点（过密），已丢弃后到的那个（同一拍点放不下两个音）", dropped));
  std::vector<double> devs;
  for (const Span& sp : kept)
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
  return out;
}

}  // namespace numbra::audio
