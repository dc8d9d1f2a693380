#include "numbra/app/preview.h"

#include <algorithm>

#include "numbra/score/scorefile.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::app {

namespace {

std::string line_prefix(int lineno) { return "第 " + std::to_string(lineno) + " 行："; }

PreviewError whole_line_error(const BodyLine& line, const std::string& reason,
                              std::string suggestion) {
  PreviewError e;
  e.lineno = line.line_no;
  e.lead = line.indent;
  e.col = 1;
  e.length = std::max<int>(1, static_cast<int>(text::length(line.text)));
  e.message = line_prefix(line.line_no) + reason;
  e.short_message = reason;
  e.suggestion = std::move(suggestion);
  return e;
}

// Keeps reading past every problem and records each one where the editor can mark it.
class TolerantBody final : public BodyPolicy {
 public:
  explicit TolerantBody(std::vector<PreviewError>& errors) : errors_(errors) {}

  ScoreLine read_score_line(const BodyLine& line, const LineOptions& opts) override {
    TolerantResult read;
    try {
      read = parse_line_tolerant(line.text, opts);
    } catch (const ValueError& e) {
      errors_.push_back(whole_line_error(line, e.what(), ""));
      return {};
    }
    if (read.error) {
      const ParseError& err = *read.error;
      PreviewError e;
      e.lineno = line.line_no;
      e.lead = line.indent;
      e.col = err.col();
      e.length = 1;
      e.message = err.format(line.line_no);
      e.short_message = err.message();
      e.suggestion = err.suggestion();
      errors_.push_back(std::move(e));
    }
    return std::move(read.measures);
  }
  void bad_tempo_line(const BodyLine& line, const ValueError& error) override {
    errors_.push_back(whole_line_error(line, error.what(), ""));
  }
  void lyric_before_score(const BodyLine& line) override {
    errors_.push_back(
        whole_line_error(line, std::string(LYRIC_BEFORE_SCORE), "先写音符行，下一行再写歌词"));
  }

 private:
  std::vector<PreviewError>& errors_;
};

}  // namespace

std::vector<ScoredLine> score_body_to_lines(std::string_view body) {
  std::vector<ScoredLine> out;
  int lineno = 0;
  for (const std::string& raw : text::splitlines(body)) {
    ++lineno;
    std::string trimmed = text::strip(raw);
    if (trimmed.empty() || numbra::is_comment(trimmed)) continue;
    const int lead = static_cast<int>(text::length(raw) - text::length(text::lstrip(raw)));
    out.push_back({lineno, std::move(trimmed), lead});
  }
  return out;
}

PartialParse parse_partial(const std::vector<ScoredLine>& scored) {
  PartialParse out;
  std::vector<BodyLine> lines;
  lines.reserve(scored.size());
  for (const ScoredLine& s : scored) lines.push_back({s.lineno, s.text, s.lead});
  TolerantBody tolerant(out.errors);
  out.parsed = walk_score_body(lines, tolerant,
                               [&out](const std::string& w) { out.warnings.push_back(w); });
  return out;
}

PreviewParseResult parse_score_body(std::string_view body) {
  PreviewParseResult r;
  r.scored = score_body_to_lines(body);
  PartialParse p = parse_partial(r.scored);
  for (const ScoreLine& line : p.parsed.lines) {
    r.measure_count += static_cast<int>(line.size());
    for (const Measure& m : line) r.note_count += static_cast<int>(m.notes.size());
  }
  r.tempo_marks = p.parsed.tempo_marks;
  r.errors = std::move(p.errors);
  r.lyric_warnings = std::move(p.warnings);
  r.parsed = std::make_shared<const ParsedScore>(std::move(p.parsed));
  return r;
}

std::pair<int, PreviewParseResult> PreviewService::request_parse(std::string_view body) {
  ++generation_;
  return {generation_, parse_score_body(body)};
}

}  // namespace numbra::app
