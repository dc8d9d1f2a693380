/*
 * Checks the audio layer's error types and the text and JSON forms of its records. Each error is
 * thrown and caught through a base type, which proves the class hierarchy together with the
 * what(), phase() and detail() accessors. AudioAnalysis, NoteEvent, Transcription and NumbraDraft
 * are then filled by hand, and their summary() or to_dict() output is compared with exact expected
 * text.
 */
#include "numbra/audio/types.h"

#include <gtest/gtest.h>

using namespace numbra::audio;

// Only a phase is passed, so what() must fall back to the fixed cancel message and detail() stays
// empty; the dynamic_cast shows the caught AudioError really is an AudioCancelled.
TEST(AudioErrors, CancelWithOnlyAPhaseCarriesTheDefaultMessage) {
  try {
    throw AudioCancelled("解码前");
  } catch (const AudioError& e) {
    EXPECT_NE(dynamic_cast<const AudioCancelled*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "已取消分析");
    EXPECT_EQ(e.phase(), "解码前");
    EXPECT_EQ(e.detail(), "");
  }
}

TEST(AudioErrors, DecodeErrorIsAValueErrorAndUnavailableIsNot) {
  bool caught = false;
  try {
    throw AudioDecodeError("坏文件", "解码", "log");
  } catch (const numbra::ValueError& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "坏文件");
  }
  EXPECT_TRUE(caught);
  // The unavailable error must pass over the ValueError handler and land in the RuntimeError one,
  // so it is not a ValueError.
  try {
    throw AudioUnavailableError("缺少音频依赖");
  } catch (const numbra::ValueError&) {
    FAIL() << "an unavailable component is no value error";
  } catch (const numbra::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "缺少音频依赖");
    EXPECT_NE(dynamic_cast<const AudioError*>(&e), nullptr);
  }
}

TEST(AudioAnalysisSummary, ShowsTuningOnlyFromFiveCents) {
  AudioAnalysis a;
  a.key.label = "bA 大调";
  a.bpm_int = 96;
  a.time_signature = "4/4";
  // 4.9 cents is under the threshold and adds nothing, -5.0 sits on it and is shown, and 12.6 is
  // rounded to +13 with an explicit plus sign.
  struct Case { double cents; const char* want; } cases[] = {
      {4.9, "bA 大调 · 96 BPM · 4/4"},
      {-5.0, "bA 大调 · 96 BPM · 4/4 · 调音 -5 音分"},
      {12.6, "bA 大调 · 96 BPM · 4/4 · 调音 +13 音分"},
  };
  for (const auto& c : cases) {
    a.tuning_cents = c.cents;
    EXPECT_EQ(a.summary(), c.want) << c.cents;
  }
}

TEST(AudioAnalysisMap, HasNoWaveformAndKeepsFieldOrder) {
  AudioAnalysis a;
  a.waveform = {{-1.0, 1.0}};
  a.timings["tuning"] = 0.5;
  a.timings["key"] = 0.25;
  Json j = a.to_dict();
  EXPECT_FALSE(j.contains("waveform"));
  EXPECT_TRUE(j["end_seconds"].is_null());
  // Keys keep insertion order: 29 of them, "path" first and "raw" last.
  EXPECT_EQ(j.size(), 29u);
  EXPECT_EQ(j.begin().key(), "path");
  EXPECT_EQ((--j.end()).key(), "raw");
  // Timings come out in the order they were set, not sorted: "tuning" before "key".
  EXPECT_EQ(j["timings"].dump(), R"({"tuning":0.5,"key":0.25})");
  a.end_seconds = 12.0;
  EXPECT_EQ(a.to_dict()["end_seconds"], 12.0);
}

TEST(NoteEventRecord, DurationNeverNegativeAndMapRounds) {
  NoteEvent n{.start = 2.0, .end = 1.5, .midi = 60};
  EXPECT_EQ(n.duration(), 0.0);
  NoteEvent m{.start = 0.123456, .end = 1.00004, .midi = 61, .velocity = 0.5, .confidence = 0.33333};
  // Values are rounded to four decimals: 0.123456 gives 0.1235, 1.00004 gives 1.0 and 0.33333
  // gives 0.3333.
  EXPECT_EQ(m.to_dict().dump(), R"({"onset":0.1235,"offset":1.0,"midi":61,"velocity":0.5,"confidence":0.3333})");
}

TEST(TranscriptionMap, EmptyTranscriptionHasEmptyArraysAndNulls) {
  Transcription t;
  t.path = "a.wav";
  t.engine = "light";
  t.sample_rate = 22050;
  t.duration = 1.23456;
  t.raw["x"] = 1;
  // The duration is rounded to three decimals (1.23456 gives 1.235), and the raw field set above
  // does not appear in the map.
  EXPECT_EQ(t.to_dict().dump(),
            R"({"version":1,"engine":"light","path":"a.wav","sample_rate":22050,"duration":1.235,)"
            R"("notes":[],"pedal":[],"beats":[],"downbeats":[],"key":null,"bpm":null,"timings":{},"warnings":[]})");
}

TEST(DraftSummary, CountsMeasuresNotesChords) {
  NumbraDraft d;
  d.measure_count = 8;
  d.note_count = 31;
  d.chord_count = 2;
  EXPECT_EQ(d.summary(), "8 小节 · 31 音 · 2 和弦");
}
