// The in-process back end: libsndfile reads the file (WAV, FLAC, Ogg, MP3) and its frames are
// mixed down to mono, resampled as they come.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sndfile.h>

#include "numbra/audio/audio.h"
#include "numbra/audio/io/decode_internal.h"
#include "numbra/support/text.h"

namespace numbra::audio::detail {

namespace fs = std::filesystem;

namespace {

struct MemoryFile {
  const std::string* bytes;
  sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes->size()); }
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t size = static_cast<sf_count_t>(m->bytes->size());
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : size;
  sf_count_t next = base + offset;
  if (next < 0) return -1;
  m->pos = std::min(next, size);
  return m->pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t size = static_cast<sf_count_t>(m->bytes->size());
  sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m->pos));
  std::memcpy(ptr, m->bytes->data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

// libsndfile's MPEG decoder (libmpg123) prints its "Note:" and "Warning:" lines on the
// standard error stream and neither library offers a switch to quiet it. Around each call
// into the decoder (and only there, so that what the program itself reports while it
// decodes still reaches the terminal) the stream goes to a memory file; afterwards
// everything else written there meanwhile (another thread's log line) is passed on. One
// call at a time holds it.
class DecoderNotesOff {
 public:
  DecoderNotesOff() : lock_(mutex()) {
    std::fflush(stderr);
    memory_ = ::memfd_create("decoder-notes", MFD_CLOEXEC);
    saved_ = memory_ >= 0 ? ::dup(STDERR_FILENO) : -1;
    if (saved_ < 0 || ::dup2(memory_, STDERR_FILENO) < 0) restore_only();
  }
  ~DecoderNotesOff() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(memory_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    std::string kept;
    for (const std::string& line : text::split(text, "\n"))
      if (!line.empty() && !is_decoder_note(line)) kept += line + "\n";
    if (!kept.empty()) [[maybe_unused]] auto w = ::write(STDERR_FILENO, kept.data(), kept.size());
    restore_only();
  }
  DecoderNotesOff(const DecoderNotesOff&) = delete;
  DecoderNotesOff& operator=(const DecoderNotesOff&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static bool is_decoder_note(std::string_view line) {
    return line.rfind("Note: ", 0) == 0 || line.rfind("Warning: ", 0) == 0 ||
           line.find("libmpg123") != std::string_view::npos;
  }
  void restore_only() {
    if (saved_ >= 0) ::close(saved_);
    if (memory_ >= 0) ::close(memory_);
    saved_ = memory_ = -1;
  }
  std::lock_guard<std::mutex> lock_;
  int memory_ = -1, saved_ = -1;
};

struct SndCloser {
  void operator()(SNDFILE* f) const {
    DecoderNotesOff quiet;
    sf_close(f);
  }
};

// The decoder's failure in the program's words (its own are English and, for a file it
// cannot place, misleading: "File does not exist or is not a regular file").
std::string decoder_failure(int err, std::size_t source_bytes) {
  if (source_bytes == 0) return "文件是空的（0 字节）";
  switch (err) {
    case SF_ERR_UNRECOGNISED_FORMAT:
    case 7: return "认不出音频格式";
    case SF_ERR_SYSTEM: return "读取文件失败";
    case SF_ERR_UNSUPPORTED_ENCODING: return "不支持这种音频编码";
    default: return "音频数据损坏或不完整";
  }
}

// The mean of the channels of `frames` interleaved frames. 16-bit samples are summed as
// integers and scaled once: the same values as summing libsndfile's floats (every step is
// exact), without its conversion of each sample.
void mix_down(const float* in, int ch, std::size_t frames, float* out) {
  if (ch == 1) {
    std::memcpy(out, in, frames * sizeof(float));
    return;
  }
  const float scale = 1.0f / static_cast<float>(ch);
  if (ch == 2) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = (0.0f + in[2 * i] + in[2 * i + 1]) * scale;
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    const float* frame = in + i * static_cast<std::size_t>(ch);
    for (int c = 0; c < ch; ++c) sum += frame[c];
    out[i] = sum * scale;
  }
}

void mix_down(const short* in, int ch, std::size_t frames, float* out) {
  const float scale = (1.0f / static_cast<float>(ch)) * (1.0f / 32768.0f);
  if (ch == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(in[i]) * scale;
  } else if (ch == 2) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(in[2 * i] + in[2 * i + 1]) * scale;
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      int sum = 0;
      const short* frame = in + i * static_cast<std::size_t>(ch);
      for (int c = 0; c < ch; ++c) sum += frame[c];
      out[i] = static_cast<float>(sum) * scale;
    }
  }
}

