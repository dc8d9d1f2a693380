#pragma once
// The recorded harmonica reeds shipped beside the program: a manifest and one 16-bit
// WAV per note, looked up by sample key or nearest pitch, with process-wide caches.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace numbra::audio {

inline constexpr int ANCHOR_MIDI = 72;
inline constexpr double COMPLETE_RATIO = 0.9;
inline constexpr double DEFAULT_LOOP_START_MS = 60;
inline constexpr std::array<const char*, 21> NATURAL_KEYS = {
    "1,", "2,", "3,", "4,", "5,", "6,", "7,", "1", "2", "3", "4", "5", "6", "7",
    "1'", "2'", "3'", "4'", "5'", "6'", "7'"};
// Harmonica kind -> its required keys (the 21 natural keys for each kind).
const std::vector<std::pair<std::string, std::vector<std::string>>>& required_keys();

struct Pcm {
  std::vector<float> samples;
  int sample_rate = 0;
};

// One recording ready to play.
struct SampleRecording {
  std::string key{};
  std::string path{};
  int midi = ANCHOR_MIDI;
  std::shared_ptr<const std::vector<float>> samples{};  // shared, never modified
  int sample_rate = 0;
  long loop_start = 0;
  long loop_end = 0;
};

// Pitch of a sample key on a C harmonica; ValueError "非法音名：%r" for a malformed key.
int key_midi(std::string_view key);
// "assets/harmonica" in the program's data folder.
std::filesystem::path default_root();
// Samples and rate of a 16-bit PCM WAV (channels averaged), through the PCM cache.
// ValueError "只要 16-bit PCM：%s" for another sample width; reader failures raise too.
std::shared_ptr<const Pcm> load_pcm(const std::filesystem::path& path);

std::optional<SampleRecording> lookup(std::string_view kind, std::string_view key, int shift = 0,
                                 const std::optional<std::filesystem::path>& root = std::nullopt);
std::optional<SampleRecording> lookup_nearest_midi(std::string_view kind, int midi,
                                              const std::optional<std::filesystem::path>& root = std::nullopt);
int prefetch(std::string_view kind, const std::optional<std::filesystem::path>& root = std::nullopt);
// (have, need) over the kind's required keys; (0, 0) for a kind without any.
std::pair<int, int> bank_coverage(std::string_view kind, const std::optional<std::filesystem::path>& root = std::nullopt);
bool bank_complete(std::string_view kind, const std::optional<std::filesystem::path>& root = std::nullopt);
std::string bank_name(std::string_view kind, const std::optional<std::filesystem::path>& root = std::nullopt);
void reset_cache();

namespace detail {
// The sample bank's RIFF/WAV reader over bytes in memory; name is used in messages.
Pcm parse_wav(std::string_view bytes, const std::string& name);
}  // namespace detail

}  // namespace numbra::audio
