/*
 * Builds test melodies from written notes, renders them to 22050 Hz audio, drafts that audio with
 * the light engine and scores the draft against the notes it came from. score_melodies gives the
 * base set, and humanised, accompanied and with_timbre make altered copies of it. round_trip
 * renders and writes the WAV, then drafts it. drafted_notes maps the draft's note spans back to
 * grid times, and compare counts matches of pitch and onset. Every random generator here has a
 * fixed seed, so each run renders the same audio.
 */
#include "eval/transcription/roundtrip.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/audio/sound/timbre.h"
#include "numbra/audio/transcription/text.h"
#include "numbra/audio/front/uihelpers.h"

namespace numbra::eval {

Melody melody_of(std::string name, int bpm, const std::vector<std::pair<int, double>>& notes, int tonic_pc,
                 std::string mode, std::string time_signature) {
  Melody m{std::move(name), bpm, tonic_pc, std::move(mode), std::move(time_signature), {}, {}, ""};
  const double spb = 60.0 / bpm;
  double beat = 0.0;
  for (auto [midi, beats] : notes) {
    // Played slightly detached, as a player breathes between notes.
    if (midi >= 0) m.notes.push_back({beat * spb, beats * spb * 0.9, midi});
    beat += beats;
  }
  return m;
}

std::vector<Melody> score_melodies() {
  using N = std::vector<std::pair<int, double>>;
  return {
      melody_of("twinkle", 100,
                N{{60, 1}, {60, 1}, {67, 1}, {67, 1}, {69, 1}, {69, 1}, {67, 2}, {65, 1}, {65, 1}, {64, 1}, {64, 1},
                  {62, 1}, {62, 1}, {60, 2}, {67, 1}, {67, 1}, {65, 1}, {65, 1}, {64, 1}, {64, 1}, {62, 2}}),
      melody_of("ode", 120,
                N{{64, 1}, {64, 1}, {65, 1}, {67, 1}, {67, 1}, {65, 1}, {64, 1}, {62, 1}, {60, 1}, {60, 1}, {62, 1},
                  {64, 1}, {64, 1.5}, {62, 0.5}, {62, 2}, {64, 1}, {64, 1}, {65, 1}, {67, 1}, {67, 1}, {65, 1},
                  {64, 1}, {62, 1}, {60, 1}, {60, 1}, {62, 1}, {64, 1}, {62, 1.5}, {60, 0.5}, {60, 2}}),
      melody_of("minor-waltz", 132,
                N{{69, 1}, {72, 1}, {76, 1}, {74, 2}, {72, 1}, {71, 1}, {72, 1}, {74, 1}, {76, 3}, {77, 1}, {76, 1},
                  {74, 1}, {72, 2}, {71, 1}, {69, 3}},
                9, "minor", "3/4"),
      melody_of("eighths", 96,
                N{{67, 0.5}, {69, 0.5}, {71, 0.5}, {72, 0.5}, {74, 1}, {72, 1}, {71, 0.5}, {69, 0.5}, {67, 1},
                  {-1, 1}, {64, 0.5}, {66, 0.5}, {67, 0.5}, {69, 0.5}, {71, 2}, {69, 0.5}, {67, 0.5}, {66, 0.5},
                  {64, 0.5}, {62, 2}},
                7),
      melody_of("held", 80,
                N{{72, 3}, {71, 0.5}, {69, 0.5}, {67, 4}, {65, 1}, {67, 1}, {69, 2}, {72, 4}}),
  };
}

std::vector<Melody> humanised(const std::vector<Melody>& melodies) {
  std::vector<Melody> out = melodies;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> shift(-0.03, 0.03);
  for (Melody& m : out) {
    m.name += "~";
    // Only starts move and durations stay the same. A start is never pushed below 0 s, and seed 11
    // gives the same shifts on every run.
    for (SourceNote& n : m.notes) n.start = std::max(0.0, n.start + shift(rng));
  }
  return out;
}

std::vector<Melody> accompanied(const std::vector<Melody>& melodies) {
  std::vector<Melody> out = melodies;
  for (Melody& m : out) {
    m.name += "+acc";
    const double bar = audio::beats_per_bar(m.time_signature) * 60.0 / m.bpm;
    double end = 0.0;
    for (const SourceNote& n : m.notes) end = std::max(end, n.start + n.duration);
    // Tonic and dominant chords an octave and more below the tune, alternating by bar.
    const int root = 48 + m.tonic_pc % 12;
    const int third = m.mode == "minor" ? 3 : 4;
    for (int k = 0; k * bar < end; ++k) {
      // Even bars hold the tonic triad, with a minor or major third by mode. Odd bars hold a major
      // triad on the dominant a fourth below the root. In C major, bar 0 plays 48, 52, 55 and bar
      // 1 plays 43, 47, 50.
      const int r = k % 2 == 0 ? root : root + 7 - 12;
      for (int p : {r, r + (k % 2 == 0 ? third : 4), r + 7}) m.accompaniment.push_back({k * bar, bar * 0.95, p});
    }
  }
  return out;
}

std::vector<Melody> with_timbre(const std::vector<Melody>& melodies, const std::string& timbre) {
  std::vector<Melody> out = melodies;
  for (Melody& m : out) {
    m.name += "@" + timbre;
    m.timbre = timbre;
  }
  return out;
}

namespace {
std::vector<float> render_as(const std::vector<SourceNote>& notes, const std::string& timbre) {
  // Both paths produce 22050 Hz audio, the rate round_trip writes the WAV at.
  if (timbre.empty()) return render(notes);
  std::vector<audio::TimedNoteEvent> events;
  for (const SourceNote& n : notes) events.emplace_back(n.midi, n.start, n.duration);
  return audio::render_events(events, timbre, "", 22050);
}
}  // namespace

std::vector<float> render(const std::vector<SourceNote>& notes, int rate, double tail) {
  double end = 0.0;
  for (const SourceNote& n : notes) end = std::max(end, n.start + n.duration);
  std::vector<float> out(static_cast<std::size_t>((end + tail) * rate), 0.0f);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const double harmonics[] = {1.0, 0.55, 0.35, 0.22, 0.12, 0.08};
  for (const SourceNote& n : notes) {
    const double hz = 440.0 * std::pow(2.0, (n.midi - 69) / 12.0);
    const std::size_t first = static_cast<std::size_t>(n.start * rate);
    const std::size_t count = static_cast<std::size_t>((n.duration + 0.06) * rate);
    double phase = 0.0;  // fundamental phase, integrated so the vibrato stays a few cents wide
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      // A linear 20 ms attack, and a linear 60 ms fade that begins once the written duration is
      // over.
      const double attack = std::min(1.0, t / 0.02);
      const double release = t > n.duration ? std::max(0.0, 1.0 - (t - n.duration) / 0.06) : 1.0;
      // The vibrato runs at 5 Hz with a depth of 0.3 % of the frequency, about 5 cents, centred on
      // hz (440 Hz for MIDI 69).
      phase += 2 * M_PI * hz * (1.0 + 0.003 * std::sin(2 * M_PI * 5.0 * t)) / rate;
      double v = 0.0;
      for (int h = 0; h < 6; ++h) v += harmonics[h] * std::sin((h + 1) * phase);
      out[first + i] += static_cast<float>(0.18 * attack * release * (v + 0.01 * noise(rng)));
    }
  }
  return out;
}

