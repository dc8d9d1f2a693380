// The built program's two windows, ended by the signals a user's console and session send:
// Ctrl+C in the terminal that started the window, a logout or `kill`, also while the window
// is busy with a long export. Keys reach the window through the X server's test extension,
// as a keyboard's would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "numbra/support/files.h"
#include "numbra/support/json.h"
#include "tests/fixtures/test_support.h"

// Last: Xlib's macros (None, Status, Bool) would rename what the headers above declare.
#include "tests/fixtures/x_screen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using x_screen::Screen;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Ended {
  int code = -1;    // the exit code, or 128 + the signal that ended it
  std::string out;  // what it printed
};

// One run of the installed program (a copy with its window libraries, so that it counts as
// installed and exports beside itself) with a user folder of its own.
class Program {
 public:
  Program(const fs::path& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& out) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (const auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text, argv_text{exe.string()};
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    for (auto& s : env_text) envp.push_back(s.data());
    for (auto& s : argv_text) argv.push_back(s.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    out_ = out;
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Absent when it is still running after `limit`.
  std::optional<Ended> wait(std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    pid_ = -1;
    return Ended{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out_)};
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
};

class WindowEnding : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!screen_.ok()) GTEST_SKIP() << "no X server with the test extension";
    prog_ = dir_.path() / "prog";
    user_ = dir_.path() / "user";
    fs::create_directories(prog_);
    for (const char* name : {"make_numbra", "libnumbra_qt.so", "libnumbra_tk.so"}) {
      const fs::path built = fs::path(NUMBRA_BUILD_DIR) / name;
      std::error_code ec;
      fs::create_hard_link(built, prog_ / name, ec);
      if (ec) fs::copy_file(built, prog_ / name);
    }
  }

  std::unique_ptr<Program> start() {
    auto p = std::make_unique<Program>(prog_ / "make_numbra", std::vector<std::string>{"--ui", GetParam()},
                                       std::map<std::string, std::string>{{"NUMBRA_USER_DIR", user_.string()},
                                                                          {"QT_QPA_PLATFORM", "xcb"},
                                                                          {"SDL_AUDIODRIVER", "dummy"},
                                                                          {"NUMBRA_UI", ""}},
                                       dir_.path() / "out.txt");
    return p;
  }

  // The main window once it shows: the widest top-level window.
  std::optional<Window> main_window() {
    std::optional<Window> found;
    wait_until(
        [&] {
          for (Window w : screen_.shown())
            if (screen_.title(w).find("Vellastro") != std::string::npos) found = w;
          return found.has_value();
        },
        60s);
    return found;
  }

  // Every text the draft files of the user folder hold, joined.
  std::string drafted() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(user_ / "autosave", ec))
      if (e.path().extension() == ".json") all += slurp(e.path());
    return all;
  }

  static int pngs(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".png";
    return n;
  }

  // A score long enough to keep an export busy for many seconds.
  static std::string long_body() {
    std::string body;
    for (int i = 0; i < 16000; ++i) body += "1 2 3 4 | 5 6 7 1' | 1' 7 6 5 | 4 3 2 1 |\n";
    return body;
  }

  Screen screen_;
  test_support::TempDir dir_;
  fs::path prog_, user_;
};

// Ctrl+C in the console ends the window after it wrote what was typed since the last
// autosave; then the console reads "已取消", as for any Ctrl+C.
TEST_P(WindowEnding, ctrl_c_writes_the_typed_text_into_the_draft_first) {
  auto p = start();
  ASSERT_TRUE(p->running());
  const std::optional<Window> w = main_window();
  ASSERT_TRUE(w) << "no window";
  // Into the score editor of either window the moment it shows, once: a user who starts
  // typing at once loses no key.
  screen_.click(*w, 0.35, 0.5);
  screen_.type("7531");
  ASSERT_TRUE(wait_until([&] { return screen_.title(*w).find(" *") != std::string::npos; }, 10s))
      << "the typing did not reach the window: " << screen_.title(*w);
  // On a machine so loaded that the typing outlasted the 10-s tick, the autosave wrote the
  // draft and the signal's part cannot be seen.
  if (!drafted().empty()) GTEST_SKIP() << "the first autosave came before the signal";
  p->signal(SIGINT);
  const std::optional<Ended> end = p->wait(10s);
  ASSERT_TRUE(end) << "still running";
  EXPECT_EQ(end->code, 1);
  EXPECT_NE(end->out.find("\n已取消\n"), std::string::npos) << end->out;
  EXPECT_NE(drafted().find("7531"), std::string::npos) << drafted();
}

