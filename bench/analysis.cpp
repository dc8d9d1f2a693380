// Analysis speed: a 3-minute song (44.1 kHz stereo WAV) decoded to 22 050 Hz mono and
// analysed for tuning, key, tempo and metre. Prints the real-time factor, the time of each
// stage (best of several runs), the first run's total, the peak memory of the process and,
// on the same file in the same run, the time of `aubio tempo`.
//   bench_analysis [recording]   (default: a rendered 3-minute song)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "eval/songs.h"
#include "numbra/audio/io/decode.h"
#include "numbra/audio/analysis/keydetect.h"
#include "numbra/audio/analysis/service.h"
#include "numbra/audio/analysis/tempo.h"

extern char** environ;

using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Renders the song in a child process, so that the figures of this process are the
// analysis alone.
bool render_song(const std::string& path) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    songs::Song s;
    s.tonic = 8;
    s.minor = false;
    s.bpm = 96;
    s.seconds = 180.0;
    s.seed = 5;
    _exit(songs::write_wav(path, songs::render(s)) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Wall-clock seconds of `aubio tempo -i path` with its output discarded, or -1.
double time_aubio(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"aubio", "tempo", "-i", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, "aubio", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

struct Times {
  double decode = 0, tuning = 0, key = 0, tempo = 0;
  double total() const { return decode + tuning + key + tempo; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  fs::path tmp;
  if (argc > 1) {
    path = argv[1];
  } else {
    tmp = fs::temp_directory_path() / ("numbra_bench_analysis_" + std::to_string(getpid()));
    fs::create_directories(tmp);
    path = (tmp / "song_180s.wav").string();
    if (!render_song(path)) {
      std::fprintf(stderr, "cannot render %s\n", path.c_str());
      return 1;
    }
  }
  const long rss_before = peak_rss_kb();

  const int runs = 5;
  Times best{1e9, 1e9, 1e9, 1e9};
  double best_total = 1e9;
  double first_total = 0.0;  // with the process's first touches of memory and transform plans
  double seconds = 0.0;
  AudioAnalysis last;
  for (int r = 0; r < runs; ++r) {
    Times t;
    auto t0 = Clock::now();
    const auto decoded = decode_track(path);
    t.decode = seconds_since(t0);
    seconds = decoded.duration;
    t0 = Clock::now();
    const auto tuning = keydetect::estimate_tuning(decoded.samples, decoded.sample_rate);
    t.tuning = seconds_since(t0);
    t0 = Clock::now();
    const auto key = keydetect::detect_key(decoded.samples, decoded.sample_rate, tuning, 900.0);
    t.key = seconds_since(t0);
    t0 = Clock::now();
    tempo::AnalyzeOptions topt;
    topt.max_seconds = 900.0;
    const auto tm = tempo::analyze(decoded.samples, decoded.sample_rate, topt);
    t.tempo = seconds_since(t0);
    best.decode = std::min(best.decode, t.decode);
    best.tuning = std::min(best.tuning, t.tuning);
    best.key = std::min(best.key, t.key);
    best.tempo = std::min(best.tempo, t.tempo);
    best_total = std::min(best_total, t.total());
    if (r == 0) first_total = t.total();
  }
  // The service end to end (waveform, warnings and records included).
  double service_best = 1e9;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    last = analyze_file(path);
    service_best = std::min(service_best, seconds_since(t0));
  }
  const long rss_after = peak_rss_kb();
  const double aubio = time_aubio(path);

  std::printf("recording: %s (%.1f s)\n", path.c_str(), seconds);
  std::printf("result: %s\n", last.summary().c_str());
  std::printf("stage times (best of %d):\n", runs);
  std::printf("  decode   %8.1f ms\n", best.decode * 1e3);
  std::printf("  tuning   %8.1f ms\n", best.tuning * 1e3);
  std::printf("  key      %8.1f ms\n", best.key * 1e3);
  std::printf("  tempo    %8.1f ms\n", best.tempo * 1e3);
  std::printf("  total    %8.1f ms   real-time factor %.0fx\n", best_total * 1e3, seconds / best_total);
  std::printf("  first run %5.1f ms   real-time factor %.0fx\n", first_total * 1e3, seconds / first_total);
  std::printf("analyze_file end to end: %.1f ms   real-time factor %.0fx\n", service_best * 1e3,
              seconds / service_best);
  std::printf("peak memory: %.1f MB (%.1f MB before decoding)\n", rss_after / 1024.0, rss_before / 1024.0);
  if (aubio >= 0)
    std::printf("aubio tempo on the same file: %.1f ms (%.1fx the time of analyze_file)\n", aubio * 1e3,
                aubio / service_best);
  else
    std::printf("aubio tempo: not available (Debian package aubio-tools)\n");
  if (!tmp.empty()) fs::remove_all(tmp);
  return 0;
}
