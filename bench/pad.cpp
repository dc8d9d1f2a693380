// Key-map pad latency and mixing cost.
//   SDL_AUDIODRIVER=disk SDL_DISKAUDIODELAY=0 ./bench_pad
// prints the frames from note_on to the first non-zero sample the device receives, in
// frames and device periods, and the cost of mixing one block of 10 held voices.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "numbra/audio/sound/delta_harmonica_pad.h"

using namespace numbra;
using namespace numbra::audio;

int main() {
  // Each variable is set only when unset, so a caller's own SDL choices stand. By default the disk
  // driver writes to /dev/null with no delay.
  if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "disk", 1);
  if (!std::getenv("SDL_DISKAUDIODELAY")) setenv("SDL_DISKAUDIODELAY", "0", 1);
  if (!std::getenv("SDL_DISKAUDIOFILE")) setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);

  // These are shared with the audio callback thread. `pulled` holds the total frames handed to the
  // device, `first_sound` the absolute index of the first non-zero frame or -1, and `period` the
  // last block size.
  std::atomic<long> pulled{0}, first_sound{-1}, period{0};
  PadEnvironment env = default_pad_environment();
  auto real_open = env.open_device;
  env.open_device = [&](int rate, int ms, int periods, audio::PullFn pull) {
    // Wraps the player's pull: the player fills the block first, and then the frames are counted
    // and scanned. Scanning stops once a sound has been seen.
    return real_open(rate, ms, periods, [&, pull](float* out, long n) {
      pull(out, n);
      period = n;
      const long base = pulled.fetch_add(n);
      if (first_sound.load() < 0)
        for (long i = 0; i < n; ++i)
          if (out[i] != 0.0f) {
            first_sound = base + i;
            break;
          }
    });
  };
  PadTonePlayer pad(env);
  pad.set_keep_alive(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // device running, warm-up done

  const int runs = 20;
  double total_frames = 0, worst = 0;
  for (int r = 0; r < runs; ++r) {
    first_sound = -1;
    // Latency is first_sound minus this count. For example, a press at 44100 pulled frames with
    // sound at frame 44356 gives 256 frames.
    const long at_press = pulled.load();
    // A non-empty result from note_on is treated as a failure.
    if (!pad.note_on(60 + (r % 12)).empty()) {
      std::puts("note_on failed");
      return 1;
    }
    while (first_sound.load() < 0) std::this_thread::yield();
    const double latency = static_cast<double>(first_sound.load() - at_press);
    total_frames += latency;
    worst = std::max(worst, latency);
    pad.note_off();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const double p = static_cast<double>(period.load());
  // The conversion to milliseconds assumes 44100 frames per second.
  std::printf("device period: %.0f frames (%.2f ms)\n", p, p * 1000.0 / 44100.0);
  std::printf("note_on -> first sound: mean %.0f frames (%.2f periods), worst %.0f frames (%.2f periods)\n",
              total_frames / runs, total_frames / runs / p, worst, worst / p);
  pad.stop_all();
  pad.set_keep_alive(false);

  // Mixing cost: 10 held voices, one device period per block.
  PadEnvironment quiet = default_pad_environment();
  // This device starts and closes as a no-op and never pulls on its own, so only the loop below
  // drives the mixer, on this thread.
  quiet.open_device = [](int, int, int, audio::PullFn) -> std::unique_ptr<audio::CallbackDevice> {
    struct Null : audio::CallbackDevice {
      void start() override {}
      void close() override {}
    };
    return std::make_unique<Null>();
  };
  PadTonePlayer mixer(quiet);
  for (int m = 60; m < 70; ++m) mixer.note_on(m);
  // Uses the measured period as the block size, or 256 frames if none was seen.
  const long n = p > 0 ? static_cast<long>(p) : 256;
  std::vector<float> block(static_cast<std::size_t>(n));
  const int blocks = 2000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < blocks; ++i) mixer.pull(block.data(), n);
  const double per_block =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / blocks;
  const double period_s = static_cast<double>(n) / 44100.0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // The share of real time one block costs. For example, 58 us against a 256-frame period of 5.8
  // ms is 1%.
  std::printf("mixing 10 voices: %.1f us per %ld-frame block = %.2f%% of the period\n", per_block * 1e6, n,
              100.0 * per_block / period_s);
  std::printf("peak memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
