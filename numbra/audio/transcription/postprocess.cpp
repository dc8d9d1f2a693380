/*
 * Turns the note model's per-frame pitch grids into timed notes, then prunes them against the
 * recording. notes_from_output runs the chain: output_to_notes finds notes from onset peaks and,
 * optionally, from leftover energy; join_unattacked, split_reattacks and start_at_rise reshape
 * them in frames; and frames_to_time converts frame indices to seconds. The other filters take the
 * timed notes together with the raw samples: drop_faint_notes compares each note with the file's
 * loud level, drop_releases measures the fall of sound where a repeated pitch starts, and drop_hum
 * removes pitches that sound as steady tones. Cancellation is polled inside the note search and
 * surfaces as AudioCancelled.
 */
#include "numbra/audio/transcription/postprocess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "numbra/audio/transcription/attacks.h"
#include "numbra/audio/types.h"
#include "numbra/support/format.h"

namespace numbra::audio {

namespace {

// Throws instead of returning, so a cancelled search unwinds out of output_to_notes without
// returning any partial notes.
void check_cancel(const Event* cancel) {
  if (cancel && cancel->is_set()) throw AudioCancelled(PHASE_TRANSCRIBE);
}

FrameMatrix<double> to_double(const FrameMatrix<float>& m) {
  FrameMatrix<double> out(m.rows, m.cols);
  std::copy(m.data.begin(), m.data.end(), out.data.begin());
  return out;
}

// Clears a cell and its neighbouring pitch columns.
void clear_around(FrameMatrix<double>& m, int row, int col) {
  // Clearing both neighbours stops the same sound from being claimed again by the column one
  // semitone above or below.
  m.at(row, col) = 0.0;
  if (col < MAX_FREQ_IDX) m.at(row, col + 1) = 0.0;
  if (col > 0) m.at(row, col - 1) = 0.0;
}

}  // namespace

std::vector<double> frames_to_time(std::size_t n_frames) {
  const double hop = static_cast<double>(FFT_HOP) / MODEL_SAMPLE_RATE;
  // Frames are stacked from fixed windows. Each completed window of ANNOT_N_FRAMES frames shifts
  // every later frame back by window_offset, so that time runs on across windows; within the first
  // window, frame i sits at i * hop.
  const double window_offset =
      hop * (ANNOT_N_FRAMES - static_cast<double>(AUDIO_N_SAMPLES) / FFT_HOP) + 0.0018;
  std::vector<double> times(n_frames);
  for (std::size_t i = 0; i < n_frames; ++i)
    times[i] = static_cast<double>(i) * hop - window_offset * static_cast<double>(i / ANNOT_N_FRAMES);
  return times;
}

FrameMatrix<double> infer_onsets(const FrameMatrix<double>& onsets, const FrameMatrix<double>& frames,
                                 int n_diff, int seam_rows) {
  const std::size_t rows = frames.rows, cols = frames.cols;
  // Adds onsets from rises in frame energy. Each cell takes the smallest rise over the last n_diff
  // frames, floored at 0, and the rises are scaled so the largest matches the largest model onset,
  // then merged by max. Example: with n_diff 2, frames 0.1, 0.3, 0.8 in a column give rises 0.7
  // and 0.5, so the cell takes 0.5.
  FrameMatrix<double> diff(rows, cols, 0.0);
  double max_diff = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    // Rows of two windows are heard on two loudness scales: a difference across a seam is no
    // attack, so the first n_diff rows of every window stay 0.
    if (seam_rows > 0 && r % static_cast<std::size_t>(seam_rows) < static_cast<std::size_t>(n_diff)) continue;
    for (std::size_t c = 0; c < cols; ++c) {
      double lowest = 0.0;
      for (int n = 1; n <= n_diff; ++n) {
        double before = r >= static_cast<std::size_t>(n) ? frames.at(r - n, c) : 0.0;
        double d = frames.at(r, c) - before;
        lowest = n == 1 ? d : std::min(lowest, d);
      }
      // The first n_diff rows would be compared against padding zeros, so they count as having no
      // rise.
      if (lowest < 0.0 || r < static_cast<std::size_t>(n_diff)) lowest = 0.0;
      diff.at(r, c) = lowest;
      max_diff = std::max(max_diff, lowest);
    }
  }
  // With no rise anywhere, the onsets are returned unchanged, which also avoids dividing by a zero
  // max_diff.
  if (!(max_diff > 0.0)) return onsets;
  double max_onset = 0.0;
  for (double v : onsets.data) max_onset = std::max(max_onset, v);
  FrameMatrix<double> out = onsets;
  for (std::size_t i = 0; i < out.data.size(); ++i)
    out.data[i] = std::max(out.data[i], max_onset * diff.data[i] / max_diff);
  return out;
}

