/*
 * Tests BufferPlayer, which plays a float buffer through an output device made by a factory. The
 * device pulls blocks through a callback, simulated here by FakeDevice::request, while start,
 * pause, resume, seek, stop and set_volume may arrive from other threads. Opening happens on a
 * worker, so states such as loading, paused, eof, failed and idle are checked while the open is
 * held or fails. Each block's values come from ramp, so the test can see which frames were played.
 * The output is mono at 44100 Hz, so one frame is 1/44100 s.
 */
#include "numbra/audio/io/buffer_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "tests/fixtures/fake_device.h"
#include "numbra/audio/types.h"

using namespace numbra::audio;
using fakes::FakeDevice;
using fakes::FakeFactory;
using fakes::wait_state;

namespace {

// Frame i holds the value (i + 1) / 1e5, so every block shows which frames it carried.
std::vector<float> ramp(long n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i + 1) / 1e5f;
  return v;
}
// The value ramp stores at frame i, used to name expected frames.
float at(long i) { return static_cast<float>(i + 1) / 1e5f; }

// The state is set from another thread, so this waits for it rather than reading it once.
bool is_state(BufferPlayer& p, const char* s) {
  return wait_state(p, [&](const PlayerSnapshot& snap) { return snap.state == s; });
}

}  // namespace

TEST(BufferPlayerCreate, EmptyBufferRaises) {
  try {
    BufferPlayer p({});
    FAIL();
  } catch (const AudioError& e) {
    // An empty buffer is refused at construction, with phase 播放.
    EXPECT_STREQ(e.what(), "没有可播放的样本（合成结果为空）");
    EXPECT_EQ(e.phase(), "播放");
  }
}

TEST(BufferPlayerPull, OneFrameThenSilenceThenEof) {
  FakeFactory f;
  BufferPlayer p({0.5f}, 1.0, f.factory());
  // One mono frame at 44100 Hz lasts 1/44100 s.
  EXPECT_DOUBLE_EQ(p.duration(), 1.0 / 44100);
  p.start();
  auto dev = f.started();
  ASSERT_TRUE(dev);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.rate, 44100);
  // The lone frame comes first, padded with zeros to the size asked, and the player stays playing.
  EXPECT_EQ(dev->request(4), (std::vector<float>{0.5f, 0, 0, 0}));
  EXPECT_EQ(p.snapshot().state, "playing");
  // Only a block with no frames left at all turns the state to eof, with the position at the full
  // duration.
  EXPECT_EQ(dev->request(4), (std::vector<float>(4, 0.0f)));
  auto s = p.snapshot();
  EXPECT_EQ(s.state, "eof");
  EXPECT_DOUBLE_EQ(s.position, p.duration());
  EXPECT_FALSE(s.playing);
}

TEST(BufferPlayerPull, StartPositionIsClamped) {
  FakeFactory f;
  BufferPlayer p(std::vector<float>(3 * 44100, 0.1f), 1.0, f.factory());
  // Starting at 5.0 s in a 3 s buffer clamps to 3.0, and a negative start clamps to 0.
  p.start(5.0);
  EXPECT_EQ(p.snapshot().position, 3.0);
  auto dev = f.started();
  dev->request(100);
  EXPECT_EQ(p.snapshot().state, "eof");
  p.stop();

  BufferPlayer q(ramp(1000), 1.0, f.factory());
  q.start(-1.0);
  EXPECT_EQ(q.snapshot().position, 0.0);
  // Device 1 is q's, since p already opened device 0 from the same factory.
  EXPECT_EQ(f.started(1)->request(2), (std::vector<float>{at(0), at(1)}));
}

