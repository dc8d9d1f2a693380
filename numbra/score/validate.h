#pragma once
// A weak beat check of parsed score lines against the time signature; it only reports.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/score/model.h"

namespace numbra {

struct ParsedScore;

// Sums that differ from the expected beats by no more than this pass.
inline constexpr double BEAT_TOLERANCE = 1e-6;

// One measure whose notes do not add up to the beats of the time signature.
struct BeatIssue {
  int line = 0;           // 1-based ordinal of the score line in the parse result
  int measure_index = 0;  // 1-based index of the measure in that line
  double total = 0;       // quarter-note beats of its notes
  double expect = 0;      // quarter-note beats the signature asks for

  bool operator==(const BeatIssue&) const = default;
};

// "4/4" 4, "3/4" 3, "2/4" 2, "6/8" 3, blank 4; any other n/d gives n*4/d.
// Raises ValueError for a text that is no fraction.
double expected_beats(std::string_view time_signature);

std::vector<BeatIssue> measure_beat_issues(const std::vector<ScoreLine>& lines,
                                           std::string_view time_signature = "");
std::vector<BeatIssue> measure_beat_issues(const ParsedScore& score,
                                           std::string_view time_signature = "");

// "第 1 谱行小节 2：时值合计 3，拍号期望 4".
std::string format_measure_beat_issue(const BeatIssue& issue);

// (status suffix, hint): ("✓ 时值正确", default hint) or ("⚠ n 处小节时值不符", first issue).
std::pair<std::string, std::string> beat_status_messages(const std::vector<BeatIssue>& issues,
                                                         std::string_view default_hint = "");

std::vector<std::string> measure_beat_warnings(const std::vector<ScoreLine>& lines,
                                               std::string_view time_signature = "");

}  // namespace numbra
