/*
 * Tests Player through a fake device factory. Each test builds a Player over a generated ramp
 * file, starts it, pulls samples by calling request on the device the factory started, and checks
 * the states and positions in snapshot(). Loading happens after start, so a load failure shows up
 * as state "failed" with error text and no device created, and stop must return without waiting
 * for a slow decoder. The last test uses the default device at zero volume.
 */
#include "numbra/audio/io/player.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/fixtures/audio_fixtures.h"
#include "tests/fixtures/fake_device.h"
#include "numbra/audio/types.h"

using namespace numbra::audio;
using fixtures::TempDir;
using fakes::FakeFactory;
using fakes::wait_state;

namespace {

// Waits through wait_state until the snapshot reports state s.
bool is_state(Player& p, const char* s) {
  return wait_state(p, [&](const PlayerSnapshot& snap) { return snap.state == s; });
}

// Constructs a Player without a factory only to see whether the span is refused at construction.
// Any error must be tagged with the playback phase, and an accepted span returns "(no error)".
std::string creation_error(std::optional<double> start, std::optional<double> end) {
  try {
    Player p("x.wav", start, end);
  } catch (const AudioError& e) {
    EXPECT_EQ(e.phase(), "播放");
    return e.what();
  }
  return "(no error)";
}

// One second of 44.1 kHz samples whose values tell the frame: exact after decoding.
std::string write_ramp(const TempDir& dir, const char* name = "ramp.wav", long frames = 44100) {
  std::vector<float> s(static_cast<std::size_t>(frames));
  // Each sample is (frame mod 1000) / 1000, so a value read from the device names its frame: 0.05
  // is frame 22050 and 0.001 is frame 1.
  for (long i = 0; i < frames; ++i) s[static_cast<std::size_t>(i)] = static_cast<float>(i % 1000) / 1000.0f;
  std::string path = dir.file(name);
  fixtures::write_samples(path, s, 44100);
  return path;
}

}  // namespace

TEST(PlayerCreate, RejectsBadSpansWithGeneralNumbers) {
  EXPECT_EQ(creation_error(2, 2), "播放终点（2 秒）必须晚于起点（2 秒）");
  EXPECT_EQ(creation_error(1.5, 0.5), "播放终点（0.5 秒）必须晚于起点（1.5 秒）");
  EXPECT_EQ(creation_error(-0.25, std::nullopt), "播放起点不能是负数：-0.25 秒");
  // The missing x.wav raises nothing here, so construction checks only the span and the file is
  // not read until loading.
  EXPECT_EQ(creation_error(std::nullopt, 3), "(no error)");
}

TEST(PlayerLoad, PlaysTheWholeFileThroughToEof) {
  TempDir dir;
  std::string path = write_ramp(dir);
  FakeFactory f;
  Player p(path, 0.0, std::nullopt, f.factory());
  EXPECT_EQ(p.snapshot().state, "idle");
  p.set_volume(1.0);
  p.start();
  auto dev = f.started();
  ASSERT_TRUE(dev);
  auto s = p.snapshot();
  EXPECT_EQ(s.state, "playing");
  EXPECT_DOUBLE_EQ(s.duration, 1.0);
  // At volume 1 the second sample is 1/1000. After the whole file has been requested, one more
  // request is needed before the snapshot says eof at position 1.0.
  auto block = dev->request(4);
  EXPECT_NEAR(block[1], 0.001f, 1e-6);
  dev->request(44100);
  dev->request(16);
  s = p.snapshot();
  EXPECT_EQ(s.state, "eof");
  EXPECT_DOUBLE_EQ(s.position, 1.0);
}

TEST(PlayerLoad, SegmentPositionsAreFileSeconds) {
  TempDir dir;
  std::string path = write_ramp(dir);
  FakeFactory f;
  Player p(path, 0.5, 5.0, f.factory());  // the end lies past the file: plays to its end
  p.set_volume(1.0);
  p.start();
  auto dev = f.started();
  auto s = p.snapshot();
  // Duration and position are in file seconds: the segment runs from 0.5 to the file's end at 1.0,
  // not to the requested 5.0.
  EXPECT_DOUBLE_EQ(s.duration, 0.5);
  EXPECT_DOUBLE_EQ(s.position, 0.5);
  auto block = dev->request(2);
  EXPECT_NEAR(block[0], 0.05f, 1e-6);  // frame 22050
  dev->request(441);
  // After the 441-frame request, the position still counts only the first request's two frames.
  EXPECT_DOUBLE_EQ(p.snapshot().position, 0.5 + 2.0 / 44100);
  // Seeks are clamped to the segment: 99 goes to its end and 0 goes to its start at 0.5.
  p.seek(99);
  EXPECT_DOUBLE_EQ(p.snapshot().position, 1.0);
  p.seek(0);
  EXPECT_DOUBLE_EQ(p.snapshot().position, 0.5);
}

