#include "numbra/audio/io/decode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>

#include "numbra/audio/audio.h"
#include "numbra/audio/span.h"
#include "numbra/support/files.h"
#include "numbra/support/format.h"
#include "numbra/support/memory.h"
#include "numbra/support/process.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace fs = std::filesystem;

std::string file_suffix(const std::string& path) {
  return text::lower_ascii(fs::path(path).extension().string());
}

bool is_ffmpeg_suffix(std::string_view suffix) {
  return std::find(FFMPEG_SUFFIXES.begin(), FFMPEG_SUFFIXES.end(), suffix) != FFMPEG_SUFFIXES.end();
}

std::optional<std::string> audio_path_problem(const std::string& path, std::string_view empty_as) {
  if (path.empty()) return "找不到音频文件：" + std::string(empty_as);
  if (auto kind = files::non_file_kind(path)) return fmt::format("音频文件不是普通文件（是{}）：{}", *kind, path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "找不到音频文件：" + path;
  return std::nullopt;
}

namespace detail {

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

// Keeps the samples of a stream that fall inside a window and counts all that pass.
class WindowKeeper {
 public:
  WindowKeeper(SampleWindow window, std::size_t reserve) : window_(window) {
    if (reserve > 0) reserve_huge(kept_, reserve);
  }
  // Counts the next n samples of the stream; `fill(offset, count, out)` writes those of them
  // that the window keeps.
  template <class Fill>
  void add_with(std::size_t n, Fill&& fill) {
    const std::size_t lo = std::clamp(window_.first, seen_, seen_ + n) - seen_;
    const std::size_t hi = std::clamp(window_.stop, seen_, seen_ + n) - seen_;
    if (hi > lo) {
      const std::size_t at = kept_.size();
      kept_.resize(at + (hi - lo));
      fill(lo, hi - lo, kept_.data() + at);
    }
    seen_ += n;
  }
  void add(const float* s, std::size_t n) {
    add_with(n, [s](std::size_t off, std::size_t count, float* out) {
      std::memcpy(out, s + off, count * sizeof(float));
    });
  }
  bool full() const { return seen_ >= window_.stop; }
  std::size_t seen() const { return seen_; }
  std::vector<float> take() { return std::move(kept_); }

 private:
  SampleWindow window_;
  std::size_t seen_ = 0;
  std::vector<float> kept_;
};

// The room to make for the kept samples when the stream is expected to hold `expected`.
std::size_t kept_to_reserve(std::size_t expected, SampleWindow window) {
  if (expected == 0) return 0;
  const std::size_t end = std::min(expected + 4096, window.stop);
  return end > window.first ? end - window.first : 0;
}

// How many samples the resampler gives in all for `frames` input frames: its flush rounds
// frames × to ÷ from half up.
std::size_t resampled_count(std::size_t frames, int from_rate, int to_rate) {
  return static_cast<std::size_t>(static_cast<double>(frames) / (static_cast<double>(from_rate) / to_rate) + 0.5);
}

// Resamples a stream of mono chunks on a worker thread, so that decoding the next
// chunks and resampling the previous ones overlap. Only a few chunks wait at a time and
// their buffers go back to the reader: otherwise, on one CPU, the reader would run ahead
// and hold the whole file in fresh memory before the worker got its turn. Only the output
// inside the window is kept; once it is full, what still comes is dropped unread.
class StreamResampler {
 public:
  // `reserve`: the room to make for the kept output at once (0 if not known).
  StreamResampler(int from_rate, int to_rate, SampleWindow window, std::size_t reserve)
      : ratio_(static_cast<double>(to_rate) / from_rate), kept_(window, reserve) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(from_rate, to_rate, 1, &err, &io, &q, nullptr);
    if (!soxr_ || err) throw std::runtime_error(std::string("resampling failed: ") + (err ? err : "soxr_create"));
    worker_ = std::thread([this] { run(); });
  }
  ~StreamResampler() {
    finish();
    if (soxr_) soxr_delete(soxr_);
  }
  // Waits while the queue is full (unless the worker has stopped on a failure).
  void push(std::vector<float> chunk) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return stopped_ || queue_.size() < MAX_WAITING; });
    if (stopped_) return;
    queue_.push_back(std::move(chunk));
    work_.notify_one();
  }
  // A buffer for the next chunk, one the worker is done with if there is one.
  std::vector<float> spare() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    std::vector<float> v = std::move(spares_.back());
    spares_.pop_back();
    return v;
  }
  // The window's output is all there: the rest of the input is not needed.
  bool full() const { return full_.load(std::memory_order_acquire); }
  // Flushes (unless the window is full) and returns the kept output and the count of all
  // output produced; rethrows a failure of the worker.
  WindowedSamples take(int rate) {
    finish();
    if (error_) std::rethrow_exception(error_);
    return WindowedSamples{kept_.take(), kept_.seen(), rate};
  }

 private:
  static constexpr std::size_t MAX_WAITING = 3;

  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      work_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
  }
  void process(const float* in, std::size_t n) {
    std::size_t cap = static_cast<std::size_t>(static_cast<double>(n) * ratio_) + 1024;
    block_.resize(cap);
    for (;;) {
      std::size_t idone = 0, odone = 0;
      soxr_error_t e = soxr_process(soxr_, in, n, &idone, block_.data(), cap, &odone);
      if (e) throw std::runtime_error(std::string("resampling failed: ") + e);
      kept_.add(block_.data(), odone);
      if (kept_.full()) full_.store(true, std::memory_order_release);
      if (in) {
        in += idone;
        n -= idone;
        if (n == 0) return;
      } else if (odone == 0) {
        return;  // flushed
      }
    }
  }
  void run() {
    try {
      for (;;) {
        std::vector<float> chunk;
        {
          std::unique_lock lock(mu_);
          work_.wait(lock, [&] { return done_ || !queue_.empty(); });
          if (queue_.empty()) break;
          chunk = std::move(queue_.front());
          queue_.pop_front();
          room_.notify_one();
        }
        if (!full()) process(chunk.data(), chunk.size());
        chunk.clear();
        std::lock_guard lock(mu_);
        spares_.push_back(std::move(chunk));
      }
      if (!full()) process(nullptr, 0);
    } catch (...) {
      error_ = std::current_exception();
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_.clear();
      room_.notify_one();
    }
  }

  double ratio_;
  soxr_t soxr_ = nullptr;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::vector<float>> queue_;
  std::vector<std::vector<float>> spares_;
  bool done_ = false, stopped_ = false;
  std::atomic<bool> full_{false};
  std::vector<float> block_;
  WindowKeeper kept_;
  std::exception_ptr error_;
};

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
constexpr std::size_t FRAMES_PER_BYTE = 64;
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

}  // namespace

