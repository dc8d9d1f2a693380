/*
 * Renders harmonica notes from recordings. render_sample resamples one recording by linear
 * interpolation from its pitch to the target pitch. It loops between the loop points with a
 * crossfaded seam when the note outlasts them, then fades the tail. SampleTimbre::render looks up
 * each event's recording, renders it or falls back to the triangle oscillator, and adds it into
 * the shared mix. finish_buffer then limits the peak and applies the volume.
 */
#include "numbra/audio/sound/sample_timbre.h"

#include <algorithm>
#include <cmath>

#include "numbra/audio/sound/sample_bank.h"
#include "numbra/support/errors.h"
#include "numbra/support/format.h"

namespace numbra::audio {

std::vector<float> render_sample(const std::vector<float>& rec, int recording_rate, double recording_midi,
                                 double target_midi, double duration, int output_rate, long loop_start, long loop_end,
                                 bool grace) {
  const double out_rate = output_rate;
  // A negative duration becomes zero length and yields an empty result.
  const long n = static_cast<long>(fmtx::round_half_even_int(std::max(duration, 0.0) * out_rate));
  if (n <= 0) return {};
  std::vector<float> out(static_cast<std::size_t>(n), 0.0f);
  const long len = static_cast<long>(rec.size());
  // A recording shorter than 4 samples gives silence of the full note length.
  if (len < 4) return out;

  const double ratio = std::pow(2.0, (target_midi - recording_midi) / 12.0);
  // Step is recording samples per output sample. Example: both rates 44100, target 74 over a
  // recording at 72: step = 2^(2/12) ≈ 1.1225. A non-positive or NaN step becomes tiny, which
  // holds near the first sample.
  double step = static_cast<double>(recording_rate) / out_rate * ratio;
  if (!(step > 0)) step = 0.000001;
  const long last = len - 1;
  const long ls = std::clamp(loop_start, 0L, last - 1);
  // The loop spans at least 2 samples and never passes the recording's end.
  const long le = std::max(ls + 2, std::min(loop_end, len));
  const long L = le - ls;
  // Grace notes and loops of 8 samples or fewer never loop; they play once and hold the last
  // sample.
  const bool loops = !grace && L > 8;
  long x = 0;
  // The crossfade length is in recording samples: 10 ms of output times step, capped at a quarter
  // of the loop. At 44100 Hz with step 1 it is 441.
  if (loops) x = std::min(static_cast<long>(fmtx::round_half_even_int(CROSSFADE * out_rate * step)), L / 4);

  auto read = [&](double p) -> double {
    if (p >= static_cast<double>(last)) return rec[static_cast<std::size_t>(last)];
    if (p <= 0) return rec[0];
    const long i = static_cast<long>(p);
    const double f = p - static_cast<double>(i);
    return rec[static_cast<std::size_t>(i)] * (1.0 - f) + rec[static_cast<std::size_t>(i + 1)] * f;
  };

  const double dle = static_cast<double>(le), dls = static_cast<double>(ls), dx = static_cast<double>(x);
  for (long i = 0; i < n; ++i) {
    double p = static_cast<double>(i) * step;
    double v;
    if (loops && x >= 2) {
      double q = p;
      // Past le, positions wrap into [ls+x, le) with period L-x. Across the seam [le-x, le) the
      // sound blends toward the samples just after ls, reaching ls+x fully, exactly where the wrap
      // resumes.
      if (q >= dle) q = dls + dx + std::fmod(q - dle, dle - dls - dx);
      v = read(q);
      const double seam = dle - dx;
      if (q >= seam) {
        const double w = (q - seam) / dx;
        v = v * (1.0 - w) + read(dls + (q - seam)) * w;
      }
    } else if (loops) {
      // Without a usable crossfade, the loop wraps hard with period L.
      if (p >= dle) p = dls + std::fmod(p - dls, static_cast<double>(L));
      v = read(p);
    } else {
      v = read(std::clamp(p, 0.0, static_cast<double>(last)));
    }
    out[static_cast<std::size_t>(i)] = static_cast<float>(v);
  }

  // The release is 25 ms for notes up to 0.25 s and 55 ms beyond that. Notes up to 60 ms use their
  // own duration, capped at 20 ms.
  double r = duration <= SHORT_NOTE ? RELEASE_SHORT : RELEASE_LONG;
  if (duration <= 0.06) r = std::min(duration, 0.02);
  const long m = std::min(n, std::max(1L, static_cast<long>(fmtx::round_half_even_int(r * out_rate))));
  for (long k = 0; k < m; ++k) {
    // The gain runs from 1 at k=0 to 0 at k=m-1 along a raised cosine; when m is 1, the last
    // sample is zeroed.
    double g = m == 1 ? 0.0 : 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(m - 1 - k) / static_cast<double>(m - 1));
    out[static_cast<std::size_t>(n - m + k)] = static_cast<float>(out[static_cast<std::size_t>(n - m + k)] * g);
  }
  // The grace gain is applied after the fade, to the whole note.
  if (grace)
    for (float& s : out) s = static_cast<float>(s * GRACE_GAIN);
  return out;
}

std::vector<float> SampleTimbre::render(const std::vector<TimedNoteEvent>& events, int sample_rate, double peak,
                                        double volume) const {
  if (sample_rate <= 0) throw ValueError("采样率必须为正：" + std::to_string(sample_rate));
  const double rate = sample_rate;
  std::vector<double> mix = detail::mix_buffer(events, rate);
  if (mix.empty()) return {};
  const long total = static_cast<long>(mix.size());
  // A NaN peak uses PEAK_LIMIT, and the ceiling is kept within [0.05, 1].
  const double ceiling = std::clamp(std::isnan(peak) ? PEAK_LIMIT : peak, 0.05, 1.0);

  for (const auto& e : events) {
    if (!(e.duration > 0)) continue;
    // The fractional part of midi is dropped for both the sampled and the fallback paths.
    const int pitch = static_cast<int>(std::trunc(e.midi));
    std::vector<float> note;
    const std::string kind = e.harmonica_kind.empty() ? "diatonic" : e.harmonica_kind;
    // A shift of 1 lets a sharp without its own recording be resampled up from its natural.
    if (auto info = lookup(kind, e.sample_key, 1, root_)) {
      note = render_sample(*info->samples, info->sample_rate, info->midi, pitch, e.duration, sample_rate,
                           info->loop_start, info->loop_end, e.grace);
    } else {
      // The fallback renders the note alone at time 0 and is placed at the event's offset like a
      // sampled note. Its own finish_buffer pass limits it to PEAK_LIMIT first.
      note = fallback_.render({TimedNoteEvent(pitch, 0.0, e.duration)}, sample_rate, PEAK_LIMIT, 1.0);
    }
    if (note.empty()) continue;
    const long offset = static_cast<long>(fmtx::round_half_even_int(e.start * rate));
    // Notes that start before zero are dropped whole, and notes that run past the buffer are cut.
    if (offset >= total || offset < 0) continue;
    const long count = std::min(static_cast<long>(note.size()), total - offset);
    for (long i = 0; i < count; ++i) mix[static_cast<std::size_t>(offset + i)] += note[static_cast<std::size_t>(i)];
  }
  // A NaN volume becomes 0, which makes the output silent.
  double vol = std::clamp(std::isnan(volume) ? 0.0 : volume, 0.0, 1.0);
  return detail::finish_buffer(mix, ceiling, vol);
}

}  // namespace numbra::audio
