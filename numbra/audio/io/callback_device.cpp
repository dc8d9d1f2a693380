/*
 * Opens the default SDL2 output for mono float32 at the given rate, and SDL's audio thread calls
 * the PullFn for each block. A process-wide mutex serialises initialising the audio subsystem,
 * opening devices and closing them. The device stays silent until start unpauses it; close, which
 * the destructor also calls, takes the device's own lock and then the shared one before closing.
 */
#include "numbra/audio/io/callback_device.h"

#include <SDL2/SDL.h>

#include <cstring>
#include <mutex>
#include <string>

#include "numbra/support/errors.h"

namespace numbra::audio {
namespace {

std::mutex& open_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: a late close may still use it
  return *m;
}

class SdlCallbackDevice final : public CallbackDevice {
 public:
  SdlCallbackDevice(int rate, int buffer_ms, int periods, PullFn pull) : pull_(std::move(pull)) {
    std::lock_guard lock(open_mutex());
    // The audio subsystem is initialised only the first time; a later device reuses it.
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
      throw RuntimeError(std::string("SDL audio: ") + SDL_GetError());
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    // One period per callback: the largest power of two within buffer / periods.
    const long period = static_cast<long>(rate) * buffer_ms / 1000 / (periods > 0 ? periods : 1);
    Uint16 samples = 64;
    while (samples < 16384 && samples * 2L <= period) samples = static_cast<Uint16>(samples * 2);
    want.samples = samples;
    want.callback = &SdlCallbackDevice::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // With no changes allowed, SDL converts to the requested spec itself, so have is not
    // consulted.
    id_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id_ == 0) throw RuntimeError(std::string("SDL audio: ") + SDL_GetError());
  }
  ~SdlCallbackDevice() override { close(); }

  void start() override {
    std::lock_guard lock(mu_);
    // SDL opens a device paused; this starts the callbacks.
    if (id_ != 0) SDL_PauseAudioDevice(id_, 0);
  }
  void close() override {
    std::lock_guard lock(mu_);
    // Closing again is a no-op, so the destructor's close is harmless after an explicit one.
    if (id_ == 0) return;
    // The lock order is mu_ first, then the open mutex.
    std::lock_guard open_lock(open_mutex());
    SDL_CloseAudioDevice(id_);  // waits for a running callback
    id_ = 0;
  }

 private:
  static void callback(void* user, Uint8* stream, int len) {
    auto* self = static_cast<SdlCallbackDevice*>(user);
    // The stream is mono float32, so each frame is one float: len bytes divided by 4.
    const long frames = len / static_cast<long>(sizeof(float));
    // Without a pull function the block is filled with silence.
    if (!self->pull_) {
      std::memset(stream, 0, static_cast<std::size_t>(len));
      return;
    }
    self->pull_(reinterpret_cast<float*>(stream), frames);
  }

  std::mutex mu_;
  SDL_AudioDeviceID id_ = 0;
  PullFn pull_;
};

}  // namespace

std::unique_ptr<CallbackDevice> open_callback_device(int sample_rate, int buffer_ms, int periods, PullFn pull) {
  return std::make_unique<SdlCallbackDevice>(sample_rate, buffer_ms, periods, std::move(pull));
}

}  // namespace numbra::audio
