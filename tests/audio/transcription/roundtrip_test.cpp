#include <gtest/gtest.h>

#include <filesystem>

#include "eval/transcription/roundtrip.h"
#include "numbra/audio/transcription/engine.h"

using namespace numbra;

TEST(TranscriptionRoundTrip, ShortMelodyComesBackNoteForNote) {
  const auto engines = audio::available_engines();
  if (std::find(engines.begin(), engines.end(), "light") == engines.end() ||
      !std::filesystem::exists(audio::model_path()))
    GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  eval::Melody m = eval::melody_of("short", 120, {{60, 1}, {62, 1}, {64, 1}, {65, 1}, {67, 2}, {64, 2}});
  const std::string folder = (std::filesystem::temp_directory_path() / "numbra_roundtrip_test").string();
  eval::RoundTrip r = eval::round_trip(m, folder);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(r.scores.source, 6);
  EXPECT_EQ(r.scores.matched, 6) << r.draft.text;
  EXPECT_EQ(r.scores.drafted, 6) << r.draft.text;
}

TEST(TranscriptionRoundTrip, CompareMatchesPitchAndOnsetOneToOne) {
  std::vector<eval::SourceNote> source = {{0.0, 0.5, 60}, {0.5, 0.5, 62}, {1.0, 0.5, 62}};
  std::vector<eval::DraftedNote> drafted = {{0.1, 60}, {0.5, 62}, {0.52, 62}, {1.5, 62}, {1.0, 61}};
  eval::Scores s = eval::compare(source, drafted, 0.25);
  EXPECT_EQ(s.matched, 2);  // the third source note has no drafted note within 0.25 s left
  EXPECT_DOUBLE_EQ(s.precision(), 0.4);
  EXPECT_NEAR(s.recall(), 2.0 / 3.0, 1e-12);
}
