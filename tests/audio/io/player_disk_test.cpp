// The real device path end to end: SDL's disk driver writes what the callback delivered.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fixtures/audio_fixtures.h"
#include "tests/fixtures/fake_device.h"
#include "numbra/audio/io/buffer_player.h"
#include "numbra/support/files.h"

using namespace numbra::audio;

TEST(DiskDevice, DeliversTheBufferSampleForSample) {
  fixtures::TempDir dir;
  std::string out = dir.file("device.raw");
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  std::vector<float> buffer(5000);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i % 200) / 400.0f;
  {
    BufferPlayer p(buffer, 0.5);
    p.start();
    ASSERT_TRUE(fakes::wait_state(p, [](const PlayerSnapshot& s) { return s.state == "eof" || s.state == "failed"; }));
    ASSERT_EQ(p.snapshot().state, "eof") << p.snapshot().error;
    p.stop();
  }
  auto bytes = numbra::files::read_bytes(out);
  ASSERT_TRUE(bytes);
  const float* got = reinterpret_cast<const float*>(bytes->data());
  const std::size_t total = bytes->size() / sizeof(float);
  // SDL writes silent periods while the device is still paused between open and start,
  // so the buffer (whose first sample is 0) begins one sample before the first sound.
  std::size_t first = 0;
  while (first < total && got[first] == 0.0f) ++first;
  ASSERT_GE(first, 1u);
  const std::size_t lead = first - 1;
  ASSERT_GE(total, lead + buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_FLOAT_EQ(got[lead + i], buffer[i] * 0.5f) << i;
  // After the end only silence follows.
  for (std::size_t i = lead + buffer.size(); i < total; ++i) ASSERT_EQ(got[i], 0.0f) << i;
}
