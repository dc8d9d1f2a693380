#pragma once
// Clock texts and time spans typed by users. Messages are finished sentences.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace numbra::audio {

inline constexpr double MIN_SPAN_SECONDS = 0.1;

// "3:12" below one hour, "1:02:03" from one hour on; absent or negative counts as 0.
std::string format_clock(std::optional<double> seconds);

// "83", "1:23", "1:23.5", "1:02:03" (full-width colon and commas accepted).
// Raises ValueError with a finished message.
double parse_clock(std::optional<std::string_view> text);
// A command-line clock option: absent or empty stays absent, anything else is parsed.
std::optional<double> parse_clock_option(const std::optional<std::string>& text);

// The validated (start, end) in file seconds; raises ValueError with a finished message.
std::pair<double, double> normalize_span(std::optional<double> start = 0.0, std::optional<double> end = std::nullopt,
                                         std::optional<double> duration = std::nullopt);

}  // namespace numbra::audio
