// Runs the built make_numbra as a user would: a copy of the program in a temporary folder
// (so it counts as installed, with its own "score" and "image" folders), a temporary user
// folder, arguments, standard input, and checks codes, printed lines and files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "numbra/support/files.h"
#include "numbra/support/text.h"
#include "tests/fixtures/test_support.h"

// Holds the test's own environment, which is copied into each child before overrides are applied.
extern char** environ;

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using test_support::slurp;

// Every non-zero exit of the installed program prints this prompt last and then waits for a line
// on standard input.
const std::string PAUSE = "\n按回车键退出...";

// The exit code stays -1 until finish() fills it; out and err gather everything the child printed.
struct Result {
  int code = -1;
  std::string out, err;
};

// A child process with all three standard streams on pipes; the test writes to its input and reads
// both outputs until they close.
class Program {
 public:
  Program(const fs::path& exe, std::vector<std::string> args, std::map<std::string, std::string> env,
          const fs::path& cwd) {
    int in[2], out[2], err[2];
    // The child's ends are put in place by dup2 below; the parent keeps in[1], out[0] and err[0].
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // After dup2 the child closes all six original descriptors, so only 0, 1 and 2 stay open; an
    // open copy of in[1] in the child would keep its input from ever reaching end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    // The child starts in cwd, so relative score names and --out values resolve against that
    // folder.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // NUMBRA_UI and APPDATA are dropped from the inherited environment so the host's settings
    // cannot steer a test; the env argument can still set them again.
    vars.erase("NUMBRA_UI");
    vars.erase("APPDATA");
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // envp and argv point into env_text, args and exe_text, which must live until posix_spawn
    // returns.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe_text = exe.string();
    argv.push_back(exe_text.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      // A failed or zero-byte write ends the loop silently, for example when the child has already
      // exited and closed its input.
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The descriptor is set to -1 so a second call, or the call inside finish(), does nothing.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads standard output until it holds the text (or the program ends).
  bool wait_for_output(std::string_view text) {
    // Output is read in rounds until the text shows up; false means both streams closed without
    // it.
    while (result_.out.find(text) == std::string::npos)
      if (!pump()) return false;
    return true;
  }

  Result finish() {
    // Closing input first lets a child that reads standard input see end of file instead of
    // waiting forever.
    close_input();
    // Both pipes are drained before waitpid, so a child that fills a pipe buffer can never block
    // while the test waits on it.
    while (pump()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A normal exit gives its code; a death by signal gives 128 plus the signal number, so SIGTERM
    // (15) gives 143.
    result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
  }

 private:
  // One round of reading; false once both streams are closed.
  bool pump() {
    // A closed stream has fd -1, which poll ignores, and it is not counted as open.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 0;
    for (auto& f : fds) open += f.fd >= 0;
    if (open == 0) return false;
    // The poll blocks without a timeout; an interrupted poll counts as another round, any other
    // failure as the end.
    if (::poll(fds, 2, -1) < 0) return errno == EINTR;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is read as well, because the read that returns 0 is what closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A reference to the member, so closing it here also marks it closed for later rounds.
      int& fd = i == 0 ? out_ : err_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // All descriptors are -1 once closed or before the spawn.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  Result result_;
};

// Creates the parent folders first, so a test can drop a file anywhere under its root.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  numbra::files::write_bytes(p, bytes);
}

// Compares the first eight bytes with the fixed PNG file signature.
bool is_png(const fs::path& p) { return slurp(p).substr(0, 8) == "\x89PNG\r\n\x1a\n"; }

// A title line, three header lines, a blank line, then one line of two bars and one line of
// lyrics.
const char* const SONG =
    "歌\n曲调:G\n拍号:4/4\nBPM:100\n\n"
    "1 2 3 4 | 5- 5- |\n"
    "一 二 三 四 | 五 六 |\n";

// Each test gets a fresh root holding a copy of the program in "prog" (with its own score and
// image folders), a working folder "work" and a user folder "user".
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by all tests in the process, so fixtures set up one after another
    // never reuse a folder.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / ("numbra-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    prog_dir_ = root_ / "prog";
    work_ = root_ / "work";
    user_ = root_ / "user";
    fs::create_directories(prog_dir_);
    fs::create_directories(work_);
    exe_ = prog_dir_ / "make_numbra";
    // NUMBRA_BUILD_DIR comes from the build, and the built program is used unchanged.
    const fs::path built = fs::path(NUMBRA_BUILD_DIR) / "make_numbra";
    std::error_code ec;
    // A hard link is tried first; when it fails (for example across file systems), the program is
    // copied instead.
    fs::create_hard_link(built, exe_, ec);
    if (ec) fs::copy_file(built, exe_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Program start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // emplace leaves a NUMBRA_USER_DIR given by the caller in place, so every run writes logs and
    // settings under user_ unless a test says otherwise.
    env.emplace("NUMBRA_USER_DIR", user_.string());
    return Program(exe_, std::move(args), std::move(env), work_);
  }
  Result run(std::vector<std::string> args, std::string_view input = "", std::map<std::string, std::string> env = {}) {
    // The input is written in full before finish() closes it.
    Program p = start(std::move(args), std::move(env));
    p.write(input);
    return p.finish();
  }

  fs::path root_, prog_dir_, work_, user_, exe_;
};

}  // namespace

// ---- options ----------------------------------------------------------------------------

TEST_F(Cli, version_help_and_option_prefixes) {
  Result r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "make_numbra 1.5.0\n");
  // A unique prefix of an option works like the full name.
  EXPECT_EQ(run({"--vers"}).out, "make_numbra 1.5.0\n");

