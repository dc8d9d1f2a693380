/*
 * Tests the clock helpers. parse_clock reads plain seconds or colon-separated minutes and hours
 * into seconds. format_clock writes seconds back as m:ss or h:mm:ss. normalize_span checks a
 * start/end pair and completes it against an optional audio duration. Every error is checked by
 * its full message text through error_of.
 */
#include "numbra/audio/span.h"

#include <gtest/gtest.h>

#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;

namespace {
std::string clock_error(std::optional<std::string_view> text) {
  return test_support::error_of([&] { parse_clock(text); });
}
std::string span_error(std::optional<double> start, std::optional<double> end, std::optional<double> duration) {
  return test_support::error_of([&] { normalize_span(start, end, duration); });
}
}  // namespace

TEST(ParseClock, ReadsSecondsMinutesAndHours) {
  struct Case { const char* text; double want; } cases[] = {
      {"83", 83.0}, {"1:23", 83.0}, {"1:23.5", 83.5}, {"1:23,5", 83.5}, {"1：23，5", 83.5},
      {"1:02:03", 3723.0}, {" 1:05 ", 65.0}, {"1e1", 10.0}, {"+2", 2.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_clock(c.text), c.want) << c.text;
}

TEST(ParseClock, RejectsWithFinishedMessages) {
  struct Case { std::optional<std::string_view> text; const char* want; } cases[] = {
      {"1.5:20", "冒号前面的时/分只能是整数：'1.5:20'"},
      {"1:2:3:4", "时间写成 1:23 或 1:02:03，'1:2:3:4' 认不出来"},
      {"-5", "时间不能是负数：'-5'"},
      {"1:", "时间只认数字和冒号，'1:' 认不出来"},
      {"abc", "时间只认数字和冒号，'abc' 认不出来"},
      {"  \u3000", "时间不能为空，写成 1:23 或 83 都行"},
      {std::nullopt, "时间不能为空，写成 1:23 或 83 都行"},
      {"inf", "时间里有无穷大/NaN：'inf'"},
      {"1:nan", "时间里有无穷大/NaN：'1:nan'"},
      {"0x10", "时间只认数字和冒号，'0x10' 认不出来"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_error(c.text), c.want) << c.want;
}

TEST(FormatClock, RoundsHalfToEvenAndClampsNegatives) {
  struct Case { std::optional<double> s; const char* want; } cases[] = {
      {0.5, "0:00"}, {1.5, "0:02"}, {59.6, "1:00"}, {3600, "1:00:00"}, {3723, "1:02:03"},
      {192, "3:12"}, {-3, "0:00"}, {std::nullopt, "0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_clock(c.s), c.want);
}

TEST(NormalizeSpan, ClampsEndAndFillsFromDuration) {
  // An end of 5940 s is past the 200 s duration and is clamped to 200. A missing start becomes 0
  // and a missing end becomes the duration.
  EXPECT_EQ(normalize_span(10, 99 * 60, 200), std::make_pair(10.0, 200.0));
  EXPECT_EQ(normalize_span(std::nullopt, std::nullopt, 30), std::make_pair(0.0, 30.0));
  EXPECT_EQ(normalize_span(1, 2.5, std::nullopt), std::make_pair(1.0, 2.5));
}

TEST(NormalizeSpan, RejectsWithFinishedMessages) {
  struct Case { std::optional<double> start, end, duration; const char* want; } cases[] = {
      {0, std::nullopt, 0, "音频长度是 0 秒，没有可分析的内容"},
      {5, 5.05, std::nullopt, "片段太短了：0:05 到 0:05 不到 0.1 秒"},
      {0, std::nullopt, std::nullopt, "不知道音频总长，终点必须显式给"},
      {300, std::nullopt, 200, "起点 5:00 超出音频长度 3:20"},
      {10, 5, std::nullopt, "终点 0:05 要晚于起点 0:10"},
      // The clock form would clamp the value to 0:00; the message keeps its sign.
      {-5, 10, std::nullopt, "起点不能是负数：-0:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(span_error(c.start, c.end, c.duration), c.want);
}