std::vector<float> resample(const std::vector<float>& in, int from_rate, int to_rate) {
  if (from_rate == to_rate || in.empty()) return in;
  double ratio = static_cast<double>(to_rate) / from_rate;
  std::size_t olen = static_cast<std::size_t>(std::llround(static_cast<double>(in.size()) * ratio));
  std::vector<float> out(olen);
  std::size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t e = soxr_oneshot(from_rate, to_rate, 1, in.data(), in.size(), nullptr, out.data(), olen, &done, &io, &q,
                                nullptr);
  if (e) throw std::runtime_error(std::string("resampling failed: ") + e);
  out.resize(done);
  return out;
}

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

std::string decoder_version() { return std::string(sf_version_string()) + " + " + soxr_version(); }

}  // namespace detail

namespace {

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

[[noreturn]] void decode_failed(const std::string& path, const std::string& why) {
  throw AudioDecodeError(base_name(path) + " 解码失败：" + why +
                             "\n常见原因：文件损坏、其实是视频容器、或扩展名与实际格式不符。",
                         PHASE_DECODE);
}

// Memory runs out when the samples kept are too many for the machine, not because the
// file is damaged: a shorter span is what helps.
[[noreturn]] void out_of_memory(const std::string& path) {
  throw AudioDecodeError(base_name(path) +
                             " 解码失败：内存不足，录音太长，这台机器的内存装不下。"
                             "请选一个片段（起点和终点），只解码其中一段再试。",
                         PHASE_DECODE);
}

// A name outside ASCII is never handed to the decoder, whose own opening takes names in the
// system's code page on some systems: the file is opened here and read through its
// descriptor, as it goes.
detail::WindowedSamples decode_opened(const std::string& path, int sample_rate, detail::SampleWindow window) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) decode_failed(path, system_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) decode_failed(path, system_error_text(errno));
  if (st.st_size == 0) throw AudioDecodeError(base_name(path) + " 是空文件（0 字节）", PHASE_DECODE);
  return detail::decode_descriptor(fd, static_cast<std::size_t>(st.st_size), sample_rate, window);
}

detail::WindowedSamples decode_in_process(const std::string& path, int sample_rate, detail::SampleWindow window) {
  require();
  try {
    if (is_ascii(path)) return detail::decode_path(path, sample_rate, window);
    return decode_opened(path, sample_rate, window);
  } catch (const AudioError&) {
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory(path);
  } catch (const std::exception& e) {
    decode_failed(path, e.what());
  }
}