  r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("根据 score 目录谱文件生成简谱图（白底黑字 / 黑底白字）"));
  EXPECT_THAT(r.out, HasSubstr("默认在 " + (prog_dir_ / "score").string() + " 下查找"));
  EXPECT_THAT(r.out, HasSubstr("（默认：" + (prog_dir_ / "image").string() + "，前缀为曲名）"));
  EXPECT_THAT(r.out, HasSubstr("off=关闭、harmonica=口琴 · 吹吸、delta=三角洲"));
  // Positionals are listed before Options in the help text.
  EXPECT_LT(r.out.find("Positionals:"), r.out.find("Options:"));
  // Descriptions line up in one column, Chinese value names included.
  std::set<std::size_t> columns;
  // Each option line's description column is measured with display_width rather than in bytes, so
  // lines holding Chinese value names are compared by what the reader sees.
  for (const std::string& line : numbra::text::splitlines(r.out)) {
    if (!numbra::text::starts_with(line, "  --")) continue;
    // The first double space after the leading two ends the option's name part.
    const std::size_t gap = line.find("  ", 2);
    if (gap == std::string::npos) continue;
    const std::size_t desc = line.find_first_not_of(' ', gap);
    if (desc != std::string::npos) columns.insert(numbra::text::display_width(line.substr(0, desc)));
  }
  EXPECT_EQ(columns.size(), 1u);
}

TEST_F(Cli, usage_errors_end_with_code_two_and_a_usage_line) {
  // Each case is a usage error: a value outside the choices, an unknown option, an ambiguous
  // prefix, a missing value, two score arguments, or a choice in the wrong letter case ("Off").
  const std::vector<std::vector<std::string>> cases = {
      {"--theme", "red", "x"}, {"--quality", "high", "x"}, {"--bogus"},      {"--t", "x"},
      {"--page-mode", "book"}, {"--out"},                   {"a.txt", "b.txt"}, {"--annotation-mode", "Off"},
  };
  for (const auto& args : cases) {
    const Result r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_THAT(r.err, StartsWith("Usage: make_numbra")) << args[0];
    EXPECT_EQ(r.out, PAUSE) << args[0];  // the installed program waits after any non-zero code
  }
  // "--t" matches three options, and all three are named in the message.
  EXPECT_THAT(run({"--t", "x"}).err, HasSubstr("ambiguous option: --t could match --theme, --time, --title"));
}

// ---- render road ------------------------------------------------------------------------

