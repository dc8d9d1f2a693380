/*
 * Helpers for the audio interface. They format durations, tuning offsets and confidence words,
 * find the first supported recording in a list, and list the key and engine choices. They also
 * summarise and parse drafts, build the form payload, and turn typed span texts into
 * AnalysisOptions. draft_options merges dialog input, stored preferences and an optional analysis
 * into DraftFields. It decides key, tempo, metre, title, downbeat, span, grid, range and layout,
 * with user values first, then the analysis, then fixed defaults.
 */
#include "numbra/audio/front/uihelpers.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "numbra/config/limits.h"
#include "numbra/audio/io/decode.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/audio/analysis/keydetect.h"
#include "numbra/audio/transcription/numbra_map.h"
#include "numbra/audio/span.h"
#include "numbra/audio/transcription/text.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace {

// Both '/' and '\\' are cut, so "C:\\rec\\take.wav" gives "take". A leading-dot name stays whole.
std::string stem_of(const std::string& path) {
  std::string name = path;
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::string format_duration(double seconds) { return format_clock(seconds); }

// An absent value counts as 0. Any value below 1 cent in size reads as standard pitch, and the
// rest are rounded half to even: 2.5 gives "+2", and -1.5 gives "-2" with fmt's own minus sign.
std::string format_cents(std::optional<double> cents) {
  const double c = cents.value_or(0.0);
  if (std::abs(c) < 1.0) return "接近标准音（A4=440Hz）";
  const long long r = fmtx::round_half_even_int(c);
  return fmt::format("A4=440Hz，偏离 {}{} 音分", r >= 0 ? "+" : "", r);
}

// The match ignores ASCII case, and an unknown word comes back unchanged in its original case.
std::string confidence_label(const std::optional<std::string>& word) {
  if (!word || word->empty()) return "—";
  const std::string lower = text::lower_ascii(*word);
  for (auto [w, label] : CONFIDENCE_LABELS)
    if (lower == w) return label;
  return *word;
}

bool is_supported_audio(const std::string& path) {
  const std::string suffix = file_suffix(path);
  for (const char* s : SUPPORTED_SUFFIXES)
    if (suffix == s) return true;
  return false;
}

// A path must have a supported suffix and be a regular file. Errors from the check count as not a
// file.
std::optional<std::string> first_audio_path(const std::vector<std::string>& paths) {
  std::error_code ec;
  for (const std::string& p : paths)
    if (is_supported_audio(p) && std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// Gives 24 entries: the majors for pitch classes 0 to 11, then the minors, each keyed by its
// keydetect label.
std::vector<std::pair<std::string, std::pair<int, std::string>>> key_choice_map() {
  std::vector<std::pair<std::string, std::pair<int, std::string>>> out;
  for (const char* mode : {"major", "minor"})
    for (int pc = 0; pc < 12; ++pc) out.push_back({keydetect::key_label(pc, mode), {pc, mode}});
  return out;
}

std::vector<std::string> key_choices() {
  std::vector<std::string> out;
  for (const auto& [label, key] : key_choice_map()) out.push_back(label);
  return out;
}

// A minor key maps to its relative major, and only that major's pitch class makes the field.
std::string key_field_of(int tonic_pc, const std::string& mode) {
  return key_field(relative_major(tonic_pc, mode).first);
}

std::string key_display_name(int tonic_pc, const std::string& mode) { return keydetect::key_label(tonic_pc, mode); }

std::vector<std::pair<std::string, std::string>> available_engine_choices() {
  std::vector<std::pair<std::string, std::string>> out;
  // Each pair puts the engine's display label first and its id second.
  for (const std::string& id : available_engines()) out.push_back({describe(id)["label"].get<std::string>(), id});
  return out;
}

// For 12 measures, 80 notes, 10 chords, 0 low-confidence spots and 3.14 s, the result is "12 小节 ·
// 80 个音 · 10 个和弦 · 生成用时 3.1 秒". A zero count or a non-positive time drops its part.
std::string draft_summary_text(const NumbraDraft& d, double elapsed) {
  std::vector<std::string> parts = {fmt::format("{} 小节", d.measure_count), fmt::format("{} 个音", d.note_count),
                                    fmt::format("{} 个和弦", d.chord_count)};
  if (d.low_confidence != 0) parts.push_back(fmt::format("{} 处低置信", d.low_confidence));
  if (elapsed > 0) parts.push_back(fmt::format("生成用时 {:.1f} 秒", elapsed));
  return text::join(parts, " · ");
}

ParsedScore parse_draft_text(const std::string& draft_text) {
  std::vector<ScoreEntry> entries;
  for (const auto& [line, t] : score_lines_from_text(draft_text)) entries.push_back({line, t, std::nullopt});
  return parse_score(entries);
}

// Key and metre are stripped. A zero or absent tempo and a blank title become JSON null.
Json fill_payload(const std::string& key, const std::string& time_signature, std::optional<int> bpm,
                  const std::optional<std::string>& title, const std::string& summary) {
  Json p;
  p["key"] = text::strip(key);
  p["time_signature"] = text::strip(time_signature);
  p["bpm"] = bpm && *bpm != 0 ? Json(*bpm) : Json(nullptr);
  const std::string t = title ? text::strip(*title) : "";
  p["title"] = t.empty() ? Json(nullptr) : Json(t);
  p["summary"] = summary;
  return p;
}

// Each end has 0.5 s of slack. A start of 0.3 s does not count, and for a 180 s file an end of
// 179.7 s does not count, because it is not below 179.5.
bool uses_span(const AudioAnalysis& a) {
  if (a.start_seconds > 0.5) return true;
  return a.end_seconds && *a.end_seconds < a.source_duration - 0.5;
}

// Blank texts mean start 0 and no end. Normalising happens only when the file length is known or
// an end is given. Any clock or span error comes back as the text, with no options.
std::pair<std::optional<AnalysisOptions>, std::string> analysis_span_options(const AnalysisOptions& base,
                                                                             const std::string& start_text,
                                                                             const std::string& end_text,
                                                                             double file_duration) {
  try {
    const std::string s = text::strip(start_text), e = text::strip(end_text);
    double start = s.empty() ? 0.0 : parse_clock(s);
    std::optional<double> end;
    if (!e.empty()) end = parse_clock(e);
    if (file_duration > 0 || end) {
      auto span = normalize_span(start, end, file_duration > 0 ? std::optional<double>(file_duration) : std::nullopt);
      start = span.first;
      end = span.second;
    }
    AnalysisOptions out = base;
    out.start_seconds = start;
    out.end_seconds = end;
    return {out, ""};
  } catch (const ValueError& err) {
    return {std::nullopt, err.what()};
  }
}

DraftOptions draft_options(const DraftDialogInput& in) {
  // Preferences that are not an object count as empty, and pref treats a missing key and a JSON
  // null the same.
  const Json prefs = in.preferences && in.preferences->is_object() ? *in.preferences : Json::object();
  auto pref = [&](const char* key) -> const Json* {
    auto it = prefs.find(key);
    return it == prefs.end() || it->is_null() ? nullptr : &*it;
  };
  DraftFields f;

  f.engine = "";
  // A stored engine is used only if it is still listed, else the first listed one; with none
  // listed it stays empty.
  if (const Json* e = pref("engine"); e && e->is_string())
    for (const auto& [label, id] : in.engines)
      if (id == e->get<std::string>()) f.engine = id;
  if (f.engine.empty() && !in.engines.empty()) f.engine = in.engines.front().second;

  // With no key chosen, pitch class 0 major is used.
  const auto key = in.key.value_or(std::pair<int, std::string>{0, "major"});
  f.tonic_pc = key.first;
  f.mode = key.second;

  double bpm = 120;
  if (in.bpm && *in.bpm != 0)
    bpm = *in.bpm;
  else if (in.analysis)
    bpm = in.analysis->bpm_int;
  // The order is a non-zero user tempo, then the analysis, then 120. It is rounded half to even,
  // then clamped. The candidates below are attached only when this clamped value still equals
  // bpm_int, so a tempo the clamp moved loses them.
  bpm = std::clamp<double>(fmtx::round_half_even(bpm), SCORE_BPM_MIN, SCORE_BPM_MAX);
  f.bpm = bpm;

  const std::string ts = text::strip(in.time_signature);
  bool ts_ok = false;
  // An unlisted metre falls back to the analysis's, else "4/4".
  for (const char* c : TIME_SIGNATURE_CHOICES) ts_ok = ts_ok || ts == c;
  f.time_signature = ts_ok ? ts : (in.analysis ? in.analysis->time_signature : std::string("4/4"));
  // A metre left as the analysis filled it in is its verdict; one the user chose stands.
  f.metre_from_analysis = in.analysis && f.time_signature == in.analysis->time_signature;
  // So is a tempo left as it filled it in; its other levels go along for the melody to choose.
  if (in.analysis && static_cast<int>(bpm) == in.analysis->bpm_int) f.bpm_candidates = in.analysis->bpm_candidates;

  // A stem that is blank after stripping gives the fixed draft title instead.
  std::string stem = text::strip(stem_of(in.path));
  f.title = (stem.empty() ? std::string("音频草稿") : stem) + TITLE_SUFFIX;

  // beat_shift is in beats, with 60/bpm seconds each, so a shift of 1 at 120 BPM moves the
  // downbeat 0.5 s later.
  f.downbeat_sec = (in.analysis ? in.analysis->downbeat_seconds : 0.0) + in.beat_shift * 60.0 / bpm;
  // The span comes from the analysis, and with no analysis it is the whole file.
  f.start_seconds = in.analysis ? in.analysis->start_seconds : 0.0;
  f.end_seconds = in.analysis ? in.analysis->end_seconds : std::nullopt;

  // A matching grid label wins. The numeric grid is read only when no label matched, and 0 is
  // ignored there.
  f.grid = 0.5;
  bool grid_set = false;
  if (const Json* g = pref("grid_label"); g && g->is_string())
    for (const auto& [label, beats] : GRID_CHOICES)
      if (g->get<std::string>() == label) {
        f.grid = beats;
        grid_set = true;
      }
  if (!grid_set)
    if (const Json* g = pref("grid"); g && g->is_number() && g->get<double>() != 0) f.grid = g->get<double>();

  if (const Json* r = pref("range"); r && r->is_string() && !r->get<std::string>().empty())
    f.range = r->get<std::string>();
  // A fractional count is truncated, and 0 keeps the default.
  if (const Json* m = pref("measures_per_line"); m && m->is_number() && m->get<double>() != 0)
    f.measures_per_line = static_cast<int>(m->get<double>());
  // A boolean is used as it is and a number counts as true when non-zero. Any other non-null value
  // counts as true.
  if (const Json* t = pref("trim_intro"))
    f.trim_intro = t->is_boolean() ? t->get<bool>() : (t->is_number() ? t->get<double>() != 0 : true);
  // Checks in DraftOptions are not caught here, so their errors reach the caller.
  return DraftOptions(f);
}

}  // namespace numbra::audio