TEST(BufferPlayerPull, EveryBlockHasExactlyTheFramesAsked) {
  FakeFactory f;
  BufferPlayer p(ramp(300), 1.0, f.factory());
  p.start();
  auto dev = f.started();
  // The block is padded after frame 299 but still counts as playing.
  auto block = dev->request(441);
  ASSERT_EQ(block.size(), 441u);
  EXPECT_EQ(block[299], at(299));
  EXPECT_TRUE(std::all_of(block.begin() + 300, block.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(p.snapshot().state, "playing");
  // A request for 0 frames is served as one CHUNK_FRAMES block, which has nothing left to play.
  EXPECT_EQ(dev->request(0).size(), static_cast<std::size_t>(CHUNK_FRAMES));  // no usable count
  EXPECT_EQ(p.snapshot().state, "eof");
}

TEST(BufferPlayerPull, PauseLeavesNoGapInTheReadIndex) {
  FakeFactory f;
  BufferPlayer p(ramp(1000), 1.0, f.factory());
  p.start();
  auto dev = f.started();
  EXPECT_EQ(dev->request(2), (std::vector<float>{at(0), at(1)}));
  p.pause();
  EXPECT_EQ(p.snapshot().state, "paused");
  // Paused blocks are silent and don't move the read index, so the position stays at 2 frames and
  // resume continues at frame 2.
  EXPECT_EQ(dev->request(2), (std::vector<float>{0, 0}));
  EXPECT_EQ(dev->request(2), (std::vector<float>{0, 0}));
  EXPECT_DOUBLE_EQ(p.snapshot().position, 2.0 / 44100);
  p.resume();
  EXPECT_EQ(dev->request(2), (std::vector<float>{at(2), at(3)}));
}

TEST(BufferPlayerPull, SeekBetweenRequestsWinsOverAccounting) {
  FakeFactory f;
  BufferPlayer p(ramp(44100), 1.0, f.factory());
  p.start();
  auto dev = f.started();
  dev->request(10);
  // A seek between requests decides the next frame: 100, not the 10 the previous block ended on.
  p.seek(100.0 / 44100);
  EXPECT_EQ(dev->request(2), (std::vector<float>{at(100), at(101)}));
  // Even a seek back to the very frame the block came from is not overwritten.
  p.seek(102.0 / 44100);
  dev->request(2);
  p.seek(102.0 / 44100);
  EXPECT_EQ(dev->request(1), (std::vector<float>{at(102)}));
}

TEST(BufferPlayerPull, SeekAfterEofPausesThenResumePlaysOn) {
  FakeFactory f;
  BufferPlayer p(ramp(10), 1.0, f.factory());
  p.start();
  auto dev = f.started();
  dev->request(10);
  dev->request(10);
  ASSERT_EQ(p.snapshot().state, "eof");
  // A seek after eof pauses at the new position, so the device gets silence until resume.
  p.seek(4.0 / 44100);
  auto s = p.snapshot();
  EXPECT_EQ(s.state, "paused");
  EXPECT_DOUBLE_EQ(s.position, 4.0 / 44100);
  EXPECT_EQ(dev->request(2), (std::vector<float>{0, 0}));
  p.resume();
  EXPECT_EQ(dev->request(2), (std::vector<float>{at(4), at(5)}));
}

TEST(BufferPlayerVolume, ClampedAndAppliedBelowFull) {
  FakeFactory f;
  BufferPlayer p(std::vector<float>(1000, 0.5f), 0.9, f.factory());
  // 1.5 is clamped to full volume, replacing the 0.9 given at construction, so 0.5 stays 0.5; at
  // 0.5 volume the sample becomes 0.25.
  p.set_volume(1.5);
  p.start();
  auto dev = f.started();
  EXPECT_EQ(dev->request(1), (std::vector<float>{0.5f}));
  p.set_volume(0.5);
  EXPECT_EQ(dev->request(1), (std::vector<float>{0.25f}));
  p.set_volume(0.0);
  EXPECT_EQ(dev->request(3), (std::vector<float>{0, 0, 0}));
  dev->request(1);
  EXPECT_DOUBLE_EQ(p.snapshot().position, 5.0 / 44100);  // silent blocks still advance
}

TEST(BufferPlayerStart, NoEffectWhileRunning) {
  FakeFactory f;
  BufferPlayer p(ramp(1000), 1.0, f.factory());
  p.start();
  auto dev = f.started();
  dev->request(5);
  // A start while running or paused is ignored: there is still one device, and the state stays
  // paused.
  p.start(0.01);
  p.pause();
  p.start(0.01);
  EXPECT_EQ(f.count(), 1u);
  EXPECT_EQ(p.snapshot().state, "paused");
}

// A pause right after start lands while the worker is still loading: it must hold.
TEST(BufferPlayerStart, PauseWhileLoadingStartsPausedAndResumeCancelsIt) {
  // Twenty rounds give the pause many chances to land at different points of the load.
  for (int round = 0; round < 20; ++round) {
    FakeFactory f;
    BufferPlayer p(ramp(1000), 1.0, f.factory());
    p.start();
    p.pause();
    EXPECT_EQ(p.snapshot().state, "paused");
    EXPECT_FALSE(p.snapshot().playing);
    auto dev = f.started();
    ASSERT_TRUE(dev);
    // The device is started but the player is held paused, so its first block is silence.
    EXPECT_EQ(dev->request(3), (std::vector<float>(3, 0.0f)));
    EXPECT_EQ(p.snapshot().state, "paused");
    p.resume();
    EXPECT_EQ(dev->request(2), (std::vector<float>{at(0), at(1)}));
  }
  FakeFactory f;
  BufferPlayer p(ramp(1000), 1.0, f.factory());
  p.start();
  p.pause();
  // A resume before the device is ready cancels the pending pause, so the first block plays frame
  // 0.
  p.resume();
  auto dev = f.started();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->request(1), (std::vector<float>{at(0)}));
  EXPECT_EQ(p.snapshot().state, "playing");
}

TEST(BufferPlayerStop, DuringLoadingNeverAttachesTheDevice) {
  FakeFactory f;
  fakes::Latch opening, release;
  // The open signals that it has begun and then blocks, so the stop lands mid-load.
  f.before_open = [&] {
    opening.open();
    release.wait();
  };
  BufferPlayer p(ramp(1000), 1.0, f.factory());
  p.start();
  opening.wait();
  p.stop();
  auto s = p.snapshot();
  // stop returns at once with idle at 0, without waiting for the blocked open.
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.position, 0.0);
  release.open();
  // Once released, the late device is closed once and never started.
  ASSERT_TRUE(f.wait([&] { return f.devices.size() == 1 && f.devices[0]->closes == 1; }));
  EXPECT_EQ(f.devices[0]->starts, 0);
  EXPECT_EQ(p.snapshot().state, "idle");
}

