/*
 * Exercises the two self-check commands. audio_check_mode decodes a file, and play_check_mode
 * plays one. Each writes a JSON report, prints a summary line, and returns 0 on pass, 1 on failure
 * and 2 when components are missing. With no report path, the report lands beside the input as
 * <stem>.audio.json or <stem>.play.json. The options let a test inject the output stream, a
 * component lookup, a device factory and a deadline.
 */
#include "numbra/audio/front/check_modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/fixtures/audio_fixtures.h"
#include "tests/fixtures/fake_device.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"

using namespace numbra::audio;
using fixtures::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A file that can't be read is recorded as a test failure, but the helper still returns an empty
// Json, so the checks that follow fail on values instead of stopping the test.
Json read_json(const std::string& path) {
  auto bytes = numbra::files::read_bytes(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? numbra::json::loads(*bytes) : Json();
}

// Every requirement counts as installed except the fftw3 package, so the mode sees exactly one
// missing component.
ComponentLookup without_numeric() {
  return [](const Requirement& r) { return r.package != "fftw3"; };
}

// getline leaves no empty entry after a final newline, so "a\nb\n" gives two lines, not three.
std::vector<std::string> lines_of(const std::ostringstream& s) {
  std::vector<std::string> out;
  std::istringstream in(s.str());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(AudioCheck, PassesOnAGoodFile) {
  TempDir dir;
  std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(fixtures::write_tone(wav, fixtures::WAV16, 44100, 2, 0.5));
  std::ostringstream out;
  EXPECT_EQ(audio_check_mode(wav, std::nullopt, {.out = &out}), 0);
  const std::string report = dir.file("tone.audio.json");
  // Exactly two lines are expected: the verdict, then the default report path beside the input.
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"音频自检：通过", "报告：" + report}));
  Json j = read_json(report);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The report's keys are expected in this written order, not sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "audio", "probe"}));
  EXPECT_EQ(j["ok"], true);
  // The probe's sample rate is expected to be 22050 even though the tone was written at 44100.
  EXPECT_EQ(j["probe"]["sample_rate"], 22050);
  EXPECT_EQ(j["audio"]["available"], true);
}

TEST(AudioCheck, TextFileNamedMp3FailsWithTheDecoderMessage) {
  TempDir dir;
  std::string fake = dir.file("song.mp3");
  fixtures::write_text(fake, "just some text, no audio frames here\n");
  // Neither out nor out/deeper exists yet, so the mode has to create both folders before writing
  // the report.
  std::string report = dir.file("out/deeper/check.json");
  std::ostringstream out;
  EXPECT_EQ(audio_check_mode(fake, report, {.out = &out}), 1);
  Json j = read_json(report);
  EXPECT_EQ(j["ok"], false);
  EXPECT_THAT(j["error"].get<std::string>(), StartsWith("song.mp3 解码失败："));
  // A decode failure leaves no probe section in the report.
  EXPECT_FALSE(j.contains("probe"));
  EXPECT_THAT(out.str(), StartsWith("音频自检：song.mp3 解码失败："));
}

TEST(AudioCheck, MissingComponentsWriteTheReportAndExitTwo) {
  TempDir dir;
  std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(fixtures::write_tone(wav, fixtures::WAV16, 44100, 1, 0.5));
  std::ostringstream out;
  // Missing components still write the report here, unlike the play check, which writes none.
  EXPECT_EQ(audio_check_mode(wav, std::nullopt, {.out = &out, .lookup = without_numeric()}), 2);
  Json j = read_json(dir.file("tone.audio.json"));
  EXPECT_EQ(j["error"], "缺少音频依赖：fftw3");
  EXPECT_EQ(j["audio"]["missing"], Json::array({"fftw3"}));
  EXPECT_EQ(lines_of(out).front(), "音频自检：缺少音频依赖：fftw3");
}

