/*
 * Reads and prints the clock texts users type for audio positions, and checks start/end spans
 * against a file's length. parse_clock maps full-width punctuation to ASCII, splits on colons,
 * reads each field with read_number and folds the fields in base 60. format_clock goes the other
 * way. normalize_span fills a missing end from the duration, clips the end to it, and enforces
 * MIN_SPAN_SECONDS. Every rejection is a ValueError whose text is shown to the user as is.
 */
#include "numbra/audio/span.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::audio {

std::string format_clock(std::optional<double> seconds) {
  double s = seconds.value_or(0.0);
  if (!(s > 0.0)) s = 0.0;  // negative and NaN count as 0
  // Rounds to whole seconds before splitting: 3725 gives h=1, m=2, sec=5 and prints "1:02:05",
  // while 83 prints "1:23".
  long long total = fmtx::round_half_even_int(s);
  long long h = total / 3600, m = (total % 3600) / 60, sec = total % 60;
  if (h > 0) return fmt::format("{}:{:02d}:{:02d}", h, m, sec);
  return fmt::format("{}:{:02d}", m, sec);
}

namespace {

// Only a is lowered, so b must already be lowercase.
bool iequals(std::string_view a, std::string_view b) { return text::lower_ascii(a) == b; }

// Python's float() on a field: blanks around, a sign, a fraction, an exponent,
// and the words for infinity and not-a-number.
std::optional<double> read_number(std::string_view field) {
  std::string s = text::strip(field);
  if (s.empty()) return std::nullopt;
  std::string_view v = s;
  bool negative = false;
  // The sign is taken off first so "-inf" and "+nan" are read too, and from_chars never sees a
  // '+'. It is applied back at the end.
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  double value;
  if (iequals(v, "inf") || iequals(v, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (iequals(v, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The shape is checked by hand before from_chars: digits, an optional dot with digits, and at
    // least one digit in all. So "5." and ".5" pass, while "." and "e5" fail.
    std::size_t i = 0, digits = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
      ++i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
      ++i;
      if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    // Anything left over, such as "2x", rejects the field.
    if (i != v.size()) return std::nullopt;
    auto res = std::from_chars(v.data(), v.data() + v.size(), value);
    // "1e400" becomes infinity here, which parse_clock then rejects as not finite.
    if (res.ec == std::errc::result_out_of_range) {
      // Python gives inf for overflow and 0 for underflow.
      value = std::strtod(std::string(v).c_str(), nullptr);
    } else if (res.ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a replacement from being scanned again.
    pos += to.size();
  }
}

}  // namespace

double parse_clock(std::optional<std::string_view> text) {
  std::string raw = text::strip(text.value_or(std::string_view{}));
  if (raw.empty()) throw ValueError("时间不能为空，写成 1:23 或 83 都行");
  const std::string shown = text::repr(raw);
  std::string s = raw;
  // Full-width colon and both commas are mapped before splitting, so "1：23，5" becomes "1:23.5",
  // which gives 83.5.
  replace_all(s, "：", ":");
  replace_all(s, "，", ".");
  replace_all(s, ",", ".");
  std::vector<std::string> parts = text::split(s, ":");
  if (parts.size() > 3) throw ValueError("时间写成 1:23 或 1:02:03，" + shown + " 认不出来");
  std::vector<double> fields;
  for (const auto& p : parts) {
    auto v = read_number(p);
    if (!v) throw ValueError("时间只认数字和冒号，" + shown + " 认不出来");
    fields.push_back(*v);
  }
  for (double f : fields) {
    if (!std::isfinite(f)) throw ValueError("时间里有无穷大/NaN：" + shown);
    if (f < 0) throw ValueError("时间不能是负数：" + shown);
  }
  // Only the last field may have a fraction: "1:20.5" passes, while "1.5:20" is rejected.
  for (std::size_t i = 0; i + 1 < fields.size(); ++i)
    if (fields[i] != std::floor(fields[i])) throw ValueError("冒号前面的时/分只能是整数：" + shown);
  double total = 0.0;
  // Fields fold in base 60: "1:02:03" gives (1*60+2)*60+3 = 3723.
  for (double f : fields) total = total * 60 + f;
  return total;
}

std::pair<double, double> normalize_span(std::optional<double> start_arg, std::optional<double> end_arg,
                                         std::optional<double> duration) {
  double start = start_arg.value_or(0.0);
  // format_clock clamps negatives to 0:00, so the magnitude is formatted and the minus sign is
  // written in front.
  if (start < 0) {
    // The clock form clamps negatives to 0:00; show the value as given.
    throw ValueError("起点不能是负数：-" + format_clock(-start));
  }
  if (duration) {
    if (*duration <= 0) throw ValueError("音频长度是 0 秒，没有可分析的内容");
    // Without a duration, the start is not bounded from above.
    if (start >= *duration)
      throw ValueError("起点 " + format_clock(start) + " 超出音频长度 " + format_clock(*duration));
  }
  double end;
  if (!end_arg) {
    if (!duration) throw ValueError("不知道音频总长，终点必须显式给");
    end = *duration;
  } else {
    end = *end_arg;
  }
  if (end <= start) throw ValueError("终点 " + format_clock(end) + " 要晚于起点 " + format_clock(start));
  // An end past the duration is clipped rather than rejected. The length check then uses the
  // clipped end: start 9.95, end 20 and duration 10 clip to a 0.05 s span, which fails.
  if (duration && end > *duration) end = *duration;
  if (end - start < MIN_SPAN_SECONDS)
    throw ValueError("片段太短了：" + format_clock(start) + " 到 " + format_clock(end) + " 不到 0.1 秒");
  return {start, end};
}

std::optional<double> parse_clock_option(const std::optional<std::string>& text) {
  // An empty option counts as absent instead of raising the empty-time error.
  if (!text || text->empty()) return std::nullopt;
  return parse_clock(*text);
}

}  // namespace numbra::audio
