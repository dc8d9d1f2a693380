#pragma once
// The analysis cache: one JSON file per analysis in the user folder's "audio_cache" (or
// NUMBRA_AUDIO_CACHE_DIR), keyed by the SHA-1 of everything that can change the result.
// A damaged entry is a miss and never fails an analysis; a failed write only answers false.
//
// Only files named like entries (40 lower-case hexadecimal digits + ".json", and their
// temporaries, ".json.tmp" or the writer's ".json.numbra-XXXXXX.tmp") are ever listed,
// pruned or deleted, so the folder may be shared with other files.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "numbra/audio/types.h"

namespace numbra::audio::cache {

inline constexpr int CACHE_VERSION = 1;
inline constexpr const char* CACHE_DIRNAME = "audio_cache";
inline constexpr int MAX_ENTRIES = 50;
inline constexpr double MAX_AGE_SECONDS = 2592000;  // 30 days
inline constexpr const char* CACHE_ENV = "NUMBRA_AUDIO_CACHE";
inline constexpr const char* CACHE_DIR_ENV = "NUMBRA_AUDIO_CACHE_DIR";

bool enabled();
std::filesystem::path cache_dir();

// The signature map of one analysis. Raises FileNotFoundError / OSError when the recording
// cannot be examined.
Json signature(const std::string& path, const AnalysisOptions& options = {});
// 40 lower-case hexadecimal digits: SHA-1 of the signature with its members sorted.
std::string key_of(const Json& signature);
std::filesystem::path entry_path(const Json& signature);
// True for the file names the cache owns: "<key>.json" (and "<key>.json.tmp" with `tmp`).
bool is_entry_name(const std::string& name, bool tmp = false);

// The cached analysis or absent; never raises.
std::optional<AudioAnalysis> load(const std::string& path, const AnalysisOptions& options);
// With a signature taken earlier (the job takes it when it starts).
std::optional<AudioAnalysis> load_signed(const Json& signature, const std::string& path);
// True when the entry was written; never raises.
bool save(const std::string& path, const AnalysisOptions& options, const AudioAnalysis& analysis);
bool save_signed(const Json& signature, const AudioAnalysis& analysis);

// Removes entries older than MAX_AGE_SECONDS, then the least recently used beyond
// MAX_ENTRIES; returns how many it removed. `now` in seconds since the epoch.
int prune(std::optional<double> now = std::nullopt);
// Removes every entry and left-over temporary file: (entries removed, their bytes).
std::pair<int, long long> clear();
// {"enabled", "dir", "count", "bytes", "oldest", "newest"}.
Json stats();

// The entry object as written: "signature", "saved_at", "analysis", "waveform".
Json entry_of(const Json& signature, const AudioAnalysis& analysis, double saved_at);
// Rebuilds the analysis of an entry; raises ValueError naming the member that is wrong.
AudioAnalysis analysis_from_entry(const Json& entry);

}  // namespace numbra::audio::cache
