/*
 * Turns a quantized score into a numbered-notation draft with a header, and splits such a draft
 * back into header fields and body. build_draft checks the metre against the quantizer's bar
 * length and maps pitches through the key. It writes each measure's tokens with item_tokens and
 * duration_marks, re-checks every bar sum, then joins the header, the comment lines, the warnings
 * and the score lines. split_draft_text normalises line endings, reads an optional title and the
 * header fields, and keeps the rest as the body; score_lines lists the body's non-blank,
 * non-comment lines.
 */
#include "numbra/audio/transcription/text.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "numbra/config/limits.h"
#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace {

constexpr double TOL = 1e-6;
constexpr const char* DRAFT_METRES[] = {"2/4", "3/4", "4/4", "6/8"};

bool is_metre(const std::string& ts) {
  for (const char* m : DRAFT_METRES)
    if (ts == m) return true;
  return false;
}

// Local calendar date; "YYYY-MM-DD" is ten characters plus the terminator, within the 16-byte
// buffer.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// A comment line of a score file: a lone "#" or "#" followed by white space.
bool is_comment_line(const std::string& trimmed) {
  // Decoded to UTF-32 so the character after "#" is tested as one whole code point, multi-byte
  // white space included.
  std::u32string t = text::to_u32(trimmed);
  return !t.empty() && t[0] == U'#' && (t.size() == 1 || text::is_space(t[1]));
}

}  // namespace

// Only the ten token values match, within TOL: 0.75 gives "_.", 1.0 gives no mark and 3.0 gives
// "--". Any other value throws, so durations must already be cut by split_duration.
std::string duration_marks(double d) {
  static const std::pair<double, const char*> marks[] = {
      {4.0, "---"}, {3.0, "--"}, {2.0, "-"},    {1.5, "."},  {1.0, ""},
      {0.75, "_."}, {0.5, "_"},  {0.375, "__."}, {0.25, "__"}, {0.125, "___"}};
  for (auto [beats, m] : marks)
    if (std::abs(d - beats) <= TOL) return m;
  throw ValueError(fmt::format("时值 {:.6f} 拍不能写成单个 token（量化层漏拆了）", d));
}

std::string item_token(const QuantItem& item, const KeyMapping& mapping) {
  if (item.is_rest()) return "0" + duration_marks(item.duration);
  return note_head(*item.midi, mapping) + duration_marks(item.duration) + (item.tie_to_next ? "~" : "");
}

// Rests of 2, 3 or 4 beats are written as that many lone "0" tokens instead of a dashed rest; for
// example, 3.0 gives "0 0 0". The vector's size is what build_draft counts as slots.
std::vector<std::string> item_tokens(const QuantItem& item, const KeyMapping& mapping) {
  if (item.is_rest()) {
    for (double beats : {2.0, 3.0, 4.0})
      if (std::abs(item.duration - beats) <= TOL) return std::vector<std::string>(static_cast<int>(beats), "0");
  }
  return {item_token(item, mapping)};
}

// Beats per bar in quarter notes, n*4/d: "3/4" gives 3 and "2/4" gives 2. A missing slash, an
// unparsable part or a zero denominator gives 4.
double beats_per_bar(const std::string& ts_in) {
  std::string ts = ts_in.empty() ? "4/4" : ts_in;
  if (ts == "6/8") return 3.0;
  std::size_t slash = ts.find('/');
  if (slash == std::string::npos) return 4.0;
  try {
    double n = std::stod(ts.substr(0, slash)), d = std::stod(ts.substr(slash + 1));
    return d != 0.0 ? n * 4.0 / d : 4.0;
  } catch (const std::exception&) {
    return 4.0;
  }
}

// Runs of white space collapse to single spaces. A title that split_draft_text would read as a
// comment or header field gets the "曲 " prefix, so it survives as the first line's title; the
// "bpm:" test is case-insensitive.
std::string safe_title(const std::string& title) {
  std::string t = text::join(text::split(title), " ");
  if (t.empty()) return "音频草稿";
  std::string lower = text::lower_ascii(t);
  if (text::starts_with(t, "#") || text::starts_with(lower, "曲调:") || text::starts_with(lower, "拍号:") ||
      text::starts_with(lower, "bpm:"))
    return "曲 " + t;
  return t;
}

