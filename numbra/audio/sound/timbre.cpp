/*
 * Chooses a concrete timbre from a user-typed name and renders timed note events with it.
 * resolve_timbre normalises the name and returns either the triangle oscillator or the sample
 * timbre. render_events first settles which harmonica kind to use, then resolves the timbre and
 * renders in one call.
 */
#include "numbra/audio/sound/timbre.h"

#include <algorithm>

#include "numbra/audio/sound/sample_bank.h"
#include "numbra/audio/sound/sample_timbre.h"
#include "numbra/audio/sound/synth.h"
#include "numbra/support/text.h"

namespace numbra::audio {

std::unique_ptr<Timbre> resolve_timbre(std::string_view name_arg, std::string_view harmonica_kind,
                                       const std::optional<std::filesystem::path>& root) {
  std::string name = text::lower_ascii(text::strip(name_arg));
  // The name is matched only after stripping and lowering, so " Osc " picks the oscillator. Any
  // name outside the four known ones is treated as auto.
  if (std::none_of(TIMBRE_NAMES.begin(), TIMBRE_NAMES.end(), [&](const char* n) { return name == n; }))
    name = TIMBRE_AUTO;
  // Hybrid then follows exactly the sample path.
  if (name == TIMBRE_HYBRID) name = TIMBRE_SAMPLE;
  if (name == TIMBRE_OSC) return std::make_unique<OscTimbre>("triangle");
  std::string kind = harmonica_kind.empty() ? "diatonic" : std::string(harmonica_kind);
  // Auto falls back to the oscillator only when the kind's bank is incomplete. An empty kind is
  // checked as "diatonic".
  if (name == TIMBRE_AUTO && !bank_complete(kind, root)) return std::make_unique<OscTimbre>("triangle");
  return std::make_unique<SampleTimbre>(root);
}

std::vector<float> render_events(const std::vector<TimedNoteEvent>& events, std::string_view timbre,
                                 std::string_view harmonica_kind, int sample_rate,
                                 const std::optional<std::filesystem::path>& root) {
  std::string kind(harmonica_kind);
  // An empty kind takes the first non-empty kind among the events. If none has one, it stays empty
  // and resolve_timbre checks "diatonic".
  if (kind.empty())
    for (const auto& e : events)
      if (!e.harmonica_kind.empty()) {
        kind = e.harmonica_kind;
        break;
      }
  auto chosen = resolve_timbre(timbre, kind, root);
  return chosen->render(events, sample_rate);
}

}  // namespace numbra::audio
