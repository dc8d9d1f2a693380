// Evaluation of key, tempo and metre analysis on rendered songs whose truth is known:
// prints each song's result, the MIREX-weighted key score (same key 1.0, fifth above 0.5,
// relative 0.3, parallel 0.2), tempo Accuracy1 (within 4 %) and Accuracy2 (also at
// ×2, ×1/2, ×3, ×1/3) and the metre accuracy, for the tuning half (odd-numbered songs, the
// only ones to tune rules on) and the held-out half (even-numbered ones).
//   eval_analysis [folder]   renders into the folder (default: a temporary one)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "eval/songs.h"
#include "numbra/audio/analysis/service.h"

namespace fs = std::filesystem;
using numbra::audio::AudioAnalysis;

namespace {

std::vector<songs::Song> song_set() {
  struct Row {
    int tonic;
    bool minor;
    double bpm;
    int bar;
    double cents;
  };
  // Keys spread over the circle, both modes, 66 to 176 BPM, a third of them in 3/4, a few
  // recordings tuned away from A = 440 Hz.
  const Row rows[] = {
      {0, false, 120, 4, 0},   {7, false, 96, 4, 0},    {2, false, 132, 4, -12}, {9, false, 84, 3, 0},
      {4, false, 144, 4, 0},   {11, false, 108, 3, 0},  {5, false, 72, 4, 18},   {10, false, 160, 4, 0},
      {3, false, 100, 3, 0},   {8, false, 126, 4, 0},   {1, false, 90, 4, -25},  {6, false, 150, 3, 0},
      {9, true, 118, 4, 0},    {4, true, 88, 4, 0},     {11, true, 140, 3, 0},   {2, true, 76, 4, 10},
      {7, true, 104, 4, 0},    {0, true, 168, 4, 0},    {5, true, 92, 3, 0},     {10, true, 112, 4, -8},
      {3, true, 66, 4, 0},     {8, true, 136, 3, 0},    {1, true, 124, 4, 0},    {6, true, 176, 4, 0},
  };
  std::vector<songs::Song> out;
  std::uint32_t seed = 11;
  for (const auto& r : rows) {
    songs::Song s;
    s.tonic = r.tonic;
    s.minor = r.minor;
    s.bpm = r.bpm;
    s.beats_per_bar = r.bar;
    s.cents = r.cents;
    s.seconds = 30.0;
    s.seed = seed++;
    char name[64];
    std::snprintf(name, sizeof name, "%02d_%s%s_%g_%d-4.wav", static_cast<int>(out.size() + 1),
                  s.minor ? "m" : "M", std::to_string(s.tonic).c_str(), s.bpm, s.beats_per_bar);
    s.name = name;
    out.push_back(s);
  }
  return out;
}

double mirex_key_score(const songs::Song& truth, const AudioAnalysis& a) {
  const int ref = truth.tonic;
  const int est = a.key.tonic;
  const bool est_minor = a.key.mode == "minor";
  const int d = ((est - ref) % 12 + 12) % 12;
  if (est_minor == truth.minor && d == 0) return 1.0;
  if (est_minor == truth.minor && d == 7) return 0.5;
  if (!truth.minor && est_minor && d == 9) return 0.3;
  if (truth.minor && !est_minor && d == 3) return 0.3;
  if (est_minor != truth.minor && d == 0) return 0.2;
  return 0.0;
}

bool within(double est, double ref, double tol = 0.04) { return std::abs(est - ref) <= tol * ref; }

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("numbra_eval_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto set = song_set();
  struct Figures {
    double key_total = 0.0;
    int songs = 0, acc1 = 0, acc2 = 0, metre = 0, failed = 0;
  } halves[2];
  std::printf("%-4s %-22s %-8s %-8s %6s %7s %6s %5s %5s %6s\n", "half", "song", "key", "found", "score", "bpm", "found",
              "sig", "found", "cents");
  for (std::size_t i = 0; i < set.size(); ++i) {
    const songs::Song& s = set[i];
    Figures& fig = halves[i % 2];  // song i + 1: odd numbers tune, even ones are held out
    ++fig.songs;
    const auto path = (dir / s.name).string();
    if (!fs::exists(path) && !songs::write_wav(path, songs::render(s))) {
      std::printf("%s: cannot write\n", path.c_str());
      return 1;
    }
    const std::string truth_key = songs::key_text(s.tonic, s.minor);
    const std::string truth_sig = std::to_string(s.beats_per_bar) + "/4";
    try {
      const auto a = numbra::audio::analyze_file(path);
      const double ks = mirex_key_score(s, a);
      fig.key_total += ks;
      const bool a1 = within(a.bpm, s.bpm);
      const bool a2 = a1 || within(a.bpm, 2 * s.bpm) || within(a.bpm, s.bpm / 2) || within(a.bpm, 3 * s.bpm) ||
                      within(a.bpm, s.bpm / 3);
      fig.acc1 += a1;
      fig.acc2 += a2;
      fig.metre += a.time_signature == truth_sig;
      std::printf("%-4s %-22s %-8s %-8s %6.1f %7.1f %6.2f %5s %5s %+6.1f\n", i % 2 ? "held" : "tune", s.name.c_str(),
                  truth_key.c_str(), a.key.label.c_str(), ks, s.bpm, a.bpm, truth_sig.c_str(), a.time_signature.c_str(),
                  a.tuning_cents);
    } catch (const std::exception& e) {
      ++fig.failed;
      std::printf("%-4s %-22s failed: %s\n", i % 2 ? "held" : "tune", s.name.c_str(), e.what());
    }
  }
  auto row = [&](const char* what, auto value) {
    std::printf("%-28s %-14s %-14s\n", what, value(halves[0]).c_str(), value(halves[1]).c_str());
  };
  auto share = [](double x, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", n > 0 ? x / n : 0.0);
    return std::string(buf);
  };
  std::printf("\n%-28s %-14s %-14s\n", "", "tuning half", "held-out half");
  row("recordings (failed)", [](const Figures& f) { return std::to_string(f.songs) + " (" + std::to_string(f.failed) + ")"; });
  row("key (MIREX weighted)", [&](const Figures& f) { return share(f.key_total, f.songs); });
  row("tempo Accuracy1", [&](const Figures& f) { return share(f.acc1, f.songs); });
  row("tempo Accuracy2", [&](const Figures& f) { return share(f.acc2, f.songs); });
  row("metre accuracy", [&](const Figures& f) { return share(f.metre, f.songs); });
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
