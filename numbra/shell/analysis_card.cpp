/*
 * Turns the analysis card's raw field texts into checked values for the dialogs. A strict decimal
 * check gates the BPM text before strtod, and the whole and scaled BPM readers build on that one
 * parser. Key labels are looked up in the audio key table. card_payload combines the chosen key,
 * the rounded BPM, an optional file-stem title and a summary into the payload that
 * audio::fill_payload builds. The span helpers turn typed clock fields or a mouse drag into a
 * (start, end) pair kept inside the file, and waveform_outline maps (low, high) buckets to a
 * closed polygon.
 */
#include "numbra/shell/analysis_card.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/span.h"
#include "numbra/config/limits.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::shell {

namespace {

// Decimal notation only (sign, digits, one point, exponent), as a user types a tempo.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // digits counts both sides of the point, so "5." and ".5" pass while "." and "" fail.
  if (digits == 0) return false;
  // An exponent needs digits of its own: "1e2" passes, "1e" and "1e+" fail.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Any leftover text, such as "0x10", "inf" or a trailing space, rejects the whole string, so
  // strtod never sees its hexadecimal or infinity forms.
  return i == s.size();
}

}  // namespace

std::optional<double> bpm_field_number(std::string_view text) {
  // Surrounding spaces are trimmed here because is_decimal_number itself accepts none.
  const std::string s = text::strip(text);
  if (!is_decimal_number(s)) return std::nullopt;
  const double v = std::strtod(s.c_str(), nullptr);
  // Text can be well formed and still overflow: strtod turns "1e999" into infinity, which is
  // refused.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int> bpm_field_whole(std::string_view text) {
  const auto v = bpm_field_number(text);
  // Values beyond ±1e9 are refused so the int cast stays in range; with halves to even, "120.5"
  // gives 120 and "121.5" gives 122.
  if (!v || std::fabs(*v) > 1e9) return std::nullopt;
  return static_cast<int>(fmtx::round_half_even_int(*v));
}

std::optional<int> scaled_bpm(std::string_view text, double factor) {
  const auto v = bpm_field_number(text);
  if (!v) return std::nullopt;
  // The product is clamped to SCORE_BPM_MIN..SCORE_BPM_MAX before rounding; with factor 0.5, "97"
  // gives 48.5, which rounds to 48.
  const double scaled = std::clamp(*v * factor, static_cast<double>(SCORE_BPM_MIN), static_cast<double>(SCORE_BPM_MAX));
  return static_cast<int>(fmtx::round_half_even_int(scaled));
}

std::optional<KeyPair> key_of_label(std::string_view label) {
  const std::string wanted = text::strip(label);
  // Only an exact match of the trimmed text counts, and the first entry with that name wins.
  for (const auto& [name, pair] : audio::key_choice_map())
    if (name == wanted) return pair;
  return std::nullopt;
}

KeyPair relative_key(const KeyPair& key) {
  // Minor goes up a minor third (+3 mod 12); any other mode is taken as major and goes down one
  // (+9 mod 12). Tonic 0 major gives 9 minor, and 9 minor gives back 0 major.
  if (key.second == "minor") return {(key.first + 3) % 12, "major"};
  return {(key.first + 9) % 12, "minor"};
}

app::Json card_payload(const CardValues& card) {
  // Without a chosen key the payload's key field is empty.
  const std::string key = card.key ? audio::key_field_of(card.key->first, card.key->second) : std::string();
  const std::optional<int> bpm = bpm_field_whole(card.bpm_text);
  std::optional<std::string> title;
  // The title needs both the request and an analysis; stem() drops the folders and the last
  // suffix, so "/a/song.wav" gives "song".
  if (card.fill_title && card.analysis) title = std::filesystem::path(card.path).stem().string();
  std::string summary;
  if (card.analysis) {
    const audio::AudioAnalysis& a = *card.analysis;
    const std::string label = card.key ? audio::key_display_name(card.key->first, card.key->second) : a.key.label;
    // A missing or zero BPM field falls back to the analysed whole BPM, but only in the summary;
    // the payload still gets bpm as read.
    const int shown_bpm = bpm && *bpm != 0 ? *bpm : a.bpm_int;
    std::string metre = text::strip(card.time_signature_text);
    // A blank metre field takes the analysed time signature for the summary, while the payload
    // receives the field text as typed.
    if (metre.empty()) metre = a.time_signature;
    summary = fmt::format("{} · {} BPM · {}", label, shown_bpm, metre);
  }
  return audio::fill_payload(key, card.time_signature_text, bpm, title, summary);
}

std::optional<Span> span_of_fields(std::string_view start_text, std::string_view end_text, double file_duration) {
  // Written as a negation so NaN is refused too, since NaN > 0 is false.
  if (!(file_duration > 0)) return std::nullopt;
  double start = 0.0, end = file_duration;
  try {
    // A blank field keeps its default end; a ValueError from parse_clock on either field makes the
    // whole span absent.
    if (!text::strip(start_text).empty()) start = audio::parse_clock(start_text);
    if (!text::strip(end_text).empty()) end = audio::parse_clock(end_text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  // Clamping happens before the length test: on a 10 s file, start "12" with an empty end gives
  // 10..10 and is refused.
  start = std::clamp(start, 0.0, file_duration);
  end = std::clamp(end, 0.0, file_duration);
  if (end - start < 0.5) return std::nullopt;
  return Span{start, end};
}

std::optional<Span> snapped_drag_span(double anchor, double current, double duration) {
  // The drag may run either way; the smaller point becomes the start.
  double start = std::min(anchor, current), end = std::max(anchor, current);
  // Snapping goes outward, so a drag from 3.4 back to 1.6 becomes 1..4, then both ends are kept
  // inside 0..duration.
  start = std::max(0.0, std::floor(start));
  end = std::min(duration, std::ceil(end));
  // Only a file end can leave less than a second after outward snapping: a 0.6 s file gives 0..0.6
  // and is refused.
  if (end - start < 1.0) return std::nullopt;
  return Span{start, end};
}

std::vector<std::pair<double, double>> waveform_outline(const std::vector<std::pair<double, double>>& buckets,
                                                        double width, double height) {
  std::vector<std::pair<double, double>> points;
  if (buckets.empty()) return points;
  // The floor of 2 keeps mid and the column spacing positive for zero or tiny sizes.
  width = std::max(width, 2.0);
  height = std::max(height, 2.0);
  // Screen y grows downward, so values are subtracted from mid; the 0.92 factor keeps a full-scale
  // ±1 bucket inside the strip.
  const double mid = height / 2, scale = mid * 0.92;
  const double n = static_cast<double>(buckets.size());
  points.reserve(buckets.size() * 2);
  for (std::size_t i = 0; i < buckets.size(); ++i)
    points.emplace_back((static_cast<double>(i) + 0.5) * width / n, mid - buckets[i].second * scale);
  // Walking back along the lows closes the polygon, giving 2n points in all.
  for (std::size_t i = buckets.size(); i-- > 0;)
    points.emplace_back((static_cast<double>(i) + 0.5) * width / n, mid - buckets[i].first * scale);
  return points;
}

}  // namespace numbra::shell