std::string tail_lines(const std::string& err_bytes, std::size_t count) {
  std::string s = text::strip(text::to_utf8(text::to_u32(err_bytes)));
  auto lines = text::splitlines(s);
  std::size_t from = lines.size() > count ? lines.size() - count : 0;
  return text::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
}

detail::WindowedSamples decode_ffmpeg(const std::string& path, int sample_rate, detail::SampleWindow window) {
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
  std::vector<std::string> argv = {*ffmpeg, "-v",     "error",     "-nostdin", "-i",   input, "-vn",    "-ac",
                                   "1",     "-ar",    std::to_string(sample_rate), "-acodec", "pcm_f32le", "-f",
                                   "f32le", "pipe:1"};
  // The output is read as it comes and only the window's samples are kept (ffmpeg still
  // decodes to the end, which gives the length). Little-endian floats on a little-endian
  // host; one may straddle two reads.
  std::error_code size_ec;
  const auto bytes = static_cast<std::size_t>(fs::file_size(path, size_ec));
  const std::size_t hour = static_cast<std::size_t>(sample_rate) * 3600;
  detail::WindowKeeper kept(
      window, detail::kept_to_reserve(size_ec ? 0 : std::min(bytes * detail::FRAMES_PER_BYTE, hour), window));
  std::size_t received = 0, carried = 0;
  char carry[sizeof(float)];
  auto take = [&](const char* data, std::size_t n) {
    received += n;
    while (carried > 0 && carried < sizeof(float) && n > 0) {
      carry[carried++] = *data++;
      --n;
    }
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
    for (std::size_t i = whole * sizeof(float); i < n; ++i) carry[carried++] = data[i];
  };
  process::RunResult r;
  try {
    r = process::run(argv, {.timeout_seconds = FFMPEG_TIMEOUT_SECONDS, .cwd = std::nullopt, .on_output = take});
  } catch (const process::StartError& e) {
    if (e.errno_value() == ENOENT)
      throw AudioDecodeError(base + "：找不到 ffmpeg（" + *ffmpeg + "）。" + e.what(), PHASE_DECODE);
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory(path);
  }
  if (r.timed_out) throw AudioDecodeError(base + "：ffmpeg 解码超时（3 分钟），文件可能损坏。", PHASE_DECODE);
  if (r.exit_code != 0 || received == 0) {
    std::string tail = tail_lines(r.err, 3);
    if (tail.empty()) tail = "(无 stderr)";
    throw AudioDecodeError(base + "：ffmpeg 解码失败（exit " + std::to_string(r.exit_code) + "）。\n" + tail +
                               "\n常见原因：文件损坏、受 DRM 保护、或扩展名与实际格式不符。",
                           PHASE_DECODE);
  }
  return detail::WindowedSamples{kept.take(), kept.seen(), sample_rate};
}

detail::WindowedSamples decode_file(const std::string& path, int sample_rate, detail::SampleWindow window) {
  if (auto problem = audio_path_problem(path)) throw AudioDecodeError(*problem, PHASE_DECODE);
  const std::string suffix = file_suffix(path);
  if (!suffix.empty() &&
      std::find(SUPPORTED_SUFFIXES.begin(), SUPPORTED_SUFFIXES.end(), suffix) == SUPPORTED_SUFFIXES.end()) {
    std::vector<std::string> all(SUPPORTED_SUFFIXES.begin(), SUPPORTED_SUFFIXES.end());
    throw AudioDecodeError(base_name(path) + "：不支持 " + suffix + " 格式。可用的有 " + text::join_list(all) + "。",
                           PHASE_DECODE);
  }
  detail::WindowedSamples m = is_ffmpeg_suffix(suffix) ? decode_ffmpeg(path, sample_rate, window)
                                                       : decode_in_process(path, sample_rate, window);
  if (m.total == 0) throw AudioDecodeError(base_name(path) + " 解出来是空音频（0 个采样点）", PHASE_DECODE);
  return m;
}

}  // namespace