NumbraDraft build_draft(const QuantizedScore& q, const std::vector<ChordGuess>& chords,
                        const BuildDraftOptions& o) {
  // An unknown metre falls back to 4/4, and measures per line to 4 unless it is 2, 4 or 8. A metre
  // whose bar length differs from the quantizer's throws.
  const std::string metre = is_metre(o.time_signature) ? o.time_signature : "4/4";
  const int per_line =
      (o.measures_per_line == 2 || o.measures_per_line == 4 || o.measures_per_line == 8) ? o.measures_per_line : 4;
  const double beats = beats_per_bar(metre);
  if (std::abs(beats - q.beats_per_bar) > TOL)
    throw ValueError(fmt::format("拍号 {} 期望 {:.2f} 拍/小节，与量化的 {:.2f} 不一致", metre, beats, q.beats_per_bar));

  auto [tonic, minor_comment] = relative_major(o.tonic_pc, o.mode);
  std::vector<int> pitches;
  for (const QuantMeasure& m : q.measures)
    for (const QuantItem& it : m.items)
      if (!it.is_rest()) pitches.push_back(*it.midi);
  // Every note pitch of the score is passed to choose_anchor together with the relative major's
  // tonic.
  const KeyMapping mapping{tonic, choose_anchor(pitches, tonic), ""};

  // Chord names are indexed by position in q.measures; guesses outside that range are ignored, and
  // a later guess for a measure replaces an earlier one.
  std::vector<std::string> names(q.measures.size());
  for (const ChordGuess& g : chords)
    if (g.measure >= 0 && g.measure < static_cast<int>(names.size())) names[g.measure] = g.name;

  NumbraDraft draft;
  std::vector<std::string> score_lines;
  int out_of_range = 0;
  // Each score line holds per_line measures; for example, 10 measures at 4 per line give lines of
  // 4, 4 and 2.
  for (std::size_t chunk = 0; chunk < q.measures.size(); chunk += per_line) {
    std::vector<std::string> measures_text;
    for (std::size_t p = chunk; p < std::min(q.measures.size(), chunk + per_line); ++p) {
      const QuantMeasure& measure = q.measures[p];
      std::vector<std::string> tokens;
      // Slot is the token index within the measure, so a note span points at its token; a 3-beat
      // rest before it advances slot by 3.
      int slot = 0;
      for (const QuantItem& it : measure.items) {
        std::vector<std::string> written = item_tokens(it, mapping);
        if (it.is_rest()) {
          ++draft.rest_count;
        } else {
          ++draft.note_count;
          if (std::abs(octave_of_raw(*it.midi, mapping)) > 1) ++out_of_range;
          // Only items that carry both times get a span, shifted by start_seconds and rounded to 4
          // places. Its flag marks a confidence strictly between 0 and 0.5.
          if (it.t_start && it.t_end)
            draft.note_spans.push_back({fmtx::round_to(*it.t_start + o.start_seconds, 4),
                                        fmtx::round_to(*it.t_end + o.start_seconds, 4), static_cast<int>(p), slot,
                                        *it.midi, it.confidence > 0.0 && it.confidence < 0.5});
        }
        slot += static_cast<int>(written.size());
        tokens.insert(tokens.end(), written.begin(), written.end());
      }
      std::string m = names[p].empty() ? "" : "[" + names[p] + "] ";
      if (!names[p].empty()) ++draft.chord_count;
      m += text::join(tokens, " ") + " |";
      measures_text.push_back(m);
    }
    score_lines.push_back(text::join(measures_text, " "));
  }

  // Bar sums are checked again against the metre's beats; the error names the measure as index +
  // 1.
  for (const QuantMeasure& measure : q.measures) {
    double sum = 0.0;
    for (const QuantItem& it : measure.items) sum += it.duration;
    sum = fmtx::round_to(sum, 6);
    if (std::abs(sum - beats) > TOL)
      throw AudioError(fmt::format("第 {} 小节时值合计 {:.4f}，拍号期望 {:.2f}（生成器内部错误）", measure.index + 1,
                                   sum, beats),
                       PHASE_SCORE);
  }

  draft.warnings = q.warnings;
  if (out_of_range > 0)
    draft.warnings.push_back(
        fmt::format("{} 个音超出八度记号范围（±1 个八度），已按边界记谱，音高需校对", out_of_range));

  if (!std::isfinite(o.bpm)) throw AudioError("BPM 不是数字：" + fmtx::float_repr(o.bpm), PHASE_SCORE);
  // Non-finite BPM throws above; otherwise it is rounded half-to-even and then clamped to the
  // score limits.
  const int bpm = static_cast<int>(std::clamp<double>(fmtx::round_half_even(o.bpm), SCORE_BPM_MIN, SCORE_BPM_MAX));
  const std::string title = safe_title(o.title);

  std::vector<std::string> lines = {title, "曲调:" + key_field(tonic), "拍号:" + metre,
                                    "BPM:" + std::to_string(bpm), ""};
  std::string source_line = "# 由音频生成";
  if (!o.source.empty()) source_line += " · " + o.source;
  if (!o.engine.empty()) source_line += " · 引擎 " + o.engine;
  // The date falls back to today's local date when none is given.
  source_line += " · " + (o.date.empty() ? today() : o.date);
  lines.push_back(source_line);
  if (!minor_comment.empty()) lines.push_back("# " + minor_comment);
  // Leading "#" characters and white space are stripped code point by code point, so each extra
  // comment becomes exactly one "# " line. Comments left empty are dropped.
  for (const std::string& c : o.extra_comments) {
    std::u32string t = text::to_u32(c);
    std::size_t k = 0;
    while (k < t.size() && (t[k] == U'#' || text::is_space(t[k]))) ++k;
    std::string cleaned = text::strip(text::to_utf8(t.substr(k)));
    if (!cleaned.empty()) lines.push_back("# " + cleaned);
  }
  for (const std::string& w : draft.warnings) lines.push_back("# 注意：" + w);
  lines.insert(lines.end(), score_lines.begin(), score_lines.end());
  draft.text = text::join(lines, "\n") + "\n";

  // parse_fn sees the finished text before the remaining fields are set; anything it throws leaves
  // build_draft.
  if (o.parse_fn) o.parse_fn(draft.text);

  draft.title = title;
  draft.key = key_field(tonic);
  draft.time_signature = metre;
  draft.bpm = bpm;
  draft.measure_count = static_cast<int>(q.measures.size());
  draft.low_confidence = o.low_confidence;
  return draft;
}

