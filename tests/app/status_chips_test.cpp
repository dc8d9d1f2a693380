/*
 * Checks how build_status_chips turns one status record (measure count, time signature, beat issue
 * count, key, harmonica flag, saved flag) into an ordered list of label and style chips. The cases
 * fix the chip order, the labels for filled and default fields, and when a time signature counts
 * as checked.
 */
#include <gtest/gtest.h>

#include "numbra/app/app.h"

using namespace numbra::app;

TEST(status_chips, full_set_with_harmonica_and_unsaved) {
  const auto chips = build_status_chips({.measure_count = 8,
                                         .time_signature = "4/4",
                                         .beat_issue_count = 0,
                                         .key = "G",
                                         .harmonica = true,
                                         .saved = false});
  // With zero beat issues the time signature chip is "ok". The harmonica chip appears between key
  // and save state only when harmonica is set.
  const std::vector<StatusChip> want = {{"✓ 8小节", "ok"},
                                        {"✓ 4/4拍", "ok"},
                                        {"♫ G调", "info"},
                                        {"↑↓口琴", "info"},
                                        {"未保存", "warn"}};
  EXPECT_EQ(chips, want);
}

TEST(status_chips, defaults_are_muted_and_saved) {
  // With no input, the measure, time signature and key chips are muted placeholders and no
  // harmonica chip appears. The save flag defaults to saved, so the last chip is "ok".
  const std::vector<StatusChip> want = {
      {"— 小节", "muted"}, {"— 拍号", "muted"}, {"— 调", "muted"}, {"已保存", "ok"}};
  EXPECT_EQ(build_status_chips(), want);
}

TEST(status_chips, time_signature_and_key_variants) {
  // A measure count of 0 still gets an "ok" chip, and a positive beat issue count turns the time
  // signature chip to "warn". The spaces around the time signature are trimmed, and a key already
  // ending in the key suffix does not get it twice.
  auto chips = build_status_chips({.measure_count = 0, .time_signature = " 3/4 ", .beat_issue_count = 2, .key = "C调"});
  EXPECT_EQ(chips[0], (StatusChip{"✓ 0小节", "ok"}));
  EXPECT_EQ(chips[1], (StatusChip{"⚠ 3/4拍", "warn"}));
  EXPECT_EQ(chips[2], (StatusChip{"♫ C调", "info"}));
  // A time signature without a beat issue count is not checked.
  chips = build_status_chips({.time_signature = "4/4", .key = " #F "});
  EXPECT_EQ(chips[1], (StatusChip{"— 拍号", "muted"}));
  // The spaces around the key are trimmed before the suffix is added.
  EXPECT_EQ(chips[2], (StatusChip{"♫ #F调", "info"}));
  // An empty time signature is not checked either.
  chips = build_status_chips({.time_signature = " ", .beat_issue_count = 3});
  EXPECT_EQ(chips[1], (StatusChip{"— 拍号", "muted"}));
}
