/*
 * Treats std::string as UTF-8, and every counting, slicing, stripping and splitting helper walks
 * it with decode_one. An invalid byte is therefore always one U+FFFD and never raises. White
 * space, line breaks and printability come from fixed code-point lists in this file. Letters,
 * digits, decimals and display width are looked up in ICU. Results stay UTF-8 strings except for
 * to_u32 and the u32 strip.
 */
#include "numbra/support/text.h"

#include <algorithm>

#include <unicode/uchar.h>

namespace numbra::text {
namespace {

// Decodes one code point at s[i]; advances i. Invalid sequences yield U+FFFD for one byte.
char32_t decode_one(std::string_view s, std::size_t& i, bool* ok = nullptr) {
  // The caller must ensure i < s.size(); every loop here checks that first.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto fail = [&]() -> char32_t {
    ++i;
    if (ok) *ok = false;
    return 0xFFFD;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte forms; a stray continuation
  // byte or 0xF8 and up fails.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return fail();
  }
  // A truncated sequence consumes only its lead byte, so the next call resumes at the following
  // byte.
  if (i + len > s.size()) return fail();
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return fail();
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, below kMin[2] = 0x80, so it is overlong. ED A0 80 is the surrogate 0xD800,
  // and F4 90 80 80 is 0x110000; each of these fails.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
  i += len;
  return cp;
}

bool is_line_break(char32_t c) {
  switch (c) {
    // CRLF counts as one break, but that pairing is handled in splitlines, not here.
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_printable(char32_t c) {
  // Used only by repr to decide what to escape. NBSP (0xA0) lands in this range and is escaped.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  if (c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0xFFFE ||
      c == 0xFFFF)
    return false;
  // Surrogates, the BMP private-use area and everything from U+F0000 up count as not printable.
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so s.size() is an upper bound.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(decode_one(s, i));
  return out;
}

// The form is chosen by value alone; for example, U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  // This is a lower bound, because each code point becomes at least one byte.
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Each invalid byte counts as one code point, as in to_u32.
std::size_t length(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    decode_one(s, i);
    ++n;
  }
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t cp_index) {
  std::size_t i = 0;
  // An index past the end yields s.size().
  for (std::size_t n = 0; n < cp_index && i < s.size(); ++n) decode_one(s, i);
  return i;
}

// Start and count are in code points and clamp at the end. For "héllo" with start 1 and count 2:
// b0 = 1, then 3 bytes for "él", so the result is bytes 1 to 4.
std::string substr(std::string_view s, std::size_t start, std::size_t count) {
  const std::size_t b0 = byte_offset(s, start);
  if (count == std::u32string::npos) return std::string(s.substr(b0));
  const std::size_t b1 = b0 + byte_offset(s.substr(b0), count);
  return std::string(s.substr(b0, b1 - b0));
}

bool is_valid_utf8(std::string_view s) {
  bool ok = true;
  std::size_t i = 0;
  while (i < s.size() && ok) decode_one(s, i, &ok);
  return ok;
}

bool is_space(char32_t c) {
  // The ranges cover tab through CR, the separators 0x1C–0x1F and space; zero-width space U+200B
  // is not white space.
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alpha(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

bool is_digit(char32_t c) {
  // Accepts the Digit numeric type as well as Decimal, so it is broader than is_decimal.
  const int t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_decimal(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Returns -1 for anything that is not a decimal digit.
int decimal_value(char32_t c) { return is_decimal(c) ? u_charDigitValue(static_cast<UChar32>(c)) : -1; }

std::size_t display_width(std::string_view s) {
  std::size_t w = 0;
  for (char32_t c : to_u32(s)) {
    const auto cp = static_cast<UChar32>(c);
    const int type = u_charType(cp);
    // Combining marks and zero-width space take no column.
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || c == U'\u200B') continue;
    const int ea = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
    // Wide and fullwidth characters take 2 columns, and all else takes 1. For example, "日本a" gives
    // 5.
    w += (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return w;
}

std::u32string strip(std::u32string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

namespace {
// Byte bounds of the text left after dropping white space at either end.
std::pair<std::size_t, std::size_t> strip_bounds(std::string_view s, bool left, bool right,
                                                 std::u32string_view chars = {}) {
  auto drop = [&](char32_t c) {
    // An empty chars means white space, which is why strip_chars returns early on empty chars.
    return chars.empty() ? is_space(c) : chars.find(c) != std::u32string_view::npos;
  };
  std::size_t a = 0, b = s.size();
  if (left) {
    while (a < b) {
      std::size_t j = a;
      if (!drop(decode_one(s, j))) break;
      a = j;
    }
  }
  if (right) {
    while (b > a) {
      // Step back to the start of the last code point.
      std::size_t k = b - 1;
      while (k > a && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
      std::size_t j = k;
      char32_t c = decode_one(s, j);
      // If the bytes from k do not decode to exactly one code point ending at b, only the last
      // byte is stripped. Such a byte counts as U+FFFD, which is never white space, so it stops
      // the scan unless chars holds U+FFFD.
      if (j != b) {  // invalid tail byte: treat the single byte as its own code point
        k = b - 1;
        c = 0xFFFD;
      }
      if (!drop(c)) break;
      b = k;
    }
  }
  return {a, b};
}
}  // namespace

std::string strip(std::string_view s) {
  auto [a, b] = strip_bounds(s, true, true);
  return std::string(s.substr(a, b - a));
}
std::string lstrip(std::string_view s) {
  auto [a, b] = strip_bounds(s, true, false);
  return std::string(s.substr(a, b - a));
}
std::string rstrip(std::string_view s) {
  auto [a, b] = strip_bounds(s, false, true);
  return std::string(s.substr(a, b - a));
}
std::string strip_chars(std::string_view s, std::u32string_view chars) {
  // Without this return, strip_bounds would strip white space instead.
  if (chars.empty()) return std::string(s);
  auto [a, b] = strip_bounds(s, true, true, chars);
  return std::string(s.substr(a, b - a));
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string cur;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t start = i;
    // Each word keeps the original bytes of its code points, so invalid bytes are not replaced.
    const char32_t c = decode_one(s, i);
    if (is_space(c)) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur.append(s.substr(start, i - start));
      in_word = true;
    }
  }
  // Runs of white space separate words, and leading or trailing space never gives an empty word.
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator returns the whole string as one piece.
  if (sep.empty()) return {std::string(s)};
  std::size_t pos = 0;
  while (true) {
    const std::size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      break;
    }
    // Empty fields are kept: splitting ",a,," on "," gives "", "a", "", "".
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, line_start = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = decode_one(s, i);
    if (is_line_break(c)) {
      out.emplace_back(s.substr(line_start, start - line_start));
      // Consumes the LF of a CRLF so that it ends one line, not two.
      if (c == U'\r' && i < s.size() && s[i] == '\n') ++i;
      line_start = i;
    }
  }
  // A final break adds no empty line; for example, "a\r\nb\n" gives "a" and "b", and "" gives
  // nothing.
  if (line_start < s.size()) out.emplace_back(s.substr(line_start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string lower_ascii(std::string_view s) {
  // Only A–Z change; other bytes, including UTF-8 sequences, are copied unchanged.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string repr(std::string_view s) {
  const std::u32string u = to_u32(s);
  const bool has_single = u.find(U'\'') != std::u32string::npos;
  const bool has_double = u.find(U'"') != std::u32string::npos;
  // Double quotes are used only when the text has a single quote and no double quote. "it's" is
  // written in double quotes, but a'b"c becomes 'a\'b"c'.
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
  std::string out;
  out.push_back(static_cast<char>(quote));
  static const char* hex = "0123456789abcdef";
  for (char32_t c : u) {
    if (c == quote || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U' ' || is_printable(c)) {
      append_utf8(out, c);
    } else if (c < 0x100) {
      out += "\\x";
      out.push_back(hex[(c >> 4) & 0xF]);
      out.push_back(hex[c & 0xF]);
    } else if (c < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(c >> sh) & 0xF]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(c >> sh) & 0xF]);
    }
  }
  out.push_back(static_cast<char>(quote));
  return out;
}

}  // namespace numbra::text