// A termination that finds the window busy (a long export on its thread) still writes the
// drafts, without waiting for the export to end.
TEST_P(WindowEnding, an_ending_signal_while_the_window_exports_writes_the_drafts) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove_all(user_);
    fs::remove_all(prog_ / "image");
    // A long score left by an earlier run, restored at start.
    numbra::json::Json entry = {{"title", "长"}, {"key", ""},  {"time_signature", ""}, {"bpm", nullptr},
                                {"body", long_body()}, {"source_file", nullptr}, {"dirty", true}};
    numbra::json::Json draft = {{"version", 4}, {"saved_at", "2026-12-16 09:00:00"}, {"active_index", 0},
                                {"documents", numbra::json::Json::array({entry})}};
    fs::create_directories(user_ / "autosave");
    numbra::files::write_bytes(user_ / "autosave" / "draft.json", numbra::json::dumps(draft));
    numbra::files::write_bytes(user_ / "settings.json", R"({"page": "A4", "page_mode": "paged"})");
    auto p = start();
    ASSERT_TRUE(p->running());
    std::optional<Window> question;
    ASSERT_TRUE(wait_until(
        [&] {
          for (Window w : screen_.shown())
            if (screen_.title(w) == "恢复草稿") question = w;
          return question.has_value();
        },
        60s))
        << "no restore question";
    // Yes, the default button, pressed once the moment the box shows.
    const auto question_shown = [&] {
      const std::vector<Window> now = screen_.shown();
      return std::find(now.begin(), now.end(), *question) != now.end();
    };
    screen_.focus(*question);
    screen_.key(XK_Return);
    ASSERT_TRUE(wait_until([&] { return !question_shown(); }, 10s)) << "the restore question did not take Enter";
    const std::optional<Window> w = main_window();
    ASSERT_TRUE(w) << "no window";
    // Restored: the window shows the score as unsaved.
    ASSERT_TRUE(wait_until([&] { return screen_.title(*w).find(" *") != std::string::npos; }, 60s));
    // A line of its own below the one clicked, then the header's export button.
    screen_.click(*w, 0.35, 0.5);
    screen_.key(XK_End);
    screen_.key(XK_Return);
    screen_.type("3 3 3 3");
    if (GetParam() == "qt")
      screen_.click(*w, 0.894, 0.072);
    else
      screen_.click(*w, 0.853, 0.06);
    // Its first pages are written: the export is under way on the window's thread.
    ASSERT_TRUE(wait_until([&] { return pngs(prog_ / "image") > 0; }, 60s)) << "no export";
    p->signal(sig);
    // The typed line in the draft shows the end did not wait for the busy window: past its
    // grace the process ends without it.
    const std::optional<Ended> end = p->wait(10s);
    ASSERT_TRUE(end) << "still running";
    EXPECT_EQ(end->code, sig == SIGINT ? 1 : 128 + sig);
    EXPECT_LT(pngs(prog_ / "image"), 150) << "the export of some 180 pages was over before the end";
    EXPECT_NE(drafted().find("3 3 3 3"), std::string::npos) << "the typed text is in no draft";
  }
}

// What is typed into a dialog the moment it is asked for, before it has the keyboard.
class WindowTyping : public WindowEnding {
 protected:
  // The program started on an empty user folder.
  std::unique_ptr<Program> start_fresh() {
    fs::remove_all(user_);
    auto p = start();
    EXPECT_TRUE(p->running());
    return p;
  }
  // Ctrl+`dialog_key` in the main window, then at once the path and Enter; the window.
  std::optional<Window> type_into_dialog(KeySym dialog_key, const fs::path& path) {
    const std::optional<Window> w = main_window();
    if (!w) return w;
    screen_.focus(*w);
    screen_.key(dialog_key, true);
    screen_.type_fast(path.string());
    screen_.key(XK_Return);
    return w;
  }
};

// The path of a score typed at once after Ctrl+O, and Enter, open the score: the keys X still
// sends to the window while the file dialog opens reach the dialog, in their order.
TEST_P(WindowTyping, a_path_typed_right_after_ctrl_o_opens_the_score) {
  const fs::path score = dir_.path() / "typed_open.txt";
  numbra::files::write_bytes(score, "短曲\n曲调:C\n拍号:4/4\nBPM:96\n\n1 2 3 4 | 5 6 7 1 |\n");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const auto p = start_fresh();
    const std::optional<Window> w = type_into_dialog(XK_o, score);
    ASSERT_TRUE(w) << "no window";
    EXPECT_TRUE(wait_until([&] { return screen_.title(*w).find("typed_open") != std::string::npos; }, 20s))
        << "the title stayed " << screen_.title(*w);
  }
}

// The save dialog of a new score (Ctrl+S without a file) takes a path typed at once in place
// of the name it proposes.
TEST_P(WindowTyping, a_path_typed_right_after_ctrl_s_saves_a_new_score_there) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const fs::path target = dir_.path() / ("typed_save" + std::to_string(run) + ".txt");
    const auto p = start_fresh();
    const std::optional<Window> w = type_into_dialog(XK_s, target);
    ASSERT_TRUE(w) << "no window";
    EXPECT_TRUE(wait_until([&] { return fs::exists(target); }, 20s)) << "nothing saved; the title is " << screen_.title(*w);
    EXPECT_TRUE(wait_until([&] { return screen_.title(*w).find(target.stem().string()) != std::string::npos; }, 5s))
        << "the title stayed " << screen_.title(*w);
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, WindowTyping, ::testing::Values("qt", "tk"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Shells, WindowEnding, ::testing::Values("qt", "tk"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
