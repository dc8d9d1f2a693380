#pragma once
// The one door through which the audio layer gets notes out of a recording: the light
// engine (the Basic Pitch model on ONNX Runtime, in process) or the separately installed
// keyvane engine (a child process with a JSON reply). Neither runtime is loaded until a
// transcription actually runs.
#include "numbra/audio/event.h"
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/transcription/postprocess.h"
#include "numbra/audio/types.h"

namespace numbra::audio {

inline constexpr const char* LIGHT = "light";
inline constexpr const char* KEYVANE = "keyvane";

struct EngineSpec {
  std::string id;
  std::string label;
  std::string kind;  // "inproc" or "sidecar"
  std::vector<std::pair<std::string, std::string>> requires_;  // (install name, component name)
  std::string notes;
};

// In the order of every engine list.
const std::vector<EngineSpec>& engine_specs();
extern const char* const ENGINE_HINT;

// Basic Pitch model constants.
inline constexpr int BP_SAMPLE_RATE = 22050;
inline constexpr int BP_FFT_HOP = 256;
inline constexpr int BP_OVERLAP_FRAMES = 30;
inline constexpr int BP_FPS = 86;
inline constexpr int BP_WINDOW = 43844;
inline constexpr int BP_OVERLAP_SAMPLES = BP_OVERLAP_FRAMES * BP_FFT_HOP;  // 7680
inline constexpr int BP_WINDOW_HOP = BP_WINDOW - BP_OVERLAP_SAMPLES;        // 36164
inline constexpr double BP_MIN_NOTE_MS = 127.7;
inline constexpr int BP_BATCH = 8;
inline constexpr const char* BP_INPUT = "serving_default_input_2:0";
inline constexpr const char* BP_OUTPUT_NOTE = "StatefulPartitionedCall:1";
inline constexpr const char* BP_OUTPUT_ONSET = "StatefulPartitionedCall:2";
inline constexpr const char* MODEL_FILE = "nmp.onnx";
inline constexpr const char* ORT_LIBRARY = "libonnxruntime.so.1";

// The folders searched for the model and the runtime, each laid out like the program's
// folder, in this order: the one named by NUMBRA_DATA_DIR (when set), the program's folder,
// the installed data folder. Tests and benchmarks name their build folder in the variable.
inline constexpr const char* DATA_DIR_ENV = "NUMBRA_DATA_DIR";
std::vector<std::filesystem::path> data_roots();
// The first root holding `relative` as a file.
std::optional<std::filesystem::path> find_data_file(const std::filesystem::path& relative);

// The model as shipped: "numbra/audio/models/nmp.onnx" in the first root that has it, else
// beside the program (where the missing-model message points).
std::filesystem::path model_path();
// The model's path as messages show it, relative to the audio modules' folder.
std::string model_display_path();

using EngineProgress = std::function<void(double)>;

struct TranscribeRequest {
  std::string path;
  std::optional<std::vector<float>> samples;  // given samples win over the path
  std::optional<int> sample_rate;
  std::string engine = LIGHT;
  std::optional<double> max_seconds;
  EngineProgress progress;
  const Event* cancel = nullptr;
  double start_seconds = 0.0;
  std::optional<double> end_seconds;
  // Named engine options: "onset_threshold", "frame_threshold", "min_note_ms".
  std::map<std::string, double> options;
};

Transcription transcribe(const TranscribeRequest& request);

std::vector<std::string> available_engines();
Json describe(const std::string& name = LIGHT);
std::optional<std::filesystem::path> resolve_sidecar();

// Light engine pieces, offered for the benchmark and the tests.
struct Windows {
  std::size_t count = 0;       // number of model windows
  std::size_t padded = 0;      // padded length the window starts run over
  std::size_t n_samples = 0;   // original sample count
};
Windows plan_windows(std::size_t n_samples);
// Fills dst (BP_WINDOW floats) with window k of the samples.
void fill_window(const std::vector<float>& samples, std::size_t k, float* dst);
std::size_t unwrapped_frames(std::size_t n_samples);

// Runs the model over every window and returns the unwrapped note and onset outputs.
// Windows are built batch by batch; progress and cancel as in transcribe.
ModelOutput run_model(const std::vector<float>& samples, const EngineProgress& progress = {},
                      const Event* cancel = nullptr);

// The light engine in its two stages, so that the cheap second can run again on a kept
// output: what the model heard (the samples read at the retuned rate, see retuned_rate) and
// the notes made from that. transcribe runs both.
struct LightHearing {
  ModelOutput output;
  double time_scale = 1.0;     // the rate the model heard over the samples' rate
  double retuned_cents = 0.0;  // how far the samples were raised, 0 when not
  double infer_seconds = 0.0;
};
LightHearing hear_light(const std::vector<float>& samples, int rate, const EngineProgress& progress = {},
                        const Event* cancel = nullptr);
// `options` as TranscribeRequest::options.
Transcription notes_from_hearing(const LightHearing& heard, const std::vector<float>& samples, int rate,
                                 const std::string& path, const std::map<std::string, double>& options,
                                 const Event* cancel = nullptr);

// The model's pitch columns lie on A440's semitones. A band tuned well flat of them splits
// each attack's onset between the note's column and the one below, neither of which then
// starts the note, so it begins only where its sound has grown, often a beat late. Such a
// recording is read at the rate that puts it back on the semitones: this rate for samples at
// `rate` (`cents` and `confidence` as the tuning estimate gives them), the rate itself where
// the tuning lies less than RETUNE_MIN_CENTS flat or is too unsure to act on. A sharp band is
// left alone: the model hears its attacks in their columns, and retuning it loses notes.
inline constexpr double RETUNE_MIN_CENTS = 15.0;
inline constexpr double RETUNE_MIN_CONFIDENCE = 0.5;
int retuned_rate(double cents, double confidence, int rate);

// The keyvane reply read into a transcription (notes, rates, spans); throws AudioError
// for a version other than 1.
Transcription read_keyvane_reply(const Json& reply, int wav_rate, std::size_t n_samples);
// Whether NUMBRA_ORT_ARENA asks for the memory arena.
bool ort_arena_enabled();
// NUMBRA_ORT_THREADS when it is a whole number of at least 1 (at most 64), else
// max(1, min(4, the CPUs of the process's affinity mask)).
int ort_intra_threads();
// max(120, 8 x seconds).
double keyvane_timeout(double seconds);
// The keyvane engine's input: mono 16-bit PCM WAV, samples clipped to -1..1 and cut toward zero.
void write_wav16(const std::filesystem::path& path, const std::vector<float>& samples, int rate);

}  // namespace numbra::audio