TEST(BufferPlayerFailure, FactoryErrorsBecomeTheFailedText) {
  // Errors other than AudioError become "播放失败：" plus the error's type name and message. An
  // AudioError's text is used as it stands.
  struct Case { std::function<void()> raise; const char* want; } cases[] = {
      {[] { throw numbra::RuntimeError("device busy"); }, "播放失败：RuntimeError: device busy"},
      {[] { throw std::bad_alloc(); }, "播放失败：MemoryError: std::bad_alloc"},
      {[] { throw AudioError("设备不可用", "播放"); }, "设备不可用"},
  };
  for (const auto& c : cases) {
    FakeFactory f;
    f.before_open = c.raise;
    BufferPlayer p(ramp(10), 1.0, f.factory());
    p.start();
    ASSERT_TRUE(is_state(p, "failed"));
    EXPECT_EQ(p.snapshot().error, c.want);
    // A failed player starts again.
    f.before_open = nullptr;
    p.start();
    ASSERT_TRUE(f.started());
    EXPECT_EQ(p.snapshot().error, "");
  }
}

TEST(BufferPlayerFailure, FailedStartAfterAStopIsNotReported) {
  FakeFactory f;
  fakes::Latch in_start, release;
  // The start hook blocks and then throws, so the failure arrives after the stop.
  f.on_start = [&](FakeDevice&) {
    in_start.open();
    release.wait();
    throw numbra::RuntimeError("start failed");
  };
  BufferPlayer p(ramp(10), 1.0, f.factory());
  p.start();
  in_start.wait();
  // stop goes on its own thread because it blocks in close until the start hook returns.
  std::thread stopper([&] { p.stop(); });  // blocks in the device's close until start returns
  // The stop shows idle before the start fails, and the later failure leaves it idle with no
  // error.
  ASSERT_TRUE(is_state(p, "idle"));
  release.open();
  stopper.join();
  ASSERT_TRUE(f.wait([&] { return f.devices[0]->closes == 1; }));
  auto s = p.snapshot();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.error, "");
}

