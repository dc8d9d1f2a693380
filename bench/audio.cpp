// Decoding and rendering speed: a 3-minute stereo MP3 and FLAC decoded and resampled
// to 22 050 Hz mono, and 200 seconds of score events rendered with each timbre.
// Prints the real-time factor of each and the peak memory of the process.
#include <sndfile.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "numbra/audio/io/decode.h"
#include "numbra/audio/sound/sample_bank.h"
#include "numbra/audio/sound/sample_timbre.h"
#include "numbra/audio/sound/synth.h"

using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Writes `seconds` of 44.1 kHz stereo float frames in blocks of 4410 frames (0.1 s). It returns
// false only when sf_open refuses the path or format, and the caller then reports and skips that
// input. For 180 s the 7 938 000 frames are exactly 1800 blocks; any other length is rounded up to
// whole blocks.
bool write_music(const std::string& path, int format, double seconds) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const long frames = static_cast<long>(seconds * 44100);
  std::vector<float> block(2 * 4410);
  unsigned seed = 12345;
  for (long done = 0; done < frames; done += 4410) {
    for (long i = 0; i < 4410; ++i) {
      const double t = static_cast<double>(done + i) / 44100;
      // The pitch steps every half second through 440, 550, 660 and 770 Hz. For example, t = 1.2 s
      // gives fmod(2.4, 4) = 2.4, floored to 2, so 660 Hz.
      const double melody = 0.3 * std::sin(2 * M_PI * (440 + 110 * std::floor(std::fmod(t * 2, 4))) * t);
      // A linear congruential generator with a fixed seed, so every run writes the same noise.
      // Bits 16 to 30 give 0 to 32767, which is scaled to about -1 to 1 and then to an amplitude
      // of 0.02.
      seed = seed * 1103515245u + 12345u;
      const double noise = 0.02 * (static_cast<double>(seed >> 16 & 0x7fff) / 16384.0 - 1.0);
      block[static_cast<std::size_t>(2 * i)] = static_cast<float>(melody + noise);
      // The right channel carries 0.8 of the melody minus the noise, so the two channels differ,
      // and their sum has no noise.
      block[static_cast<std::size_t>(2 * i + 1)] = static_cast<float>(0.8 * melody - noise);
    }
    sf_writef_float(f, block.data(), 4410);
  }
  sf_close(f);
  return true;
}

// Gives one event every 0.25 s while its start is below `seconds`, so 200 s gives 800 events,
// cycling through the ten keys. Every eighth event gets 1.0 as its third value and the others
// 0.24.
std::vector<TimedNoteEvent> score_events(double seconds) {
  // Eighth notes at 120 BPM over the natural keys of the middle and high octaves.
  static const char* keys[] = {"1", "2", "3", "4", "5", "6", "7", "1'", "2'", "3'"};
  std::vector<TimedNoteEvent> events;
  for (int i = 0; i * 0.25 < seconds; ++i) {
    TimedNoteEvent e(key_midi(keys[i % 10]), i * 0.25, (i % 8 == 7) ? 1.0 : 0.24);
    e.harmonica_kind = "chromatic";
    e.sample_key = keys[i % 10];
    events.push_back(e);
  }
  return events;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "numbra-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const double length = 180.0;
  std::printf("bench_audio: decode %.0f s stereo 44.1 kHz to 22 050 Hz mono\n", length);
  // The same synthetic music is written as 16-bit FLAC and as MP3, each through libsndfile.
  struct Input { const char* name; int format; } inputs[] = {
      {"music.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"music.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const auto& in : inputs) {
    const std::string path = (dir / in.name).string();
    if (!write_music(path, in.format, length)) {
      std::printf("  %-11s cannot be written here\n", in.name);
      continue;
    }
    auto t0 = std::chrono::steady_clock::now();
    DecodedAudio d = decode_track(path, 22050, 0.0);
    const double took = seconds_since(t0);
    // The real-time factor divides the source's duration, not the kept samples, by the decode
    // time.
    std::printf("  %-11s %8.3f s  %7.1fx real time  (%zu samples)  peak RSS %ld MB\n", in.name, took,
                d.source_duration / took, d.samples.size(), peak_rss_mb());
  }

  const double score_seconds = 200.0;
  auto events = score_events(score_seconds);
  std::printf("bench_audio: render %.0f s of score (%zu events)\n", score_seconds, events.size());
  struct Render { const char* name; const Timbre* timbre; };
  OscTimbre triangle("triangle"), sine("sine");
  SampleTimbre sampled;
  reset_cache();
  if (!bank_complete("chromatic")) std::printf("  (no sample set at %s: the sampled timbre falls back)\n", default_root().c_str());
  Render renders[] = {{"osc triangle", &triangle}, {"osc sine", &sine}, {"sample", &sampled}};
  for (const auto& r : renders) {
    auto t0 = std::chrono::steady_clock::now();
    auto buf = r.timbre->render(events);
    const double took = seconds_since(t0);
    // The rate is the rendered buffer's length in seconds at SAMPLE_RATE, not score_seconds,
    // divided by the render time.
    std::printf("  %-12s %8.3f s  %7.1fx real time  (%zu samples)  peak RSS %ld MB\n", r.name, took,
                static_cast<double>(buf.size()) / SAMPLE_RATE / took, buf.size(), peak_rss_mb());
  }
  // The error_code overload keeps a failed removal from throwing at exit.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
