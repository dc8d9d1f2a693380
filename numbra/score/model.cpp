/*
 * Implements the Note accessors, value equality of measures, the closing character of octave
 * groups, and how ParseError is built and turned into text. A ParseError fixes its column once.
 * Its exception message carries no line number; format adds one when a caller supplies it.
 */
#include "numbra/score/model.h"

#include <cmath>

namespace numbra {

std::string Note::lyric() const { return lyrics.empty() ? std::string() : lyrics.front(); }

void Note::set_lyric(const std::string& value) {
  if (!lyrics.empty()) {
    // An empty value still overwrites an existing first verse.
    lyrics.front() = value;
  } else if (!value.empty()) {
    lyrics = {value};
  }
}

int Note::octave() const {
  // The flags are checked from high2 down, so a note with both high and low set reads as +1.
  if (high2) return 2;
  if (high) return 1;
  if (low) return -1;
  return 0;
}

bool Measure::operator==(const Measure& other) const {
  if (chord != other.chord || bar_after != other.bar_after || repeat_start != other.repeat_start ||
      notes.size() != other.notes.size())
    return false;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // A null note pointer equals only null. Other notes are compared by value, so measures holding
    // distinct but equal notes are equal.
    if (!notes[i] || !other.notes[i]) {
      if (notes[i] != other.notes[i]) return false;
    } else if (!(*notes[i] == *other.notes[i])) {
      return false;
    }
  }
  return true;
}

char32_t octave_group_close(char32_t open) {
  switch (open) {
    case U'(': return U')';
    case U'[': return U']';
    case U'\u3010': return U'\u3011';
    // Any other character, including a closing bracket, maps to 0.
    default: return 0;
  }
}

namespace {
int clamp_col(double col) {
  // Non-finite columns become 1. Others are truncated toward zero and raised to at least 1: 3.7
  // gives 3, while 0.5 and -2 give 1.
  if (!std::isfinite(col)) return 1;
  const double t = std::trunc(col);
  return t < 1 ? 1 : static_cast<int>(t);
}

std::string format_error(const std::string& message, int col, const std::string& snippet,
                         const std::string& suggestion, std::optional<int> line_no) {
  std::string head = line_no ? "第 " + std::to_string(*line_no) + " 行，第 " +
                                   std::to_string(col) + " 个字符"
                             : "第 " + std::to_string(col) + " 个字符";
  std::string out = head + "：" + message;
  if (!snippet.empty()) out += "｜附近：" + snippet;
  if (!suggestion.empty()) out += "｜建议：" + suggestion;
  return out;
}
}  // namespace

// Error is initialised beside ValueError, which the language allows only for a virtual base here.
// Both bases receive the same text, with no line number.
ParseError::ParseError(std::string message, double col, std::string snippet, std::string suggestion)
    : Error(format_error(message, clamp_col(col), snippet, suggestion, std::nullopt)),
      ValueError(format_error(message, clamp_col(col), snippet, suggestion, std::nullopt)),
      message_(std::move(message)),
      col_(clamp_col(col)),
      snippet_(std::move(snippet)),
      suggestion_(std::move(suggestion)) {}

ParseError::~ParseError() = default;

std::string ParseError::format(std::optional<int> line_no) const {
  return format_error(message_, col_, snippet_, suggestion_, line_no);
}

}  // namespace numbra
