#pragma once
// SDL's audio calls, loaded from libSDL2 the first time a device opens. SDL and the desktop
// stack under it (X11, Wayland, PulseAudio, D-Bus) cost a program's start-up tens of
// milliseconds of symbol binding; an image render never opens a device and never pays it.
#include <SDL2/SDL.h>

#include <string>

namespace numbra::audio {

struct SdlApi {
  decltype(&SDL_WasInit) WasInit;
  decltype(&SDL_InitSubSystem) InitSubSystem;
  decltype(&SDL_GetError) GetError;
  decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
  decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
  decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
  decltype(&SDL_LockAudioDevice) LockAudioDevice;
  decltype(&SDL_UnlockAudioDevice) UnlockAudioDevice;
  decltype(&SDL_GetVersion) GetVersion;
};

inline constexpr const char* SDL_LIBRARY = "libSDL2-2.0.so.0";

// The calls, loaded once (thread-safe); RuntimeError naming the library and the loader's
// reason when it or one of the calls is missing.
const SdlApi& sdl_api();

}  // namespace numbra::audio