TEST_F(Cli, render_saves_both_schemes_and_prints_saved_lines) {
  spit(work_ / "song.txt", SONG);
  // A trailing slash makes --out a folder, and the file names then start with the score's title.
  const Result r = run({"song", "--out", "out/", "--harmonica"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path white = work_ / "out" / "歌_white.png", black = work_ / "out" / "歌_black.png";
  // The pattern is anchored at both ends, so exactly two lines are printed: white first, then
  // black.
  EXPECT_THAT(r.out, ContainsRegex("^Saved: " + white.string() + " \\([0-9]+x[0-9]+, theme=white, page=auto/long, 1/1\\)\n"
                                   "Saved: " + black.string() + " \\([0-9]+x[0-9]+, theme=black, page=auto/long, 1/1\\)\n$"));
  EXPECT_TRUE(is_png(white));
  EXPECT_TRUE(is_png(black));
  // The log file in the user folder gets the same line that the console handler writes to standard
  // error.
  EXPECT_THAT(slurp(user_ / "numbra.log"), HasSubstr("INFO numbra: 已出图 " + white.string() + " ("));
  EXPECT_THAT(r.err, HasSubstr("INFO numbra: 已出图 " + black.string()));  // the console handler
}

TEST_F(Cli, score_names_are_found_in_the_program_score_folder) {
  spit(prog_dir_ / "score" / "demo.txt", SONG);
  const Result r = run({"demo.md", "--theme", "black", "--format", "JPG"});
  // "JPG" is no choice of the option parser (letter case counts there).
  EXPECT_EQ(r.code, 2);
  // "jpeg" is an accepted choice, and --quality 80 applies to it.
  const Result ok = run({"demo.md", "--theme", "black", "--format", "jpeg", "--quality", "80"});
  ASSERT_EQ(ok.code, 0) << ok.out;
  // With no --out, images go to the "image" folder beside the program.
  EXPECT_THAT(ok.out, StartsWith("Saved: " + (prog_dir_ / "image" / "歌_black.jpg").string() + " ("));
  // These are the first three bytes every JPEG file starts with.
  EXPECT_EQ(slurp(prog_dir_ / "image" / "歌_black.jpg").substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(Cli, out_values_choose_the_prefix) {
  spit(work_ / "song.txt", SONG);
  // Each --out value maps to the path of the first image written with --theme white.
  struct Case {
    const char* out;
    fs::path first_file;
  } cases[] = {
      {"song.PNG", work_ / "song_white.png"},
      {"song.jpeg", work_ / "song.jpeg_white.png"},
      {"deep/er/", work_ / "deep" / "er" / "歌_white.png"},
      {"sub/name", work_ / "sub" / "name_white.png"},
      {".png", work_ / ".png_white.png"},
  };
  // ".PNG" is dropped regardless of letter case, ".jpeg" stays part of the name, and ".png" alone
  // is taken as a name, not an extension.
  for (const Case& c : cases) {
    const Result r = run({"song.txt", "--out", c.out, "--theme", "white"});
    ASSERT_EQ(r.code, 0) << c.out << r.out;
    EXPECT_THAT(r.out, StartsWith("Saved: " + c.first_file.string() + " (")) << c.out;
    EXPECT_TRUE(is_png(c.first_file)) << c.out;
  }
  EXPECT_THAT(slurp(user_ / "numbra.log"), HasSubstr("--out 末尾的扩展名会被忽略：song.PNG → song"));
}

TEST_F(Cli, page_forms_and_paged_output) {
  // Forty lines of four bars each, so the song is long enough to need more than one page.
  std::string long_song = "长\n\n";
  for (int i = 0; i < 40; ++i) long_song += "1 2 3 4 | 5 6 7 1' | 1' 7 6 5 | 4 3 2 1 |\n";
  spit(work_ / "long.txt", long_song);
  // Lower-case x, upper-case X and the multiplication sign are all accepted, and the echo shows
  // the size as it was typed.
  for (const char* page : {"1080x1920", "1080X1920", "1080×1920"}) {
    const Result r = run({"long.txt", "--out", "o/", "--page", page, "--page-mode", "paged", "--theme", "white"});
    ASSERT_EQ(r.code, 0) << page << r.out;
    EXPECT_THAT(r.out, HasSubstr("_white_01.png (1080x1920, theme=white, page=" + std::string(page) + "/paged, 1/"));
  }
  // A page count above one numbers the files; "both" gives white pages first.
  const Result paged = run({"long.txt", "--out", "p/", "--page", "1080x1000", "--page-mode", "paged"});
  ASSERT_EQ(paged.code, 0) << paged.out;
  const auto white2 = paged.out.find("长_white_02.png (1080x1000, theme=white, page=1080x1000/paged, 2/");
  const auto black1 = paged.out.find("长_black_01.png (1080x1000, theme=black, page=1080x1000/paged, 1/");
  EXPECT_NE(white2, std::string::npos) << paged.out;
  EXPECT_LT(white2, black1);
  EXPECT_TRUE(is_png(work_ / "p" / "长_black_02.png"));

  // With no --page, paged mode gives one page, and the file name carries no page number.
  const Result auto_paged = run({"long.txt", "--out", "a/", "--page-mode", "paged", "--theme", "white"});
  EXPECT_THAT(auto_paged.out, HasSubstr("长_white.png ("));
  EXPECT_THAT(auto_paged.out, HasSubstr("theme=white, page=auto/paged, 1/1)"));

  // All three are rejected at render time with code 1, not as usage errors: the page text passes
  // the option parser and fails later.
  for (const char* bad : {"1080 x 1920", "a4", "100x100"}) {
    const Result r = run({"long.txt", "--out", "b/", "--page", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_THAT(r.out, StartsWith("错误：")) << bad;
    EXPECT_THAT(r.out, EndsWith(PAUSE)) << bad;
    EXPECT_THAT(slurp(user_ / "numbra.log"), HasSubstr("ERROR numbra: 渲染参数不合法：")) << bad;
  }
}

TEST_F(Cli, overrides_replace_the_header_values) {
  spit(work_ / "song.txt", SONG);
  Result r = run({"song.txt", "--out", "o/", "--key", " F# ", "--time", "3/4", "--bpm", "500", "--theme", "white"});
  EXPECT_EQ(r.code, 0) << r.out;
  // BPM 0 is rejected before any image is written.
  r = run({"song.txt", "--out", "o/", "--bpm", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "错误：BPM 必须是正整数，收到 0\n" + PAUSE);
  EXPECT_FALSE(fs::exists(work_ / "o" / "歌_black.png"));
  r = run({"song.txt", "--out", "o/", "--format", "jpg", "--quality", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, StartsWith("错误：质量必须在 1–100 之间，收到 0\n"));
  // A quality of 0 is not checked when the format is PNG, so the run succeeds.
  EXPECT_EQ(run({"song.txt", "--out", "o/", "--quality", "0"}).code, 0);
}

TEST_F(Cli, unreadable_scores_fail_with_the_reader_message_and_code_one) {
  spit(work_ / "empty.txt", "");
  // The file starts with the PNG signature and then holds bytes that neither UTF-8 nor GB18030
  // accepts.
  spit(work_ / "binary.txt", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe\x80", 13));
  // A title whose bytes are not valid UTF-8 but are read through the GB18030 fallback.
  spit(work_ / "gbk.txt", "\xB8\xE8\n1 2 3\n");
  spit(work_ / "dots.txt", "...\n1 2 3\n");
  spit(work_ / "bad.txt", "t\n1 2 x\n");
  fs::create_directories(work_ / "folder");
  // A named pipe, made so the score reader sees a file that is neither regular nor a folder.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0644), 0);
  struct Case {
    const char* arg;
    std::string message;
  } cases[] = {
      {"nope", "谱文件不存在：nope（已在当前目录与 " + (prog_dir_ / "score").string() + " 查找）"},
      {"empty.txt", "谱文件缺少曲名：" + (work_ / "empty.txt").string()},
      {"binary.txt", "谱文件编码无法识别（已尝试 utf-8-sig / gb18030）：" + (work_ / "binary.txt").string()},
      {"dots.txt", "曲名无法用作文件名：'...'"},
      {"folder", "谱文件不是普通文件（是文件夹）：" + (work_ / "folder").string()},
      {"pipe", "谱文件不是普通文件（是管道）：" + (work_ / "pipe").string()},
      {"/dev/null", "谱文件不是普通文件（是设备）：/dev/null"},
  };
  for (const Case& c : cases) {
    const Result r = run({c.arg, "--out", "o/"});
    EXPECT_EQ(r.code, 1) << c.arg;
    // The whole output is the message plus the exit prompt, with nothing else printed.
    EXPECT_EQ(r.out, "错误：" + c.message + "\n" + PAUSE) << c.arg;
    EXPECT_THAT(slurp(user_ / "numbra.log"), HasSubstr("ERROR numbra: 读谱/解析失败：" + c.message)) << c.arg;
  }
  const Result parse = run({"bad.txt"});
  EXPECT_EQ(parse.code, 1);
  EXPECT_THAT(parse.out, StartsWith("错误：第 2 行，第 5 个字符："));
  EXPECT_EQ(run({"gbk.txt", "--out", "o/"}).code, 0);  // GB18030 reads
  // No failure above may reach the crash handler.
  EXPECT_FALSE(fs::exists(user_ / "crash.log"));
}

TEST_F(Cli, unwritable_output_reports_the_prefix_and_a_hint) {
  spit(work_ / "song.txt", SONG);
  // A plain file named "blocker" stands where a folder would have to be made.
  spit(work_ / "blocker", "a file, not a folder");
  const Result r = run({"song.txt", "--out", "blocker/sub/"});
  EXPECT_EQ(r.code, 1);
  // The message names the prefix with a theme placeholder, because the failure happens before any
  // single file exists.
  EXPECT_THAT(r.out, StartsWith("错误：写不进 " + (work_ / "blocker" / "sub" / "歌").string() + "_<主题>.png —— "));
  EXPECT_THAT(r.out, HasSubstr("\n      换个能写的目录：--out <目录>\n"));
  EXPECT_THAT(slurp(user_ / "numbra.log"), HasSubstr("ERROR numbra: 出图失败："));
  // The blocking file is left untouched.
  EXPECT_EQ(slurp(work_ / "blocker"), "a file, not a folder");
}

TEST_F(Cli, warnings_of_the_parse_are_printed_as_notices) {
  spit(work_ / "lyrics.txt", "t\n\n1 2\na b c\n");
  const Result r = run({"lyrics.txt", "--out", "o/", "--theme", "white"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("提示：第 4 行：歌词比音符多 1 个字（c），这部分没有对应音符\nSaved: "));
  // A chord that another replaces is not drawn: it is named where it stands.
  spit(work_ / "chords.txt", "t\n\n[G]2 5, [C]1- |\n");
  const Result chords = run({"chords.txt", "--out", "o/", "--theme", "white"});
  EXPECT_EQ(chords.code, 0);
  EXPECT_THAT(chords.out, StartsWith("提示：第 3 行，第 9 个字符：和弦 C 没有画出：一个小节只画一个和弦，这里画的是 G\nSaved: "));
}

// ---- interactive entry ------------------------------------------------------------------

TEST_F(Cli, interactive_entry_saves_under_a_free_name_and_renders) {
  // The title is trimmed, the blank line and the comment are dropped, "结束" ends the entry, and the
  // line after it is never read.
  const std::string input = "  小星星 \n1 1 5 5 | 6 6 5- |\n\n# 注释\n一 闪 一 闪 | 亮 晶 晶 |\n结束\n后面不读\n";
  const fs::path first = prog_dir_ / "score" / "小星星.txt";
  Result r = run({"--cli", "--out", "o/"}, input);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, StartsWith("请输入曲名：请输入铺子：\n（可多行粘贴；空行会被忽略；全部输完后，单独一行输入 结束 再回车）\n"
                                "已保存谱文件：" + first.string() + "\nSaved: "));
  // The saved file holds the title, a blank line and the entered lines.
  EXPECT_EQ(slurp(first), "小星星\n\n1 1 5 5 | 6 6 5- |\n一 闪 一 闪 | 亮 晶 晶 |\n");

  // "END" also ends entry; the same title gets the free name with "_2" added.
  r = run({"--cli", "--out", "o/"}, "小星星\n1 2 3 4\nEND\n");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("已保存谱文件：" + (prog_dir_ / "score" / "小星星_2.txt").string() + "\n"));
  EXPECT_EQ(slurp(first), "小星星\n\n1 1 5 5 | 6 6 5- |\n一 闪 一 闪 | 亮 晶 晶 |\n");  // untouched
  EXPECT_EQ(slurp(prog_dir_ / "score" / "小星星_2.txt"), "小星星\n\n1 2 3 4\n");
}

TEST_F(Cli, interactive_entry_refuses_what_cannot_be_saved_or_read_back) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"# 小星星\n1 2 3\n", "曲名 '# 小星星' 会被当成注释行（# 后面跟空白），读谱时找不到；请去掉开头的 #"},
      {"\u3000\n1 2 3\n", "曲名不能为空"},
      {"歌\n\n# 只有注释\n", "铺子不能为空（输完谱面后请输入：结束）"},
      {"", "没有读到曲名（输入已结束）"},
  };
  for (const Case& c : cases) {
    // Each bad input is refused with code 1, and the message ends just before the exit prompt.
    const Result r = run({"--cli"}, c.input);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_THAT(r.out, HasSubstr("错误：" + std::string(c.message) + "\n" + PAUSE)) << c.input;
  }
  // The title that would read as a comment is never saved as a file.
  EXPECT_FALSE(fs::exists(prog_dir_ / "score" / "# 小星星.txt"));
  EXPECT_FALSE(fs::exists(user_ / "crash.log"));
}

TEST_F(Cli, interactive_line_numbers_count_entered_lines) {
  const Result r = run({"--cli"}, "歌\n1 2\n\n# c\n1 2 x\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("错误：第 3 行，第 5 个字符："));
}

TEST_F(Cli, interrupt_prints_cancelled_and_waits_before_exit) {
  // The signal is sent only after the first prompt appears, so the program is already waiting for
  // input when it arrives.
  Program p = start({"--cli"});
  ASSERT_TRUE(p.wait_for_output("请输入曲名："));
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait_for_output(PAUSE));
  // The newline answers the exit prompt so the program can end.
  p.write("\n");
  const Result r = p.finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "请输入曲名：\n已取消\n" + PAUSE);
}

// ---- shells, audio modes, start-up, crashes ---------------------------------------------

TEST_F(Cli, shell_launch_without_installed_shells_gives_an_install_hint) {
  // --ui beats NUMBRA_UI; NUMBRA_UI is trimmed and read without regard to letter case; an unknown
  // value such as "gtk" falls back to Tk; --gui with a score also starts a shell.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* shell;
  } cases[] = {
      {{}, {}, "Tk"},
      {{"--ui", "qt"}, {}, "Qt"},
      {{}, {{"NUMBRA_UI", " QT "}}, "Qt"},
      {{}, {{"NUMBRA_UI", "gtk"}}, "Tk"},
      {{"--ui", "tk"}, {{"NUMBRA_UI", "qt"}}, "Tk"},
      {{"--gui", "song.txt"}, {}, "Tk"},
  };
  spit(work_ / "song.txt", SONG);
  for (const Case& c : cases) {
    const Result r = run(c.args, "", c.env);
    // Without the shell's libraries, each launch ends with code 2 and an install hint on standard
    // error.
    EXPECT_EQ(r.code, 2) << c.shell;
    EXPECT_THAT(r.err, HasSubstr("错误：" + std::string(c.shell) + " 界面启动不了（没有 ")) << c.shell;
    EXPECT_THAT(r.err, HasSubstr("装一下：sudo apt install")) << c.shell;
  }
  // No image is rendered along the way.
  EXPECT_FALSE(fs::exists(prog_dir_ / "image"));
}

TEST_F(Cli, audio_modes_come_before_everything_else) {
  // The ".mp3" file holds plain text, so the audio steps fail on it.
  spit(work_ / "take.mp3", "not audio");
  spit(work_ / "song.txt", SONG);
  // A score argument and --gui do not matter once an audio mode is given.
  Result r = run({"--audio-check", "take.mp3", "song.txt", "--gui"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.out, StartsWith("音频自检："));
  EXPECT_THAT(r.out, HasSubstr("\n报告：" + (work_ / "take.audio.json").string() + "\n"));
  // The check still writes its report as JSON indented by two spaces, with ok false.
  EXPECT_THAT(slurp(work_ / "take.audio.json"), StartsWith("{\n  \"ok\": false,\n  \"audio\": {\n    \"available\": "));
  r = run({"--analyze", "take.mp3", "song.txt"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.out, StartsWith("错误："));
  // --analyze fails without writing its report, and neither mode renders the score that was also
  // given.
  EXPECT_FALSE(fs::exists(work_ / "take.analysis.json"));
  EXPECT_FALSE(fs::exists(work_ / "o"));
  EXPECT_FALSE(fs::exists(prog_dir_ / "image"));
}

TEST_F(Cli, start_up_migrates_old_settings_beside_the_program) {
  // Settings and a draft are left beside the program, where they would sit in an older layout.
  spit(prog_dir_ / "settings.json", "{\"theme\": \"paper\"}");
  spit(prog_dir_ / "autosave" / "draft.json", "{\"version\": 4}");
  run({"--version"});
  EXPECT_EQ(slurp(user_ / "settings.json"), "{\"theme\": \"paper\"}");
  EXPECT_EQ(slurp(user_ / "autosave" / "draft.json"), "{\"version\": 4}");
  // The files are copied: the originals stay beside the program.
  EXPECT_TRUE(fs::exists(prog_dir_ / "settings.json"));
  EXPECT_THAT(slurp(user_ / "numbra.log"),
              HasSubstr("INFO numbra: 已把 settings.json, autosave/draft.json 从程序目录搬到 " + user_.string()));
}

TEST_F(Cli, a_damaged_user_folder_does_not_stop_rendering) {
  spit(work_ / "song.txt", SONG);
  // Broken settings JSON and a folder where the log file should be.
  spit(user_ / "settings.json", "{broken");
  fs::create_directories(user_ / "numbra.log");  // the log cannot be opened
  const Result r = run({"song.txt", "--out", "o/"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The broken settings file is kept as it was, not overwritten.
  EXPECT_EQ(slurp(user_ / "settings.json"), "{broken");
}

TEST_F(Cli, an_unwritable_report_is_a_clear_error_and_no_crash_report) {
  spit(work_ / "take.mp3", "x");
  spit(work_ / "blocker", "file");
  // The report path runs through a plain file.
  const Result r = run({"--audio-check", "take.mp3", "--out", "blocker/r.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "错误：写不进 " + (work_ / "blocker" / "r.json").string() + " —— 路径中有一段不是文件夹\n"
                   "      换个能写的路径：--out <文件>\n" + PAUSE);
  EXPECT_FALSE(fs::exists(user_ / "crash.log"));
  EXPECT_EQ(slurp(work_ / "blocker"), "file");
}

// A disk that fills up while an image is written leaves the old image as it was.
TEST_F(Cli, a_full_disk_keeps_the_image_written_before) {
  // A 64 KiB file system; where none can be mounted the test is skipped.
  test_support::SmallDisk disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no small file system can be mounted here";
  std::string song = "歌\n\n";
  // Sixty long lines with high notes make an image larger than the disk.
  for (int i = 0; i < 60; ++i) song += "1 2 3 4 | 5 6 7 1' | 2' 3' 4' 5' | 6' 7' 1''- |\n";
  spit(work_ / "song.txt", song);
  const std::string old(20000, 'o');
  spit(disk.path() / "歌_white.png", old);
  const Result r = run({"song.txt", "--out", disk.path().string() + "/", "--theme", "white"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "错误：写不进 " + (disk.path() / "歌").string() + "_<主题>.png —— 磁盘空间不足: " +
                       (disk.path() / "歌_white.png").string() + "\n      换个能写的目录：--out <目录>\n" + PAUSE);
  // The old image survives byte for byte, and it is the only entry left, so the failed write left
  // no partial file or temporary behind.
  EXPECT_EQ(slurp(disk.path() / "歌_white.png"), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 1) << "no temporary left";
  EXPECT_FALSE(fs::exists(user_ / "crash.log"));
}

// An export cut short by Ctrl+C, a hang-up or a termination leaves no temporary behind.
TEST_F(Cli, an_interrupted_export_leaves_no_temporary) {
  std::string song = "长\n\n";
  // Four thousand lines make the export slow enough to be caught while its temporary file exists.
  for (int i = 0; i < 4000; ++i) song += "1 2 3 4 | 5 6 7 1' | 1' 7 6 5 | 4 3 2 1 |\n";
  spit(work_ / "long.txt", song);
  // Counts the temporary files in a folder; the error_code makes a folder that does not exist yet
  // count as zero.
  const auto temporaries = [](const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) n += numbra::files::is_temporary_name(e.path().filename().string());
    return n;
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const fs::path out = work_ / ("o" + std::to_string(sig));
    Program p = start({"long.txt", "--out", out.string() + "/", "--theme", "white"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 2 ms for up to 60 seconds until a temporary file appears.
    while (temporaries(out) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(temporaries(out), 0) << "the export was over before it could be cut short";
    p.signal(sig);
    const Result r = p.finish();
    // SIGINT is handled and ends with code 1; SIGTERM and SIGHUP end as deaths by that signal,
    // with code 128 plus its number.
    EXPECT_EQ(r.code, sig == SIGINT ? 1 : 128 + sig) << r.out;
    if (sig == SIGINT) EXPECT_THAT(r.out, HasSubstr("\n已取消\n"));
    EXPECT_EQ(temporaries(out), 0) << sig;
  }
}
