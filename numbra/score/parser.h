#pragma once
// The score text language: the score line reader, the note token writer, header, tempo and
// lyric lines, and the whole-score parse. Columns and lengths count code points.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/score/model.h"

namespace numbra {

// A function that takes one finished notice text. An empty function drops notices.
using WarningSink = std::function<void(const std::string&)>;

// Groups and triplets nest at most this deep; deeper text is a located error.
inline constexpr int MAX_GROUP_DEPTH = 32;

// ---------------------------------------------------------------------------------------
// Score line reader

struct LineOptions {
  int base_col = 0;               // characters before the text in the editor line
  std::optional<int> line_no;     // with a line number, notes carry source positions
  bool tie_at_end = false;        // the next score line continues a final tie
  // Told of every chord that another chord replaces (a measure draws one), as a notice
  // located by its column; the whole-score parse puts the line number before it.
  WarningSink chord_notice{};
};

// Measures read before the first problem, and that problem (absent when none).
struct TolerantResult {
  ScoreLine measures;
  std::optional<ParseError> error;
};

// Strict: raises ParseError at the first problem. The line is trimmed first.
ScoreLine parse_line(std::string_view line, const LineOptions& opts = {});
// Tolerant: never raises for a problem in the line.
TolerantResult parse_line_tolerant(std::string_view line, const LineOptions& opts = {});
// All notes of the text as one flat sequence; the text is not trimmed, no end-of-line tie.
std::vector<NotePtr> parse_token(std::string_view text, int base_col = 0,
                                 std::optional<int> line_no = std::nullopt);

// Chord symbols: [#|b] A-G [#|b] [maj|min|dim|aug|sus2|sus4|m|M] digits*, case ignored.
// Pattern-like vocabulary is exposed as matchers over the trimmed text.
struct TextPattern {
  bool (*match)(std::u32string_view);
  bool operator()(std::string_view s) const;
};

namespace detail {
bool match_chord(std::u32string_view s);
bool match_key(std::u32string_view s);
bool match_key_line(std::u32string_view s);
bool match_time_line(std::u32string_view s);
bool match_bpm_line(std::u32string_view s);
bool match_gradual_line(std::u32string_view s);
bool match_bare_time(std::u32string_view s);
bool match_rest_only_line(std::u32string_view s);
bool match_repeat_only_line(std::u32string_view s);
bool match_bar_only_line(std::u32string_view s);
}  // namespace detail

inline constexpr TextPattern CHORD_PATTERN{&detail::match_chord};
inline constexpr TextPattern KEY_PATTERN{&detail::match_key};
inline constexpr TextPattern KEY_LINE_PREFIX{&detail::match_key_line};
inline constexpr TextPattern TIME_LINE_PREFIX{&detail::match_time_line};
inline constexpr TextPattern BPM_LINE_PREFIX{&detail::match_bpm_line};
inline constexpr TextPattern GRADUAL_LINE_PREFIX{&detail::match_gradual_line};
inline constexpr TextPattern REST_ONLY_LINE{&detail::match_rest_only_line};
inline constexpr TextPattern REPEAT_ONLY_LINE{&detail::match_repeat_only_line};
inline constexpr TextPattern BAR_ONLY_LINE{&detail::match_bar_only_line};

// Underline count clamped to 0..3.
int underline_count(const Note& note);
// The whole beats that dashes added, recovered from duration, dot, triplet and underlines.
int prolong_mark_count(const Note& note);

// ---------------------------------------------------------------------------------------
// Note token writer

// Head: grace mark, sharp, digit, octave suffix (left out when the group gives it).
std::string note_to_token(const Note& note);
// Tail: underlines, dot, dashes, tie; empty for a grace note.
std::string note_duration_token(const Note& note);
std::string full_note_token(const Note& note);
// Sets the written duration in place; pitch, octave, triplet and grace stay.
void apply_note_duration(Note& note, int underline = 0, bool dotted = false, int prolong = 0,
                         bool keep_tie = true);

// ---------------------------------------------------------------------------------------
// Header, tempo and lyric lines

// Raise ValueError with the finished message for a bad value.
std::string normalize_key(std::string_view text);
std::string normalize_time_signature(std::string_view text);
std::optional<int> normalize_bpm(std::string_view text);

// The normalised value for a header line of that kind, absent for any other line.
std::optional<std::string> extract_key_from_line(std::string_view line);
std::optional<std::string> extract_time_signature_from_line(std::string_view line);
std::optional<int> extract_bpm_from_line(std::string_view line);

bool is_tempo_line(std::string_view line);
bool is_gradual_line(std::string_view line);
bool is_lyric_line(std::string_view line);

// A gradual TempoMark at the measure index; absent when the line is no gradual line.
// Raises ValueError for bad parameters.
std::optional<TempoMark> extract_gradual_mark(std::string_view line, int measure_index);

// Sets verse `verse` of the main notes in place; notices go to the sink.
// by_bar absent: whether the lyric line holds "|".
void attach_lyrics_to_measures(const ScoreLine& measures, std::string_view lyric_line,
                               int verse = 0, std::optional<bool> by_bar = std::nullopt,
                               const WarningSink& sink = {});

// src_ord 0, 1, 2, ... in reading order over the line's measures.
void stamp_src_ord(const ScoreLine& measures);

// (line number, mark) pairs in the order of their lines.
using TempoEntries = std::vector<std::pair<int, TempoMark>>;

// Appends or replaces the last entry; notices go to the sink.
void merge_tempo_mark(TempoEntries& entries, const TempoMark& mark, int line_no,
                      const WarningSink& sink = {});
// The mark of a tempo line ("速度: 96") or a gradual line at the measure index; absent for
// other lines. Raises ValueError like the normalisers.
std::optional<TempoMark> body_tempo_mark(std::string_view line, int measure_index);
// Lyric rows a note needs: its last non-empty verse number plus 1, or 0.
int verse_row_count(const Note& note);
std::string verse_of(const Note& note, int verse);

// ---------------------------------------------------------------------------------------
// Whole-score parse

// The parse result: the score lines that produced measures, and the body's tempo marks.
struct ParsedScore {
  std::vector<ScoreLine> lines;
  std::vector<TempoMark> tempo_marks;

