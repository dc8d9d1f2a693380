// On its own: the decoder's header cannot share a unit with the player's.
#include "numbra/audio/io/decode.h"
#include "numbra/gui/analysis_dialog.h"

namespace numbra::gui {

std::vector<std::string> supported_audio_suffixes() {
  return {audio::SUPPORTED_SUFFIXES.begin(), audio::SUPPORTED_SUFFIXES.end()};
}

}  // namespace numbra::gui
