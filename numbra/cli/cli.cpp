/*
 * Runs the command-line program. It parses the arguments, hands audio modes to the audio front
 * ends, starts the GUI, or reads a score from a file or the console and renders it. A signal
 * handler writes the signal number into a pipe. A detached watcher thread reads it, lets pending
 * end work finish, removes temporaries, and then either re-raises the signal or prints, pauses and
 * exits. g_interrupted, g_pause_code and the pipe are shared between the handler, the watcher and
 * the console readers. run_entry_program installs the handler before anything reads input.
 */
#include "numbra/cli/cli.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "numbra/audio/front/analyze_mode.h"
#include "numbra/audio/audio.h"
#include "numbra/audio/front/check_modes.h"
#include "numbra/audio/front/from_audio_mode.h"
#include "numbra/cli/cli_internal.h"
#include "numbra/config/config.h"
#include "numbra/score/model.h"
#include "numbra/support/errors.h"
#include "numbra/support/ending.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra::cli {

using detail::given;
using detail::say;

// ---- interactive entry -------------------------------------------------------------------

namespace {

std::atomic<bool> g_interrupted{false};

// After Ctrl+C the interrupt watcher owns the console (message, exit pause, end of the
// process); a reader that wakes up then must not touch it any more.
void stop_if_interrupted() {
  if (!g_interrupted.load()) return;
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool read_line(std::istream& in, std::string& line) {
  const bool ok = static_cast<bool>(std::getline(in, line));
  // The check comes after getline, because an interrupt can be what ended the read.
  stop_if_interrupted();
  return ok;
}

}  // namespace

EnteredScore prompt_score_interactive(std::istream& in, std::ostream& out) {
  out << "请输入曲名：" << std::flush;
  std::string line;
  if (!read_line(in, line)) {
    // Starts a new line so the error does not land after the prompt.
    out << '\n' << std::flush;
    throw ValueError("没有读到曲名（输入已结束）");
  }
  EnteredScore entered;
  entered.title = text::strip(line);
  if (entered.title.empty()) throw ValueError("曲名不能为空");
  check_score_title(entered.title);
  out << "请输入铺子：\n" << std::flush;
  out << "（可多行粘贴；空行会被忽略；全部输完后，单独一行输入 结束 再回车）\n" << std::flush;
  int counter = 0;
  while (read_line(in, line)) {
    const std::string s = text::strip(line);
    if (s == "END" || s == "end" || s == "结束") break;
    if (s.empty()) continue;
    // Non-empty lines are counted before comments are dropped, so line numbers follow what was
    // typed. For "A", "", a comment, "B", B gets 3.
    ++counter;
    if (is_comment(s)) continue;
    entered.lines.emplace_back(counter, s);
  }
  if (entered.lines.empty()) throw ValueError("铺子不能为空（输完谱面后请输入：结束）");
  return entered;
}

std::string save_interactive_score(std::string_view song_title, const std::vector<NumberedLine>& scored,
                                   const std::string& key, const std::string& time_signature,
                                   std::optional<int> bpm, const std::optional<fs::path>& folder) {
  const fs::path dir = folder ? *folder : default_score_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw OSError(fmt::format("{}：{}", system_error_text(ec.value()), dir.string()));
  const std::string name = safe_filename(song_title);
  // Never replace a score the user already has: take the first free name.
  fs::path path = dir / (name + ".txt");
  // symlink_status counts even a dangling link as taken. The names run 歌.txt, 歌_2.txt, 歌_3.txt,
  // and so on.
  for (int n = 2; fs::exists(fs::symlink_status(path, ec)); ++n) path = dir / fmt::format("{}_{}.txt", name, n);
  write_score_text(path, song_title, scored, ScoreHeader{key, time_signature, bpm});
  return path.string();
}

// ---- audio modes -------------------------------------------------------------------------

namespace {

int run_audio_check(const std::string& path, const std::optional<std::string>& out) {
  return audio::audio_check_mode(path, out);
}

int run_play_check(const std::string& path, const std::optional<std::string>& out) {
  return audio::play_check_mode(path, out);
}

int run_analyze(const std::string& path, const Options& o) {
  return audio::run_analyze_mode(audio::AnalyzeModeArgs{path, o.json, o.start, o.end});
}

int run_from_audio(const std::string& path, const Options& o) {
  audio::FromAudioArgs args;
  args.path = path;
  args.engine = o.engine;
  args.key = o.key;
  args.bpm = o.bpm;
  args.time = o.time_signature;
  // grid and range are copied only when given() holds; otherwise FromAudioArgs keeps its own
  // values.
  if (given(o.grid)) args.grid = *o.grid;
  if (given(o.range_name)) args.range = *o.range_name;
  args.title = o.title;
  args.start = o.start;
  args.end = o.end;
  args.out = o.out;
  args.render = o.render;
  audio::FromAudioHooks hooks;
  hooks.render = draft_image_writer(o);
  return audio::run_from_audio_mode(args, hooks);
}

}  // namespace

std::optional<int> run_audio_modes(const Options& o) {
  // The first given mode wins, in this order. nullopt means no audio mode was asked for, and main
  // goes on.
  if (given(o.audio_check)) return run_audio_check(*o.audio_check, o.out);
  if (given(o.play_check)) return run_play_check(*o.play_check, o.out);
  if (given(o.analyze)) return run_analyze(*o.analyze, o);
  if (given(o.from_audio)) return run_from_audio(*o.from_audio, o);
  return std::nullopt;
}

// ---- main --------------------------------------------------------------------------------

namespace {

int render_road(const Options& o) {
  auto log = logger();
  std::string title, key, time_signature;
  std::optional<int> bpm;
  ParsedScore parsed;
  try {
    std::vector<NumberedLine> lines;
    if (given(o.score)) {
      LoadedScore score = load_score(resolve_score_path(*o.score));
      title = std::move(score.title);
      lines = std::move(score.lines);
      key = std::move(score.key);
      time_signature = std::move(score.time_signature);
      bpm = score.bpm;
    } else {
      EnteredScore entered = prompt_score_interactive(std::cin, std::cout);
      title = entered.title;
      lines = std::move(entered.lines);
      // The typed score is saved before it is parsed, so it is kept even if parsing fails.
      say("已保存谱文件：" + save_interactive_score(title, lines));
    }
    std::vector<ScoreEntry> entries;
    entries.reserve(lines.size());
    for (auto& [line_no, text] : lines) entries.push_back(ScoreEntry{line_no, std::move(text), std::nullopt});
    parsed = parse_score(entries, [](const std::string& warning) { say("提示：" + warning); });
  } catch (const ValueError& e) {
    log->error("读谱/解析失败：{}", e.what());
    say(std::string("错误：") + e.what());
    return 1;
  } catch (const OSError& e) {
    log->error("读谱/解析失败：{}", e.what());
    say(std::string("错误：") + e.what());
    return 1;
  }
  // Options given on the command line override the header values read from the score.
  if (o.key) key = text::strip(*o.key);
  if (o.time_signature) time_signature = text::strip(*o.time_signature);
  if (o.bpm) {
    // 0 or a negative BPM is refused with code 1.
    if (*o.bpm <= 0) {
      say(fmt::format("错误：BPM 必须是正整数，收到 {}", *o.bpm));
      return 1;
    }
    bpm = o.bpm;
  }
  return render_parsed(parsed, o, title, key, time_signature, bpm);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  bootstrap();
  const std::string prog = argv.empty() ? "make_numbra" : fs::path(argv[0]).filename().string();
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  ParseOutcome parsed = parse_args(args, prog.empty() ? "make_numbra" : prog);
  // Without options, parse_args has already answered, for example with help or an error, and its
  // exit code is returned.
  if (!parsed.options) return parsed.exit_code;
  const Options& o = *parsed.options;
  if (auto code = run_audio_modes(o)) return *code;
  // The GUI opens when asked for, or when neither cli nor a score was given.
  if (o.gui || (!o.cli && !given(o.score))) return launch_gui(o.ui);
  return render_road(o);
}

// ---- entry program -----------------------------------------------------------------------

namespace {

std::atomic<int> g_pause_code{-1};  // the exit code while the exit pause waits
int g_interrupt_pipe[2] = {-1, -1};

void on_interrupt_signal(int sig) {
  // Only atomic operations, _exit and write run here, as a signal handler allows. During the exit
  // pause, an interrupt exits with the pause's code.
  const int waiting = g_pause_code.load();
  if (waiting >= 0) ::_exit(waiting);           // an interrupt ends the exit pause
  if (g_interrupted.exchange(true)) ::_exit(1);  // a second one does not wait for the first
  const char byte = static_cast<char>(sig);
  // The byte wakes the watcher and tells it which signal arrived.
  [[maybe_unused]] const auto n = ::write(g_interrupt_pipe[1], &byte, 1);
}

// Runs outside the signal handler. Every signal first lets the windows write the drafts of
// their unsaved tabs (each on its own thread, a few seconds at most); then the writers'
// temporaries go, and the process prints and pauses when packaged (Ctrl+C) or ends as the
// signal would have.
constexpr auto END_WORK_GRACE = std::chrono::seconds(5);

void watch_for_interrupt() {
  char sig = 0;
  // The read is retried when a signal interrupts it.
  while (::read(g_interrupt_pipe[0], &sig, 1) < 0 && errno == EINTR) {
  }
  // End work runs before the temporaries are discarded.
  ending::run_end_work(END_WORK_GRACE);
  files::discard_temporaries();
  if (sig != SIGINT) {
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  std::cout << "\n已取消" << std::endl;
  pause_on_error_if_frozen(1);
  std::fflush(nullptr);
  // _Exit skips destructors and atexit handlers while other threads may still be running.
  std::_Exit(1);
}

void install_interrupt_handler() {
  // If the pipe fails, no handler is installed and the signals keep their default actions.
  if (::pipe(g_interrupt_pipe) != 0) return;
  // The watcher starts before any handler exists, so every written byte has a reader.
  std::thread(watch_for_interrupt).detach();
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets interrupted system calls resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  for (const int sig : {SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // Started under nohup (or told to ignore them otherwise): still ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

void pause_on_error_if_frozen(int code) {
  // The pause happens only for a nonzero code, a frozen build and an existing standard input.
  if (code == 0 || !is_frozen() || !stream_exists(STDIN_FILENO)) return;
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::cout << "\n按回车键退出..." << std::flush;
  // While this is set, an interrupt ends the process at once with this code.
  g_pause_code = code;
  char c;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // The pause ends on a newline, end of input or a read error.
    if (n <= 0 || c == '\n') break;
  }
  g_pause_code = -1;
}

int run_entry_program(int argc, char** argv) {
  install_interrupt_handler();
  int code = 1;
  try {
    code = main(std::vector<std::string>(argv, argv + argc));
  } catch (...) {
    // Any escaping exception becomes the exit code that report_crash returns.
    code = report_crash(std::current_exception());
  }
  pause_on_error_if_frozen(code);
  return code;
}

}  // namespace numbra::cli
