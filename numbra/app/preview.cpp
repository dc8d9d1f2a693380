/*
 * Parses a score body tolerantly for the live preview. score_body_to_lines keeps only
 * score-bearing lines with their editor line number, trimmed text and leading white-space count.
 * parse_partial hands these lines to walk_score_body through TolerantBody, which turns each
 * failure into a PreviewError and keeps reading. An optional LineMemo carries scans and line reads
 * from one parse to the next: entries used by the current parse move into its "next" maps, and
 * finish() discards the rest. parse_score_body adds measure and note counts and wraps the parsed
 * score in a shared pointer.
 */
#include "numbra/app/preview.h"

#include <algorithm>
#include <utility>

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
  // The mark spans the trimmed text's length in characters, and is at least 1 so that an empty
  // text still marks one column.
  e.length = std::max<int>(1, static_cast<int>(text::length(line.text)));
  e.message = line_prefix(line.line_no) + reason;
  e.short_message = reason;
  e.suggestion = std::move(suggestion);
  return e;
}

// Each note its own copy: the lyrics go onto the copy, and a page's hits point at notes.
ScoreLine copy_line(const ScoreLine& line) {
  ScoreLine out = line;
  for (Measure& m : out)
    for (NotePtr& n : m.notes)
      if (n) n = std::make_shared<Note>(*n);
  return out;
}

// Keeps reading past every problem and records each one where the editor can mark it.
class TolerantBody final : public BodyPolicy {
 public:
  TolerantBody(std::vector<PreviewError>& errors, LineMemo* memo) : errors_(errors), memo_(memo) {}

  ScoreLine read_score_line(const BodyLine& line, const LineOptions& opts) override {
    if (!memo_) return read_afresh(line, opts);
    std::string key;
    key.append(std::to_string(line.line_no)).append(",").append(std::to_string(line.indent));
    key.append(opts.tie_at_end ? ",t," : ",-,").append(std::to_string(opts.base_col)).append(":").append(line.text);
    if (const LineMemo::Read* kept = memo_->find(key)) {
      // A memo hit replays the stored errors and chord notices into this parse, so callers see the
      // same output as from a fresh read.
      for (const PreviewError& e : kept->errors) errors_.push_back(e);
      if (opts.chord_notice)
        for (const std::string& n : kept->notices) opts.chord_notice(n);
      return copy_line(kept->measures);
    }
    LineMemo::Read read;
    LineOptions told = opts;
    // The wrapper records each notice for the memo and still forwards it. It captures locals by
    // reference and is used only during read_afresh below.
    told.chord_notice = [&](const std::string& n) {
      read.notices.push_back(n);
      if (opts.chord_notice) opts.chord_notice(n);
    };
    const std::size_t errors_before = errors_.size();
    ScoreLine measures = read_afresh(line, told);
    // The errors this line added are exactly those pushed after errors_before.
    read.errors.assign(errors_.begin() + std::ptrdiff_t(errors_before), errors_.end());
    // The memo keeps its own copy, separate from the notes returned to this parse.
    read.measures = copy_line(measures);
    memo_->keep(std::move(key), std::move(read));
    return measures;
  }

  ScoreLine read_afresh(const BodyLine& line, const LineOptions& opts) {
    TolerantResult read;
    try {
      // A ValueError drops the whole line, with one whole-line error and no measures. A ParseError
      // inside the result keeps the measures read before it and adds one error at its column.
      // Other exceptions propagate.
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
  LineMemo* memo_;
};

}  // namespace

const LineMemo::Read* LineMemo::find(const std::string& key) {
  // extract moves the node from last parse's map into this parse's map without copying, so
  // anything left in kept_ at finish() goes unused and is dropped.
  auto node = kept_.extract(key);
  if (!node) return nullptr;
  ++counting_;
  // unordered_map keeps element references stable across inserts, so the returned pointer stays
  // valid while further lines are kept.
  return &next_.insert(std::move(node)).position->second;
}

void LineMemo::keep(std::string key, Read read) { next_.insert_or_assign(std::move(key), std::move(read)); }

LineMemo::Scan LineMemo::scan(std::string raw, Scan (*read)(const std::string& raw)) {
  // Lookups go first to this parse's scans (a duplicate line), then to last parse's scans (moved
  // over), and only then to a fresh read.
  auto found = next_scans_.find(raw);  // a line this body holds twice
  if (found == next_scans_.end()) {
    if (auto node = scans_.extract(raw)) {
      found = next_scans_.insert(std::move(node)).position;
    } else {
      Scan scan = read(raw);
      found = next_scans_.emplace(std::move(raw), std::move(scan)).first;
    }
  }
  // The caller receives a copy, so moving its trimmed text does not disturb the stored scan.
  return found->second;
}

void LineMemo::finish() {
  kept_ = std::move(next_);
  // A moved-from map has an unspecified state; clearing it gives the next parse an empty map.
  next_.clear();
  scans_ = std::move(next_scans_);
  next_scans_.clear();
  // The hit count of the parse just finished is published and the counter starts again at zero.
  reused_ = std::exchange(counting_, 0);
}

namespace {

// A body line as the parse sees it: skipped (blank or comment), or its trimmed text and lead.
LineMemo::Scan scan_line(const std::string& raw) {
  LineMemo::Scan scan;
  scan.trimmed = text::strip(raw);
  scan.scored = !scan.trimmed.empty() && !numbra::is_comment(scan.trimmed);
  // The lead counts characters, not bytes, and only for scored lines. Unscored scans keep an empty
  // text.
  if (scan.scored) scan.lead = static_cast<int>(text::length(raw) - text::length(text::lstrip(raw)));
  else scan.trimmed.clear();
  return scan;
}

}  // namespace

std::vector<ScoredLine> score_body_to_lines(std::string_view body, LineMemo* memo) {
  std::vector<ScoredLine> out;
  int lineno = 0;
  for (std::string& raw : text::splitlines(body)) {
    ++lineno;
    LineMemo::Scan scan = memo ? memo->scan(std::move(raw), scan_line) : scan_line(raw);
    // lineno counts every line, skipped ones included, so it matches the editor's 1-based line
    // number.
    if (scan.scored) out.push_back({lineno, std::move(scan.trimmed), scan.lead});
  }
  return out;
}

PartialParse parse_partial(const std::vector<ScoredLine>& scored, LineMemo* memo) {
  PartialParse out;
  std::vector<BodyLine> lines;
  lines.reserve(scored.size());
  for (const ScoredLine& s : scored) lines.push_back({s.lineno, s.text, s.lead});
  TolerantBody tolerant(out.errors, memo);
  try {
    out.parsed = walk_score_body(lines, tolerant,
                                 [&out](const std::string& w) { out.warnings.push_back(w); });
  } catch (...) {
    // finish() runs on the throwing path too, so the memo still rolls over to the lines this parse
    // reached.
    if (memo) memo->finish();
    throw;
  }
  if (memo) memo->finish();
  return out;
}

PreviewParseResult parse_score_body(std::string_view body, LineMemo* memo) {
  PreviewParseResult r;
  r.scored = score_body_to_lines(body, memo);
  PartialParse p = parse_partial(r.scored, memo);
  for (const ScoreLine& line : p.parsed.lines) {
    // The counts cover every measure read, including those kept from lines that had errors.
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
  // The generation goes up before parsing, so any result numbered below generation() came from an
  // earlier request. This path uses no memo.
  ++generation_;
  return {generation_, parse_score_body(body)};
}

}  // namespace numbra::app
