#pragma once
// The parser's reading engine and the hooks its tests look through; not for other modules.
#include <optional>
#include <string>
#include <string_view>

#include "numbra/score/parser.h"

namespace numbra {

namespace detail {

enum class Octave { low, high };

struct StreamOptions {
  std::optional<Octave> octave;          // the enclosing octave group
  std::optional<bool> blank_separates;   // absent: true when the text holds no "|"
  std::optional<bool> blank_groups;      // absent: the opposite of blank_separates
  int base_col = 0;
  bool tolerant = false;
  std::optional<int> line_no;
  bool tie_at_end = false;
  int depth = 0;                         // nesting level of this reading
  const WarningSink* chord_notice = nullptr;  // told of every chord that another replaces
};

// The reading engine behind the entry points. Strict readings raise; a tolerant one
// returns the problem in the result.
TolerantResult parse_stream(std::u32string_view text, const StreamOptions& opts = {});

// True when the text holds "|" anywhere (bar mode).
bool line_uses_bar(std::string_view text);
// True when the trimmed, non-empty text is a chord symbol.
bool is_chord_symbol(std::string_view text);
// Canonical chord form ("am7" -> "Am7", "bbm" -> "bBm"); other text comes back trimmed.
std::string normalize_chord(std::string_view text);
// The stray-character suggestion for an unknown character.
std::string suggest_bad_char(char32_t c);

// Compact text of a parsed line for comparing two parses.
std::string line_sig(const ScoreLine& line);

}  // namespace detail

}  // namespace numbra
