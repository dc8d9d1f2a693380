// Transcription round trip: prints note-level precision, recall and F1 per melody and overall.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "eval/transcription/roundtrip.h"
#include "numbra/audio/transcription/engine.h"

// Drafts every test melody with the light engine and prints one row per melody: source, drafted
// and matched note counts, precision, recall, F1 and drafting seconds. The melodies are the five
// clean ones followed by their humanised, accompanied, "osc" and "auto" timbre copies. Each round
// trip writes its WAV under one temporary folder, which is deleted at the end. Exit code 2 means
// the engine or its model file is absent.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const auto engines = numbra::audio::available_engines();
  if (std::find(engines.begin(), engines.end(), "light") == engines.end() ||
      !fs::exists(numbra::audio::model_path())) {
    std::cerr << "light engine not installed (ONNX Runtime or model missing)\n";
    return 2;
  }
  // --verbose prints each draft text after its figures.
  const bool verbose = argc > 1 && std::string(argv[1]) == "--verbose";
  const std::string folder = (fs::temp_directory_path() / "numbra_eval_transcription").string();
  const auto clean = numbra::eval::score_melodies();
  std::vector<numbra::eval::Melody> all = clean;
  for (const auto& set : {numbra::eval::humanised(clean), numbra::eval::accompanied(clean),
                          numbra::eval::with_timbre(clean, "osc"), numbra::eval::with_timbre(clean, "auto")})
    all.insert(all.end(), set.begin(), set.end());
  numbra::eval::Scores total;
  std::printf("%-20s %6s %7s %7s %9s %7s %6s %6s\n", "melody", "source", "drafted", "matched", "precision", "recall",
              "F1", "secs");
  for (const auto& melody : all) {
    numbra::eval::RoundTrip r = numbra::eval::round_trip(melody, folder);
    total.source += r.scores.source;
    total.drafted += r.scores.drafted;
    total.matched += r.scores.matched;
    std::printf("%-20s %6d %7d %7d %9.3f %7.3f %6.3f %6.2f\n", melody.name.c_str(), r.scores.source, r.scores.drafted,
                r.scores.matched, r.scores.precision(), r.scores.recall(), r.scores.f1(), r.seconds);
    if (verbose) std::printf("%s\n", r.draft.text.c_str());
  }
  // The overall row pools the counts of all melodies before dividing, so a melody with many notes
  // weighs more than a short one. No seconds are totalled.
  std::printf("%-20s %6d %7d %7d %9.3f %7.3f %6.3f\n", "all", total.source, total.drafted, total.matched,
              total.precision(), total.recall(), total.f1());
  fs::remove_all(folder);
  return 0;
}
