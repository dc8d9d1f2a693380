/*
 * Tests the code-point text helpers, terminal display width, Python-style white space handling and
 * repr, Python-matching rounding and float text, and parallel_for. Each test compares the helper
 * results with exact expected values.
 */
#include <gtest/gtest.h>

#include "numbra/support/format.h"
#include "numbra/support/text.h"
#include "numbra/support/threads.h"

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace numbra;

TEST(text, code_points_count_and_slice) {
  // The count is in code points rather than bytes: four ASCII characters, a space and two CJK
  // characters give 7.
  EXPECT_EQ(text::length("1=#F 简谱"), 7u);
  EXPECT_EQ(text::substr("简谱abc", 1, 3), "谱ab");
  EXPECT_EQ(text::length("\xff\xfe"), 2u);  // invalid bytes count one each
  // An overlong two-byte form of an ASCII character is rejected as invalid.
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));
  EXPECT_TRUE(text::is_valid_utf8("简谱"));
}

TEST(text, display_width_counts_terminal_columns) {
  // Wide CJK characters and full-width punctuation take two columns each, a combining accent takes
  // none, and half-width katakana takes one.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0}, {"--json", 6}, {"音频文件", 8}, {"JSON路径", 8}, {"（默认）", 8}, {"e\u0301", 1}, {"ｱ", 1},
  };
  for (const auto& [s, w] : cases) EXPECT_EQ(text::display_width(s), w) << s;
}

TEST(text, strip_and_split_follow_python_white_space) {
  // Ideographic, no-break and em spaces count as white space, and so do the control characters
  // \x1c to \x1f, as they do in Python.
  EXPECT_EQ(text::strip("\u3000 1 2\t\u00a0"), "1 2");
  EXPECT_EQ(text::strip("\x1c" "a" "\x1f"), "a");
  EXPECT_EQ(text::rstrip("ab\u2003"), "ab");
  EXPECT_EQ(text::split(" a\u3000b  c "), (std::vector<std::string>{"a", "b", "c"}));
  // With an explicit separator, empty fields are kept. The default split collapses runs of white
  // space and drops leading and trailing white space.
  EXPECT_EQ(text::split("a||b", "|"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(text::splitlines("a\r\nb\rc\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(text::strip_chars("--a-", U"-"), "a");
}

TEST(text, repr_quotes_like_python) {
  // Double quotes are used only when the text holds a single quote and no double quote. Otherwise
  // the single quote is escaped. Control characters and U+3000 are escaped, while printable CJK
  // characters stay as they are.
  struct Case { const char* in; const char* out; } cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\x01", "'\\t\\n\\x01'"},
      {"简\u3000谱", "'简\\u3000谱'"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::repr(c.in), c.out) << c.in;
}

TEST(format, rounding_and_float_text_match_python) {
  EXPECT_EQ(fmtx::round_half_even(2.5), 2.0);
  EXPECT_EQ(fmtx::round_half_even(-0.5), -0.0);
  EXPECT_EQ(fmtx::round_half_even(3.5), 4.0);
  EXPECT_DOUBLE_EQ(fmtx::round_to(2.675, 2), 2.67);  // binary value lies below the tie
  // 0.125 is exact in binary, so the tie rounds to the even digit, giving 0.12.
  EXPECT_DOUBLE_EQ(fmtx::round_to(0.125, 2), 0.12);
  EXPECT_EQ(fmtx::format_g(0.0001), "0.0001");
  EXPECT_EQ(fmtx::format_g(1234567.0), "1.23457e+06");
  // The result is the shortest text that round-trips, with ".0" on integral values. Exponent form
  // starts at 1e16 and below 1e-4, always with at least two exponent digits.
  struct Case { double v; const char* out; } cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {1e16, "1e+16"}, {123.456, "123.456"},
      {1e15, "1000000000000000.0"}, {-2.5, "-2.5"}, {0.0001, "0.0001"}, {1.5e-7, "1.5e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtx::float_repr(c.v), c.out);
}

// Every index runs once however the helpers come and go, and a call returns only when its
// tasks are done: the counts are the call's own, on its stack, so a helper that ran late
// and touched them would be seen here (and by the sanitizers).
TEST(threads, parallel_for_runs_each_index_once_and_rethrows_the_first_failure) {
  // n runs from 1 to 9 and the worker count from 1 to 5 across the rounds, so some rounds have
  // more workers than tasks.
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = std::size_t(1 + round % 9);
    std::vector<std::atomic<int>> runs(n);
    parallel_for(n, 1 + round % 5, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "round " << round << ", index " << i;
  }
  std::vector<std::atomic<int>> ended(16);
  try {
    // Both index 3 and index 9 throw, but only "3" may reach the caller, and indices 0 to 2 must
    // each still have run once.
    parallel_for(16, 4, [&](std::size_t i) {
      if (i == 3 || i == 9) throw std::runtime_error(std::to_string(i));
      ++ended[i];
    });
    FAIL() << "no failure rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "3");
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ended[i].load(), 1);
}
