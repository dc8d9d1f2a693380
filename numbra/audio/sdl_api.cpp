/*
 * Binds SDL's audio entry points from the shared library on first use and caches the outcome,
 * failure included, for the rest of the process.
 */
#include "numbra/audio/sdl_api.h"

#include <dlfcn.h>

#include <type_traits>

#include "numbra/support/errors.h"

namespace numbra::audio {

namespace {

struct Loaded {
  SdlApi api{};
  std::string error;
};

Loaded load() {
  Loaded out;
  void* lib = ::dlopen(SDL_LIBRARY, RTLD_NOW | RTLD_LOCAL);  // never closed: devices outlive callers
  if (!lib) {
    const char* why = ::dlerror();
    out.error = std::string("SDL audio: ") + (why ? why : SDL_LIBRARY);
    return out;
  }
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    // Only the first missing symbol is named; later ones stay null, but sdl_api throws whenever an
    // error is recorded, so they are never handed out.
    if (!fn && out.error.empty()) out.error = std::string("SDL audio: ") + SDL_LIBRARY + " has no " + name;
  };
  SdlApi& a = out.api;
  bind(a.WasInit, "SDL_WasInit");
  bind(a.InitSubSystem, "SDL_InitSubSystem");
  bind(a.GetError, "SDL_GetError");
  bind(a.OpenAudioDevice, "SDL_OpenAudioDevice");
  bind(a.CloseAudioDevice, "SDL_CloseAudioDevice");
  bind(a.PauseAudioDevice, "SDL_PauseAudioDevice");
  bind(a.LockAudioDevice, "SDL_LockAudioDevice");
  bind(a.UnlockAudioDevice, "SDL_UnlockAudioDevice");
  bind(a.GetVersion, "SDL_GetVersion");
  return out;
}

}  // namespace

const SdlApi& sdl_api() {
  // A function-local static: load runs once even under concurrent first calls, and every later
  // call sees the same result.
  static const Loaded loaded = load();
  // Each call rethrows the cached failure.
  if (!loaded.error.empty()) throw RuntimeError(loaded.error);
  return loaded.api;
}

}  // namespace numbra::audio
