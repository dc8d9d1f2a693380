#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "eval/transcription/roundtrip.h"
#include "numbra/audio/transcription/draft.h"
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

TEST(TranscriptionRoundTrip, ARoomsFadingEchoAfterTheLastNoteAddsNoNote) {
  const auto engines = audio::available_engines();
  if (std::find(engines.begin(), engines.end(), "light") == engines.end() ||
      !std::filesystem::exists(audio::model_path()))
    GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  // A tune that closes on a held note, recorded in a room: its sound dies away over seconds
  // after the player stops, far below the music, and the file runs on in near silence. The
  // model hears each two-second window on its own loudness scale, so the faint echo there can
  // look like the note struck again.
  eval::Melody m = eval::melody_of("echo", 100, {{64, 1}, {62, 1}, {60, 1}, {62, 1}, {64, 1}, {64, 1}, {64, 2},
                                                 {62, 1}, {62, 1}, {64, 1}, {62, 1}, {60, 4}});
  std::vector<float> samples = eval::render(m.notes, 22050, 3.5);
  const eval::SourceNote& last = m.notes.back();
  const double hz = 440.0 * std::pow(2.0, (last.midi - 69) / 12.0);
  const auto from = static_cast<std::size_t>((last.start + last.duration) * 22050);
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double t = static_cast<double>(i - from) / 22050;
    samples[i] += static_cast<float>(0.02 * std::exp(-t / 0.25) * std::sin(2 * M_PI * hz * t));
  }
  const std::string folder = (std::filesystem::temp_directory_path() / "numbra_roundtrip_echo_test").string();
  std::filesystem::create_directories(folder);
  const std::string wav = folder + "/echo.wav";
  audio::write_wav16(wav, samples, 22050);
  audio::DraftFields f;
  f.tonic_pc = 0;
  f.bpm = 100;
  f.trim_intro = false;
  const audio::NumbraDraft d = audio::draft_from_file(wav, audio::DraftOptions(f), {});
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(d.note_spans.empty());
  double last_onset = 0.0;
  for (const auto& s : d.note_spans) last_onset = std::max(last_onset, s.t_start);
  EXPECT_NEAR(last_onset, last.start, 0.06) << d.text;
}
