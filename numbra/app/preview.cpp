#include "numbra/app/preview.h"

#include <algorithm>

#include "numbra/score/scorefile.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::app {

namespace {

std::string line_prefix(int lineno) { return "第 " + std::to_string(lineno) + " 行："; }

PreviewError whole_line_error(const ScoredLine& line, const std::string& reason,
                              std::string suggestion) {
  PreviewError e;
  e.lineno = line.lineno;
  e.lead = line.lead;
  e.col = 1;
  e.length = std::max<int>(1, static_cast<int>(text::length(line.text)));
  e.message = line_prefix(line.lineno) + reason;
  e.short_message = reason;
  e.suggestion = std::move(suggestion);
  return e;
}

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
  TempoEntries tempo;
  int measure_count = 0;
  int verse = 0;
  bool last_used_bar = true;
  const WarningSink warn = [&out](const std::string& w) { out.warnings.push_back(w); };

  std::vector<std::string_view> texts;
  texts.reserve(scored.size());
  for (const ScoredLine& s : scored) texts.push_back(s.text);
  const std::vector<bool> ties = numbra::detail::end_of_line_ties(texts);

  for (std::size_t i = 0; i < scored.size(); ++i) {
    const ScoredLine& line = scored[i];
    if (is_tempo_line(line.text) || is_gradual_line(line.text)) {
      try {
        if (const std::optional<TempoMark> mark = numbra::detail::body_tempo_mark(line.text, measure_count))
          numbra::detail::merge_tempo_mark(tempo, *mark, line.lineno, warn);
      } catch (const ValueError& e) {
        out.errors.push_back(whole_line_error(line, e.what(), ""));
      }
      continue;
    }
    if (is_lyric_line(line.text)) {
      if (out.parsed.lines.empty()) {
        out.errors.push_back(
            whole_line_error(line, "歌词行前需要有谱面行", "先写音符行，下一行再写歌词"));
        continue;
      }
      const std::string prefix = line_prefix(line.lineno);
      attach_lyrics_to_measures(out.parsed.lines.back(), line.text, verse, last_used_bar,
                                [&](const std::string& w) { out.warnings.push_back(prefix + w); });
      ++verse;
      continue;
    }
    verse = 0;
    TolerantResult read;
    try {
      read = parse_line_tolerant(line.text, {.base_col = line.lead,
                                             .line_no = line.lineno,
                                             .tie_at_end = i < ties.size() && ties[i]});
    } catch (const ValueError& e) {
      out.errors.push_back(whole_line_error(line, e.what(), ""));
      continue;
    }
    if (!read.measures.empty()) {
      stamp_src_ord(read.measures);
      measure_count += static_cast<int>(read.measures.size());
      last_used_bar = numbra::detail::line_uses_bar(line.text);
      out.parsed.lines.push_back(std::move(read.measures));
    }
    if (read.error) {
      const ParseError& err = *read.error;
      PreviewError e;
      e.lineno = line.lineno;
      e.lead = line.lead;
      e.col = err.col();
      e.length = 1;
      e.message = err.format(line.lineno);
      e.short_message = err.message();
      e.suggestion = err.suggestion();
      out.errors.push_back(std::move(e));
    }
  }

  for (const auto& [ln, mark] : tempo) {
    if (mark.measure >= measure_count)
      out.warnings.push_back(line_prefix(ln) + "速度/渐变行之后没有谱面行了，这一处不生效");
  }
  for (const auto& entry : tempo) out.parsed.tempo_marks.push_back(entry.second);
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
