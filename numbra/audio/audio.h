#pragma once
// Whether the optional audio components are present, which are missing and which
// versions are installed, answered without loading any of them.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

// One optional component: the package name shown to users, the shared object (or Tcl
// package folder) it is looked up by, and what it is for.
struct Requirement {
  std::string package;
  std::string lookup;
  std::string purpose;
};

extern const std::vector<Requirement> AUDIO_REQUIREMENTS;   // numeric component, then the decoders
extern const std::vector<Requirement> OUTPUT_REQUIREMENTS;  // the audio output component
extern const std::vector<Requirement> DRAG_REQUIREMENTS;    // the Tk shell's drag-and-drop extension
extern const char* const INSTALL_HINT;

using ComponentLookup = std::function<bool(const Requirement&)>;
using VersionLookup = std::function<std::optional<std::string>(const Requirement&)>;

// The platform lookup: an already loaded library, else the file in the library folders.
// Never loads anything and never raises.
bool component_found(const Requirement& req);
std::optional<std::string> component_version(const Requirement& req);

std::vector<std::string> missing(const ComponentLookup& lookup = component_found);
bool is_available(const ComponentLookup& lookup = component_found);
// Package name -> version text or null, AUDIO_REQUIREMENTS then DRAG_REQUIREMENTS.
Json versions(const ComponentLookup& lookup = component_found, const VersionLookup& version = component_version);
// Raises AudioUnavailableError naming the missing packages and the install hint.
void require(const ComponentLookup& lookup = component_found);
// {"available", "missing", "versions", "drag_drop", "install"}, built afresh.
Json probe(const ComponentLookup& lookup = component_found, const VersionLookup& version = component_version);

}  // namespace numbra::audio
