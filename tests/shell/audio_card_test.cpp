/*
 * Tests the audio card helpers: relative_key, scaled_bpm and card_fill_payload. card_fill_payload
 * builds the JSON filled into a score from the card's fields (key, typed BPM, time signature,
 * whether to fill the title, title) and an optional analysis. The summary combines chosen or typed
 * values with analysed ones.
 */
#include <gtest/gtest.h>

#include "numbra/shell/audio_card.h"

using namespace numbra;
using namespace numbra::shell;
using numbra::app::Json;

TEST(audio_card, relative_keys_go_both_ways) {
  EXPECT_EQ(relative_key({0, "major"}), (KeyPair{9, "minor"}));   // C 大调 -> a 小调
  EXPECT_EQ(relative_key({9, "minor"}), (KeyPair{0, "major"}));
  EXPECT_EQ(relative_key({8, "major"}), (KeyPair{5, "minor"}));   // bA 大调 -> f 小调
  // 1 + 3 = 4: a minor key's relative major is 3 semitones up.
  EXPECT_EQ(relative_key({1, "minor"}), (KeyPair{4, "major"}));
}

TEST(audio_card, bpm_scaling_clamps_and_rounds_halves_to_even) {
  struct Case {
    const char* typed;
    double factor;
    std::optional<int> result;
  };
  // Halves go to even (46.5 → 46, 62.5 → 62, 37.5 → 38), and results clamp to 30–300. A number
  // followed by letters, as in "96x", is refused.
  for (const Case& c : {Case{"160", 2, 300}, Case{"45", 0.5, 30}, Case{"93", 0.5, 46}, Case{"75", 0.5, 38},
                        Case{"125", 0.5, 62}, Case{" 60 ", 2, 120}, Case{"1e2", 2, 200}, Case{"abc", 2, std::nullopt},
                        Case{"", 2, std::nullopt}, Case{"inf", 0.5, std::nullopt}, Case{"96x", 2, std::nullopt}})
    EXPECT_EQ(scaled_bpm(c.typed, c.factor), c.result) << c.typed << " × " << c.factor;
}

TEST(audio_card, fill_payload_takes_the_card_and_completes_the_summary) {
  audio::AudioAnalysis a;
  a.key = {5, "minor", "f 小调", "bA", 0.8};
  a.bpm_int = 96;
  a.time_signature = "3/4";
  // The minor f fills the analysis key's "bA". The time signature is trimmed, and "120.5" rounds
  // to 120. The summary pairs the analysed key label with the typed BPM and metre.
  const Json p = card_fill_payload({KeyPair{5, "minor"}, "120.5", " 4/4 ", true, "月亮"}, &a);
  EXPECT_EQ(p["key"], "bA");
  EXPECT_EQ(p["time_signature"], "4/4");
  EXPECT_EQ(p["bpm"], 120);
  EXPECT_EQ(p["title"], "月亮");
  EXPECT_EQ(p["summary"], "f 小调 · 120 BPM · 4/4");

  // Letters in the BPM field: no BPM, the analysed one in the summary; no key chosen.
  const Json q = card_fill_payload({std::nullopt, "abc", "", false, "月亮"}, &a);
  EXPECT_EQ(q["key"], "");
  EXPECT_TRUE(q["bpm"].is_null());
  EXPECT_TRUE(q["title"].is_null());
  EXPECT_EQ(q["summary"], "f 小调 · 96 BPM · 3/4");

  // Without a result there is no title and no summary.
  const Json r = card_fill_payload({KeyPair{0, "major"}, "0", "4/4", true, "月亮"}, nullptr);
  EXPECT_EQ(r["key"], "C");
  EXPECT_TRUE(r["bpm"].is_null());
  EXPECT_TRUE(r["title"].is_null());
  EXPECT_EQ(r["summary"], "");
}
