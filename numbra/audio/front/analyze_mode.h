#pragma once
// The command line's --analyze mode: key, tempo and metre of a recording written as a JSON
// report, with its printed lines and exit codes.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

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
// A report that cannot be written is reported like any other failure, exit code 1.
int run_analyze_mode(const AnalyzeModeArgs& args, std::ostream& out = std::cout,
                     const ComponentLookup& lookup = component_found);

// Writes a report file whole (the old file stays when that fails) and answers true; on a
// failure prints "错误：写不进 <path> —— <reason>" and a hint naming `option`, and answers false.
bool write_report_file(std::ostream& out, const std::string& path, std::string_view text, std::string_view option);

// The default report path: the recording's path without its extension + ".analysis.json".
std::string default_report_path(const std::string& path, const std::string& suffix = ".analysis.json");

}  // namespace numbra::audio