void constrain_frequency(FrameMatrix<double>& onsets, FrameMatrix<double>& frames, double max_freq,
                         double min_freq) {
  auto column_of = [](double hz) {
    // Converts Hz to a model column through MIDI: 440 Hz is MIDI 69, and subtracting MIDI_OFFSET
    // gives the column.
    return static_cast<long>(fmtx::round_half_even(69.0 + 12.0 * std::log2(hz / 440.0) - MIDI_OFFSET));
  };
  auto clear = [](FrameMatrix<double>& m, long from, long to) {
    from = std::max(0L, from);
    to = std::min(static_cast<long>(m.cols), to);
    for (std::size_t r = 0; r < m.rows; ++r)
      for (long c = from; c < to; ++c) m.at(r, c) = 0.0;
  };
  // The max_freq column itself is cleared, because clear is half-open from c, while the min_freq
  // column is kept. A limit of 0 or less turns that side off.
  if (max_freq > 0.0) {
    long c = column_of(max_freq);
    clear(onsets, c, N_FREQ_BINS);
    clear(frames, c, N_FREQ_BINS);
  }
  if (min_freq > 0.0) {
    long c = column_of(min_freq);
    clear(onsets, 0, c);
    clear(frames, 0, c);
  }
}

std::vector<FrameNote> output_to_notes(const FrameMatrix<float>& frames_in, const FrameMatrix<float>& onsets_in,
                                       const NoteCreationOptions& opt) {
  std::vector<FrameNote> notes;
  const int n_frames = static_cast<int>(frames_in.rows);
  // A peak needs a frame on each side, so with fewer than two frames there can be no note.
  if (n_frames < 2) return notes;
  const int n_cols = static_cast<int>(frames_in.cols);
  FrameMatrix<double> frames = to_double(frames_in);
  FrameMatrix<double> onsets = to_double(onsets_in);
  constrain_frequency(onsets, frames);
  if (opt.infer) onsets = infer_onsets(onsets, frames, 2, opt.seam_rows);

  // Onset peaks at or above the threshold, latest frame first, highest column first.
  struct Cell {
    int frame, col;
  };
  std::vector<Cell> candidates;
  // Scanning from the latest frame lets a later attack claim its energy first, so an earlier note
  // of the same pitch stops where that energy was cleared.
  for (int r = n_frames - 2; r >= 1; --r)
    for (int c = n_cols - 1; c >= 0; --c) {
      double v = onsets.at(r, c);
      if (v > onsets.at(r - 1, c) && v > onsets.at(r + 1, c) && v >= opt.onset_thresh)
        candidates.push_back({r, c});
    }

  // remaining aliases frames, so clearing it changes frames too; probs keeps the original values
  // for amplitudes.
  FrameMatrix<double>& remaining = frames;  // energy not yet claimed by a note
  std::vector<double> probs(frames.data);    // untouched frame probabilities for amplitudes
  auto mean_prob = [&](int from, int to, int col) {
    double sum = 0.0;
    for (int i = from; i < to; ++i) sum += probs[static_cast<std::size_t>(i) * n_cols + col];
    return to > from ? sum / (to - from) : 0.0;
  };

  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (k % 8 == 0) check_cancel(opt.cancel);
    const int s = candidates[k].frame, p = candidates[k].col;
    if (s >= n_frames - 1) continue;
    int i = s + 1, low = 0;
    // A note runs until energy_tol frames in a row fall below frame_thresh, and e backs off that
    // low run. Example: with energy_tol 3, strong frames up to s+4 and then three low frames, the
    // loop stops at i = s+8 with low 3, so e = s+5.
    while (i < n_frames - 1 && low < opt.energy_tol) {
      low = remaining.at(i, p) < opt.frame_thresh ? low + 1 : 0;
      ++i;
    }
    const int e = i - low;
    // Notes too short to keep are dropped before clearing, so their energy stays available to
    // other candidates and to the melodia pass.
    if (e - s <= opt.min_note_len) continue;
    for (int r = s; r < e; ++r) clear_around(remaining, r, p);
    notes.push_back({s, e, p + MIDI_OFFSET, mean_prob(s, e, p)});
  }

  // Grows notes out of strong energy that no onset claimed, forward and then backward from the
  // peak cell, clearing cells as it goes; these notes are pushed as not attacked.
  if (opt.melodia_trick) {
    // Largest remaining cell first; ties go to the first cell in frame, then column order.
    // Cells are only ever cleared, so a queued cell is still current while it is not zero.
    using Entry = std::pair<double, long>;  // value, -flat index
    std::priority_queue<Entry> heap;
    for (long idx = 0; idx < static_cast<long>(remaining.data.size()); ++idx)
      if (remaining.data[idx] > opt.frame_thresh) heap.push({remaining.data[idx], -idx});
    std::size_t seed = 0;
    while (!heap.empty()) {
      auto [value, neg] = heap.top();
      heap.pop();
      const long idx = -neg;
      if (remaining.data[idx] != value) continue;
      if (seed % 8 == 0) check_cancel(opt.cancel);
      ++seed;
      const int m = static_cast<int>(idx / n_cols), p = static_cast<int>(idx % n_cols);
      remaining.data[idx] = 0.0;
      int i = m + 1, low = 0;
      while (i < n_frames - 1 && low < opt.energy_tol) {
        low = remaining.at(i, p) < opt.frame_thresh ? low + 1 : 0;
        clear_around(remaining, i, p);
        ++i;
      }
      const int e = i - 1 - low;
      i = m - 1;
      low = 0;
      while (i > 0 && low < opt.energy_tol) {
        low = remaining.at(i, p) < opt.frame_thresh ? low + 1 : 0;
        clear_around(remaining, i, p);
        --i;
      }
      const int b = i + 1 + low;
      // Notes that reach past an edge, or are no longer than min_note_len, are discarded, but
      // their cells stay cleared.
      if (b < 0 || e >= n_frames || e - b <= opt.min_note_len) continue;
      notes.push_back({b, e, p + MIDI_OFFSET, mean_prob(b, e, p), false});
    }
  }
  return notes;
}

