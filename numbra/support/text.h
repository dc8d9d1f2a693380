#pragma once
// Code points and Python-compatible text rules on UTF-8 strings.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace numbra::text {

// Decodes UTF-8 into code points. Invalid bytes become U+FFFD, one per byte,
// so any input decodes and positions stay meaningful.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);
void append_utf8(std::string& out, char32_t c);

// Number of code points.
std::size_t length(std::string_view s);
// Code-point slice [start, end) (clamped like Python slices on non-negative bounds).
std::string substr(std::string_view s, std::size_t start, std::size_t count = std::u32string::npos);
// Byte offset of the code point with the given index (s.size() when past the end).
std::size_t byte_offset(std::string_view s, std::size_t cp_index);

// True when UTF-8 decoding succeeds without any invalid sequence.
bool is_valid_utf8(std::string_view s);

// Python's str.isspace(): Unicode White_Space plus the C0 separators 0x1C..0x1F.
bool is_space(char32_t c);
// Python's str.isdigit()/isdecimal() restricted to what the program needs: ASCII 0-9.
inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// Python's str.isalpha() for one code point: Unicode letters (Chinese characters included).
bool is_alpha(char32_t c);
// Python's str.isdigit(): decimal digits and other digits (superscripts, circled digits).
bool is_digit(char32_t c);
// Python's str.isdecimal(): decimal digits of any script (full-width ones included).
bool is_decimal(char32_t c);
// The value 0-9 of a decimal digit, -1 for any other code point.
int decimal_value(char32_t c);

// Terminal columns: wide and full-width characters take two, combining marks none.
std::size_t display_width(std::string_view s);

// Python's str.strip()/lstrip()/rstrip() without arguments.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// strip() with an explicit character set.
std::string strip_chars(std::string_view s, std::u32string_view chars);
std::u32string strip(std::u32string_view s);

// Python's str.split() without arguments: runs of white space separate, no empty parts.
std::vector<std::string> split(std::string_view s);
// Python's str.split(sep) with an explicit separator (may give empty parts).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Python's str.splitlines() (without keepends).
std::vector<std::string> splitlines(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The separator of a list in a message: "A、B、C".
inline constexpr std::string_view LIST_SEP = "、";
// The items (strings or views) joined with LIST_SEP.
template <typename Items>
std::string join_list(const Items& items) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += LIST_SEP;
    out += item;
    first = false;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// ASCII-only case mapping (what the program's vocabularies need).
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);

// Python's repr() of a str: single quotes unless the text holds a single quote
// and no double quote; backslash, the quote and control characters escaped.
std::string repr(std::string_view s);

}  // namespace numbra::text
