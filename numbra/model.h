#pragma once
// The records of the score engine and the vocabulary of the score text language.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/support/errors.h"

namespace numbra {

// One note, rest or grace note. Other parts hold notes by identity, so a parse result
// keeps them at stable addresses (see Measure::notes).
struct Note {
  std::string num;  // "1".."7", or "0" for a rest
  bool sharp = false;
  bool low = false;
  bool high = false;
  bool high2 = false;
  double duration = 1.0;
  bool prolong = false;
  int underline = 0;
  bool dotted = false;
  bool tie_to_next = false;
  std::vector<std::string> lyrics;
  bool grace = false;
  bool triplet = false;
  bool space_before = false;
  std::optional<int> src_line;
  std::optional<int> src_col;
  std::optional<int> src_head_len;
  std::optional<int> src_tail_len;
  std::optional<int> src_ord;
  std::optional<std::string> src_oct_inherited;
  bool src_oct_explicit = false;

  // First verse's syllable, or "" when there is none.
  std::string lyric() const;
  // Replaces the first verse; on a note without verses only a non-empty text adds one.
  void set_lyric(const std::string& value);
  // +2, +1, -1 or 0.
  int octave() const;
  bool is_rest() const { return num == "0"; }

  bool operator==(const Note&) const = default;
};

using NotePtr = std::shared_ptr<Note>;

struct Measure {
  std::vector<NotePtr> notes;
  std::optional<std::string> chord;
  std::string bar_after = "|";
  bool repeat_start = false;

  // Field-by-field equality, comparing the notes' values.
  bool operator==(const Measure& other) const;
};

using ScoreLine = std::vector<Measure>;

struct RawScore {
  std::string title;
  std::string body;
  int body_start = 1;
  std::string key;
  std::string time_signature;
  std::optional<int> bpm;

  bool operator==(const RawScore&) const = default;
};

struct TempoMark {
  int measure = 0;
  std::optional<int> bpm;
  bool gradual = false;
  int measures = 0;
  double factor = 1.0;

  bool operator==(const TempoMark&) const = default;
};

// A located error inside one score line.
class ParseError : public ValueError {
 public:
  ParseError(std::string message, double col = 1, std::string snippet = {},
             std::string suggestion = {});
  ~ParseError() override;

  const std::string& message() const { return message_; }
  int col() const { return col_; }
  const std::string& snippet() const { return snippet_; }
  const std::string& suggestion() const { return suggestion_; }

  // "第 L 行，第 C 个字符：msg｜附近：…｜建议：…" (line part only when given).
  std::string format(std::optional<int> line_no = std::nullopt) const;

 private:
  std::string message_;
  int col_;
  std::string snippet_;
  std::string suggestion_;
};

// Notation constants.
inline constexpr std::string_view NOTE_DIGITS = "1234567";
inline constexpr std::string_view REST_DIGIT = "0";
inline constexpr char32_t SHARP_CHAR = U'#';
inline constexpr char32_t GRACE_CHAR = U'^';
inline constexpr std::u32string_view PROLONG_CHARS = U"-~\u2014\uFF5E";
inline constexpr std::u32string_view TIE_CHARS = U"~\u2014\uFF5E";
inline constexpr std::u32string_view DOT_CHARS = U".\u00B7\u30FB\u2027\u22C5";
inline constexpr std::u32string_view OCTAVE_GROUP_OPEN_LOW = U"(";
inline constexpr std::u32string_view OCTAVE_GROUP_OPEN_HIGH = U"[\u3010";
// Opening character -> closing character of an octave group.
char32_t octave_group_close(char32_t open);
inline constexpr std::u32string_view OCTAVE_SUFFIX_LOW = U",\uFF0C";
inline constexpr std::u32string_view OCTAVE_SUFFIX_HIGH = U"'\u2032\u2019\uFF07";
inline constexpr std::u32string_view OCTAVE_SUFFIX_ANY = U",\uFF0C'\u2032\u2019\uFF07";
inline constexpr std::string_view OCTAVE_OUT_LOW = ",";
inline constexpr std::string_view OCTAVE_OUT_HIGH = "'";
inline constexpr int TRIPLET_SIZE = 3;
inline constexpr double TRIPLET_RATIO = 2.0 / 3.0;
inline constexpr const char* TIME_SIGNATURES[] = {"2/4", "3/4", "4/4", "6/8"};
inline constexpr std::string_view DEFAULT_TIME_SIGNATURE = "4/4";
inline constexpr int BPM_MIN = 30;
inline constexpr int BPM_MAX = 300;
inline constexpr std::string_view REPEAT_START = "|:";
inline constexpr std::string_view REPEAT_END = ":|";

}  // namespace numbra
