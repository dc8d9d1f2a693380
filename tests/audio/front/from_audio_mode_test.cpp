/*
 * Drives run_from_audio_mode, which turns an audio file into a numbered-notation draft text file,
 * and checks draft_file_path, which picks where that file goes. The fixture writes four seconds of
 * silent WAV and a stub transcription reply of eight notes. It points environment variables at the
 * stub engine, that reply and a private user folder. Hooks replace the key/BPM analyzer, which
 * fails by default, and the image render step. Exit codes are 0 for a draft, 1 for a failure
 * during the run and 2 for a missing engine or components.
 */
#include "numbra/audio/front/from_audio_mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "numbra/audio/transcription/engine.h"
#include "numbra/score/scorefile.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;

std::vector<std::string> lines_of(const std::string& s) { return numbra::text::split(s, "\n"); }

class FromAudioMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run side by side from sharing a
    // folder.
    dir_ = fs::temp_directory_path() / ("numbra_from_audio_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    wav_ = dir_ / "take.wav";
    // This is 22050 × 4 samples, four seconds of silence at 22050 Hz; the notes come from the stub
    // reply, not from the audio.
    write_wav16(wav_, std::vector<float>(22050 * 4, 0.0f), 22050);
    Json reply = {{"version", 1}, {"notes", Json::array()}};
    // Pitches 60 to 67 up and back down make C D E F G F E D. Onsets are i × 0.5 s, so 0.0 to 3.5
    // s, and each note lasts 0.45 s.
    const int midis[] = {60, 62, 64, 65, 67, 65, 64, 62};
    for (int i = 0; i < 8; ++i)
      reply["notes"].push_back({{"onset", i * 0.5}, {"offset", i * 0.5 + 0.45}, {"midi", midis[i]},
                                {"velocity", 100}, {"confidence", 0.9}});
    std::ofstream(dir_ / "reply.json") << reply.dump();
    // Each variable lives in env_ until TearDown clears it, so it covers every run in the test.
    env_.emplace_back(std::make_unique<ScopedEnv>("NUMBRA_KEYVANE_ENGINE", KEYVANE_STUB));
    env_.emplace_back(std::make_unique<ScopedEnv>("KEYVANE_STUB_REPLY", (dir_ / "reply.json").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("NUMBRA_USER_DIR", (dir_ / "user").string()));
  }
  void TearDown() override {
    // The variables are dropped before the folder they point into is removed.
    env_.clear();
    fs::remove_all(dir_);
  }
  FromAudioArgs args() {
    FromAudioArgs a;
    a.path = wav_.string();
    a.engine = "keyvane";
    return a;
  }
  // Clearing out_ first means each run's output is checked on its own. By default the analyzer
  // always throws.
  int run(const FromAudioArgs& a, const FromAudioHooks& hooks = failing()) {
    out_.str("");
    return run_from_audio_mode(a, hooks, out_);
  }
  // The thrown AudioError carries the message 分析不出来 and the phase 节拍, and the expected output
  // quotes that message.
  static FromAudioHooks failing() {
    FromAudioHooks h;
    h.analyzer = [](const std::string&, const AnalysisOptions&) -> AudioAnalysis {
      throw AudioError("分析不出来", "节拍");
    };
    return h;
  }
  // The analysis always reports tonic 9 in the given mode, 120 BPM, 4/4 and a downbeat at 0 s.
  static FromAudioHooks analysed(const std::string& mode) {
    FromAudioHooks h;
    h.analyzer = [mode](const std::string&, const AnalysisOptions&) {
      AudioAnalysis a;
      a.key.tonic = 9;
      a.key.mode = mode;
      a.bpm_int = 120;
      a.time_signature = "4/4";
      a.downbeat_seconds = 0.0;
      return a;
    };
    return h;
  }
  fs::path dir_, wav_;
  std::ostringstream out_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace

TEST_F(FromAudioMode, MissingComponentsExitTwo) {
  FromAudioHooks h;
  // A lookup that says no requirement is installed gives exit 2 and two lines: the error, then
  // INSTALL_HINT.
  h.lookup = [](const Requirement&) { return false; };
  EXPECT_EQ(run(args(), h), 2);
  EXPECT_EQ(lines_of(out_.str())[0], "错误：音频依赖没装。");
  EXPECT_EQ(lines_of(out_.str())[1], INSTALL_HINT);
}

TEST_F(FromAudioMode, UnavailableEngineNamesTheAvailableOnes) {
  // Dropping the fixture's variables removes the stub engine, so keyvane is unavailable. Only the
  // user folder is set again.
  env_.clear();
  ScopedEnv user("NUMBRA_USER_DIR", (dir_ / "user").string());
  FromAudioArgs a = args();
  EXPECT_EQ(run(a), 2);
  const auto lines = lines_of(out_.str());
  EXPECT_TRUE(numbra::text::starts_with(lines[0], "错误：转谱引擎 keyvane 不可用（可用：")) << lines[0];
  EXPECT_EQ(lines[1], std::string("装一下：") + ENGINE_HINT);
}

TEST_F(FromAudioMode, FailedAnalysisIsFatalOnlyWhenNeeded) {
  FromAudioArgs a = args();
  // A BPM alone still leaves key and metre to the analysis, so its failure is fatal and the run
  // exits 1 with no draft.
  a.bpm = 100;
  EXPECT_EQ(run(a), 1);
  EXPECT_EQ(out_.str(), "错误：先分析调性/BPM 失败：分析不出来\n");

  // With key, metre and BPM all given, the failed analysis only prints a hint, and the draft is
  // built with no offset.
  a.key = "C";
  a.time = "4/4";
  a.bpm = 120;
  EXPECT_EQ(run(a), 0);
  const fs::path file = dir_ / "take.draft.txt";
  // Eight notes 0.5 s apart at 120 BPM are eight quarter notes, which fill exactly two 4/4 bars:
  // "2 小节 · 8 音".
  EXPECT_EQ(out_.str(), "提示：分析失败（分析不出来），按无偏移生成初稿。\n"
                        "· 转谱（6%）\n· 旋律（78%）\n· 量化（84%）\n· 和声（90%）\n· 成谱（94%）\n"
                        "初稿：" + file.string() + "\n统计：2 小节 · 8 音 · 0 和弦\n");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The header carries the title (the input stem plus 音频初稿), the key, the metre, the BPM and a
  // blank line.
  EXPECT_TRUE(numbra::text::starts_with(text.str(), "take（音频初稿）\n曲调:C\n拍号:4/4\nBPM:120\n\n")) << text.str();
  // A lone stepwise line: no chord marks.
  EXPECT_TRUE(numbra::text::ends_with(text.str(), "\n1 2 3 4 | 5 4 3 2 |\n")) << text.str();
}

TEST_F(FromAudioMode, KeyOptionIsAMajorKeyField) {
  FromAudioArgs a = args();
  // A lowercase "#f" is expected to be written as "#F". The key field stays major even though the
  // analysis says minor.
  a.key = "#f";
  // An out path without an extension gets .txt appended, giving k.txt.
  a.out = (dir_ / "k").string();
  EXPECT_EQ(run(a, analysed("minor")), 0) << out_.str();
  std::ifstream in(dir_ / "k.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("曲调:#F\n"), std::string::npos);
  EXPECT_EQ(text.str().find("小调"), std::string::npos);
  // Without --key the analysed minor key is folded.
  a.key.reset();
  // Tonic 9 minor is folded to its relative major, written as the key field C.
  EXPECT_EQ(run(a, analysed("minor")), 0);
  std::ifstream again(dir_ / "k.txt");
  std::stringstream t2;
  t2 << again.rdbuf();
  EXPECT_NE(t2.str().find("曲调:C\n"), std::string::npos);
}

TEST_F(FromAudioMode, RenderGetsThePrefixWithoutTheDraftSuffix) {
  FromAudioArgs a = args();
  // An out path with an extension is used as the file name as it stands, case included.
  a.out = (dir_ / "take1.NBR").string();
  a.render = true;
  FromAudioHooks h = analysed("major");
  std::optional<std::string> prefix;
  std::string key;
  h.render = [&](const DraftRender& r) {
    prefix = r.out_prefix;
    key = r.key;
    // The eight notes come out as a single line of the score.
    EXPECT_EQ(r.score->lines.size(), 1u);
    return std::vector<std::string>{"/img/a_white.png", "/img/a_black.png"};
  };
  EXPECT_EQ(run(a, h), 0) << out_.str();
  EXPECT_TRUE(fs::exists(dir_ / "take1.NBR"));
  // The render prefix is the out path with its extension stripped.
  EXPECT_EQ(prefix, (dir_ / "take1").string());
  // Tonic 9 major is passed to the render step as key A.
  EXPECT_EQ(key, "A");
  EXPECT_TRUE(numbra::text::ends_with(out_.str(), "Saved: /img/a_white.png\nSaved: /img/a_black.png\n"));
  // An OSError from the render step ends the run with exit 1 and the message 出图失败.
  h.render = [](const DraftRender&) -> std::vector<std::string> { throw numbra::OSError("磁盘满了"); };
  EXPECT_EQ(run(a, h), 1);
  EXPECT_TRUE(numbra::text::ends_with(out_.str(), "错误：出图失败：磁盘满了\n"));
}

TEST_F(FromAudioMode, FolderOutWithUnusableTitle) {
  FromAudioArgs a = args();
  a.out = dir_.string();
  // A folder out path names the file after the title, and "..." cannot become a file name.
  a.title = "...";
  EXPECT_EQ(run(a, analysed("major")), 1);
  std::string expected;
  // The expected text is taken from safe_filename's own error, so the test follows its wording.
  try {
    numbra::safe_filename("...");
  } catch (const numbra::Error& e) {
    expected = std::string("错误：") + e.what() + "\n";
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_TRUE(numbra::text::ends_with(out_.str(), expected)) << out_.str();
}

// The reason is the system's own for each cause, and an older draft stays as it was.
TEST_F(FromAudioMode, UnwritableDraftFileNamesTheRealReason) {
  // A plain file used as a folder in the path makes the system report ENOTDIR.
  numbra::files::write_bytes(dir_ / "plain", "a file, not a folder");
  numbra::files::write_bytes(dir_ / "old.txt", "the older draft");
  struct Case {
    fs::path out;
    std::string reason;
  } cases[] = {
      {dir_ / "plain" / "d.txt", numbra::system_error_text(ENOTDIR)},
      {dir_ / (std::string(300, 'd') + ".txt"), numbra::system_error_text(ENAMETOOLONG)},
      {dir_ / "old.txt", numbra::system_error_text(ENOSPC)},
  };
  for (const Case& c : cases) {
    FromAudioArgs a = args();
    a.key = "C";
    a.time = "4/4";
    a.bpm = 120;
    a.out = c.out.string();
    // Only the full-disk case needs the injected write; the other two fail on the path itself.
    const bool full = c.reason == numbra::system_error_text(ENOSPC);
    if (full)
      // Only the draft's own disk is full (the engine's scratch file still goes through).
      numbra::files::testing::set_write_call([](int fd, const void* data, std::size_t n) -> ssize_t {
        std::error_code ec;
        // Maps the descriptor back to its file name through /proc/self/fd.
        const fs::path name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        // Only writes to files whose names start with "old.txt." fail; the draft is expected to go
        // through such a file. Every other write passes through.
        if (name.filename().string().rfind("old.txt.", 0) != 0) return ::write(fd, data, n);
        errno = ENOSPC;
        return -1;
      });
    EXPECT_EQ(run(a), 1);
    // The hook is removed before the checks, so a failed check cannot leave it in place for later
    // cases.
    numbra::files::testing::set_write_call(nullptr);
    // Each case prints the path, the system's reason and a second line suggesting --out.
    EXPECT_TRUE(numbra::text::ends_with(out_.str(), "错误：写不进 " + c.out.string() + " —— " + c.reason +
                                                       "\n      换个目录：--out <文件或目录>\n"))
        << out_.str();
  }
  // After the full-disk failure, old.txt still holds its earlier contents.
  EXPECT_EQ(*numbra::files::read_bytes(dir_ / "old.txt"), "the older draft");
}

TEST_F(FromAudioMode, BadClockTextStopsBeforeAnything) {
  FromAudioArgs a = args();
  // Four colon-separated parts are rejected before any other work, and the message shows both
  // accepted forms.
  a.start = "1:2:3:4";
  EXPECT_EQ(run(a), 1);
  EXPECT_EQ(out_.str(), "错误：时间写成 1:23 或 1:02:03，'1:2:3:4' 认不出来\n");
}

TEST(DraftFilePath, FollowsOutKinds) {
  fs::path folder = fs::temp_directory_path();
  // With no out path, the draft goes beside the input as <stem>.draft.txt.
  EXPECT_EQ(draft_file_path("/a/song.mp3", std::nullopt, "t"), "/a/song.draft.txt");
  EXPECT_EQ(draft_file_path("/a/song.mp3", "x/take1.Score", "t"), "x/take1.Score");
  // An existing folder gets <title>.txt inside it.
  EXPECT_EQ(draft_file_path("/a/song.mp3", folder.string(), "标题"), (folder / "标题.txt").string());
  EXPECT_EQ(draft_file_path("/a/song.mp3", "x/take", "t"), "x/take.txt");
  // A folder that does not exist yet, named with a trailing separator.
  EXPECT_EQ(draft_file_path("/a/song.mp3", "newdir/", "标题"), "newdir/标题.txt");
  EXPECT_EQ(draft_file_path("/a/song.mp3", "newdir\\", "标题"), "newdir\\标题.txt");
}
