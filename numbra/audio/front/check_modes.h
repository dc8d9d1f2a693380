#pragma once
// The command line's self-checks of a packaged build: decoding (--audio-check) and
// playback through the real device path (--play-check). Each writes a JSON report,
// prints its lines and returns the exit code.
#include <iostream>
#include <optional>
#include <string>

#include "numbra/audio/audio.h"
#include "numbra/audio/io/player.h"

namespace numbra::audio {

inline constexpr double PLAY_CHECK_SECONDS = 0.5;
inline constexpr double PLAY_CHECK_INTERVAL = 0.05;
inline constexpr double PLAY_CHECK_DEADLINE = 30.0;

struct CheckOptions {
  std::ostream* out = &std::cout;            // where the lines go
  ComponentLookup lookup = component_found;  // how components are found
  DeviceFactory device_factory = {};         // the default output device when empty
  double deadline_seconds = PLAY_CHECK_DEADLINE;
};

// --audio-check FILE [--out REPORT]: 0 passed, 1 decoding failed, 2 components missing.
int audio_check_mode(const std::string& file, const std::optional<std::string>& out_path,
                     const CheckOptions& options = {});
// --play-check FILE [--out REPORT]: 0 passed, 1 failed, 2 components missing (no report).
int play_check_mode(const std::string& file, const std::optional<std::string>& out_path,
                    const CheckOptions& options = {});

// The report's path: the option, else the recording without its extension plus suffix; absolute.
std::string report_path(const std::string& file, const std::optional<std::string>& out_path,
                        const std::string& suffix);

}  // namespace numbra::audio
