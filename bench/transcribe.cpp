// Light-engine transcription of a 30-second recording: the model inference alone and the
// whole draft pipeline (decode, windows, inference, note creation, melody, quantisation,
// chords, text) in the same run, with the process's peak memory; then a 3-minute take drafted
// whole, as a share of its length.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "eval/transcription/roundtrip.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/audio/front/uihelpers.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  using namespace numbra;
  // The model and runtime of this build, unless the caller names others.
  ::setenv(audio::DATA_DIR_ENV, NUMBRA_BUILD_DIR, 0);
  const auto engines = audio::available_engines();
  if (std::find(engines.begin(), engines.end(), "light") == engines.end() || !fs::exists(audio::model_path())) {
    std::fprintf(stderr, "light engine not installed (ONNX Runtime or model missing)\n");
    return 2;
  }
  // 30 s: the score melodies with their accompaniment, one after another.
  std::vector<eval::SourceNote> notes;
  double offset = 0.0;
  while (offset < 30.0)
    for (const eval::Melody& m : eval::accompanied(eval::score_melodies())) {
      double end = 0.0;
      for (const auto& set : {m.notes, m.accompaniment})
        for (eval::SourceNote n : set) {
          n.start += offset;
          if (n.start + n.duration > 30.0) continue;
          notes.push_back(n);
          end = std::max(end, n.start - offset + n.duration);
        }
      offset += end + 0.5;
      if (offset >= 30.0) break;
    }
  std::vector<float> samples = eval::render(notes, 22050, 0.0);
  samples.resize(30 * 22050, 0.0f);
  const fs::path wav = fs::temp_directory_path() / "numbra_bench_transcribe.wav";
  audio::write_wav16(wav, samples, 22050);
  const long base_kib = peak_kib();

  // Session creation is once per process: done before the timings.
  const auto t_session = std::chrono::steady_clock::now();
  audio::run_model(std::vector<float>(22050, 0.0f));
  const double session = since(t_session);

  const int rounds = 5;
  double infer_best = 1e9, pipeline_best = 1e9;
  audio::NumbraDraft draft;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    audio::ModelOutput out = audio::run_model(samples);
    infer_best = std::min(infer_best, since(t0));

    audio::DraftFields f;
    f.bpm = 120;
    audio::DraftRun run;
    run.parse_fn = [](const std::string& text) { audio::parse_draft_text(text); };
    t0 = std::chrono::steady_clock::now();
    draft = audio::draft_from_file(wav.string(), audio::DraftOptions(f), run);
    pipeline_best = std::min(pipeline_best, since(t0));
  }
  fs::remove(wav);

  // A 3-minute take (the 30 s six times over) drafted whole, the tempo's other levels offered
  // as the analysis offers them: the share of the take's length the draft takes.
  std::vector<float> long_take;
  for (int k = 0; k < 6; ++k) long_take.insert(long_take.end(), samples.begin(), samples.end());
  const fs::path long_wav = fs::temp_directory_path() / "numbra_bench_transcribe_3min.wav";
  audio::write_wav16(long_wav, long_take, 22050);
  double long_best = 1e9;
  for (int i = 0; i < 2; ++i) {
    audio::DraftFields f;
    f.bpm = 120;
    f.bpm_candidates = {120, 60, 240};
    f.metre_from_analysis = true;
    audio::DraftRun run;
    run.parse_fn = [](const std::string& text) { audio::parse_draft_text(text); };
    const auto t0 = std::chrono::steady_clock::now();
    audio::draft_from_file(long_wav.string(), audio::DraftOptions(f), run);
    long_best = std::min(long_best, since(t0));
  }
  fs::remove(long_wav);
  std::printf("recording            30.0 s, %zu windows, %d intra-op threads\n",
              audio::plan_windows(samples.size()).count, audio::ort_intra_threads());
  std::printf("session creation     %.3f s (once per process)\n", session);
  std::printf("model inference      %.3f s (best of %d)\n", infer_best, rounds);
  std::printf("whole draft pipeline %.3f s (best of %d)  ratio %.3f\n", pipeline_best, rounds,
              pipeline_best / infer_best);
  std::printf("draft                %s\n", draft.summary().c_str());
  std::printf("3-minute take draft  %.2f s (best of 2), %.1f %% of its length\n", long_best, 100.0 * long_best / 180.0);
  std::printf("peak memory          %.1f MiB (%.1f MiB before the engine)\n", peak_kib() / 1024.0, base_kib / 1024.0);
  return 0;
}
