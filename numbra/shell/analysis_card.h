#pragma once
// The rules of the audio analysis card that both windows' dialogs follow: reading and
// scaling the BPM field, the relative key, the fill payload, the span the waveform strip
// highlights, a dragged span and the strip's outline.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/app/json_values.h"
#include "numbra/audio/types.h"

namespace numbra::shell {

using KeyPair = std::pair<int, std::string>;  // (tonic pitch class, "major" or "minor")
using Span = std::pair<double, double>;

// The BPM field read as a decimal number; absent when it is not a finite number.
std::optional<double> bpm_field_number(std::string_view text);
// The same, brought to the nearest whole number with halves to the even one.
std::optional<int> bpm_field_whole(std::string_view text);
// "÷2" and "×2": value × factor clamped to 30..300, nearest whole (halves to even); absent
// when the field is not a number, which leaves it unchanged.
std::optional<int> scaled_bpm(std::string_view text, double factor);

// One of the 24 key labels, trimmed; absent for any other text.
std::optional<KeyPair> key_of_label(std::string_view label);
// A major key's relative minor, a minor key's relative major: "C 大调" <-> "a 小调".
KeyPair relative_key(const KeyPair& key);

// What the card holds when the user fills the header.
struct CardValues {
  const audio::AudioAnalysis* analysis = nullptr;  // the last completed result
  std::optional<KeyPair> key;                      // the chosen key
  std::string bpm_text;
  std::string time_signature_text;
  bool fill_title = false;
  std::string path;  // the recording
};
// The fill payload: key field of the chosen key, whole BPM, the file's stem as title when
// asked for, and the summary "key · bpm BPM · metre" (empty without an analysis).
app::Json card_payload(const CardValues& card);

// The stretch the span fields name on a file of `file_duration` seconds: empty fields are
// the whole file, both ends clamped into the file; absent without a file duration, for a
// field that does not parse, or for less than 0.5 s.
std::optional<Span> span_of_fields(std::string_view start_text, std::string_view end_text,
                                   double file_duration);
// A drag from `anchor` to `current` snapped outward to whole seconds inside the file;
// absent when it covers less than one second.
std::optional<Span> snapped_drag_span(double anchor, double current, double duration);

// The strip's filled outline: the upper points left to right, then the lower points right
// to left, for buckets of (low, high) in -1..1 over a strip of the given size.
std::vector<std::pair<double, double>> waveform_outline(const std::vector<std::pair<double, double>>& buckets,
                                                        double width, double height);

}  // namespace numbra::shell