  std::size_t size() const { return lines.size(); }
  bool empty() const { return lines.empty(); }
  const ScoreLine& operator[](std::size_t i) const { return lines[i]; }
  ScoreLine& operator[](std::size_t i) { return lines[i]; }
  auto begin() const { return lines.begin(); }
  auto end() const { return lines.end(); }
  auto begin() { return lines.begin(); }
  auto end() { return lines.end(); }
};

// One trimmed body line; indent is how many characters the trimming removed at its start.
struct ScoreEntry {
  int line_no = 0;
  std::string text;
  std::optional<int> indent;
};

// A failed whole-score parse: a value error with the finished text, chained to the error
// that caused it (the line's ParseError or the normaliser's ValueError).
class ScoreParseError : public ValueError {
 public:
  ScoreParseError(const std::string& message, std::exception_ptr cause)
      : Error(message), ValueError(message), cause_(std::move(cause)) {}
  ~ScoreParseError() override;
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Strict: the first problem raises ScoreParseError (or a plain ValueError for a lyric line
// before any score line).
ParsedScore parse_score(const std::vector<ScoreEntry>& entries, const WarningSink& sink = {});

// The reason given for a lyric line that comes before any score line.
inline constexpr std::string_view LYRIC_BEFORE_SCORE = "歌词行前需要有谱面行";

// One body line as the walk sees it: line number, trimmed text, characters trimmed before it.
struct BodyLine {
  int line_no = 0;
  std::string_view text;
  int indent = 0;
};

// What the walk does with the lines it cannot take as they are. The strict policy raises at
// the first problem; a tolerant one records it and lets the walk go on.
class BodyPolicy {
 public:
  virtual ~BodyPolicy();
  // The measures of one score line; a tolerant policy returns those read before a problem.
  virtual ScoreLine read_score_line(const BodyLine& line, const LineOptions& opts) = 0;
  // A tempo or gradual line with a bad value; called while `error` is being handled.
  virtual void bad_tempo_line(const BodyLine& line, const ValueError& error) = 0;
  // A lyric line before any score line.
  virtual void lyric_before_score(const BodyLine& line) = 0;
};

// The whole-score walk both parses share: line kinds, tempo merging, lyric verses, ties
// across lines and the notice for tempo lines after the last measure.
ParsedScore walk_score_body(const std::vector<BodyLine>& lines, BodyPolicy& policy,
                            const WarningSink& sink = {});

// The line ends in "~", or in "~" followed by one final "|".
bool ends_with_open_tie(std::string_view text);
// The text starts, after blanks, one single "|" (none when the line before already ended in
// one) and chord groups, with a pitched note head: what a tie at the end of the line before
// needs to tie rather than prolong.
bool starts_with_tie_target(std::string_view text, bool bar_already = false);
// Per text (all body lines in order, lyric, tempo and gradual lines included): whether that
// score line is read with a tie at its end. Non-score lines get false.
std::vector<bool> end_of_line_ties(const std::vector<std::string_view>& texts);

}  // namespace numbra