// CRLF and lone CR both become LF; for example, "a\r\nb\rc" becomes "a\nb\nc".
DraftParts split_draft_text(const std::string& input) {
  std::string s;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      s += '\n';
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      s += input[i];
    }
  }
  std::vector<std::string> lines = text::split(s, "\n");
  DraftParts parts;
  std::size_t at = 0;
  auto header_like = [](const std::string& t) {
    return text::starts_with(t, "曲调:") || text::starts_with(t, "拍号:") ||
           text::starts_with(text::upper_ascii(t), "BPM:");
  };
  // The first line is a title unless it is blank, starts with "#" or is a header field.
  if (!lines.empty()) {
    std::string first = text::strip(lines[0]);
    if (!first.empty() && !text::starts_with(first, "#") && !header_like(first)) {
      parts.title = first;
      at = 1;
    }
  }
  // Header fields may come in any order, and a repeated field takes its last value. A blank line
  // ends the header and is consumed; any other line ends it and stays in the body.
  for (; at < lines.size(); ++at) {
    std::string t = text::strip(lines[at]);
    if (text::starts_with(t, "曲调:")) {
      parts.key = text::strip(t.substr(std::string("曲调:").size()));
    } else if (text::starts_with(t, "拍号:")) {
      parts.time_signature = text::strip(t.substr(std::string("拍号:").size()));
    } else if (text::starts_with(text::upper_ascii(t), "BPM:")) {
      // "BPM:" is four ASCII bytes, so the value starts at 4. It must parse completely and be
      // finite, else bpm stays empty: "120.5" gives 120, "120bpm" gives none.
      std::string v = text::strip(t.substr(4));
      parts.bpm.reset();
      if (!v.empty()) {
        try {
          std::size_t used = 0;
          double x = std::stod(v, &used);
          if (used == v.size() && std::isfinite(x)) parts.bpm = static_cast<int>(fmtx::round_half_even(x));
        } catch (const std::exception&) {
        }
      }
    } else if (t.empty()) {
      ++at;
      break;
    } else {
      break;
    }
  }
  std::vector<std::string> body(lines.begin() + static_cast<long>(std::min(at, lines.size())), lines.end());
  std::string joined = text::join(body, "\n");
  // Only leading and trailing newlines are trimmed from the body; spaces on its lines stay.
  std::size_t b = joined.find_first_not_of('\n');
  std::size_t e = joined.find_last_not_of('\n');
  parts.body = b == std::string::npos ? "" : joined.substr(b, e - b + 1);
  return parts;
}

std::vector<std::pair<int, std::string>> DraftParts::score_lines() const {
  std::vector<std::pair<int, std::string>> out;
  std::vector<std::string> lines = text::split(body, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = text::strip(lines[i]);
    if (t.empty() || is_comment_line(t)) continue;
    // Line numbers are 1-based within the body, not within the whole text.
    out.emplace_back(static_cast<int>(i) + 1, t);
  }
  return out;
}

std::vector<std::pair<int, std::string>> score_lines_from_text(const std::string& text) {
  return split_draft_text(text).score_lines();
}

}  // namespace numbra::audio
