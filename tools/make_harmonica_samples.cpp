// Writes the harmonica sample set: one 16-bit mono WAV per note and a manifest.
// The tones come from deterministic additive synthesis of a free reed, so the set is
// our own and the same on every build.
//   make_harmonica_samples <output folder>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "numbra/support/files.h"

namespace fs = std::filesystem;

namespace {

// Each tone is rendered at this rate, and the WAV header states the same rate.
constexpr int RATE = 44100;
// At RATE this comes to 52920 samples, which gives 105840 data bytes per file.
constexpr double LENGTH = 1.2;    // seconds
constexpr double ATTACK = 0.060;  // steady from here on
constexpr double RELEASE_AT = 1.0;
constexpr double PEAK = 0.5;      // -6 dBFS

// Twenty-one keys: the seven scale degrees in three octaves, where a trailing comma lowers the
// octave and an apostrophe raises it.
const char* const NATURALS[] = {"1,", "2,", "3,", "4,", "5,", "6,", "7,", "1", "2", "3", "4",
                                "5",  "6",  "7",  "1'", "2'", "3'", "4'", "5'", "6'", "7'"};

// Maps the first digit (which must be '1' to '7') to its major-scale step above MIDI 72, then
// moves 12 semitones per suffix mark: "5," gives 72 + 7 - 12 = 67, and "1''" gives 72 + 24 = 96.
int key_midi(const std::string& key) {
  static const int semis[] = {0, 2, 4, 5, 7, 9, 11};
  int midi = 72 + semis[key[0] - '1'];
  for (std::size_t i = 1; i < key.size(); ++i) midi += key[i] == '\'' ? 12 : key[i] == ',' ? -12 : 0;
  return midi;
}

// The gain at t seconds rises over the first 60 ms (at t = 0.03 it is 0.5), holds at 1 until
// RELEASE_AT, then falls over the last 0.2 s.
double envelope(double t) {
  if (t < ATTACK) return 0.5 - 0.5 * std::cos(M_PI * t / ATTACK);  // soft rise from zero
  if (t < RELEASE_AT) return 1.0;
  // A natural decay that reaches zero at the file's end.
  const double u = (t - RELEASE_AT) / (LENGTH - RELEASE_AT);
  // u runs from 0 to 1 over the tail, and the half cosine makes the product exactly 0 at u = 1
  // whatever the exponential gives.
  return std::exp(-3.0 * u) * 0.5 * (1.0 + std::cos(M_PI * u));
}

// One reed: odd and even harmonics, brighter on the odd side, rolled off towards 9 kHz.
void add_reed(std::vector<double>& out, double f0, double gain, int seed) {
  // Only harmonics below 9 kHz are added, and the tilt factor falls linearly to zero there; for
  // MIDI 60 (about 261.6 Hz) that is k = 1 to 34.
  for (int k = 1; k * f0 < 9000.0; ++k) {
    // Odd harmonics fall as k^-0.8 and even ones as 0.55/k, so k = 2 starts at 0.275 before the
    // tilt.
    const double amp = gain * (k % 2 ? 1.0 / std::pow(k, 0.8) : 0.55 / k) * (1.0 - k * f0 / 9000.0);
    // The phase is a fixed function of k and the seed, so each run gives identical samples, while
    // a different seed shifts the second reed's phases.
    const double phase = std::fmod(0.7 * k * k + 0.3 * seed, 2 * M_PI);
    const double w = 2 * M_PI * k * f0 / RATE;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += amp * std::sin(w * static_cast<double>(i) + phase);
  }
}

std::vector<std::int16_t> tone(int midi, bool tremolo) {
  const std::size_t n = static_cast<std::size_t>(std::lround(LENGTH * RATE));
  std::vector<double> s(n, 0.0);
  // Equal temperament from A4 = 440 Hz at MIDI 69, so MIDI 72 gives about 523.25 Hz.
  const double f0 = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
  add_reed(s, f0, 1.0, midi);
  // The reed is 9 cents sharp, so at 523.25 Hz the two differ by about 2.7 Hz, which is the beat
  // rate.
  if (tremolo) add_reed(s, f0 * std::pow(2.0, 9.0 / 1200.0), 0.8, midi + 1);  // the beating second reed
  // The largest absolute sample after the envelope; every sample is divided by it so the loudest
  // one lands at PEAK * 32767, about 16384.
  double peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s[i] *= envelope(static_cast<double>(i) / RATE);
    peak = std::max(peak, std::fabs(s[i]));
  }
  std::vector<std::int16_t> pcm(n);
  for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>(std::lround(s[i] / peak * PEAK * 32767.0));
  // The envelope is 0 at t = 0 but not quite at the last sample's time, so both ends are forced to
  // silence.
  pcm.front() = 0;
  pcm.back() = 0;
  return pcm;
}

// RIFF fields are little-endian, so the low byte goes first.
void put32(std::string& f, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& f, std::uint16_t v) {
  f += static_cast<char>(v & 0xff);
  f += static_cast<char>(v >> 8);
}

// A 44-byte PCM header followed by the samples; the RIFF size is 36 + data bytes (the file minus
// its first 8 bytes), the byte rate is RATE * 2 = 88200 and the block align is 2.
bool write_wav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
  std::string f;
  const std::uint32_t bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  f += "RIFF";
  put32(f, 36 + bytes);
  f += "WAVEfmt ";
  put32(f, 16);
  put16(f, 1);  // PCM
  put16(f, 1);  // mono
  put32(f, RATE);
  put32(f, RATE * 2);
  put16(f, 2);
  put16(f, 16);
  f += "data";
  put32(f, bytes);
  // Casting to uint16 keeps the two's-complement bits of negative samples.
  for (std::int16_t v : pcm) put16(f, static_cast<std::uint16_t>(v));
  return numbra::files::write_atomic(path, f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  // The chromatic bank has the 21 naturals plus "1''" (MIDI 96), 22 files in all; the tremolo bank
  // has the naturals without "2,", 20 files.
  std::vector<std::string> chromatic(std::begin(NATURALS), std::end(NATURALS));
  chromatic.push_back("1''");
  std::vector<std::string> tremolo;
  for (const char* k : NATURALS)
    if (std::string(k) != "2,") tremolo.push_back(k);

  // ordered_json keeps insertion order, so the manifest lists chromatic, diatonic and tremolo in
  // the order they are written here.
  nlohmann::ordered_json manifest;
  // Returns false on the first failed write and leaves earlier files on disk; the manifest is then
  // never written.
  auto write_kind = [&](const std::string& kind, const std::vector<std::string>& keys) {
    fs::create_directories(out / kind);
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& key : keys) {
      const int midi = key_midi(key);
      const std::string rel = kind + "/" + key + ".wav";
      if (!write_wav(out / kind / (key + ".wav"), tone(midi, kind == "tremolo"))) return false;
      files[key] = {{"path", rel}, {"midi", midi}};
    }
    manifest["instruments"][kind]["files"] = files;
    return true;
  };
  if (!write_kind("chromatic", chromatic)) return 1;
  // The diatonic instrument gets no files of its own and refers to the chromatic bank.
  manifest["instruments"]["diatonic"] = {{"bank", "chromatic"}};
  if (!write_kind("tremolo", tremolo)) return 1;
  // The manifest comes last, indented by 2 with a trailing newline; the exit codes are 0 on
  // success, 1 on a failed write and 2 on bad usage.
  return numbra::files::write_atomic(out / "manifest.json", manifest.dump(2) + "\n") ? 0 : 1;
}
