#pragma once
// Timbres turn timed note events into one finished buffer, so the timing of every
// note is fixed by the buffer and the device clock rather than by a sleeping thread.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace numbra::audio {

inline constexpr const char* TIMBRE_AUTO = "auto";
inline constexpr const char* TIMBRE_OSC = "osc";
inline constexpr const char* TIMBRE_SAMPLE = "sample";
inline constexpr const char* TIMBRE_HYBRID = "hybrid";
inline constexpr std::array<const char*, 4> TIMBRE_NAMES = {TIMBRE_AUTO, TIMBRE_OSC, TIMBRE_SAMPLE, TIMBRE_HYBRID};

// One note to sound. The oscillator takes a fractional pitch; the sampled timbre its whole part.
struct TimedNoteEvent {
  double midi = 0.0;
  double start = 0.0;     // seconds from the buffer's first sample
  double duration = 0.0;  // 0 or less adds no sound
  bool grace = false;
  std::string harmonica_kind;
  std::string sample_key;
  std::optional<int> hole;  // carried, no effect on the sound
  std::string breath;       // carried, no effect on the sound

  TimedNoteEvent() = default;
  // The (pitch, start, duration) triple form.
  TimedNoteEvent(double midi_, double start_, double duration_) : midi(midi_), start(start_), duration(duration_) {}
};

class Timbre {
 public:
  virtual ~Timbre() = default;
  virtual std::string name() const = 0;
  // 32-bit float mono samples at the rate; peak is the ceiling, volume a gain after it.
  virtual std::vector<float> render(const std::vector<TimedNoteEvent>& events, int sample_rate = 44100,
                                    double peak = 0.85, double volume = 1.0) const = 0;
};

// A new timbre for the name ("auto" chooses by whether the kind's sample bank is complete).
// root: the sample folder (absent: the sample bank's default folder).
std::unique_ptr<Timbre> resolve_timbre(std::string_view name = TIMBRE_AUTO, std::string_view harmonica_kind = {},
                                       const std::optional<std::filesystem::path>& root = std::nullopt);

// The buffer rendered with the timbre chosen by name; an empty kind takes the first
// non-empty kind among the events.
std::vector<float> render_events(const std::vector<TimedNoteEvent>& events, std::string_view timbre = TIMBRE_AUTO,
                                 std::string_view harmonica_kind = {}, int sample_rate = 44100,
                                 const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace numbra::audio
