/*
 * Runs --from-audio, which turns a recording into a draft text file and can also render it.
 * run_from_audio_mode chains helpers that each return an optional, and each prints its own error
 * before returning empty. The chain is span, then engine, then analysis and header, then checked
 * options, then the draft, then the written file. A failed analysis is tolerated only when --key,
 * --bpm and --time are all given. Unknown exception types are logged with a stack and shown as
 * internal errors. The hooks let the analyser and renderer be replaced.
 */
#include "numbra/audio/front/from_audio_mode.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "numbra/audio/front/analyze_mode.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/audio/transcription/numbra_map.h"
#include "numbra/audio/analysis/service.h"
#include "numbra/audio/span.h"
#include "numbra/audio/transcription/text.h"
#include "numbra/audio/front/uihelpers.h"
#include "numbra/config/config.h"
#include "numbra/score/scorefile.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace fs = std::filesystem;

namespace {

void say(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

// The path is lowered first, so ".TXT" matches the same as ".txt".
bool has_draft_suffix(const std::string& path) {
  const std::string lower = text::lower_ascii(path);
  for (std::string_view s : SCORE_TEXT_SUFFIXES)
    if (text::ends_with(lower, s)) return true;
  return false;
}

// Lowering ASCII keeps the length, so cutting the original path by the suffix's size keeps its
// case: "Out/Song.TXT" becomes "Out/Song".
std::string cut_draft_suffix(const std::string& path) {
  const std::string lower = text::lower_ascii(path);
  for (std::string_view s : SCORE_TEXT_SUFFIXES)
    if (text::ends_with(lower, s)) return path.substr(0, path.size() - s.size());
  return path;
}

// Only the last extension goes: "take.01.wav" gives "take.01". A name whose only dot is its first
// character, such as ".hidden", stays whole.
std::string stem_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The error text of a failure these modes know (AudioError, file and value errors), else absent.
std::optional<std::string> known_failure(const std::exception_ptr& e) {
  // The exception is rethrown only to test its type. Anything else gives nullopt so the caller
  // logs it as unexpected.
  try {
    std::rethrow_exception(e);
  } catch (const AudioError& err) {
    return err.what();
  } catch (const OSError& err) {
    return err.what();
  } catch (const ValueError& err) {
    return err.what();
  } catch (const fs::filesystem_error& err) {
    return err.what();
  } catch (...) {
    return std::nullopt;
  }
}

void log_unexpected(const std::string& message, const std::exception_ptr& e) {
  log_with_stack(*audio_logger(), spdlog::level::err, message, exception_message(e));
}

}  // namespace

// Without --out, "a/b.wav" becomes "a/b.draft.txt". An --out with a draft suffix is used as it is,
// and an existing folder gets "<safe title>.txt". Any other value gets ".txt" appended, so
// "mydraft" becomes "mydraft.txt".
std::string draft_file_path(const std::string& recording, const std::optional<std::string>& out,
                            const std::string& title) {
  if (!out || out->empty()) return default_report_path(recording, ".draft.txt");
  if (has_draft_suffix(*out)) return *out;
  std::error_code ec;
  // A trailing separator names a folder even before it exists; "newdir/" + ".txt" would be a
  // hidden file inside it.
  if (out->back() == '/' || out->back() == '\\') return *out + safe_filename(title) + ".txt";
  // Through ec, a failed lookup counts as not a folder and falls to the last case.
  if (fs::is_directory(*out, ec)) return (fs::path(*out) / (safe_filename(title) + ".txt")).string();
  return *out + ".txt";
}

namespace {

// The span of the recording from --start and --end; absent after the error is printed.
std::optional<AnalysisOptions> span_read(const FromAudioArgs& args, std::ostream& out) {
  // The start is set only when given, keeping the default otherwise, while an absent --end leaves
  // the end empty.
  AnalysisOptions analysis_options;
  try {
    if (auto s = parse_clock_option(args.start)) analysis_options.start_seconds = *s;
    analysis_options.end_seconds = parse_clock_option(args.end);
  } catch (const ValueError& e) {
    say(out, std::string("错误：") + e.what());
    return std::nullopt;
  }
  return analysis_options;
}

// The engine asked for, else the first available one; absent after printing that it is not
// available.
std::optional<std::string> engine_available(const FromAudioArgs& args, std::ostream& out) {
  // An empty --engine counts as not given. With no engines at all, LIGHT is picked and then fails
  // the lookup, so the message lists "无" and the mode exits with 2.
  const std::vector<std::string> engines = available_engines();
  std::string engine = args.engine && !args.engine->empty() ? *args.engine : (engines.empty() ? LIGHT : engines[0]);
  if (std::find(engines.begin(), engines.end(), engine) == engines.end()) {
    say(out, fmt::format("错误：转谱引擎 {} 不可用（可用：{}）。\n装一下：{}", engine,
                         engines.empty() ? std::string("无") : text::join_list(engines), ENGINE_HINT));
    return std::nullopt;
  }
  return engine;
}

// The recording's analysis, or the text of why it failed (an unexpected failure is logged).
struct Analysed {
  std::optional<AudioAnalysis> analysis;
  std::string error;
};

// A hooked analyser replaces analyze_file. Every failure is turned into text, so this never
// throws.
Analysed analysed(const FromAudioArgs& args, const AnalysisOptions& span, const FromAudioHooks& hooks) {
  Analysed a;
  try {
    a.analysis.emplace(hooks.analyzer ? hooks.analyzer(args.path, span) : analyze_file(args.path, span));
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (auto text = known_failure(e)) {
      a.error = *text;
    } else {
      log_unexpected("分析音频失败：" + args.path, e);
      a.error = "内部错误：" + exception_message(e);
    }
  }
  return a;
}

// What the draft is written in: the analysis (or neutral values without one) with --key,
// --bpm and --time laid over it.
struct DraftHeader {
  double downbeat = 0.0;
  int tonic = 0;
  std::string mode = "major";
  int bpm = 120;
  std::string time = "4/4";
  bool time_from_analysis = false;
  std::vector<double> bpm_candidates;  // the analysis's other tempo levels, unless --bpm gave one
};

// Absent after the error is printed: the analysis failed and the options do not make up for
// it, or --key is not a key.
std::optional<DraftHeader> header_settled(const FromAudioArgs& args, const Analysed& a, std::ostream& out) {
  DraftHeader h;
  if (!a.analysis) {
    // The analysis is required if any one of --key, --bpm or --time is missing.
    const bool required = !args.key || !args.bpm || !args.time;
    if (required) {
      say(out, "错误：先分析调性/BPM 失败：" + a.error);
      return std::nullopt;
    }
    // This proceeds with the DraftHeader defaults, all three of which the options then replace, so
    // the downbeat stays at 0.
    say(out, "提示：分析失败（" + a.error + "），按无偏移生成初稿。");
  } else {
    h.downbeat = a.analysis->downbeat_seconds;
    h.tonic = a.analysis->key.tonic;
    h.mode = a.analysis->key.mode;
    h.bpm = a.analysis->bpm_int;
    h.time = a.analysis->time_signature;
    h.time_from_analysis = true;
    h.bpm_candidates = a.analysis->bpm_candidates;
  }
  // The comma operator keeps both assignments under each if. An explicit tempo drops the
  // analysis's other levels, and an explicit metre is no longer the analysis's verdict.
  if (args.bpm) h.bpm = *args.bpm, h.bpm_candidates.clear();
  if (args.time) h.time = *args.time, h.time_from_analysis = false;
  // --key names a relative major, so the mode becomes "major" even when the analysis found minor.
  if (args.key) {
    try {
      h.tonic = tonic_pc_of(*args.key);
      h.mode = "major";
    } catch (const ValueError& e) {
      say(out, std::string("错误：") + e.what());
      return std::nullopt;
    }
  }
  return h;
}

// The draft options, checked; absent after the error is printed.
std::optional<DraftOptions> options_checked(const FromAudioArgs& args, const std::string& engine,
                                            const DraftHeader& h, const AnalysisOptions& span, std::ostream& out) {
  DraftFields f;
  f.engine = engine;
  // Any grid other than "16" gives 0.5 beats, while "16" gives 0.25.
  f.grid = args.grid == "16" ? 0.25 : 0.5;
  f.range = args.range.empty() ? "auto" : args.range;
  // With no title, "take.wav" gives "take" plus TITLE_SUFFIX.
  f.title = args.title && !args.title->empty() ? *args.title : stem_of(args.path) + TITLE_SUFFIX;
  f.tonic_pc = h.tonic;
  f.mode = h.mode;
  f.bpm = h.bpm;
  f.time_signature = h.time;
  f.metre_from_analysis = h.time_from_analysis;
  f.bpm_candidates = h.bpm_candidates;
  f.downbeat_sec = h.downbeat;
  f.start_seconds = span.start_seconds;
  f.end_seconds = span.end_seconds;
  // DraftOptions checks the fields on construction, and an invalid combination raises AudioError.
  try {
    return DraftOptions(f);
  } catch (const AudioError& e) {
    say(out, std::string("错误：") + e.what());
    return std::nullopt;
  }
}

// The draft, its stages printed as they start; absent after the error is printed.
std::optional<NumbraDraft> drafted(const FromAudioArgs& args, const DraftOptions& options, std::ostream& out) {
  std::string last_stage;
  DraftRun run;
  // A line is printed only when the stage changes. The fraction is clamped to 0..1 and floored, so
  // 0.456 prints 45% and 1.7 prints 100%.
  run.progress = [&](const std::string& stage, double fraction) {
    if (stage == last_stage) return;
    last_stage = stage;
    const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
    say(out, fmt::format("· {}（{}%）", stage, percent));
  };
  // The parsed score is discarded, so only an error thrown by parsing can affect the run.
  run.parse_fn = [](const std::string& text) { parse_draft_text(text); };
  try {
    return draft_from_file(args.path, options, run);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (auto text = known_failure(e)) {
      say(out, "错误：" + *text);
    } else {
      log_unexpected("生成初稿失败：" + args.path, e);
      say(out, "错误：生成初稿时出现意外错误（已记入日志）：" + exception_message(e));
    }
    return std::nullopt;
  }
}

// The absolute path of the written draft file; absent after the error is printed.
std::optional<fs::path> draft_written(const FromAudioArgs& args, const NumbraDraft& draft, std::ostream& out) {
  std::string target;
  try {
    // A folder --out with a title that makes no file name raises here.
    target = draft_file_path(args.path, args.out, draft.title);
  } catch (const ValueError& e) {
    say(out, std::string("错误：") + e.what());
    return std::nullopt;
  }
  const fs::path file = fs::absolute(fs::path(target));
  try {
    // A write failure gets its reason and a hint to choose another --out.
    files::write_bytes(file, draft.text);
  } catch (const files::WriteError& e) {
    say(out, fmt::format("错误：写不进 {} —— {}\n      换个目录：--out <文件或目录>", file.string(), e.reason()));
    return std::nullopt;
  }
  return file;
}

}  // namespace

// Each step returns right after its helper has printed an error. The engine is checked before the
// analysis, so a missing engine exits with 2 before any decoding work.
int run_from_audio_mode(const FromAudioArgs& args, const FromAudioHooks& hooks, std::ostream& out) {
  if (!is_available(hooks.lookup)) {
    say(out, std::string("错误：音频依赖没装。\n") + INSTALL_HINT);
    return 2;
  }
  const std::optional<AnalysisOptions> span = span_read(args, out);
  if (!span) return 1;
  const std::optional<std::string> engine = engine_available(args, out);
  if (!engine) return 2;
  // The analysis result is a temporary that lives only for this call, and the header copies what
  // it needs.
  const std::optional<DraftHeader> header = header_settled(args, analysed(args, *span, hooks), out);
  if (!header) return 1;
  const std::optional<DraftOptions> options = options_checked(args, *engine, *header, *span, out);
  if (!options) return 1;
  const std::optional<NumbraDraft> draft = drafted(args, *options, out);
  if (!draft) return 1;
  const std::optional<fs::path> file = draft_written(args, *draft, out);
  if (!file) return 1;
  say(out, "初稿：" + file->string());
  say(out, "统计：" + draft->summary());
  // Rendering reuses the written text and title, and its return code becomes the mode's.
  if (!args.render) return 0;
  return render_draft(draft->text, draft->title, args.out, hooks.render, out);
}

// The draft's score lines become entries with no third field, and each parser notice is printed as
// a hint. request.score points at the local parse, so it is valid only during the render call. A
// missing renderer is raised as ValueError so it takes the same "出图失败" path. Exception types other
// than the three caught here pass through.
int render_draft(const std::string& draft_text, const std::string& title, const std::optional<std::string>& out_arg,
                 const DraftRenderFn& render, std::ostream& out) {
  try {
    const DraftParts parts = split_draft_text(draft_text);
    std::vector<ScoreEntry> entries;
    for (const auto& [line, t] : parts.score_lines()) entries.push_back({line, t, std::nullopt});
    const ParsedScore parsed = parse_score(entries, [&](const std::string& notice) { say(out, "提示：" + notice); });
    DraftRender request;
    request.score = &parsed;
    request.title = title;
    request.key = parts.key;
    request.time_signature = parts.time_signature;
    request.bpm = parts.bpm;
    if (out_arg && !out_arg->empty()) request.out_prefix = cut_draft_suffix(*out_arg);
    if (!render) throw ValueError("这个程序没有出图功能");
    for (const std::string& saved : render(request)) say(out, "Saved: " + saved);
  } catch (const OSError& e) {
    say(out, std::string("错误：出图失败：") + e.what());
    return 1;
  } catch (const ValueError& e) {
    say(out, std::string("错误：出图失败：") + e.what());
    return 1;
  } catch (const fs::filesystem_error& e) {
    say(out, std::string("错误：出图失败：") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace numbra::audio
