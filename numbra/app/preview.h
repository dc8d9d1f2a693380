#pragma once
// Tolerant preview parsing: as much of the score as can be read while the user types,
// with every problem as a located error record.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numbra/score/model.h"
#include "numbra/score/parser.h"

namespace numbra::app {

inline constexpr int DEBOUNCE_MS = 280;

// One score-bearing body line: 1-based editor line, trimmed text, and how many white-space
// characters the trimming removed at its start.
struct ScoredLine {
  int lineno = 0;
  std::string text;
  int lead = 0;

  bool operator==(const ScoredLine&) const = default;
};

// One problem of the preview parse (keys "lineno", "lead", "col", "length", "message",
// "short", "suggestion").
struct PreviewError {
  int lineno = 0;
  int lead = 0;
  // 1-based column in the editor line, indent included; 1 for a whole-line error.
  int col = 1;
  // Characters to mark: 1 for a located error, the trimmed line's length for a whole line.
  int length = 1;
  std::string message;
  std::string short_message;  // the "short" text: the message without line and column
  std::string suggestion;

  bool operator==(const PreviewError&) const = default;
};

struct PartialParse {
  ParsedScore parsed;
  std::vector<PreviewError> errors;
  std::vector<std::string> warnings;
};

struct PreviewParseResult {
  std::vector<ScoredLine> scored;
  // Never null. The renderer's hit records refer to these notes by identity.
  std::shared_ptr<const ParsedScore> parsed = std::make_shared<const ParsedScore>();
  std::vector<PreviewError> errors;
  std::vector<std::string> lyric_warnings;
  std::vector<TempoMark> tempo_marks;
  int measure_count = 0;
  int note_count = 0;
};

// What a parse keeps of each body line, for the next parse of the same view: each line's
// scan by its text, and each score line read: one of the same text, place and end-of-line
// tie is not read again but copied (its own notes, before lyrics), with its error and
// notices. Results equal a parse without it; one thread at a time.
class LineMemo {
 public:
  struct Read {
    ScoreLine measures;
    std::vector<PreviewError> errors;
    std::vector<std::string> notices;  // as the line's reader told them, before the line number
  };
  // A body line's trimmed text and lead, or that it holds no score (blank or comment).
  struct Scan {
    bool scored = false;
    std::string trimmed;
    int lead = 0;
  };
  // The scan of a body line, kept by its text; `read` scans a line not seen.
  Scan scan(std::string raw, Scan (*read)(const std::string& raw));
  // The line's keeping, found or made; what the last parse kept and this one did not is
  // forgotten at finish().
  const Read* find(const std::string& key);
  void keep(std::string key, Read read);
  void finish();
  std::size_t reused() const { return reused_; }  // lines the last parse took

 private:
  std::unordered_map<std::string, Read> kept_, next_;
  std::unordered_map<std::string, Scan> scans_, next_scans_;
  std::size_t reused_ = 0, counting_ = 0;
};

// The body's lines without blank and comment lines.
std::vector<ScoredLine> score_body_to_lines(std::string_view body, LineMemo* memo = nullptr);
// Line by line: a faulty line keeps the measures read before its error.
PartialParse parse_partial(const std::vector<ScoredLine>& scored, LineMemo* memo = nullptr);
PreviewParseResult parse_score_body(std::string_view body, LineMemo* memo = nullptr);

class PreviewService {
 public:
  int debounce_ms = DEBOUNCE_MS;

  PreviewParseResult parse(std::string_view body) const { return parse_score_body(body); }
  // Increments the generation and parses.
  std::pair<int, PreviewParseResult> request_parse(std::string_view body);
  int generation() const { return generation_; }

 private:
  int generation_ = 0;
};

}  // namespace numbra::app
