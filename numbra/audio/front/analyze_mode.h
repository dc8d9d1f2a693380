#pragma once
// The command line's --analyze mode: key, tempo and metre of a recording written as a JSON
// report, with its printed lines and exit codes.
#include <iostream>
#include <optional>
#include <string>

#include "numbra/audio/audio.h"

namespace numbra::audio {

struct AnalyzeModeArgs {
  std::string path;                 // the recording (--analyze FILE)
  std::optional<std::string> json;  // --json: the report path
  std::optional<std::string> start; // --start: clock text
  std::optional<std::string> end;   // --end: clock text
};

// Runs the mode and returns the exit code: 0 written, 1 the recording, span or analysis
// failed, 2 the audio components are missing. Every line goes to `out`, flushed at once.
// A report that cannot be written raises (the entry program's crash report takes it).
int run_analyze_mode(const AnalyzeModeArgs& args, std::ostream& out = std::cout,
                     const ComponentLookup& lookup = component_found);

// The default report path: the recording's path without its extension + ".analysis.json".
std::string default_report_path(const std::string& path, const std::string& suffix = ".analysis.json");

}  // namespace numbra::audio
