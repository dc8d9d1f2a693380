#include "numbra/audio/io/device.h"

#include <cstring>
#include <string>

#include "numbra/audio/io/player.h"
#include "numbra/audio/sdl_api.h"
#include "numbra/support/errors.h"

namespace numbra::audio {

OutputDevice::~OutputDevice() = default;

void OutputDevice::start(std::shared_ptr<PullSource> source) {
  std::lock_guard lock(lifecycle_);
  if (closed_) return;  // stopped between publishing and starting: never touch it
  do_start(std::move(source));
}

void OutputDevice::close() {
  std::lock_guard lock(lifecycle_);
  if (closed_) return;
  closed_ = true;
  try {
    do_close();
  } catch (...) {
    // a failure to close is ignored
  }
}

bool OutputDevice::closed() const {
  std::lock_guard lock(lifecycle_);
  return closed_;
}

namespace {

// Serialises SDL's audio set-up, device opening and closing for every device in the process.
std::mutex& sdl_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: late workers may still use it
  return *m;
}

// Opens the default output as float32 with `samples` frames per callback.
SDL_AudioDeviceID open_sdl_device(int rate, int channels, Uint16 samples, SDL_AudioCallback callback, void* user) {
  std::lock_guard lock(sdl_mutex());
  const SdlApi& sdl = sdl_api();
  if (!sdl.WasInit(SDL_INIT_AUDIO) && sdl.InitSubSystem(SDL_INIT_AUDIO) != 0)
    throw RuntimeError(std::string("SDL audio: ") + sdl.GetError());
  SDL_AudioSpec want{};
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(channels);
  want.samples = samples;
  want.callback = callback;
  want.userdata = user;
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID id = sdl.OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) throw RuntimeError(std::string("SDL audio: ") + sdl.GetError());
  return id;
}

void close_sdl_device(SDL_AudioDeviceID id) {
  std::lock_guard lock(sdl_mutex());
  sdl_api().CloseAudioDevice(id);  // waits for a running callback
}

class SdlDevice final : public OutputDevice {
 public:
  SdlDevice(int channels, int sample_rate) : channels_(channels) {
    // The buffer length spread over DEVICE_PERIODS callbacks, each a power of two in frames,
    // so that the position (counted per block) moves in steps shorter than a UI poll.
    Uint16 samples = 256;
    while (samples < 16384 && samples * 2L * 1000 * DEVICE_PERIODS <= static_cast<long>(sample_rate) * DEVICE_BUFFER_MS)
      samples *= 2;
    id_ = open_sdl_device(sample_rate, channels, samples, &SdlDevice::callback, this);
  }
  ~SdlDevice() override { close(); }

 protected:
  void do_start(std::shared_ptr<PullSource> source) override {
    sdl_api().LockAudioDevice(id_);
    source_ = std::move(source);
    sdl_api().UnlockAudioDevice(id_);
    sdl_api().PauseAudioDevice(id_, 0);
  }
  void do_close() override {
    close_sdl_device(id_);
    source_.reset();
  }

 private:
  static void callback(void* user, Uint8* stream, int len) {
    auto* self = static_cast<SdlDevice*>(user);
    long frames = len / static_cast<long>(sizeof(float) * static_cast<std::size_t>(self->channels_));
    auto* out = reinterpret_cast<float*>(stream);
    if (!self->source_ || self->channels_ != 1) {
      std::memset(stream, 0, static_cast<std::size_t>(len));
      return;
    }
    self->source_->pull(out, frames);
  }

  SDL_AudioDeviceID id_ = 0;
  int channels_ = 1;
  std::shared_ptr<PullSource> source_;
};

class SdlCallbackDevice final : public CallbackDevice {
 public:
  SdlCallbackDevice(int rate, int buffer_ms, int periods, PullFn pull) : pull_(std::move(pull)) {
    // One period per callback: the largest power of two within buffer / periods.
    const long period = static_cast<long>(rate) * buffer_ms / 1000 / (periods > 0 ? periods : 1);
    Uint16 samples = 64;
    while (samples < 16384 && samples * 2L <= period) samples = static_cast<Uint16>(samples * 2);
    id_ = open_sdl_device(rate, 1, samples, &SdlCallbackDevice::callback, this);
  }
  ~SdlCallbackDevice() override { close(); }

  void start() override {
    std::lock_guard lock(mu_);
    if (id_ != 0) sdl_api().PauseAudioDevice(id_, 0);
  }
  void close() override {
    std::lock_guard lock(mu_);
    if (id_ == 0) return;
    close_sdl_device(id_);
    id_ = 0;
  }

 private:
  static void callback(void* user, Uint8* stream, int len) {
    auto* self = static_cast<SdlCallbackDevice*>(user);
    const long frames = len / static_cast<long>(sizeof(float));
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

std::shared_ptr<OutputDevice> open_default_device(SampleFormat, int channels, int sample_rate) {
  return std::make_shared<SdlDevice>(channels, sample_rate);
}

std::unique_ptr<CallbackDevice> open_callback_device(int sample_rate, int buffer_ms, int periods, PullFn pull) {
  return std::make_unique<SdlCallbackDevice>(sample_rate, buffer_ms, periods, std::move(pull));
}

}  // namespace numbra::audio