TEST(PlayCheck, ShortFilePlaysThroughTheRealDevicePath) {
  TempDir dir;
  std::string wav = dir.file("short.wav");
  ASSERT_TRUE(fixtures::write_tone(wav, fixtures::WAV16, 44100, 1, 1.0));
  std::ostringstream out;
  EXPECT_EQ(play_check_mode(wav, std::nullopt, {.out = &out}), 0);
  Json j = read_json(dir.file("short.play.json"));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["seconds"], 0.5);
  auto states = j["states"].get<std::vector<std::string>>();
  auto playing = std::find(states.begin(), states.end(), "playing");
  ASSERT_NE(playing, states.end());
  EXPECT_EQ(states.back(), "eof");
  EXPECT_FALSE(j.contains("error"));
  // The summary lists every state in a bracketed list of quoted names, ending with 'playing',
  // 'eof'.
  EXPECT_THAT(lines_of(out).front(), StartsWith("播放自检：通过（状态机 ["));
  EXPECT_THAT(lines_of(out).front(), HasSubstr("'playing', 'eof']）"));
}

TEST(PlayCheck, MissingFileEndsFailedWithThePlayersText) {
  TempDir dir;
  std::string missing_file = dir.file("gone.wav");
  std::ostringstream out;
  EXPECT_EQ(play_check_mode(missing_file, std::nullopt, {.out = &out}), 1);
  Json j = read_json(dir.file("gone.play.json"));
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["states"].back(), "failed");
  EXPECT_EQ(j["error"], "找不到音频文件：" + missing_file);
  auto states = j["states"].get<std::vector<std::string>>();
  std::string shown = "[";
  // Rebuilds that same list form from the report, so states a and b give "['a', 'b']".
  for (std::size_t i = 0; i < states.size(); ++i) shown += (i ? ", '" : "'") + states[i] + "'";
  shown += "]";
  EXPECT_EQ(lines_of(out).front(), "播放自检：找不到音频文件：" + missing_file + "（状态机 " + shown + "）");
}

TEST(PlayCheck, MissingComponentsPrintTheHintAndWriteNothing) {
  TempDir dir;
  std::string wav = dir.file("tone.wav");
  std::ostringstream out;
  EXPECT_EQ(play_check_mode(wav, std::nullopt, {.out = &out, .lookup = without_numeric()}), 2);
  // Exit 2 prints only the error line and the install hint, and leaves no report file behind.
  EXPECT_EQ(out.str(), std::string("错误：音频依赖没装。\n") + INSTALL_HINT + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("tone.play.json")));
}

TEST(PlayCheck, DeadlineWinsWhenTheStateMachineHangs) {
  TempDir dir;
  std::string wav = dir.file("tone.wav");
  ASSERT_TRUE(fixtures::write_tone(wav, fixtures::WAV16, 44100, 1, 1.0));
  fakes::FakeFactory f;
  fakes::Latch release;
  // The opener blocks until release opens, so the device cannot open within the 0.2 s deadline.
  f.before_open = [&] { release.wait(); };  // the device never opens in time
  std::ostringstream out;
  int code = play_check_mode(wav, std::nullopt, {.out = &out, .device_factory = f.factory(), .deadline_seconds = 0.2});
  // Lets the blocked opener thread finish after the mode has already returned; without this it
  // would wait forever.
  release.open();
  EXPECT_EQ(code, 1);
  Json j = read_json(dir.file("tone.play.json"));
  EXPECT_EQ(j["ok"], false);
  // The deadline passes while the state machine still shows playing; the expected message text is
  // fixed as written.
  EXPECT_EQ(j["error"], "30 秒内状态机没走完（卡在 playing）");
  // The superseded opener closes what it opened and attaches nothing.
  ASSERT_TRUE(f.wait([&] { return f.devices.size() == 1 && f.devices[0]->closes == 1; }));
  // The late device was opened and closed but never started.
  EXPECT_EQ(f.devices[0]->starts, 0);
}
