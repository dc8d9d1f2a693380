/*
 * Runs two self-checks, one for decoding and one for playback, and each writes a JSON report
 * through report_path. audio_check_mode always writes its report: it probes the components, then
 * the file unless a component is missing. play_check_mode stops early with exit code 2 and no
 * report when components are missing. Otherwise it plays a short, silent span through Player and
 * polls snapshots until "eof", "failed" or the deadline. It then judges the check from the list of
 * distinct consecutive states it saw. Both checks seed the report with ok false, so every path
 * that does not pass carries an "error" text.
 */
#include "numbra/audio/front/check_modes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "numbra/audio/io/decode.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace fs = std::filesystem;

namespace {

void say(std::ostream& out, const std::string& line) { out << line << "\n" << std::flush; }

// A folder that cannot be created is ignored through ec, and only the write itself can throw.
// ensure_ascii false keeps the Chinese messages as readable text in the file.
void write_report(const std::string& path, const Json& report) {
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  files::write_bytes(p, json::dumps(report, {.indent = 2, .ensure_ascii = false}));
}

// Each state goes through text::repr, and the results are joined with ", " inside brackets for the
// printed line and the error text.
std::string states_repr(const std::vector<std::string>& states) {
  std::vector<std::string> quoted;
  for (const auto& s : states) quoted.push_back(text::repr(s));
  return "[" + text::join(quoted, ", ") + "]";
}

}  // namespace

// Without --out the recording loses its extension, so "take.wav" with ".audio.json" becomes
// "take.audio.json". The result is made absolute and lexically normalised, so "a/./b/../c" comes
// out as "a/c".
std::string report_path(const std::string& file, const std::optional<std::string>& out_path, const std::string& suffix) {
  std::error_code ec;
  fs::path p;
  if (out_path && !out_path->empty()) {
    p = *out_path;
  } else {
    p = fs::path(file);
    p.replace_extension();
    p += suffix;
  }
  return fs::absolute(p, ec).lexically_normal().string();
}

int audio_check_mode(const std::string& file, const std::optional<std::string>& out_path, const CheckOptions& options) {
  std::ostream& out = *options.out;
  Json report = Json::object();
  report["ok"] = false;
  report["audio"] = probe(options.lookup);
  int code;
  auto gone = missing(options.lookup);
  // Missing components still produce a report with code 2, but the file is never probed.
  if (!gone.empty()) {
    report["error"] = "缺少音频依赖：" + text::join_list(gone);
    code = 2;
  } else {
    try {
      report["probe"] = probe_file(file);
      report["ok"] = true;
      code = 0;
    } catch (const OSError& e) {
      report["error"] = e.what();
      code = 1;
    } catch (const ValueError& e) {
      report["error"] = e.what();
      code = 1;
    }
  }
  const std::string path = report_path(file, out_path, ".audio.json");
  write_report(path, report);
  // Reading "error" is safe here because each branch that leaves ok false has set it.
  say(out, "音频自检：" + (report["ok"].get<bool>() ? std::string("通过") : report["error"].get<std::string>()));
  say(out, "报告：" + path);
  return code;
}

int play_check_mode(const std::string& file, const std::optional<std::string>& out_path, const CheckOptions& options) {
  using Clock = std::chrono::steady_clock;
  std::ostream& out = *options.out;
  if (!missing(options.lookup).empty()) {
    say(out, std::string("错误：音频依赖没装。\n") + INSTALL_HINT);
    return 2;
  }
  Json report = Json::object();
  report["ok"] = false;
  report["seconds"] = PLAY_CHECK_SECONDS;
  std::vector<std::string> states;
  // Consecutive repeats collapse, so a polled sequence A, A, B, A is stored as A, B, A.
  auto record = [&](const PlayerSnapshot& s) {
    if (states.empty() || states.back() != s.state) states.push_back(s.state);
  };
  int code = 0;
  bool deadline_passed = false;
  PlayerSnapshot last;
  {
    Player player(file, 0.0, PLAY_CHECK_SECONDS, options.device_factory);
    // Volume 0 keeps the check silent while it still drives the real device path.
    player.set_volume(0.0);
    player.start();
    // The steady clock is not moved by wall-clock changes. The double seconds value is converted
    // to that clock's own tick type.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.deadline_seconds));
    for (;;) {
      last = player.snapshot();
      record(last);
      if (last.state == STATE_EOF || last.state == STATE_FAILED) break;
      if (Clock::now() >= deadline) {
        deadline_passed = true;
        report["error"] = "30 秒内状态机没走完（卡在 " + last.state + "）";
        code = 1;
        break;
      }
      // At 0.05 s per poll, the default 30 s deadline allows about 600 snapshots.
      std::this_thread::sleep_for(std::chrono::duration<double>(PLAY_CHECK_INTERVAL));
    }
    // The error comes from this last look, taken before stop empties it.
    last = player.snapshot();
    // This look is recorded too, so a state reached between the last poll and stop still counts.
    record(last);
    player.stop();
  }
  report["states"] = states;
  auto seen = [&](const char* s) { return std::find(states.begin(), states.end(), s) != states.end(); };
  // "failed" decides first, and it replaces even a deadline error. A pass needs both "playing" and
  // "eof" with no deadline passed. Otherwise, without a deadline error, the incomplete state list
  // becomes the error.
  if (seen(STATE_FAILED)) {
    report["error"] = last.error.empty() ? std::string("播放失败（无详细信息）") : last.error;
    code = 1;
  } else if (seen(STATE_PLAYING) && seen(STATE_EOF) && !deadline_passed) {
    report["ok"] = true;
    code = 0;
  } else if (!deadline_passed) {
    report["error"] = "状态机不完整：" + states_repr(states);
    code = 1;
  }
  // A late "eof" after the deadline does not make the check pass: the deadline's error stands.
  const std::string path = report_path(file, out_path, ".play.json");
  write_report(path, report);
  const bool ok = report["ok"].get<bool>();
  say(out, "播放自检：" + (ok ? std::string("通过") : report["error"].get<std::string>()) + "（状态机 " +
               states_repr(states) + "）");
  say(out, "报告：" + path);
  return code;
}

}  // namespace numbra::audio