std::optional<std::string> find_ffmpeg() {
  std::error_code ec;
  if (const char* env = std::getenv("NUMBRA_FFMPEG"); env && *env) return fs::absolute(env, ec).lexically_normal().string();
  if (auto found = process::which("ffmpeg")) return found;
  for (const char* name : {"ffmpeg.exe", "ffmpeg"}) {
    fs::path p = files::program_folder() / name;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

namespace {

// The sample at `seconds` as the span cut rounds it; never below 0.
std::size_t sample_at(double seconds, int rate) {
  const double x = seconds * rate;
  if (!(x > 0)) return 0;
  if (x >= 9.0e18) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(fmtx::round_half_even_int(x));
}

// The samples that the span and the cap can keep, known before the file's length. Decoding
// keeps only these, so memory follows the span, not the recording.
detail::SampleWindow window_for(int rate, std::optional<double> max_seconds, double start_seconds,
                                std::optional<double> end_seconds) {
  detail::SampleWindow w;
  w.first = sample_at(start_seconds, rate);
  if (end_seconds && !std::isnan(*end_seconds)) w.stop = std::max(w.first, sample_at(*end_seconds, rate));
  if (max_seconds && *max_seconds != 0) {
    const double limit = std::floor(*max_seconds * rate);
    const std::size_t n = limit > 0 ? sample_at(limit, 1) : 0;
    w.stop = std::min(w.stop, w.first + std::min(n, std::numeric_limits<std::size_t>::max() - w.first));
  }
  return w;
}

}  // namespace

DecodedAudio decode_track(const std::string& path, int sample_rate, std::optional<double> max_seconds,
                          double start_seconds, std::optional<double> end_seconds) {
  const detail::SampleWindow window = window_for(sample_rate, max_seconds, start_seconds, end_seconds);
  detail::WindowedSamples m = decode_file(path, sample_rate, window);
  const int rate = m.sample_rate;
  const double source_duration = static_cast<double>(m.total) / rate;
  std::pair<double, double> span;
  try {
    span = normalize_span(start_seconds, end_seconds, source_duration);
  } catch (const ValueError& e) {
    throw AudioDecodeError(base_name(path) + "：" + e.what(), PHASE_DECODE);
  }
  const long long count = static_cast<long long>(m.total);
  long long first = std::max(0LL, fmtx::round_half_even_int(span.first * rate));
  long long last = std::min(count, fmtx::round_half_even_int(span.second * rate));
  if (last <= first)
    throw AudioDecodeError(base_name(path) + "：裁剪出来的片段是空的（" + format_clock(span.first) + "–" +
                               format_clock(span.second) + "）",
                           PHASE_DECODE);
  DecodedAudio out;
  out.sample_rate = rate;
  out.source_duration = source_duration;
  out.start_seconds = span.first;
  out.end_seconds = span.second;
  long long kept = last - first;
  if (max_seconds && *max_seconds != 0) {
    long long limit = static_cast<long long>(std::floor(*max_seconds * rate));
    if (kept > limit) {
      kept = std::max(0LL, limit);
      out.truncated = true;
    }
  }
  // Decoding kept the samples from the window's first on, which is the span's first (both
  // round the start alike), and at least up to the span's end or the cap.
  out.samples = std::move(m.samples);
  out.samples.resize(std::min(out.samples.size(), static_cast<std::size_t>(kept)));
  out.duration = static_cast<double>(out.samples.size()) / rate;
  return out;
}

MonoSamples decode_mono(const std::string& path, int sample_rate, std::optional<double> max_seconds) {
  DecodedAudio d = decode_track(path, sample_rate, max_seconds);
  return MonoSamples{std::move(d.samples), d.sample_rate};
}

Json probe_file(const std::string& path, int sample_rate, std::optional<double> max_seconds) {
  MonoSamples m = decode_mono(path, sample_rate, max_seconds);
  double peak = 0.0, sum_sq = 0.0;
  std::size_t clipped = 0;
  for (float s : m.samples) {
    double a = std::fabs(static_cast<double>(s));
    peak = std::max(peak, a);
    sum_sq += static_cast<double>(s) * static_cast<double>(s);
    if (a >= 0.999) ++clipped;
  }
  const double n = static_cast<double>(m.samples.size());
  std::error_code ec;
  Json j = Json::object();
  j["path"] = fs::absolute(path, ec).string();
  j["sample_rate"] = m.sample_rate;
  j["channels"] = 1;
  j["frames"] = m.samples.size();
  j["duration"] = fmtx::round_to(n / m.sample_rate, 3);
  j["peak"] = fmtx::round_to(peak, 6);
  j["rms"] = fmtx::round_to(std::sqrt(sum_sq / n), 6);
  j["clipped"] = fmtx::round_to(static_cast<double>(clipped) / n, 6);
  j["dtype"] = "float32";
  j["decoder"] = is_ffmpeg_suffix(file_suffix(path)) ? "ffmpeg" : "libsndfile";
  Json vers = versions();
  j[AUDIO_REQUIREMENTS.front().package] = vers[AUDIO_REQUIREMENTS.front().package];
  j["miniaudio"] = detail::decoder_version();
  return j;
}

}  // namespace numbra::audio
