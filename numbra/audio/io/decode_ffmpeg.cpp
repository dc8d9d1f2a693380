// The child-process back end: ffmpeg decodes what libsndfile cannot read (M4A, AAC) to
// mono floats at the asked rate on its standard output.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "numbra/audio/io/decode_internal.h"
#include "numbra/support/files.h"
#include "numbra/support/process.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace fs = std::filesystem;

std::optional<std::string> find_ffmpeg() {
  std::error_code ec;
  // The variable wins without any check that the file exists; it is only made absolute and
  // normalised.
  if (const char* env = std::getenv("NUMBRA_FFMPEG"); env && *env) return fs::absolute(env, ec).lexically_normal().string();
  if (auto found = process::which("ffmpeg")) return found;
  // Both names are tried in the program folder, after the search path.
  for (const char* name : {"ffmpeg.exe", "ffmpeg"}) {
    fs::path p = files::program_folder() / name;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

namespace detail {

namespace {

std::string tail_lines(const std::string& err_bytes, std::size_t count) {
  std::string s = text::strip(text::to_utf8(text::to_u32(err_bytes)));
  auto lines = text::splitlines(s);
  std::size_t from = lines.size() > count ? lines.size() - count : 0;
  return text::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
}

}  // namespace

WindowedSamples decode_ffmpeg(const std::string& path, int sample_rate, SampleWindow window) {
  const std::string base = base_name(path);
  const std::string suffix = file_suffix(path);
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    throw AudioDecodeError(
        base + "：解码 " + suffix + " 需要 ffmpeg，但这台机器上没找到 ffmpeg.exe。\n两种办法任选：\n"
            "  1. 从 https://ffmpeg.org/download.html 下载 ffmpeg（Debian/Ubuntu：sudo apt-get install ffmpeg），"
            "把 ffmpeg.exe 放到 PATH 里或程序目录下（也可以把环境变量 NUMBRA_FFMPEG 设成它的路径）；\n"
            "  2. 先用格式转换工具（如 Audacity 或 fre:ac）把文件转成 mp3 或 wav，再拖进来。",
        PHASE_DECODE);
  }
  std::error_code ec;
  // "file:" keeps names such as "pipe:1.m4a" from being read as ffmpeg protocols.
  std::string input = "file:" + fs::absolute(path, ec).string();
  // No video, one channel, at the requested rate, as raw little-endian float32 on standard output.
  std::vector<std::string> argv = {*ffmpeg, "-v",     "error",     "-nostdin", "-i",   input, "-vn",    "-ac",
                                   "1",     "-ar",    std::to_string(sample_rate), "-acodec", "pcm_f32le", "-f",
                                   "f32le", "pipe:1"};
  // The output is read as it comes and only the window's samples are kept (ffmpeg still
  // decodes to the end, which gives the length). Little-endian floats on a little-endian
  // host; one may straddle two reads.
  std::error_code size_ec;
  // A size that cannot be read leaves size_ec set, and nothing is reserved up front.
  const auto bytes = static_cast<std::size_t>(fs::file_size(path, size_ec));
  const std::size_t hour = static_cast<std::size_t>(sample_rate) * 3600;
  // The reserve is the lesser of 64 frames per byte and one hour of samples, narrowed to the
  // window with 4096 spare; for example, a 1,000,000-byte file gives 64,000,000 expected samples.
  WindowKeeper kept(
      window, kept_to_reserve(size_ec ? 0 : std::min(bytes * FRAMES_PER_BYTE, hour), window));
  std::size_t received = 0, carried = 0;
  char carry[sizeof(float)];
  // Called for each chunk of output; a float split across chunks waits in carry.
  auto take = [&](const char* data, std::size_t n) {
    received += n;
    // Completes a float left from the last chunk first; for example, with 3 bytes carried, one
    // byte is taken.
    while (carried > 0 && carried < sizeof(float) && n > 0) {
      carry[carried++] = *data++;
      --n;
    }
    // The completed float is added before the chunk's whole floats, which keeps the samples in
    // order.
    if (carried == sizeof(float)) {
      float f;
      std::memcpy(&f, carry, sizeof f);
      kept.add(&f, 1);
      carried = 0;
    }
    const std::size_t whole = n / sizeof(float);
    kept.add_with(whole, [data](std::size_t off, std::size_t count, float* out) {
      std::memcpy(out, data + off * sizeof(float), count * sizeof(float));
    });
    // The 0 to 3 bytes left over wait for the next chunk; any still waiting at exit are dropped.
    for (std::size_t i = whole * sizeof(float); i < n; ++i) carry[carried++] = data[i];
  };
  process::RunResult r;
  try {
    r = process::run(argv, {.timeout_seconds = FFMPEG_TIMEOUT_SECONDS, .cwd = std::nullopt, .on_output = take});
  } catch (const process::StartError& e) {
    // Only a missing executable gets its own message; other start failures pass through unchanged.
    if (e.errno_value() == ENOENT)
      throw AudioDecodeError(base + "：找不到 ffmpeg（" + *ffmpeg + "）。" + e.what(), PHASE_DECODE);
    throw;
  } catch (const std::bad_alloc&) {
    // Running out of memory while the kept samples grow is reported as a recording that is too
    // long.
    out_of_memory(path);
  }
  if (r.timed_out) throw AudioDecodeError(base + "：ffmpeg 解码超时（3 分钟），文件可能损坏。", PHASE_DECODE);
  // Empty output counts as a failure even when the exit code is 0.
  if (r.exit_code != 0 || received == 0) {
    std::string tail = tail_lines(r.err, 3);
    if (tail.empty()) tail = "(无 stderr)";
    throw AudioDecodeError(base + "：ffmpeg 解码失败（exit " + std::to_string(r.exit_code) + "）。\n" + tail +
                               "\n常见原因：文件损坏、受 DRM 保护、或扩展名与实际格式不符。",
                           PHASE_DECODE);
  }
  // seen() counts every sample ffmpeg produced, so the total gives the source length even though
  // only the window was kept.
  return WindowedSamples{kept.take(), kept.seen(), sample_rate};
}

}  // namespace detail

}  // namespace numbra::audio