sf_count_t read_frames(SNDFILE* f, float* buf, sf_count_t n) {
  DecoderNotesOff quiet;
  return sf_readf_float(f, buf, n);
}
sf_count_t read_frames(SNDFILE* f, short* buf, sf_count_t n) {
  DecoderNotesOff quiet;
  return sf_readf_short(f, buf, n);
}

// How many frames to make room for at once. The header's count is a claim (an MP3 says what
// it likes): no more than even silence, compressed as tightly as any format here does it,
// could fill from the file's bytes, and no more than an hour. A longer file still decodes,
// growing its buffer as it goes.
std::size_t frames_to_reserve(const SF_INFO& info, std::size_t source_bytes) {
  if (info.frames <= 0) return 0;
  const std::size_t hour = static_cast<std::size_t>(info.samplerate) * 3600;
  return std::min({static_cast<std::size_t>(info.frames), source_bytes * FRAMES_PER_BYTE, hour});
}

// How many frames the whole file holds once reading stopped early after `read` of them:
// the header's count where the format states it exactly, else what reading on finds (an
// MPEG header's count is an estimate).
template <class Sample>
std::size_t frames_in_all(SNDFILE* file, const SF_INFO& info, std::size_t read, std::vector<Sample>& buf) {
  const bool stated = (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG && info.frames > 0 &&
                      info.frames < SF_COUNT_MAX && static_cast<std::size_t>(info.frames) >= read;
  if (stated) return static_cast<std::size_t>(info.frames);
  const sf_count_t chunk = static_cast<sf_count_t>(buf.size()) / info.channels;
  for (sf_count_t got; (got = read_frames(file, buf.data(), chunk)) > 0;) read += static_cast<std::size_t>(got);
  return read;
}

// Reads until the decoder gives no more frames (MP3 frame counts are estimates) or the
// window is full; resampling runs from the file's start either way, so that the kept
// samples are those of decoding the whole file.
template <class Sample>
WindowedSamples read_window_as(SNDFILE* file, const SF_INFO& info, int sample_rate, std::size_t source_bytes,
                               SampleWindow window) {
  const int ch = info.channels;
  const std::size_t expected = frames_to_reserve(info, source_bytes);
  std::optional<StreamResampler> resampler;
  std::optional<WindowKeeper> mono;
  if (info.samplerate != sample_rate)
    resampler.emplace(info.samplerate, sample_rate, window,
                      kept_to_reserve(resampled_count(expected, info.samplerate, sample_rate), window));
  else
    mono.emplace(window, kept_to_reserve(expected, window));
  constexpr sf_count_t CHUNK = 65536;
  std::vector<Sample> buf(static_cast<std::size_t>(CHUNK * ch));
  std::size_t frames_read = 0;
  bool stopped = false;
  for (;;) {
    sf_count_t got = read_frames(file, buf.data(), CHUNK);
    if (got <= 0) break;
    const auto n = static_cast<std::size_t>(got);
    frames_read += n;
    if (resampler) {
      std::vector<float> chunk = resampler->spare();
      chunk.resize(n);
      mix_down(buf.data(), ch, n, chunk.data());
      resampler->push(std::move(chunk));
    } else {
      mono->add_with(n, [&](std::size_t off, std::size_t count, float* out) {
        mix_down(buf.data() + off * static_cast<std::size_t>(ch), ch, count, out);
      });
    }
    if (resampler ? resampler->full() : mono->full()) {
      stopped = true;
      break;
    }
  }
  int err = sf_error(file);
  if (err != SF_ERR_NO_ERROR && frames_read == 0) throw std::runtime_error(decoder_failure(err, source_bytes));
  WindowedSamples out =
      resampler ? resampler->take(sample_rate) : WindowedSamples{mono->take(), mono->seen(), sample_rate};
  if (stopped) {
    const std::size_t frames = frames_in_all(file, info, frames_read, buf);
    out.total = resampler ? resampled_count(frames, info.samplerate, sample_rate) : frames;
  }
  return out;
}

WindowedSamples read_window(SNDFILE* raw, const SF_INFO& info, int sample_rate, std::size_t source_bytes,
                            SampleWindow window) {
  std::unique_ptr<SNDFILE, SndCloser> file(raw);
  if (info.channels <= 0 || info.samplerate <= 0) throw std::runtime_error(decoder_failure(-1, source_bytes));
  if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16)
    return read_window_as<short>(file.get(), info, sample_rate, source_bytes, window);
  return read_window_as<float>(file.get(), info, sample_rate, source_bytes, window);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

MonoSamples decode_bytes(const std::string& bytes, int sample_rate) {
  WindowedSamples all = decode_bytes(bytes, sample_rate, SampleWindow{});
  return MonoSamples{std::move(all.samples), all.sample_rate};
}

WindowedSamples decode_bytes(const std::string& bytes, int sample_rate, SampleWindow window) {
  MemoryFile mem{&bytes, 0};
  SF_VIRTUAL_IO vio{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* f = nullptr;
  {
    DecoderNotesOff quiet;
    f = sf_open_virtual(&vio, SFM_READ, &info, &mem);
  }
  if (!f) throw std::runtime_error(decoder_failure(sf_error(nullptr), bytes.size()));
  return read_window(f, info, sample_rate, bytes.size(), window);
}

WindowedSamples decode_path(const std::string& path, int sample_rate, SampleWindow window) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const std::size_t bytes = ec ? std::numeric_limits<std::size_t>::max() / 128 : static_cast<std::size_t>(size);
  SF_INFO info{};
  SNDFILE* f = nullptr;
  {
    DecoderNotesOff quiet;
    f = sf_open(path.c_str(), SFM_READ, &info);
  }
  if (!f) throw std::runtime_error(decoder_failure(sf_error(nullptr), bytes));
  return read_window(f, info, sample_rate, bytes, window);
}

WindowedSamples decode_descriptor(int fd, std::size_t size, int sample_rate, SampleWindow window) {
  SF_INFO info{};
  SNDFILE* f = nullptr;
  {
    DecoderNotesOff quiet;
    f = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  }
  if (!f) throw std::runtime_error(decoder_failure(sf_error(nullptr), size));
  return read_window(f, info, sample_rate, size, window);
}

std::string decoder_version() { return std::string(sf_version_string()) + " + " + resampler_version(); }

namespace {

// A name outside ASCII is never handed to the decoder, whose own opening takes names in the
// system's code page on some systems: the file is opened here and read through its
// descriptor, as it goes.
WindowedSamples decode_opened(const std::string& path, int sample_rate, SampleWindow window) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) decode_failed(path, system_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) decode_failed(path, system_error_text(errno));
  if (st.st_size == 0) throw AudioDecodeError(base_name(path) + " 是空文件（0 字节）", PHASE_DECODE);
  return decode_descriptor(fd, static_cast<std::size_t>(st.st_size), sample_rate, window);
}

}  // namespace

WindowedSamples decode_in_process(const std::string& path, int sample_rate, SampleWindow window) {
  require();
  try {
    if (is_ascii(path)) return decode_path(path, sample_rate, window);
    return decode_opened(path, sample_rate, window);
  } catch (const AudioError&) {
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory(path);
  } catch (const std::exception& e) {
    decode_failed(path, e.what());
  }
}

}  // namespace numbra::audio::detail
