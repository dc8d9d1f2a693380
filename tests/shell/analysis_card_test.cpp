/*
 * Tests the pure helpers behind the audio analysis card. scaled_bpm and bpm_field_whole read the
 * typed BPM. key_of_label and relative_key map key labels and their relatives. card_payload builds
 * the JSON a card fills into a score, falling back to the analysis for blank fields.
 * span_of_fields and snapped_drag_span choose a stretch of the file in seconds, and
 * waveform_outline turns per-column minimum/maximum pairs into polygon points.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numbra/shell/analysis_card.h"

using namespace numbra;
using namespace numbra::shell;

TEST(card_bpm, reads_decimal_numbers_and_scales_within_the_score_range) {
  struct Case {
    const char* text;
    double factor;
    std::optional<int> want;
  };
  // The typed value × factor is rounded half to even and clamped to 30–300: 62.5 → 62, 46.5 → 46,
  // 37.5 → 38, 22.5 → 30, 320 → 300. Blanks are trimmed and an exponent is read, but hex, inf, two
  // dots, letters and empty text give nullopt.
  const Case cases[] = {{"45", 0.5, 30},      {"200", 2.0, 300}, {"125", 0.5, 62}, {"93", 0.5, 46},
                        {"75", 0.5, 38},      {"160", 2.0, 300}, {" 96.5 ", 2.0, 193},
                        {"1e2", 2.0, 200},    {"abc", 2.0, std::nullopt}, {"", 0.5, std::nullopt},
                        {"inf", 0.5, std::nullopt}, {"0x20", 2.0, std::nullopt}, {"1.2.3", 2.0, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(scaled_bpm(c.text, c.factor), c.want) << c.text;
  // bpm_field_whole also rounds halves to even (62.5 → 62, 63.5 → 64) but does not clamp, so -3
  // passes. nan gives nullopt.
  EXPECT_EQ(bpm_field_whole("62.5"), 62);
  EXPECT_EQ(bpm_field_whole("63.5"), 64);
  EXPECT_EQ(bpm_field_whole("-3"), -3);
  EXPECT_EQ(bpm_field_whole("nan"), std::nullopt);
}

TEST(card_key, relative_keys_and_labels) {
  // Labels are trimmed, and "H" is no key. A relative minor lies 9 semitones above its major,
  // modulo 12: 8 + 9 = 17 → 5, and 5 + 3 = 8 back.
  EXPECT_EQ(key_of_label(" C 大调 "), (KeyPair{0, "major"}));
  EXPECT_EQ(key_of_label("H 大调"), std::nullopt);
  EXPECT_EQ(relative_key({0, "major"}), (KeyPair{9, "minor"}));
  EXPECT_EQ(relative_key({9, "minor"}), (KeyPair{0, "major"}));
  EXPECT_EQ(relative_key({8, "major"}), (KeyPair{5, "minor"}));  // bA <-> f
  EXPECT_EQ(relative_key({5, "minor"}), (KeyPair{8, "major"}));
}

TEST(card_payload, minor_keys_fill_their_relative_major_and_the_summary_falls_back) {
  audio::AudioAnalysis a;
  a.key.label = "bA 大调";
  a.bpm_int = 96;
  a.time_signature = "3/4";
  // A chosen a minor fills its relative major "C" as the key. A blank BPM field fills null. A
  // blank or space-only time signature takes the analysis value in the summary. With fill_title
  // set, the title is the file's stem.
  CardValues card{.analysis = &a, .key = KeyPair{9, "minor"}, .bpm_text = "", .time_signature_text = " ",
                  .fill_title = true, .path = "/music/月亮.mp3"};
  app::Json p = card_payload(card);
  EXPECT_EQ(p["key"], "C");
  EXPECT_TRUE(p["bpm"].is_null());
  EXPECT_EQ(p["title"], "月亮");
  EXPECT_EQ(p["summary"], "a 小调 · 96 BPM · 3/4");

  // With no key chosen, the key is "" and the summary uses the analysis label. "120.5" rounds to
  // 120.
  card.key.reset();
  card.bpm_text = "120.5";
  card.time_signature_text = "6/8";
  p = card_payload(card);
  EXPECT_EQ(p["key"], "");
  EXPECT_EQ(p["bpm"], 120);
  EXPECT_EQ(p["summary"], "bA 大调 · 120 BPM · 6/8");

  card.analysis = nullptr;  // no result: no title, no summary
  p = card_payload(card);
  EXPECT_TRUE(p["title"].is_null());
  EXPECT_EQ(p["summary"], "");
}

TEST(card_span, fields_name_a_stretch_of_the_file_and_drags_snap_outward) {
  // Fields are m:ss. A blank start is 0, a blank end is the duration, and an end past the duration
  // is clamped (99:00 → 205). A 0.4 s stretch, bad text or a zero duration gives nullopt.
  EXPECT_EQ(span_of_fields("", "", 205), (Span{0, 205}));
  EXPECT_EQ(span_of_fields("0:30", "1:00", 205), (Span{30, 60}));
  EXPECT_EQ(span_of_fields("1:15", "99:00", 205), (Span{75, 205}));
  EXPECT_EQ(span_of_fields("x", "", 205), std::nullopt);
  EXPECT_EQ(span_of_fields("1:00", "1:00.4", 205), std::nullopt);
  EXPECT_EQ(span_of_fields("", "", 0), std::nullopt);

  // Drags are ordered, then the start is floored and the end ceiled and clamped. 204.2–204.4
  // becomes 204–204.5 and is still refused, and an empty drag is refused too.
  EXPECT_EQ(snapped_drag_span(12.3, 40.6, 205), (Span{12, 41}));
  EXPECT_EQ(snapped_drag_span(40.6, 12.3, 205), (Span{12, 41}));
  EXPECT_EQ(snapped_drag_span(203.2, 210, 204.5), (Span{203, 204.5}));
  EXPECT_EQ(snapped_drag_span(10.0, 10.0, 205), std::nullopt);
  EXPECT_EQ(snapped_drag_span(204.2, 204.4, 204.5), std::nullopt);
}

TEST(card_waveform, outline_runs_over_the_top_then_back_under) {
  // Two columns over width 100 are centred at 25 and 75. Height 50 puts the midline at 25, and y =
  // 25 − value × 23. Maxima run left to right, then minima right to left, so pts[2] is column 2's
  // −1 and pts[3] column 1's −0.5.
  const auto pts = waveform_outline({{-0.5, 0.5}, {-1.0, 1.0}}, 100, 50);
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_DOUBLE_EQ(pts[0].first, 25);
  EXPECT_DOUBLE_EQ(pts[0].second, 25 - 0.5 * 23);
  EXPECT_DOUBLE_EQ(pts[1].first, 75);
  EXPECT_DOUBLE_EQ(pts[1].second, 25 - 23);
  EXPECT_DOUBLE_EQ(pts[2].first, 75);
  EXPECT_DOUBLE_EQ(pts[2].second, 25 + 23);
  EXPECT_DOUBLE_EQ(pts[3].second, 25 + 0.5 * 23);
  EXPECT_TRUE(waveform_outline({}, 100, 50).empty());
}
