/*
 * Holds the card rules of the analysis dialog: the relative key, a typed-number reader, BPM
 * halving and doubling built on that reader, and card_fill_payload, which turns a CardChoice and
 * an optional analysis into the payload that audio::fill_payload builds.
 */
#include "numbra/shell/audio_card.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "numbra/audio/front/uihelpers.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::shell {

KeyPair relative_key(const KeyPair& key) {
  // Major goes down a minor third (+9 mod 12), any other mode up one (+3 mod 12); tonic 2 major
  // gives 11 minor.
  if (key.second == "major") return {(key.first + 9) % 12, "minor"};
  return {(key.first + 3) % 12, "major"};
}

std::optional<double> typed_number(std::string_view text) {
  const std::string t = text::strip(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The whole trimmed text must be consumed, so "96 bpm" fails; strtod's "inf" and "nan" are
  // caught by the finiteness test.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int> scaled_bpm(std::string_view typed, double factor) {
  const std::optional<double> bpm = typed_number(typed);
  if (!bpm) return std::nullopt;
  return static_cast<int>(fmtx::round_half_even(std::clamp(*bpm * factor, 30.0, 300.0)));
}

app::Json card_fill_payload(const CardChoice& choice, const audio::AudioAnalysis* analysis) {
  const std::string key = choice.key ? audio::key_field_of(choice.key->first, choice.key->second) : std::string();
  std::optional<int> bpm;
  // The payload BPM is rounded but not clamped; when it is missing or zero, the summary uses
  // analysis->bpm_int instead.
  if (const auto v = typed_number(choice.bpm_text)) bpm = static_cast<int>(fmtx::round_half_even(*v));
  std::optional<std::string> title;
  // The title is only given when an analysis exists.
  if (choice.with_title && analysis) title = text::strip(choice.file_stem);
  std::string summary;
  if (analysis) {
    const std::string name =
        choice.key ? audio::key_display_name(choice.key->first, choice.key->second) : analysis->key.label;
    std::string metre = text::strip(choice.metre_text);
    if (metre.empty()) metre = analysis->time_signature;
    summary = fmt::format("{} · {} BPM · {}", name, bpm && *bpm != 0 ? *bpm : analysis->bpm_int, metre);
  }
  return audio::fill_payload(key, choice.metre_text, bpm, title, summary);
}

}  // namespace numbra::shell