TEST(BufferPlayerStop, StopBetweenPublishAndStartNeverTouchesTheClosedDevice) {
  FakeFactory f;
  BufferPlayer p(ramp(10), 1.0, f.factory());
  p.start();
  auto first = f.started(0);
  first->request(20);
  first->request(20);
  ASSERT_EQ(p.snapshot().state, "eof");
  // The first device is closed after the second is published and before it starts;
  // a stop from there must leave the second device untouched.
  first->on_close = [&](FakeDevice&) { p.stop(); };
  p.start();
  ASSERT_TRUE(f.wait([&] { return f.devices.size() == 2 && f.devices[1]->closes == 1 && first->closes == 1; }));
  // The second device is closed once and never started.
  EXPECT_EQ(f.devices[1]->starts, 0);
  EXPECT_EQ(p.snapshot().state, "idle");
}

TEST(BufferPlayerStop, EarlierDeviceIsClosedOutsideTheLock) {
  FakeFactory f;
  BufferPlayer p(ramp(10), 1.0, f.factory());
  p.start();
  auto first = f.started(0);
  first->request(20);
  first->request(20);
  ASSERT_EQ(p.snapshot().state, "eof");
  // Its callback runs during the close and needs the player's lock: closing under
  // the lock would deadlock here.
  std::vector<float> during_close;
  // This pull runs during close and needs the player's lock. The old source already answers with
  // silence.
  first->on_close = [&](FakeDevice& d) { during_close = d.request(3); };
  p.start();
  auto second = f.started(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(during_close, (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(first->source->ended());  // superseded by the new run
  EXPECT_EQ(second->request(2), (std::vector<float>{at(0), at(1)}));
}

TEST(BufferPlayerThreads, ControlsFromManyThreadsWhileTheCallbackPulls) {
  FakeFactory f;
  // Five seconds of ramp keep the callback from reaching eof while four threads each issue 300
  // mixed controls.
  BufferPlayer p(ramp(44100 * 5), 1.0, f.factory());
  p.start();
  auto dev = f.started();
  std::atomic<bool> done{false};
  std::thread callback([&] {
    while (!done) dev->request(64);
  });
  std::vector<std::thread> controls;
  for (int t = 0; t < 4; ++t) {
    controls.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((i + t) % 5) {
          case 0: p.seek(0.001 * i); break;
          case 1: p.pause(); break;
          case 2: p.resume(); break;
          case 3: p.set_volume(0.1 * (i % 10)); break;
          default: (void)p.snapshot(); break;
        }
      }
    });
  }
  for (auto& t : controls) t.join();
  done = true;
  callback.join();
  // Reaching here without deadlock, then stopping to idle, is the check.
  p.stop();
  EXPECT_EQ(p.snapshot().state, "idle");
}

TEST(BufferPlayerThreads, StartStopCyclesOnTheRealDeviceLeaveItIdle) {
  // SDL's dummy driver paces like a sound card without one.
  BufferPlayer p(std::vector<float>(4410, 0.0f), 0.0);
  for (int i = 0; i < 5; ++i) {
    p.start();
    // Each stop comes from another thread right after start, often while the device is still
    // opening.
    std::thread other([&] { p.stop(); });
    other.join();
  }
  p.start();
  // After the cycles, a full run still plays through to eof.
  ASSERT_TRUE(is_state(p, "eof")) << p.snapshot().state << " " << p.snapshot().error;
  p.stop();
  EXPECT_EQ(p.snapshot().state, "idle");
}