std::vector<DraftedNote> drafted_notes(const audio::NumbraDraft& draft, double spb, double bpb) {
  const ParsedScore parsed = audio::parse_draft_text(draft.text);
  // Offsets are summed from the parsed durations in token order, so a span's slot index maps to
  // its beat within the bar.
  std::vector<std::vector<double>> slot_beats;  // per measure, the beat offset of each token
  for (const auto& line : parsed.lines)
    for (const Measure& m : line) {
      std::vector<double> offsets;
      double at = 0.0;
      for (const NotePtr& n : m.notes) {
        offsets.push_back(at);
        at += n->duration;
      }
      slot_beats.push_back(offsets);
    }
  std::vector<DraftedNote> out;
  const audio::SpanEntry* prev = nullptr;
  for (const audio::SpanEntry& e : draft.note_spans) {
    // A span with the same start and pitch as the one before it is taken as a tied piece of that
    // note and skipped.
    const bool continuation = prev && prev->t_start == e.t_start && prev->midi == e.midi;
    prev = &e;
    if (continuation || e.measure >= static_cast<int>(slot_beats.size())) continue;
    const auto& offsets = slot_beats[e.measure];
    if (e.slot >= static_cast<int>(offsets.size())) continue;
    // The onset is (measure × beats per bar + slot offset) × seconds per beat. For example,
    // measure 2, offset 1.5, in 4/4 at 120 bpm gives (8 + 1.5) × 0.5 = 4.75 s.
    out.push_back({(e.measure * bpb + offsets[e.slot]) * spb, e.midi});
  }
  return out;
}