TEST(PlayerLoad, FailuresBecomeTheFailedText) {
  TempDir dir;
  std::string ramp = write_ramp(dir);
  std::string text = dir.file("text.wav");
  fixtures::write_text(text, "hello");
  struct Case { std::string path; double start; const char* want_prefix; } cases[] = {
      {"", 0, "找不到音频文件：（空）"},
      {dir.file("missing.wav"), 0, ""},
      {ramp, 2.0, "这段选段里没有音频（起点超出了文件长度）"},
      {text, 0, "播放失败：RuntimeError: "},
  };
  for (const auto& c : cases) {
    FakeFactory f;
    Player p(c.path, c.start, std::nullopt, f.factory());
    p.start();
    ASSERT_TRUE(is_state(p, "failed")) << c.path;
    // An empty want_prefix means the missing-file text with the case's own path. Start 2.0 lies
    // past the one-second ramp, and the text file fails inside the decoder.
    std::string want = *c.want_prefix ? c.want_prefix : "找不到音频文件：" + c.path;
    EXPECT_EQ(p.snapshot().error.substr(0, want.size()), want);
    // A failed load never asks the factory for a device.
    EXPECT_EQ(f.count(), 0u);
  }
}

TEST(PlayerLoad, FfmpegFailureKeepsTheDecodeMessage) {
  TempDir dir;
  std::string m4a = dir.file("song.m4a");
  fixtures::write_text(m4a, "x");
  std::string fake = dir.file("no-ffmpeg");
  ::setenv("NUMBRA_FFMPEG", fake.c_str(), 1);
  FakeFactory f;
  Player p(m4a, 0.0, std::nullopt, f.factory());
  p.start();
  ASSERT_TRUE(is_state(p, "failed"));
  EXPECT_EQ(p.snapshot().error, "song.m4a：找不到 ffmpeg（" + fake + "）。文件或文件夹不存在");
  ::unsetenv("NUMBRA_FFMPEG");
}

TEST(PlayerSeek, IgnoredUntilASegmentIsLoaded) {
  TempDir dir;
  Player p(write_ramp(dir), 0.25);
  // Without start nothing is loaded, so seek leaves the position at the requested start.
  p.seek(0.75);
  EXPECT_EQ(p.snapshot().position, 0.25);
}

TEST(PlayerSeek, AfterEofPausesAndResumeReplaysFromTheStart) {
  TempDir dir;
  FakeFactory f;
  Player p(write_ramp(dir, "short.wav", 100), 0.0, std::nullopt, f.factory());
  p.set_volume(1.0);
  p.start();
  auto dev = f.started();
  // 200 frames exceed the file's 100; the following request is what moves the state to eof.
  dev->request(200);
  dev->request(10);
  ASSERT_EQ(p.snapshot().state, "eof");
  // Seeking after eof pauses instead of playing. Resume restarts from frame 0, so the third sample
  // is 2/1000.
  p.seek(0.0);
  EXPECT_EQ(p.snapshot().state, "paused");
  p.resume();
  auto block = dev->request(3);
  EXPECT_NEAR(block[2], 0.002f, 1e-6);
  EXPECT_EQ(p.snapshot().state, "playing");
}

TEST(PlayerStop, DropsTheSegmentAndReadsTheSegmentStart) {
  TempDir dir;
  FakeFactory f;
  Player p(write_ramp(dir), 0.25, std::nullopt, f.factory());
  p.start();
  auto dev = f.started();
  dev->request(1000);
  dev->request(1);
  // stop closes the device once and moves the position back to the segment start while keeping its
  // duration. The device's source is left ended, so later requests yield zeros.
  p.stop();
  auto s = p.snapshot();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.position, 0.25);
  EXPECT_DOUBLE_EQ(s.duration, 0.75);
  EXPECT_EQ(dev->closes, 1);
  p.seek(0.5);  // no segment any more
  EXPECT_EQ(p.snapshot().position, 0.25);
  EXPECT_EQ(dev->request(4), std::vector<float>(4, 0.0f));
  EXPECT_TRUE(dev->source->ended());
}

TEST(PlayerStop, DuringASlowDecodeReturnsAndTheLateLoaderInstallsNothing) {
  TempDir dir;
  std::string m4a = dir.file("slow.m4a");
  fixtures::write_text(m4a, "x");
  // A decoder that takes a while and then fails: its failure must not reach a stopped player.
  std::string script = dir.file("slow-ffmpeg");
  std::string marker = dir.file("done");
  {
    std::ofstream s(script);
    // The script sleeps one second, creates the marker file, then exits with failure.
    s << "#!/bin/sh\nsleep 1\ntouch '" << marker << "'\nexit 1\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("NUMBRA_FFMPEG", script.c_str(), 1);
  FakeFactory f;
  Player p(m4a, 0.0, std::nullopt, f.factory());
  p.start();
  // playing is already true when start returns, while the decoder is still running.
  EXPECT_TRUE(p.snapshot().playing);
  auto before = std::chrono::steady_clock::now();
  p.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(p.snapshot().state, "idle");
  // Let the decoder finish; the superseded loader then reports nothing.
  while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The extra 200 ms gives the superseded loader time to see the decoder's exit after the marker
  // appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto s = p.snapshot();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(f.count(), 0u);
  ::unsetenv("NUMBRA_FFMPEG");
}

TEST(PlayerRealDevice, SilentHalfSecondReachesEof) {
  TempDir dir;
  Player p(write_ramp(dir), 0.0, 0.5);
  // Zero volume keeps the real device silent, yet the 0.5-second end must still be reached as eof.
  p.set_volume(0.0);
  p.start();
  ASSERT_TRUE(is_state(p, "eof")) << p.snapshot().error;
  EXPECT_DOUBLE_EQ(p.snapshot().position, 0.5);
  p.stop();
}
