/*
 * Runs the --analyze mode. It first checks the audio components, then reads the optional start and
 * end clock texts into AnalysisOptions and analyses the recording. The analysis is written as
 * indented JSON, either at --json or next to the recording, and a summary line and the report path
 * are printed after it. Every failure before the write prints one "错误：" line and returns 1 or 2.
 * Errors from creating the folder or writing the report are not caught here.
 */
#include "numbra/audio/front/analyze_mode.h"

#include <filesystem>

#include "numbra/audio/analysis/service.h"
#include "numbra/audio/span.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"

namespace numbra::audio {

namespace fs = std::filesystem;

namespace {

void say(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

}  // namespace

// Only '/' counts as a separator. "dir/song.wav" has its name start at 4 and its dot at 8, with
// "song" before the dot, so it gives "dir/song.analysis.json". For ".bashrc" the dot sits at the
// name's start, and for "a/..x" only dots come before the last dot, so both keep the whole path
// and add the suffix.
std::string default_report_path(const std::string& path, const std::string& suffix) {
  // os.path.splitext: the extension starts at the last dot of the file name, unless the
  // name only has leading dots.
  const auto slash = path.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot > name_start) {
    bool only_dots = true;
    for (std::size_t i = name_start; i < dot; ++i)
      if (path[i] != '.') only_dots = false;
    if (!only_dots) return path.substr(0, dot) + suffix;
  }
  return path + suffix;
}

int run_analyze_mode(const AnalyzeModeArgs& args, std::ostream& out, const ComponentLookup& lookup) {
  if (!is_available(lookup)) {
    say(out, std::string("错误：音频依赖没装。\n") + INSTALL_HINT);
    return 2;
  }
  AnalysisOptions options;
  try {
    // Start is overwritten only when given, so the default in AnalysisOptions stays otherwise. End
    // is assigned outright, so a missing --end leaves it absent.
    if (auto s = parse_clock_option(args.start)) options.start_seconds = *s;
    options.end_seconds = parse_clock_option(args.end);
  } catch (const ValueError& e) {
    say(out, std::string("错误：") + e.what());
    return 1;
  }
  AudioAnalysis analysis;
  try {
    analysis = analyze_file(args.path, options);
  } catch (const AudioError& e) {
    say(out, std::string("错误：") + e.what());
    return 1;
  } catch (const OSError& e) {
    say(out, std::string("错误：") + e.what());
    return 1;
  } catch (const ValueError& e) {
    say(out, std::string("错误：") + e.what());
    return 1;
  }
  // An empty --json counts as not given.
  const std::string target = args.json && !args.json->empty() ? *args.json : default_report_path(args.path);
  const fs::path report = fs::absolute(fs::path(target));
  // This is the throwing overload, so a folder that cannot be created leaves this function, just
  // like a failed write.
  if (report.has_parent_path()) fs::create_directories(report.parent_path());
  files::write_bytes(report, json::dumps(analysis.to_dict(), {.indent = 2}));
  say(out, "分析：" + analysis.summary());
  say(out, "报告：" + report.string());
  return 0;
}

}  // namespace numbra::audio