Scores compare(const std::vector<SourceNote>& source, const std::vector<DraftedNote>& drafted, double tolerance) {
  Scores s;
  s.source = static_cast<int>(source.size());
  s.drafted = static_cast<int>(drafted.size());
  std::vector<bool> used(drafted.size(), false);
  // Matching is greedy, in source order. Each source note takes the nearest unused drafted note of
  // its pitch within the tolerance, and a drafted note matches only once. The 1e-9 keeps a gap
  // exactly at the tolerance inside.
  for (const SourceNote& n : source) {
    int best = -1;
    for (std::size_t j = 0; j < drafted.size(); ++j) {
      if (used[j] || drafted[j].midi != n.midi) continue;
      const double d = std::abs(drafted[j].onset - n.start);
      if (d <= tolerance + 1e-9 && (best < 0 || d < std::abs(drafted[best].onset - n.start))) best = static_cast<int>(j);
    }
    if (best >= 0) {
      used[best] = true;
      ++s.matched;
    }
  }
  return s;
}

RoundTrip round_trip(const Melody& melody, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path wav = fs::path(folder) / (melody.name + ".wav");
  std::vector<float> samples = render_as(melody.notes, melody.timbre);
  if (!melody.accompaniment.empty()) {
    std::vector<float> acc = render_as(melody.accompaniment, melody.timbre);
    samples.resize(std::max(samples.size(), acc.size()), 0.0f);
    // The accompaniment is mixed in at 0.6 gain, and the buffer grows to the longer of the two
    // parts.
    for (std::size_t i = 0; i < acc.size(); ++i) samples[i] += 0.6f * acc[i];
  }
  audio::write_wav16(wav, samples, 22050);
  audio::DraftFields f;
  f.engine = audio::LIGHT;
  f.tonic_pc = melody.tonic_pc;
  f.mode = melody.mode;
  f.bpm = melody.bpm;
  f.time_signature = melody.time_signature;
  // Trimming is off, so no drafted notes are dropped as lead-in or outro before scoring.
  f.trim_intro = false;
  audio::DraftRun run;
  run.parse_fn = [](const std::string& text) { audio::parse_draft_text(text); };
  // The timing covers only drafting, not rendering or writing the WAV.
  const auto t0 = std::chrono::steady_clock::now();
  RoundTrip r;
  r.draft = audio::draft_from_file(wav.string(), audio::DraftOptions(f), run);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double spb = 60.0 / melody.bpm;
  const double bpb = audio::beats_per_bar(melody.time_signature);
  // Onsets within half a beat match; at 120 bpm that is 0.25 s.
  r.scores = compare(melody.notes, drafted_notes(r.draft, spb, bpb), 0.5 * spb);
  return r;
}

}  // namespace numbra::eval
