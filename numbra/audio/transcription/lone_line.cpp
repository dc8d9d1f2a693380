/*
 * Measures two per-bar features of a transcription, each averaged over the bar starts: how many
 * distinct pitch classes notes outside the melody add below it, and how much of the melody's
 * sounding time fits one major or minor triad. Each bar is the window from s to s + bar, and a
 * note's share of it is its overlap with that window. A note belongs to the melody when a melody
 * note has the same pitch and an onset within ONSET_CLUSTER_SECONDS of its own.
 */
#include "numbra/audio/transcription/lone_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "numbra/audio/transcription/melody.h"

namespace numbra::audio {

namespace {

int pitch_class(int midi) { return ((midi % 12) + 12) % 12; }

// Negative when the note lies outside the window: a note from 1.0 to 1.2 s, with s = 2 and bar =
// 2, gives 1.2 - 2.0 = -0.8.
double overlap(const NoteEvent& n, double s, double bar) { return std::min(n.end, s + bar) - std::max(n.start, s); }

// With a 2 s bar, a note must overlap it by at least 0.1 s.
bool sounds(const NoteEvent& n, double s, double bar) { return overlap(n, s, bar) >= 0.05 * bar; }

}  // namespace

double accompaniment_classes(const std::vector<NoteEvent>& notes, const std::vector<NoteEvent>& melody,
                             const std::vector<double>& starts, double bar) {
  if (starts.empty()) return 0.0;
  // Melody notes by start, so that each note is looked up once rather than per bar.
  std::vector<NoteEvent> by_start(melody);
  std::sort(by_start.begin(), by_start.end(), [](const NoteEvent& a, const NoteEvent& b) { return a.start < b.start; });
  std::vector<bool> in_melody(notes.size(), false);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const NoteEvent& n = notes[i];
    // Needs by_start sorted by start, so the scan covers only onsets within the cluster window.
    auto it = std::lower_bound(by_start.begin(), by_start.end(), n.start - ONSET_CLUSTER_SECONDS,
                               [](const NoteEvent& m, double t) { return m.start < t; });
    for (; it != by_start.end() && it->start <= n.start + ONSET_CLUSTER_SECONDS; ++it)
      if (it->midi == n.midi) in_melody[i] = true;
  }
  double total = 0.0;
  for (double s : starts) {
    int lowest = -1;
    for (const NoteEvent& m : melody)
      if (sounds(m, s, bar) && (lowest < 0 || m.midi < lowest)) lowest = m.midi;
    std::set<int> below;
    for (std::size_t i = 0; i < notes.size(); ++i)
      if (!in_melody[i] && sounds(notes[i], s, bar) && (lowest < 0 || notes[i].midi < lowest))
        below.insert(pitch_class(notes[i].midi));
    total += static_cast<double>(below.size());
  }
  // Bars with nothing below still count in the divisor.
  return total / static_cast<double>(starts.size());
}

double triad_share(const std::vector<NoteEvent>& melody, const std::vector<double>& starts, double bar) {
  double on = 0.0, all = 0.0;
  for (double s : starts) {
    std::array<double, 12> w{};
    double total = 0.0;
    for (const NoteEvent& m : melody) {
      const double o = overlap(m, s, bar);
      if (o <= 0.0) continue;
      w[static_cast<std::size_t>(pitch_class(m.midi))] += o;
      total += o;
    }
    // A bar where the melody is silent adds to neither sum.
    if (total <= 0.0) continue;
    double best = 0.0;
    for (int root = 0; root < 12; ++root)
      for (int third : {3, 4}) {
        const double fit = w[static_cast<std::size_t>(root)] + w[static_cast<std::size_t>((root + third) % 12)] +
                           w[static_cast<std::size_t>((root + 7) % 12)];
        best = std::max(best, fit);
      }
    on += best;
    all += total;
  }
  return all > 0.0 ? on / all : 0.0;
}

}  // namespace numbra::audio