std::vector<FrameNote> join_unattacked(const std::vector<FrameNote>& notes, const FrameMatrix<float>& frames,
                                       double frame_thresh) {
  std::vector<FrameNote> out = notes;
  // The sort is stable, so notes with equal starts keep the order in which output_to_notes found
  // them.
  std::stable_sort(out.begin(), out.end(), [](const FrameNote& a, const FrameNote& b) { return a.start < b.start; });
  const double floor = JOIN_FLOOR_SHARE * frame_thresh;
  std::vector<bool> gone(out.size(), false);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const FrameNote& u = out[k];
    const int col = u.midi - MIDI_OFFSET;
    // Only an unattacked note whose column and end fit the frame grid can be joined into an
    // earlier note of its pitch.
    if (u.attacked || col < 0 || col >= static_cast<int>(frames.cols) || u.end > static_cast<int>(frames.rows)) continue;
    // The latest note of the pitch that ended by the time this one begins.
    std::size_t held = out.size();
    for (std::size_t j = 0; j < k; ++j)
      if (!gone[j] && out[j].midi == u.midi && out[j].end <= u.start && (held == out.size() || out[j].end > out[held].end))
        held = j;
    if (held == out.size() || u.start - out[held].end > JOIN_MAX_GAP_FRAMES) continue;
    // The notes are joined only if the pitch column stays at or above the floor through every gap
    // frame; a zero-length gap always passes.
    bool sounding = true;
    for (int r = out[held].end; r < u.start && sounding; ++r)
      sounding = frames.at(static_cast<std::size_t>(r), static_cast<std::size_t>(col)) >= floor;
    if (!sounding) continue;
    FrameNote& h = out[held];
    double sum = 0.0;
    // Amplitude becomes the mean frame value over the merged span. Because the held note's end
    // moves forward, it can absorb the next unattacked note of its pitch as well.
    for (int r = h.start; r < u.end; ++r) sum += frames.at(static_cast<std::size_t>(r), static_cast<std::size_t>(col));
    h.amplitude = sum / std::max(1, u.end - h.start);
    h.end = u.end;
    gone[k] = true;
  }
  std::vector<FrameNote> kept;
  for (std::size_t k = 0; k < out.size(); ++k)
    if (!gone[k]) kept.push_back(out[k]);
  return kept;
}

