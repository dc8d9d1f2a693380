/*
 * Answers which optional audio components exist on this machine and which versions they carry,
 * from the file system and the dynamic loader. `component_found` and `component_version` are the
 * platform lookups. `missing`, `versions`, `require` and `probe` take those lookups as parameters
 * and turn their answers into lists, JSON or an exception. A lookup or version call that throws is
 * counted as "not found" or "no version", so a broken check never stops a report.
 */
#include "numbra/audio/audio.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sndfile.h>
#include <soxr.h>

#include "numbra/audio/sdl_api.h"
#include "numbra/support/json.h"
#include "numbra/support/text.h"

namespace numbra::audio {

const std::vector<Requirement> AUDIO_REQUIREMENTS = {
    {"fftw3", "libfftw3f.so.3", "sample arrays and signal processing"},
    {"libsndfile", "libsndfile.so.1", "decoding of wav, mp3, flac and ogg"},
    {"libsoxr", "libsoxr.so.0", "resampling of decoded audio"},
};
const std::vector<Requirement> OUTPUT_REQUIREMENTS = {
    {"SDL2", "libSDL2-2.0.so.0", "audio output"},
};
const std::vector<Requirement> DRAG_REQUIREMENTS = {
    {"tkdnd", "tkdnd", "dragging audio into the window"},
};
const char* const INSTALL_HINT =
    "sudo apt-get install libfftw3-single3 libsndfile1 libsoxr0 libsdl2-2.0-0 ffmpeg"
    "（从源码构建时：sudo apt-get install libfftw3-dev libsndfile1-dev libsoxr-dev libsdl2-dev）";

namespace {

// Entries of LD_LIBRARY_PATH come first, in their own order, and empty entries are skipped; the
// fixed system folders follow.
std::vector<std::filesystem::path> library_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* env = std::getenv("LD_LIBRARY_PATH"))
    for (const auto& d : text::split(env, ":"))
      if (!d.empty()) dirs.emplace_back(d);
  for (const char* d : {"/usr/local/lib", "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
                        "/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib",
                        "/lib"})
    dirs.emplace_back(d);
  return dirs;
}

std::vector<std::filesystem::path> tcl_dirs() {
  return {"/usr/lib/tcltk/x86_64-linux-gnu", "/usr/lib/tcltk/aarch64-linux-gnu", "/usr/lib/tcltk", "/usr/share/tcltk",
          "/usr/lib/tcltk8.6", "/usr/local/lib"};
}

// The folder of a Tcl package ("tkdnd2.9.3"), or absent.
std::optional<std::filesystem::path> tcl_package_dir(const std::string& name) {
  std::error_code ec;
  for (const auto& dir : tcl_dirs()) {
    // A folder that is absent or unreadable sets `ec` and ends only its own loop. Clearing it
    // afterwards lets the next folder still be searched.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string leaf = it->path().filename().string();
      // Matching is by prefix, and the first matching directory wins. So "tkdnd" matches
      // "tkdnd2.9.3".
      if (text::starts_with(leaf, name) && it->is_directory(ec)) return it->path();
    }
    ec.clear();
  }
  return std::nullopt;
}

// A lookup without ".so" in it names a Tcl package folder rather than a shared object.
bool is_tcl_package(const Requirement& req) { return req.lookup.find(".so") == std::string::npos; }

bool library_loaded(const std::string& soname) {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so nothing new
  // gets loaded. The matching dlclose gives back the reference this call took.
  void* h = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

}  // namespace

// Tcl packages are checked by folder. Libraries count as found if they are already loaded, or else
// if the file exists in any of the library folders.
bool component_found(const Requirement& req) {
  try {
    if (is_tcl_package(req)) return tcl_package_dir(req.lookup).has_value();
    if (library_loaded(req.lookup)) return true;
    std::error_code ec;
    for (const auto& dir : library_dirs())
      if (std::filesystem::exists(dir / req.lookup, ec)) return true;
  } catch (...) {
  }
  return false;
}

std::optional<std::string> component_version(const Requirement& req) {
  try {
    if (!component_found(req)) return std::nullopt;
    if (req.package == "libsndfile") return std::string(sf_version_string());
    if (req.package == "libsoxr") return std::string(soxr_version());
    if (req.package == "SDL2") {
      SDL_version v;
      sdl_api().GetVersion(&v);
      return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    }
    if (req.package == "fftw3") {
      // The version string is read from the already loaded library's `fftwf_version` symbol. A
      // library that is not loaded yields no version.
      void* h = ::dlopen(req.lookup.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (!h) return std::nullopt;
      auto* v = static_cast<const char*>(::dlsym(h, "fftwf_version"));
      std::optional<std::string> out;
      if (v) out = std::string(v);
      ::dlclose(h);
      return out;
    }
    if (is_tcl_package(req)) {
      auto dir = tcl_package_dir(req.lookup);
      if (!dir) return std::nullopt;
      // The version is whatever follows the package name in the folder name: "tkdnd2.9.3" minus
      // "tkdnd" gives "2.9.3". A bare "tkdnd" folder gives no version.
      std::string leaf = dir->filename().string().substr(req.lookup.size());
      if (!leaf.empty()) return leaf;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::vector<std::string> missing(const ComponentLookup& lookup) {
  std::vector<std::string> out;
  // Only AUDIO_REQUIREMENTS decide availability. Output and drag-and-drop components never count
  // as missing here.
  for (const auto& req : AUDIO_REQUIREMENTS) {
    bool found = false;
    try {
      found = lookup(req);
    } catch (...) {
    }
    if (!found) out.push_back(req.package);
  }
  return out;
}

bool is_available(const ComponentLookup& lookup) { return missing(lookup).empty(); }

Json versions(const ComponentLookup& lookup, const VersionLookup& version) {
  Json out = Json::object();
  auto add = [&](const Requirement& req) {
    std::optional<std::string> v;
    try {
      // The version is asked for only after the lookup finds the component. A throw from either
      // call leaves null.
      if (lookup(req)) v = version(req);
    } catch (...) {
      v.reset();
    }
    out[req.package] = json::or_null(v);
  };
  for (const auto& req : AUDIO_REQUIREMENTS) add(req);
  for (const auto& req : DRAG_REQUIREMENTS) add(req);
  return out;
}

void require(const ComponentLookup& lookup) {
  auto gone = missing(lookup);
  if (gone.empty()) return;
  throw AudioUnavailableError("缺少音频依赖：" + text::join_list(gone) + "\n装一下：" + INSTALL_HINT);
}

Json probe(const ComponentLookup& lookup, const VersionLookup& version) {
  Json out = Json::object();
  auto gone = missing(lookup);
  out["available"] = gone.empty();
  out["missing"] = gone;
  out["versions"] = versions(lookup, version);
  bool drag = true;
  for (const auto& req : DRAG_REQUIREMENTS) {
    try {
      // Every drag-and-drop requirement must be found for `drag_drop` to be true. With an empty
      // list it stays true.
      drag = drag && lookup(req);
    } catch (...) {
      drag = false;
    }
  }
  out["drag_drop"] = drag;
  out["install"] = INSTALL_HINT;
  return out;
}

}  // namespace numbra::audio
