/*
 * Checks parsed score lines against the number of beats the time signature asks for, and turns any
 * mismatches into messages. expected_beats converts the signature into quarter-note beats.
 * measure_beat_issues sums note durations per measure and records each measure that is off by more
 * than BEAT_TOLERANCE, and the formatting functions build text from that list. Nothing is changed
 * or rejected; callers only get issues or strings.
 */
#include "numbra/score/validate.h"

#include <cmath>

#include "numbra/score/parser.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra {

namespace {

// A number as Python's float() reads it: optional sign, digits with an optional point and
// exponent, blanks around; no underscores, no special values.
std::optional<double> read_number(std::string_view s) {
  const std::string t = text::strip(s);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < t.size() && text::is_ascii_digit(static_cast<char32_t>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && text::is_ascii_digit(static_cast<char32_t>(t[i]))) ++i, ++digits;
  }
  // A sign or "." with no digits is rejected, while ".5" and "5." are accepted.
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && text::is_ascii_digit(static_cast<char32_t>(t[i]))) ++i, ++exp_digits;
    // An exponent needs digits: "1e" and "1e+" are rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing text is rejected, as in "3x"; blanks around the number were already stripped.
  if (i != t.size()) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

double expected_beats(std::string_view time_signature) {
  const std::string ts = text::strip(time_signature);
  if (ts.empty()) return 4.0;
  if (ts == "2/4") return 2.0;
  if (ts == "3/4") return 3.0;
  if (ts == "4/4") return 4.0;
  if (ts == "6/8") return 3.0;
  // Any other fraction uses n*4/d. For example, "3/8" gives 1.5, "5/4" gives 5, and " 3 / 4 "
  // gives 3 through this path, because each part is stripped.
  const std::size_t slash = ts.find('/');
  if (slash == std::string::npos)
    throw ValueError("拍号格式应为 2/4、3/4、4/4、6/8，例如 4/4");
  const auto num = read_number(std::string_view(ts).substr(0, slash));
  const auto den = read_number(std::string_view(ts).substr(slash + 1));
  if (!num || !den) throw ValueError("拍号格式应为 2/4、3/4、4/4、6/8，例如 4/4");
  // A denominator written as "0.0" is caught here too.
  if (*den == 0) throw ValueError("拍号的分母不能是 0");
  return *num * 4.0 / *den;
}

std::vector<BeatIssue> measure_beat_issues(const std::vector<ScoreLine>& lines,
                                           std::string_view time_signature) {
  const double expect = expected_beats(time_signature);
  std::vector<BeatIssue> out;
  // line_no counts every entry in lines, including lines that have no measures.
  int line_no = 0;
  for (const ScoreLine& line : lines) {
    ++line_no;
    int index = 0;
    for (const Measure& m : line) {
      ++index;
      bool has_main = false;
      double total = 0;
      for (const NotePtr& p : m.notes) {
        // Grace-note durations still count toward the total; a grace note only fails to make the
        // measure count as checked.
        has_main = has_main || !p->grace;
        total += p->duration;
      }
      // A measure that is empty or holds only grace notes is never reported.
      if (!has_main) continue;
      // For example, in 4/4 the durations 0.5+0.5+1+2 give 4 and pass, while a total of 3.5 is
      // recorded with expect 4.
      if (std::fabs(total - expect) > BEAT_TOLERANCE)
        out.push_back({.line = line_no, .measure_index = index, .total = total, .expect = expect});
    }
  }
  return out;
}

std::vector<BeatIssue> measure_beat_issues(const ParsedScore& score,
                                           std::string_view time_signature) {
  return measure_beat_issues(score.lines, time_signature);
}

std::string format_measure_beat_issue(const BeatIssue& issue) {
  return "第 " + std::to_string(issue.line) + " 谱行小节 " + std::to_string(issue.measure_index) +
         "：时值合计 " + fmtx::format_g(issue.total) + "，拍号期望 " + fmtx::format_g(issue.expect);
}

std::pair<std::string, std::string> beat_status_messages(const std::vector<BeatIssue>& issues,
                                                         std::string_view default_hint) {
  // Only the first issue becomes the hint; the status shows how many issues there are.
  if (issues.empty()) return {"✓ 时值正确", std::string(default_hint)};
  return {"⚠ " + std::to_string(issues.size()) + " 处小节时值不符",
          format_measure_beat_issue(issues.front())};
}

std::vector<std::string> measure_beat_warnings(const std::vector<ScoreLine>& lines,
                                               std::string_view time_signature) {
  std::vector<std::string> out;
  for (const BeatIssue& issue : measure_beat_issues(lines, time_signature))
    out.push_back(format_measure_beat_issue(issue));
  return out;
}

}  // namespace numbra