std::vector<TimedNote> notes_from_output(const ModelOutput& output, const NoteCreationOptions& options) {
  std::vector<FrameNote> found = output_to_notes(output.note, output.onset, options);
  if (options.join_unattacked) found = join_unattacked(found, output.note, options.frame_thresh);
  if (options.split_reattacks) found = split_reattacks(found, output.note, output.onset, options.min_note_len);
  if (options.start_at_rise) found = start_at_rise(found, output.note, output.onset, options.frame_thresh);
  std::vector<double> times = frames_to_time(output.note.rows);
  std::vector<TimedNote> notes;
  notes.reserve(found.size());
  for (const FrameNote& n : found)
    notes.push_back({times[n.start], times[n.end], n.midi, n.amplitude});
  // The final order is by start time, with ties broken by the lower pitch first.
  std::stable_sort(notes.begin(), notes.end(), [](const TimedNote& a, const TimedNote& b) {
    return a.start != b.start ? a.start < b.start : a.midi < b.midi;
  });
  return notes;
}

std::vector<double> note_levels(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate) {
  // Gives each note's peak loudness relative to the file's loud level, in dB and never above 0.
  // The samples are cut into FAINT_STEP_SECONDS blocks, and the block RMS at FAINT_LOUD_PERCENTILE
  // is the reference. Example: a peak of 0.05 against a reference of 0.5 gives -20 dB; a note over
  // only silent blocks gets minus infinity. A trailing partial block is ignored.
  std::vector<double> levels(notes.size(), 0.0);
  const auto step = static_cast<std::size_t>(std::max(1.0, FAINT_STEP_SECONDS * rate));
  const std::size_t count = samples.size() / step;
  // With nothing to measure, every level stays 0, so no note counts as faint.
  if (count == 0 || rate <= 0) return levels;
  std::vector<double> rms(count);
  for (std::size_t k = 0; k < count; ++k) {
    double sum = 0.0;
    for (std::size_t i = k * step; i < (k + 1) * step; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    rms[k] = std::sqrt(sum / static_cast<double>(step));
  }
  std::vector<double> sorted = rms;
  const auto at = static_cast<std::size_t>(FAINT_LOUD_PERCENTILE / 100.0 * static_cast<double>(count - 1));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
  const double loud = sorted[at];
  if (!(loud > 0.0)) return levels;
  for (std::size_t n = 0; n < notes.size(); ++n) {
    // The block of the note's end is included, and blocks past the last whole block are skipped.
    const auto first = static_cast<std::size_t>(std::max(0.0, notes[n].start * rate) / static_cast<double>(step));
    const auto last = static_cast<std::size_t>(std::max(0.0, notes[n].end * rate) / static_cast<double>(step));
    double peak = 0.0;
    for (std::size_t k = first; k <= last && k < count; ++k) peak = std::max(peak, rms[k]);
    levels[n] = peak > 0.0 ? std::min(0.0, 20.0 * std::log10(peak / loud)) : -std::numeric_limits<double>::infinity();
  }
  return levels;
}

std::vector<TimedNote> drop_faint_notes(const std::vector<TimedNote>& notes, const std::vector<float>& samples,
                                        int rate) {
  const std::vector<double> levels = note_levels(notes, samples, rate);
  std::vector<TimedNote> out;
  for (std::size_t n = 0; n < notes.size(); ++n)
    if (levels[n] >= -FAINT_NOTE_DB) out.push_back(notes[n]);
  return out;
}

namespace {

// How many dB the sound falls from the RELEASE_AFTER_SECONDS before `at` to the same span
// RELEASE_AFTER_SECONDS after it; infinity where it falls silent, NaN where a span leaves the file.
double sound_drop(const std::vector<float>& samples, int rate, double at) {
  // Mean square of the samples in [from, to). The value -1 marks an empty span or one that leaves
  // the file, and no branch below takes it as a level.
  auto power = [&](double from, double to) {
    const auto a = static_cast<long long>(std::floor(from * rate)), b = static_cast<long long>(std::floor(to * rate));
    if (a < 0 || b > static_cast<long long>(samples.size()) || b <= a) return -1.0;
    double sum = 0.0;
    for (long long i = a; i < b; ++i) sum += static_cast<double>(samples[static_cast<std::size_t>(i)]) * samples[static_cast<std::size_t>(i)];
    return sum / static_cast<double>(b - a);
  };
  const double before = power(at - RELEASE_AFTER_SECONDS, at);
  const double after = power(at + RELEASE_AFTER_SECONDS, at + 2 * RELEASE_AFTER_SECONDS);
  // Example: before 0.01 and after 0.001 give 10 dB.
  if (before > 0.0 && after > 0.0) return 10.0 * std::log10(before / after);
  if (before > 0.0 && after == 0.0) return std::numeric_limits<double>::infinity();
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::vector<double> release_drops(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate) {
  std::vector<double> drops(notes.size(), std::numeric_limits<double>::quiet_NaN());
  if (rate <= 0) return drops;
  for (std::size_t k = 0; k < notes.size(); ++k) {
    const TimedNote& n = notes[k];
    // Only notes that continue an earlier note of the same pitch are measured. That note must
    // start more than RELEASE_AFTER_SECONDS earlier, end no more than RELEASE_GAP_SECONDS before
    // this one starts, and end before this one ends; all other notes keep NaN.
    const bool continues = std::any_of(notes.begin(), notes.end(), [&](const TimedNote& m) {
      return m.midi == n.midi && m.start + RELEASE_AFTER_SECONDS < n.start && n.start <= m.end + RELEASE_GAP_SECONDS &&
             m.end < n.end;
    });
    if (continues) drops[k] = sound_drop(samples, rate, n.start);
  }
  return drops;
}

std::vector<TimedNote> drop_releases(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate) {
  const std::vector<double> drops = release_drops(notes, samples, rate);
  std::vector<TimedNote> out;
  for (std::size_t k = 0; k < notes.size(); ++k)
    if (!(drops[k] > RELEASE_DROP_DB)) out.push_back(notes[k]);
  if (rate <= 0) return out;
  // The recording's last notes, latest first: the release of a faded note comes after a gap
  // shorter than the note, and the model hears it sound on where the recording is silent (a
  // note that short ends by itself).
  while (!out.empty()) {
    const TimedNote& n = out.back();
    // The loop stops at the first last note that fails a test, so only a trailing run of notes is
    // removed.
    const bool after_its_pitch = std::any_of(out.begin(), out.end() - 1, [&](const TimedNote& m) {
      return m.midi == n.midi && m.start + RELEASE_AFTER_SECONDS < n.start && n.start - m.end < m.end - m.start;
    });
    const bool sounds_on = n.end > n.start + 2 * RELEASE_AFTER_SECONDS;
    if (!after_its_pitch || !sounds_on || !(sound_drop(samples, rate, n.start) > RELEASE_DROP_DB)) break;
    out.pop_back();
  }
  return out;
}

namespace {

// Whether a tone of `hz` sounds at one level through the whole recording.
bool steady_tone(const std::vector<float>& samples, int rate, double hz) {
  // The file is cut into HUM_FRAME_SECONDS frames, and with fewer than 8 frames the tone is not
  // called steady.
  const auto size = static_cast<std::size_t>(HUM_FRAME_SECONDS * rate);
  const std::size_t count = size > 0 ? samples.size() / size : 0;
  if (count < 8) return false;
  std::vector<double> hann(size);
  for (std::size_t i = 0; i < size; ++i) hann[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(size));
  // Goertzel's recurrence: the power of one frequency without a whole spectrum.
  const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  std::vector<double> power(count);
  for (std::size_t k = 0; k < count; ++k) {
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
      const double s0 = hann[i] * samples[k * size + i] + coeff * s1 - s2;
      s2 = s1, s1 = s0;
    }
    // The bin's power comes from the last two states, clamped at 0 so rounding cannot make it
    // negative.
    power[k] = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  }
  std::vector<double> sorted = power;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(count / 2), sorted.end());
  // A frame dips when its power is more than HUM_DIP_DB below the median frame, and the tone is
  // steady when dips make up less than HUM_DIP_SHARE of the frames; a median of 0 counts as not
  // steady.
  const double floor = sorted[count / 2] * std::pow(10.0, -HUM_DIP_DB / 10.0);
  if (!(floor > 0.0)) return false;
  const auto dips = static_cast<std::size_t>(std::count_if(power.begin(), power.end(), [&](double p) { return p < floor; }));
  return static_cast<double>(dips) < HUM_DIP_SHARE * static_cast<double>(count);
}

}  // namespace

std::vector<TimedNote> drop_hum(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate,
                                double pitch_scale) {
  if (rate <= 0 || !(pitch_scale > 0.0)) return notes;
  std::vector<int> looked, hum;
  for (const TimedNote& n : notes) {
    // Each pitch below HUM_MAX_MIDI is tested once. Its equal-tempered frequency is divided by
    // pitch_scale before it is measured in the samples.
    if (n.midi >= HUM_MAX_MIDI || std::find(looked.begin(), looked.end(), n.midi) != looked.end()) continue;
    looked.push_back(n.midi);
    if (steady_tone(samples, rate, 440.0 * std::exp2((n.midi - 69) / 12.0) / pitch_scale)) hum.push_back(n.midi);
  }
  std::vector<TimedNote> out;
  for (const TimedNote& n : notes)
    if (std::find(hum.begin(), hum.end(), n.midi) == hum.end()) out.push_back(n);
  return out;
}

}  // namespace numbra::audio
