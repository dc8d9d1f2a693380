/*
 * Checks the UI theme tables. UI_THEMES lists three named themes with the same 26 keys,
 * theme_tokens reads one theme's map without changing the active one, and activate_ui_theme
 * refills the shared UI map in place. UI is global state, so the fixture's TearDown switches back
 * to "studio" after each case.
 */
#include <gtest/gtest.h>

#include "numbra/support/errors.h"
#include "numbra/app/ui_tokens.h"

using namespace numbra;

namespace {
// Leaves the default theme active for the next test.
struct UiTokens : ::testing::Test {
  void TearDown() override { activate_ui_theme("studio"); }
};
}  // namespace

TEST_F(UiTokens, every_theme_has_the_same_26_tokens) {
  ASSERT_EQ(UI_THEMES.size(), 3u);
  EXPECT_EQ(UI_THEMES[0].first, "studio");
  EXPECT_EQ(UI_THEMES[1].first, "paper");
  EXPECT_EQ(UI_THEMES[2].first, "nocturne");
  const auto keys = UI_THEMES[0].second.keys();
  EXPECT_EQ(keys.size(), 26u);
  for (const auto& [id, tokens] : UI_THEMES) {
    EXPECT_EQ(tokens.keys(), keys) << id;
    for (const auto& [k, v] : tokens) {
      // Every token except name and desc must be a seven-character colour string that starts with
      // '#'.
      if (k == "name" || k == "desc") continue;
      EXPECT_EQ(v.size(), 7u) << id << " " << k;
      EXPECT_EQ(v[0], '#') << id << " " << k;
    }
  }
  EXPECT_EQ(theme_tokens("studio")["name"], "Vellastro");
  EXPECT_EQ(theme_tokens("paper")["name"], "谱纸工作台");
  EXPECT_EQ(theme_tokens("nocturne")["desc"], "深蓝夜色 · 琥珀强调 · 灯下读谱感");
  EXPECT_EQ(theme_tokens("nocturne")["playhead"], "#FF9E3D");
}

TEST_F(UiTokens, switch_refills_the_map_in_place) {
  // The reference is taken before the switch, so each check through held shows the switch
  // overwrote the same map object rather than rebinding UI.
  const TokenMap& held = UI;  // taken before the switch
  EXPECT_EQ(held["bg"], "#1C1C1F");
  EXPECT_EQ(activate_ui_theme("paper"), "paper");
  EXPECT_EQ(UI["bg"], "#f0ebe3");
  EXPECT_EQ(held["accent"], "#2f5d50");
  EXPECT_EQ(held, theme_tokens("paper"));
  // An unknown id falls back to studio, and the call returns the id that was actually activated.
  EXPECT_EQ(activate_ui_theme("neon"), "studio");
  EXPECT_EQ(held, theme_tokens("studio"));
  EXPECT_EQ(held.size(), 26u);
}

TEST_F(UiTokens, theme_tokens_reads_without_switching) {
  activate_ui_theme("nocturne");
  // With no argument, or with an id that differs only in case, theme_tokens returns the studio
  // map, and the active UI map stays on nocturne.
  EXPECT_EQ(theme_tokens(), theme_tokens("studio"));
  EXPECT_EQ(theme_tokens("Paper"), theme_tokens("studio"));
  EXPECT_EQ(UI["bg"], "#121A24");
  // Reading a missing key throws IndexError; it does not insert an empty entry.
  EXPECT_THROW(UI["nope"], IndexError);
}
