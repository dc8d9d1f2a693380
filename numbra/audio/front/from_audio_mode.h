#pragma once
// The command line's --from-audio mode: a recording to a draft score file, with its printed
// lines and exit codes, and with --render the draft's images through the score engine's export.
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "numbra/audio/audio.h"
#include "numbra/audio/types.h"
#include "numbra/score/parser.h"

namespace numbra::audio {

struct FromAudioArgs {
  std::string path;                     // --from-audio FILE
  std::optional<std::string> engine;    // --engine
  std::optional<std::string> key;       // --key (a key field: a minor key through its relative major)
  std::optional<int> bpm;               // --bpm
  std::optional<std::string> time;      // --time
  std::string grid = "8";               // --grid "8" or "16"
  std::string range = "auto";           // --range
  std::optional<std::string> title;     // --title
  std::optional<std::string> start;     // --start (clock text)
  std::optional<std::string> end;       // --end (clock text)
  std::optional<std::string> out;       // --out (file or folder)
  bool render = false;                  // --render
};

// What the render step gets: the parsed draft, its header values and the image prefix input.
struct DraftRender {
  const ParsedScore* score = nullptr;
  std::string title;
  std::string key;
  std::string time_signature;
  std::optional<int> bpm;
  // --out with a trailing ".txt", ".score" or ".nbr" (any case) cut off; absent without --out
  // (the image folder then).
  std::optional<std::string> out_prefix;
};
// Renders and saves the images (page, theme, format, quality, dpi, page mode, density and
// annotation from the command line's own options) and returns the saved paths; a file error
// or an invalid value leaves as OSError or ValueError.
using DraftRenderFn = std::function<std::vector<std::string>(const DraftRender&)>;

using ModeAnalyzer = std::function<AudioAnalysis(const std::string& path, const AnalysisOptions& options)>;

struct FromAudioHooks {
  DraftRenderFn render;                    // required with --render
  ModeAnalyzer analyzer;                   // absent: the analysis service
  ComponentLookup lookup = component_found;
};

// Runs the mode; returns the exit code (0 written, 1 failed, 2 components or engine missing).
// Every line goes to `out`, flushed at once.
int run_from_audio_mode(const FromAudioArgs& args, const FromAudioHooks& hooks, std::ostream& out = std::cout);

// The --render stage: parses the drafted score text (each notice printed as "提示："), hands
// it to render with the --out value less its draft suffix as the image prefix and prints one
// "Saved: <path>" line per file. Returns 0, or 1 after "错误：出图失败：..." when the render
// is missing or fails with a file or value error.
int render_draft(const std::string& draft_text, const std::string& title, const std::optional<std::string>& out_arg,
                 const DraftRenderFn& render, std::ostream& out = std::cout);

// The draft file's path from --out, the recording and the draft title (not yet absolute).
// Raises ValueError when a folder is given and the title makes no usable file name.
std::string draft_file_path(const std::string& recording, const std::optional<std::string>& out,
                            const std::string& title);

}  // namespace numbra::audio
