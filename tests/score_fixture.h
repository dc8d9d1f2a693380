#pragma once
// Builds measures by hand from a small notation, so layout and rendering tests need no
// parser: "#" sharp, "^" grace (leading), "," low, "'" high, "''" double high, "_" underline,
// "." dotted, "-" a dash (one beat), "~" tie, "@" triplet member, "*" beam break before.
#include <string>
#include <string_view>
#include <vector>

#include "numbra/model.h"

namespace fixture {

inline numbra::NotePtr note(std::string_view s) {
  auto n = std::make_shared<numbra::Note>();
  std::size_t i = 0;
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  if (at('*')) n->space_before = true, ++i;
  if (at('^')) n->grace = true, ++i;
  if (at('#')) n->sharp = true, ++i;
  n->num = std::string(1, s[i++]);
  int dashes = 0;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == ',') n->low = true;
    else if (c == '\'') {
      if (n->high) n->high2 = true;
      n->high = true;
    } else if (c == '_') ++n->underline;
    else if (c == '.') n->dotted = true;
    else if (c == '-') ++dashes;
    else if (c == '~') n->tie_to_next = true;
    else if (c == '@') n->triplet = true;
  }
  double d = 1.0;
  for (int k = 0; k < n->underline; ++k) d /= 2;
  d += dashes;
  n->prolong = dashes > 0;
  if (n->dotted) d *= 1.5;
  if (n->triplet) d *= 2.0 / 3.0;
  n->duration = n->grace ? 0.0 : d;
  return n;
}

// Notes separated by blanks, e.g. "1 2 3 4"; bar "|", "||" or ":|".
inline numbra::Measure measure(std::string_view notes, std::string bar = "|",
                               bool repeat_start = false) {
  numbra::Measure m;
  std::size_t i = 0;
  while (i < notes.size()) {
    while (i < notes.size() && notes[i] == ' ') ++i;
    std::size_t j = i;
    while (j < notes.size() && notes[j] != ' ') ++j;
    if (j > i) m.notes.push_back(note(notes.substr(i, j - i)));
    i = j;
  }
  m.bar_after = std::move(bar);
  m.repeat_start = repeat_start;
  return m;
}

// n measures of four plain quarter notes (160 px each at the standard density).
inline numbra::ScoreLine plain_line(int n) {
  numbra::ScoreLine line;
  for (int k = 0; k < n; ++k) line.push_back(measure("1 2 3 4"));
  return line;
}

inline std::vector<numbra::ScoreLine> plain_lines(std::initializer_list<int> sizes) {
  std::vector<numbra::ScoreLine> lines;
  for (int n : sizes) lines.push_back(plain_line(n));
  return lines;
}

}  // namespace fixture
