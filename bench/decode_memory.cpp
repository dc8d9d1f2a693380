// Peak memory of decoding long recordings: 2-hour and 6-hour WAV files (44.1 kHz stereo,
// 16-bit) decoded as the analysis does (22 050 Hz, the 900-second cap) from their start and
// from a span in their middle, in-process, under a non-ASCII name and through ffmpeg. Each
// decode runs in a child process of its own; its peak resident memory and time are printed.
// The files are sparse (silence), so they take no disk space.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "numbra/audio/io/decode.h"

using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

void put_le(unsigned char* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A canonical 44-byte header, then a hole as long as the data it announces.
bool write_sparse_wav(const std::string& path, double seconds) {
  const std::uint32_t rate = 44100, channels = 2, bytes_per_frame = 4;
  const std::uint64_t data = static_cast<std::uint64_t>(seconds * rate) * bytes_per_frame;
  if (data + 36 > 0xffffffffu) return false;
  unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  put_le(h + 4, static_cast<std::uint32_t>(data + 36), 4);
  put_le(h + 22, channels, 2);
  put_le(h + 24, rate, 4);
  put_le(h + 28, rate * bytes_per_frame, 4);
  put_le(h + 32, bytes_per_frame, 2);
  put_le(h + 34, 16, 2);
  std::memcpy(h + 36, "data", 4);
  put_le(h + 40, static_cast<std::uint32_t>(data), 4);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h) &&
                  ::ftruncate(fd, static_cast<off_t>(sizeof h + data)) == 0;
  ::close(fd);
  return ok;
}

struct Case {
  const char* what;
  double start;
  std::optional<double> end;
};

void measure(const std::string& label, const std::string& path, const Case& c) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      const DecodedAudio d = decode_track(path, DEFAULT_SAMPLE_RATE, MAX_SECONDS, c.start, c.end);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("  %-24s %-22s %7.2f s  kept %6.0f s of %6.0f s", label.c_str(), c.what, took, d.duration,
                  d.source_duration);
    } catch (const std::exception& e) {
      std::printf("  %-24s %-22s failed: %s", label.c_str(), c.what, e.what());
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::printf("  peak RSS %5ld MB\n", usage.ru_maxrss / 1024);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "numbra-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::printf("bench_decode_memory: sparse 44.1 kHz stereo WAV, decoded to 22 050 Hz with the 900 s cap\n");
  const bool ffmpeg = find_ffmpeg().has_value();
  const Case cases[] = {{"from the start", 0.0, std::nullopt}, {"span 1:00:00-1:10:00", 3600.0, 4200.0}};
  for (const double hours : {2.0, 6.0}) {
    const std::string wav = (dir / "long.wav").string();
    if (!write_sparse_wav(wav, hours * 3600)) {
      std::printf("  %.0f h: cannot write the file here\n", hours);
      continue;
    }
    std::error_code ec;
    const std::string named = (dir / "长录音.wav").string(), m4a = (dir / "long.m4a").string();
    fs::create_symlink(wav, named, ec);
    fs::create_symlink(wav, m4a, ec);
    char label[64];
    for (const Case& c : cases) {
      std::snprintf(label, sizeof label, "%.0f h, in-process", hours);
      measure(label, wav, c);
    }
    std::snprintf(label, sizeof label, "%.0f h, non-ASCII name", hours);
    measure(label, named, cases[0]);
    // ffmpeg reads the WAV by its content whatever the suffix says.
    std::snprintf(label, sizeof label, "%.0f h, ffmpeg", hours);
    if (ffmpeg) measure(label, m4a, cases[0]);
    fs::remove(named, ec);
    fs::remove(m4a, ec);
    fs::remove(wav, ec);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
