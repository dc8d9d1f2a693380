#pragma once
// The analysis dialog's card rules that both windows state alike: the relative key, halving
// and doubling the BPM, reading a typed number, and the fill payload of the chosen values.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "numbra/app/json_values.h"
#include "numbra/audio/types.h"

namespace numbra::shell {

// (tonic pitch class, "major" or "minor")
using KeyPair = std::pair<int, std::string>;

// A major key's relative minor lies a minor third below it, a minor key's major above.
KeyPair relative_key(const KeyPair& key);

// A typed decimal number ("96", " 1e2 "); absent unless the whole text is a finite number.
std::optional<double> typed_number(std::string_view text);

// "÷2" and "×2": the typed BPM times the factor, clamped to 30..300, halves to even; absent
// for a text that is not a number.
std::optional<int> scaled_bpm(std::string_view typed, double factor);

// What the card shows when "填入曲谱信息" is pressed.
struct CardChoice {
  std::optional<KeyPair> key;  // the chosen key, absent when the box holds none
  std::string bpm_text;
  std::string metre_text;
  bool with_title = false;     // "同时填入曲名"
  std::string file_stem;       // the recording's name without folders and suffix
};

// The fill payload: the key field of the chosen key, the typed BPM rounded (no clamp), the
// title when asked for with a result, and "key · N BPM · metre" completed from the analysis.
app::Json card_fill_payload(const CardChoice& choice, const audio::AudioAnalysis* analysis);

}  // namespace numbra::shell
