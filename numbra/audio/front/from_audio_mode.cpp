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
#include "numbra/support/text.h"

namespace numbra::audio {

namespace fs = std::filesystem;

namespace {

void say(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

bool has_draft_suffix(const std::string& path) {
  const std::string lower = text::lower_ascii(path);
  for (const char* s : {".txt", ".score", ".nbr"})
    if (text::ends_with(lower, s)) return true;
  return false;
}

std::string cut_draft_suffix(const std::string& path) {
  const std::string lower = text::lower_ascii(path);
  for (const char* s : {".txt", ".score", ".nbr"})
    if (text::ends_with(lower, s)) return path.substr(0, path.size() - std::strlen(s));
  return path;
}

std::string stem_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The error text of a failure these modes know (AudioError, file and value errors), else absent.
std::optional<std::string> known_failure(const std::exception_ptr& e) {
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

std::string draft_file_path(const std::string& recording, const std::optional<std::string>& out,
                            const std::string& title) {
  if (!out || out->empty()) return default_report_path(recording, ".draft.txt");
  if (has_draft_suffix(*out)) return *out;
  std::error_code ec;
  if (fs::is_directory(*out, ec)) return (fs::path(*out) / (safe_filename(title) + ".txt")).string();
  return *out + ".txt";
}

int run_from_audio_mode(const FromAudioArgs& args, const FromAudioHooks& hooks, std::ostream& out) {
  if (!is_available(hooks.lookup)) {
    say(out, std::string("错误：音频依赖没装。\n") + INSTALL_HINT);
    return 2;
  }
  AnalysisOptions analysis_options;
  try {
    if (auto s = parse_clock_option(args.start)) analysis_options.start_seconds = *s;
    analysis_options.end_seconds = parse_clock_option(args.end);
  } catch (const ValueError& e) {
    say(out, std::string("错误：") + e.what());
    return 1;
  }

  const std::vector<std::string> engines = available_engines();
  std::string engine = args.engine && !args.engine->empty() ? *args.engine : (engines.empty() ? LIGHT : engines[0]);
  if (std::find(engines.begin(), engines.end(), engine) == engines.end()) {
    say(out, fmt::format("错误：转谱引擎 {} 不可用（可用：{}）。\n装一下：{}", engine,
                         engines.empty() ? std::string("无") : text::join(engines, "、"), ENGINE_HINT));
    return 2;
  }

  const bool required = !args.key || !args.bpm || !args.time;
  std::optional<AudioAnalysis> analysis;
  std::string analysis_error;
  try {
    analysis.emplace(hooks.analyzer ? hooks.analyzer(args.path, analysis_options)
                                    : analyze_file(args.path, analysis_options));
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (auto text = known_failure(e)) {
      analysis_error = *text;
    } else {
      log_unexpected("分析音频失败：" + args.path, e);
      analysis_error = "内部错误：" + exception_message(e);
    }
  }

  double downbeat = 0.0;
  int tonic = 0;
  std::string mode = "major";
  int bpm = 120;
  std::string time = "4/4";
  if (!analysis) {
    if (required) {
      say(out, "错误：先分析调性/BPM 失败：" + analysis_error);
      return 1;
    }
    say(out, "提示：分析失败（" + analysis_error + "），按无偏移生成初稿。");
  } else {
    downbeat = analysis->downbeat_seconds;
    tonic = analysis->key.tonic;
    mode = analysis->key.mode;
    bpm = analysis->bpm_int;
    time = analysis->time_signature;
  }
  if (args.bpm) bpm = *args.bpm;
  if (args.time) time = *args.time;
  if (args.key) {
    try {
      tonic = tonic_pc_of(*args.key);
      mode = "major";
    } catch (const ValueError& e) {
      say(out, std::string("错误：") + e.what());
      return 1;
    }
  }

  const std::string title = args.title && !args.title->empty() ? *args.title : stem_of(args.path) + TITLE_SUFFIX;
  std::optional<DraftOptions> options;
  try {
    DraftFields f;
    f.engine = engine;
    f.grid = args.grid == "16" ? 0.25 : 0.5;
    f.range = args.range.empty() ? "auto" : args.range;
    f.title = title;
    f.tonic_pc = tonic;
    f.mode = mode;
    f.bpm = bpm;
    f.time_signature = time;
    f.downbeat_sec = downbeat;
    f.start_seconds = analysis_options.start_seconds;
    f.end_seconds = analysis_options.end_seconds;
    options.emplace(f);
  } catch (const AudioError& e) {
    say(out, std::string("错误：") + e.what());
    return 1;
  }

  std::string last_stage;
  DraftRun run;
  run.progress = [&](const std::string& stage, double fraction) {
    if (stage == last_stage) return;
    last_stage = stage;
    const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
    say(out, fmt::format("· {}（{}%）", stage, percent));
  };
  run.parse_fn = [](const std::string& text) { parse_draft_text(text); };
  std::optional<NumbraDraft> draft;
  try {
    draft.emplace(draft_from_file(args.path, options, run));
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (auto text = known_failure(e)) {
      say(out, "错误：" + *text);
    } else {
      log_unexpected("生成初稿失败：" + args.path, e);
      say(out, "错误：生成初稿时出现意外错误（已记入日志）：" + exception_message(e));
    }
    return 1;
  }

  std::string target;
  try {
    target = draft_file_path(args.path, args.out, draft->title);
  } catch (const ValueError& e) {
    say(out, std::string("错误：") + e.what());
    return 1;
  }
  const fs::path file = fs::absolute(fs::path(target));
  try {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << draft->text;
    stream.flush();
    if (!stream) throw fs::filesystem_error(std::strerror(errno), file, std::make_error_code(std::errc::io_error));
  } catch (const fs::filesystem_error& e) {
    say(out, fmt::format("错误：写不进 {} —— {}\n      换个目录：--out <文件或目录>", file.string(), e.code().message()));
    return 1;
  }
  say(out, "初稿：" + file.string());
  say(out, "统计：" + draft->summary());
  if (!args.render) return 0;

  try {
    const DraftParts parts = split_draft_text(draft->text);
    std::vector<ScoreEntry> entries;
    for (const auto& [line, t] : parts.score_lines()) entries.push_back({line, t, std::nullopt});
    const ParsedScore parsed = parse_score(entries, [&](const std::string& notice) { say(out, "提示：" + notice); });
    DraftRender request;
    request.score = &parsed;
    request.title = draft->title;
    request.key = parts.key;
    request.time_signature = parts.time_signature;
    request.bpm = parts.bpm;
    if (args.out && !args.out->empty()) request.out_prefix = cut_draft_suffix(*args.out);
    if (!hooks.render) throw ValueError("这个程序没有出图功能");
    for (const std::string& saved : hooks.render(request)) say(out, "Saved: " + saved);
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
