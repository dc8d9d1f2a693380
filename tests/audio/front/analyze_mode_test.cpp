/*
 * Runs the analyze command on WAV files synthesized into a per-process temporary folder, then
 * checks the written report, the printed lines and the exit codes. The fixture points the user and
 * cache folders at that folder through environment variables, so runs touch nothing else and a
 * test can see whether a cache folder appeared. Exit 0 comes with a written report, 1 with a bad
 * time text, a missing or unusable file or a failed write, and 2 with missing audio components.
 * The last test holds the analyze, audio check and play check modes to the same message for report
 * paths that cannot be written.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "numbra/audio/front/analyze_mode.h"
#include "numbra/audio/front/check_modes.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

class AnalyzeModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's folders; anything
    // left by an earlier run with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("numbra_analyze_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("NUMBRA_USER_DIR", dir_.c_str(), 1);
    ::setenv("NUMBRA_AUDIO_CACHE_DIR", (dir_ / "cache").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string wav(const std::string& name, const std::vector<float>& samples) {
    const auto p = (dir_ / name).string();
    synth::write_wav(p, samples);
    return p;
  }
  // Clearing the captured output first means each assertion sees only this run's lines; the real
  // component check is the default lookup.
  int run(const AnalyzeModeArgs& args, const ComponentLookup& lookup = component_found) {
    out_.str("");
    return run_analyze_mode(args, out_, lookup);
  }
  fs::path dir_;
  std::ostringstream out_;
};

}  // namespace

TEST_F(AnalyzeModeTest, writes_the_report_beside_the_recording) {
  // The file name holds non-ASCII text and an extra dot; only the last extension is replaced, so
  // the report is named with .take.analysis.json.
  const auto path = wav("波尔卡.take.wav", synth::song({{67, 0}, {60, 0}, {62, 0}, {67, 0}}, 3, 120.0, 4));
  ASSERT_EQ(run({.path = path}), 0) << out_.str();
  const auto report = dir_ / "波尔卡.take.analysis.json";
  ASSERT_TRUE(fs::exists(report));
  const auto text = *files::read_bytes(report);
  const auto j = json::loads(text);
  EXPECT_EQ(j["key"]["label"], "G 大调");
  EXPECT_EQ(j["bpm_int"], 120);
  EXPECT_FALSE(j.contains("waveform"));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");  // indented by two
  EXPECT_NE(text.find("G 大调"), std::string::npos);  // unescaped
  EXPECT_EQ(out_.str(), "分析：G 大调 · 120 BPM · 4/4\n报告：" + report.string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "cache"));  // the command line does not use the cache
}

TEST_F(AnalyzeModeTest, json_start_and_end_options) {
  const auto path = wav("take.wav", synth::song({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 3, 120.0, 4));
  const auto report = dir_ / "out" / "sub" / "r.json";
  // Start "0:02" reads as 2 s and end "20" as 20 s, giving a duration of 18 s; the report's
  // missing parent folders are created on the way.
  ASSERT_EQ(run({.path = path, .json = report.string(), .start = "0:02", .end = "20"}), 0) << out_.str();
  const auto j = json::loads(*files::read_bytes(report));
  EXPECT_EQ(j["start_seconds"], 2.0);
  EXPECT_EQ(j["end_seconds"], 20.0);
  EXPECT_EQ(j["duration"], 18.0);
  // Empty texts count as not given.
  ASSERT_EQ(run({.path = path, .json = report.string(), .start = "", .end = ""}), 0);
  // With no end given, the end falls at the full length of this song, 24 s.
  EXPECT_EQ(json::loads(*files::read_bytes(report))["end_seconds"], 24.0);
}

TEST_F(AnalyzeModeTest, failures_print_an_error_line_and_exit_one) {
  const auto silent = wav("silent.wav", synth::silence(6.0));
  const auto missing = (dir_ / "none.wav").string();
  struct Case {
    AnalyzeModeArgs args;
    std::string line;
  };
  // The first three cases all name a missing file, yet the first two report the time text, so time
  // texts are checked before the file is opened.
  const Case cases[] = {
      {{.path = missing, .start = "1:2:3:4"}, "错误：时间写成 1:23 或 1:02:03，'1:2:3:4' 认不出来"},
      {{.path = missing, .end = "abc"}, "错误：时间只认数字和冒号，'abc' 认不出来"},
      {{.path = missing}, "错误：找不到音频文件：" + missing},
      {{.path = silent},
       "错误：音频几乎无声（调性能量为 0），无法判断调性。\n"
       "常见原因：文件本身是静音、音量极低，或立体声左右声道反相后在混单时抵消。"},
      {{.path = silent, .start = "5.95"}, "错误：silent.wav：片段太短了：0:06 到 0:06 不到 0.1 秒"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 1) << c.line;
    EXPECT_EQ(out_.str(), c.line + "\n");
  }
  // None of the failures leaves a report behind.
  EXPECT_FALSE(fs::exists(dir_ / "silent.analysis.json"));
}

TEST_F(AnalyzeModeTest, missing_components_exit_two_without_a_report) {
  const auto path = wav("take.wav", synth::click_track(120, 4, 6.0));
  // A lookup that finds nothing gives exit code 2 and the install hint, and no report is written.
  EXPECT_EQ(run({.path = path}, [](const Requirement&) { return false; }), 2);
  EXPECT_EQ(out_.str(), std::string("错误：音频依赖没装。\n") + INSTALL_HINT + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "take.analysis.json"));
}

TEST(analyze_mode, default_report_path_replaces_the_extension) {
  // Only the part after the last dot of the file name is replaced; a dot in a folder name or the
  // leading dot of a hidden file is not taken as an extension.
  EXPECT_EQ(default_report_path("/a/b/song.mp3"), "/a/b/song.analysis.json");
  EXPECT_EQ(default_report_path("/a/b.c/song"), "/a/b.c/song.analysis.json");
  EXPECT_EQ(default_report_path("/a/.hidden"), "/a/.hidden.analysis.json");
  EXPECT_EQ(default_report_path("take.tar.wav"), "take.tar.analysis.json");
}

// Every mode that writes a report answers a path it cannot write like an image path: one
// clear line, exit code 1, and the old file (where there is one) left as it was.
TEST_F(AnalyzeModeTest, unwritable_report_paths_fail_with_the_reason_and_exit_one) {
  const auto take = wav("take.wav", synth::song({{67, 0}, {60, 0}, {62, 0}, {67, 0}}, 3, 120.0, 4));
  fs::create_directories(dir_ / "folder");
  files::write_bytes(dir_ / "plain", "a file, not a folder");
  test_support::SmallDisk read_only(64 * 1024, true);
  test_support::SmallDisk full(4096);
  // When the small disks cannot be made, the full-disk case falls back to a plain folder plus a
  // write hook that fails with ENOSPC, and the read-only case is dropped.
  const fs::path full_dir = full.ok() ? full.path() : dir_ / "full";
  // The old file fills the small disk, so rewriting it runs out of space; its size is checked at
  // the end to show it was left as it was.
  files::write_bytes(full_dir / "old.json", std::string(full.ok() ? 4096 : 10, 'o'));  // fills it
  struct Case {
    fs::path report;
    std::string reason;
  };
  std::vector<Case> cases = {
      {dir_ / "folder", system_error_text(EISDIR)},
      {dir_ / "plain" / "r.json", system_error_text(ENOTDIR)},
      {dir_ / (std::string(300, 'r') + ".json"), system_error_text(ENAMETOOLONG)},
      {full_dir / "old.json", system_error_text(ENOSPC)},
  };
  if (read_only.ok()) cases.push_back({read_only.path() / "r.json", system_error_text(EROFS)});
  // Without a real full disk, every write call is made to fail with ENOSPC, so each case here
  // fails to write.
  if (!full.ok())
    files::testing::set_write_call([](int, const void*, std::size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
  for (const Case& c : cases) {
    // All three modes print the same first line; the second line names each mode's own option,
    // --json for analyze and --out for the two check modes.
    const std::string failure = "错误：写不进 " + c.report.string() + " —— " + c.reason + "\n";
    EXPECT_EQ(run({.path = take, .json = c.report.string()}), 1) << c.report;
    EXPECT_EQ(out_.str(), failure + "      换个能写的路径：--json <文件>\n");
    std::ostringstream out;
    EXPECT_EQ(audio_check_mode(take, c.report.string(), {.out = &out}), 1) << c.report;
    EXPECT_EQ(out.str(), failure + "      换个能写的路径：--out <文件>\n");
    out.str("");
    EXPECT_EQ(play_check_mode(take, c.report.string(), {.out = &out}), 1) << c.report;
    EXPECT_EQ(out.str(), failure + "      换个能写的路径：--out <文件>\n");
  }
  // The hook is reset before the files are read back, and so that later tests write normally.
  files::testing::set_write_call(nullptr);
  // A failed write leaves both the old report and the plain file byte for byte as they were.
  EXPECT_EQ(files::read_bytes(full_dir / "old.json")->size(), full.ok() ? 4096u : 10u);
  EXPECT_EQ(*files::read_bytes(dir_ / "plain"), "a file, not a folder");
}
