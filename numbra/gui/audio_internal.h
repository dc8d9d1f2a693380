#pragma once
// Seams of the Tk audio line for tests: how the dialogs make their jobs, and whether the
// optional audio components count as present.
#include <functional>
#include <memory>
#include <string>

#include "numbra/audio/analysis/job.h"

namespace numbra::audio {
class DraftOptions;
class DraftJob;
}  // namespace numbra::audio

namespace numbra::gui {

struct AudioJobMakers {
  std::function<std::unique_ptr<audio::AudioJob>(const std::string& path, const audio::AnalysisOptions& options,
                                                 bool use_cache)>
      analysis;
  std::function<std::unique_ptr<audio::DraftJob>(const std::string& path, const audio::DraftOptions& options)> draft;
};
AudioJobMakers& audio_job_makers();

// The components probe (audio::is_available by default); an exception counts as missing.
std::function<bool()>& audio_components_probe();
bool audio_components_ready();

}  // namespace numbra::gui
