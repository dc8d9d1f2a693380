// PNG, JPEG and WebP encoders. All three read the canvas rows in place: the pixels are
// 0xffRRGGBB words, which on a little-endian machine are the bytes B, G, R, X.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <libdeflate.h>
#include <zlib.h>
#include <webp/encode.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "numbra/imaging/deflate_join.h"
#include "numbra/imaging/deflate_runs.h"
#include "numbra/imaging/imaging.h"
#include "numbra/support/errors.h"

static_assert(std::endian::native == std::endian::little, "encoders read pixels as B, G, R, X bytes");

namespace numbra::imaging {

namespace {

constexpr int kJpegMax = 65500;
constexpr int kWebpMax = 16383;

constexpr std::size_t kCanvasMaxPixels = std::size_t(1) << 31;

std::string size_text(int w, int h) { return std::to_string(w) + "×" + std::to_string(h); }

void check_size(int w, int h, const char* format, int limit) {
  if (w <= 0 || h <= 0) throw ValueError("图片尺寸 " + size_text(w, h) + " 为空，无法编码为 " + format);
  if (limit > 0 && (w > limit || h > limit))
    throw ValueError("图片尺寸 " + size_text(w, h) + " 超出 " + format + " 的上限：宽和高最多 " +
                     std::to_string(limit) + " 像素");
}

void check_size(const Canvas& c, const char* format, int limit) { check_size(c.width(), c.height(), format, limit); }

// ---- PNG ----
// Written here rather than through libpng so that bands of rows can be deflated on several
// threads. Each band is deflated alone by libdeflate at level 5 (several times zlib's speed
// at level 6, for files within a percent of its size); the band's stream then loses its final
// mark and ends in a sync flush, so the bands join into one zlib stream whose Adler-32 is
// combined from theirs (as parallel gzip tools do). No row filter, as before.

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void png_chunk(const ByteSink& sink, const char* type, std::string_view data) {
  std::string chunk;
  chunk.reserve(data.size() + 12);
  put_u32(chunk, std::uint32_t(data.size()));
  chunk.append(type, 4);
  chunk.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  // crc32_z answers its initial value for a null buffer, and an empty chunk's data is null.
  if (!data.empty()) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  put_u32(chunk, std::uint32_t(crc));
  sink(chunk);
}

// One row's pixels as R, G, B bytes. The pixel words are the bytes B, G, R, X, so four
// pixels are one byte shuffle where the processor has it.
void rgb_row_plain(const std::uint32_t* p, std::size_t w, unsigned char* o) {
  for (std::size_t x = 0; x < w; ++x, o += 3) {
    const std::uint32_t v = p[x];
    o[0] = std::uint8_t(v >> 16), o[1] = std::uint8_t(v >> 8), o[2] = std::uint8_t(v);
  }
}

#if defined(__x86_64__)
__attribute__((target("ssse3"))) void rgb_row_ssse3(const std::uint32_t* p, std::size_t w, unsigned char* o) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t x = 0;
  // Each store writes 16 bytes of which 12 count; two more pixels keep it inside the row.
  for (; x + 6 <= w; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x)), order));
  rgb_row_plain(p + x, w - x, o + 3 * x);
}
#endif

using RgbRow = void (*)(const std::uint32_t*, std::size_t, unsigned char*);

RgbRow pick_rgb_row() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) return rgb_row_ssse3;
#endif
  return rgb_row_plain;
}

// Rows [first, end) as the file stores them: a filter byte 0, then R, G, B per pixel.
void raw_rows_into(const std::uint32_t* pixels, std::size_t w, int first, int end, unsigned char* o) {
  static const RgbRow rgb_row = pick_rgb_row();
  for (int y = first; y < end; ++y, o += 3 * w + 1) {
    o[0] = 0;
    rgb_row(pixels + std::size_t(y) * w, w, o + 1);
  }
}

// Runs of at least this many repeated rows skip the compressor's match search: below it
// the block header and the compressor's fresh start after the run cost more than they save.
constexpr int kMinRepeatRun = 16;

struct Band {
  std::string deflated;
  uLong adler = 1;
  std::size_t raw = 0;
};

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

constexpr int kLevel = 5;

void deflate_rows(libdeflate_compressor* compressor, const unsigned char* raw, std::size_t size, bool final,
                  std::vector<unsigned char>& out, std::string& deflated) {
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, size);
  if (out.size() < bound) out.resize(bound);
  const std::size_t n = libdeflate_deflate_compress(compressor, raw, size, out.data(), bound);
  std::string piece(reinterpret_cast<const char*>(out.data()), n);
  if (n == 0 || (!final && !detail::continue_deflate(piece))) throw RuntimeError("PNG 编码失败：压缩出错");
  deflated += piece;
}

// A band as queued: its rows in stretches, each either file rows held in the band's buffer
// or a run of copies of the row before it, which is not held again.
struct Stretch {
  int rows;
  bool copies;
};

// Splits `rows` rows of pixels into stretches, and writes the held ones as file rows.
void queue_rows(const std::uint32_t* pixels, std::size_t w, int rows, std::vector<unsigned char>& raw,
                std::vector<Stretch>& stretches) {
  const std::size_t row_bytes = 3 * w + 1;
  stretches.clear();
  const auto same_as_above = [&](int r) {
    return std::memcmp(pixels + std::size_t(r) * w, pixels + std::size_t(r - 1) * w, 4 * w) == 0;
  };
  int held = 0;  // first row of the stretch being held
  if (row_bytes <= detail::kMaxRepeatRow) {
    for (int r = 1; r < rows;) {
      if (!same_as_above(r)) {
        ++r;
        continue;
      }
      int end = r + 1;
      while (end < rows && same_as_above(end)) ++end;
      if (end - r >= kMinRepeatRun) {
        stretches.push_back({r - held, false});
        stretches.push_back({end - r, true});
        held = end;
      }
      r = end;
    }
  }
  if (held < rows) stretches.push_back({rows - held, false});
  std::size_t kept = 0;
  for (const Stretch& s : stretches)
    if (!s.copies) kept += std::size_t(s.rows);
  raw.resize(kept * row_bytes);
  unsigned char* o = raw.data();
  int y = 0;
  for (const Stretch& s : stretches) {
    if (!s.copies) {
      raw_rows_into(pixels, w, y, y + s.rows, o);
      o += std::size_t(s.rows) * row_bytes;
    }
    y += s.rows;
  }
}

// The Adler-32 of `count` copies of bytes whose own is `one`, by doubling.
uLong adler_of_copies(uLong one, std::size_t bytes, std::size_t count) {
  uLong total = 1, power = one;
  for (std::size_t len = bytes; count; count >>= 1) {
    if (count & 1) total = adler32_combine(total, power, z_off_t(len));
    if (count > 1) power = adler32_combine(power, power, z_off_t(len)), len *= 2;
  }
  return total;
}

// Deflates a queued band; all but the last band end open, for the next to follow.
Band deflate_band(const std::vector<unsigned char>& raw, const std::vector<Stretch>& stretches, std::size_t row_bytes,
                  bool last) {
  thread_local std::vector<unsigned char> out;
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(kLevel));
  if (!compressor) throw RuntimeError("PNG 编码失败：内存不足");
  Band band;
  const unsigned char* at = raw.data();
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const Stretch& s = stretches[i];
    const bool final = last && i + 1 == stretches.size();
    const std::size_t bytes = std::size_t(s.rows) * row_bytes;
    uLong adler;
    if (s.copies) {
      const unsigned char* row = at - row_bytes;  // the held row just before
      adler = adler_of_copies(libdeflate_adler32(1, row, row_bytes), row_bytes, std::size_t(s.rows));
      detail::deflate_repeats(std::string_view(reinterpret_cast<const char*>(row), row_bytes), std::size_t(s.rows),
                              final, band.deflated);
    } else {
      adler = libdeflate_adler32(1, at, bytes);
      deflate_rows(compressor.get(), at, bytes, final, out, band.deflated);
      at += bytes;
    }
    band.adler = band.raw == 0 ? adler : adler32_combine(band.adler, adler, z_off_t(bytes));
    band.raw += bytes;
  }
  return band;
}

// The bands of one image, deflated by a crew while its rows keep arriving. The caller turns
// each band's pixels into file rows and queues it, writes the finished bands in order, and
// deflates queued bands itself whenever the queue is full, so no thread waits for a whole
// strip's slowest band.
class BandPipeline {
 public:
  BandPipeline(int threads, std::size_t width, const ByteSink& sink)
      : width_(width), row_bytes_(3 * width + 1), sink_(sink), capacity_(std::size_t(2 * threads + 1)) {
    for (int i = 1; i < threads; ++i) helpers_.emplace_back([this] { serve(); });
  }
  ~BandPipeline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : helpers_) t.join();
  }
  BandPipeline(const BandPipeline&) = delete;
  BandPipeline& operator=(const BandPipeline&) = delete;

  // Queues `rows` rows of pixels as the next band; `last` ends the image.
  void add(const std::uint32_t* pixels, int rows, bool last) {
    std::unique_lock lock(mutex_);
    while (jobs_.size() >= capacity_) {
      write_finished(lock);
      if (jobs_.size() < capacity_) break;
      if (!run_one(lock)) changed_.wait(lock, [&] { return failure_ || jobs_.front()->state == Job::Done; });
      if (failure_) std::rethrow_exception(failure_);
    }
    std::unique_ptr<Job> job;
    if (!spare_.empty()) job = std::move(spare_.back()), spare_.pop_back();
    else job = std::make_unique<Job>();
    lock.unlock();
    queue_rows(pixels, width_, rows, job->raw, job->stretches);
    job->last = last, job->state = Job::Queued;
    lock.lock();
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    if (helpers_.empty()) run_one(lock);
    write_finished(lock);
  }

  // Waits for every band and writes the rest.
  void finish() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
      if (!run_one(lock)) changed_.wait(lock, [&] { return failure_ || jobs_.front()->state == Job::Done; });
      if (failure_) std::rethrow_exception(failure_);
      write_finished(lock);
    }
  }

 private:
  struct Job {
    std::vector<unsigned char> raw;
    std::vector<Stretch> stretches;
    bool last = false;
    enum State { Queued, Running, Done } state = Queued;
    Band band;
  };

  // Deflates the first queued band on this thread; false when none is queued.
  bool run_one(std::unique_lock<std::mutex>& lock) {
    Job* job = nullptr;
    for (auto& j : jobs_)
      if (j->state == Job::Queued) {
        job = j.get();
        break;
      }
    if (!job || failure_) return false;
    job->state = Job::Running;
    lock.unlock();
    try {
      job->band = deflate_band(job->raw, job->stretches, row_bytes_, job->last);
    } catch (...) {
      lock.lock();
      if (!failure_) failure_ = std::current_exception();
      changed_.notify_all();
      std::rethrow_exception(failure_);
    }
    lock.lock();
    job->state = Job::Done;
    changed_.notify_all();
    return true;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        if (stop_ || failure_) return true;
        for (auto& j : jobs_)
          if (j->state == Job::Queued) return true;
        return false;
      });
      if (stop_ || failure_) return;
      try {
        run_one(lock);
      } catch (...) {
        return;  // kept in failure_ for the caller
      }
    }
  }

  // Writes the finished bands at the head of the queue, in order; on the caller's thread.
  void write_finished(std::unique_lock<std::mutex>& lock) {
    if (failure_) std::rethrow_exception(failure_);
    while (!jobs_.empty() && jobs_.front()->state == Job::Done) {
      std::unique_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      const bool head = !started_;
      started_ = true;
      adler_ = head ? job->band.adler : adler32_combine(adler_, job->band.adler, z_off_t(job->band.raw));
      std::string data = head ? std::string("\x78\x9c") : std::string();  // zlib header: 32 KiB window, default level
      data += job->band.deflated;
      if (job->last) put_u32(data, std::uint32_t(adler_));
      png_chunk(sink_, "IDAT", data);
      lock.lock();
      job->band = Band{};
      spare_.push_back(std::move(job));
    }
  }

  const std::size_t width_, row_bytes_;
  const ByteSink& sink_;
  const std::size_t capacity_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<std::unique_ptr<Job>> spare_;  // finished jobs, their buffers kept for reuse
  std::exception_ptr failure_;
  bool stop_ = false, started_ = false;
  uLong adler_ = 1;
};

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Each libjpeg call on its own, so that its error jump never crosses a C++ frame: false
// when libjpeg gave up, with its message in err.
template <class F>
bool jpeg_call(JpegError& err, F&& call) {
  if (setjmp(err.jump)) return false;
  call();
  return true;
}

// A destination that hands the sink a buffer at a time, instead of growing the whole file
// in memory. A sink that throws ends the encoding through libjpeg's own error exit, and
// its exception is thrown again once out of libjpeg.
struct JpegSink {
  jpeg_destination_mgr mgr;  // first: libjpeg sees only this
  const ByteSink* sink = nullptr;
  std::exception_ptr failure;
  unsigned char buffer[1 << 16];

  static JpegSink& of(j_compress_ptr cinfo) { return *reinterpret_cast<JpegSink*>(cinfo->dest); }
  static void start(j_compress_ptr cinfo) { of(cinfo).reset(); }
  static boolean empty(j_compress_ptr cinfo) {
    of(cinfo).hand_on(cinfo, sizeof buffer);
    return TRUE;
  }
  static void finish(j_compress_ptr cinfo) {
    JpegSink& s = of(cinfo);
    s.hand_on(cinfo, sizeof buffer - s.mgr.free_in_buffer);
  }
  void reset() {
    mgr.next_output_byte = buffer;
    mgr.free_in_buffer = sizeof buffer;
  }
  void hand_on(j_compress_ptr cinfo, std::size_t n) {
    try {
      if (n) (*sink)(std::string_view(reinterpret_cast<const char*>(buffer), n));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) ERREXIT(cinfo, JERR_FILE_WRITE);
    reset();
  }
};

bool jpeg_encode(JpegError& err, JpegSink& dest, const RowSource& source, int quality, int dpi) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  bool ok = jpeg_call(err, [&] {
    jpeg_create_compress(&cinfo);
    dest.mgr.init_destination = JpegSink::start;
    dest.mgr.empty_output_buffer = JpegSink::empty;
    dest.mgr.term_destination = JpegSink::finish;
    cinfo.dest = &dest.mgr;
    cinfo.image_width = JDIMENSION(source.width);
    cinfo.image_height = JDIMENSION(source.height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.write_JFIF_header = TRUE;
    if (dpi > 0) {
      cinfo.density_unit = 1;  // dots per inch
      cinfo.X_density = UINT16(dpi);
      cinfo.Y_density = UINT16(dpi);
    }
    jpeg_start_compress(&cinfo, TRUE);
  });
  std::vector<JSAMPROW> rows;
  // Strips tall enough that the margins a strip image draws around each cost little.
  if (ok) {
    try {
      source.paint(1024, [&](const std::uint32_t* px, int, int count) {
        rows.resize(std::size_t(count));
        for (int y = 0; y < count; ++y)
          rows[std::size_t(y)] = reinterpret_cast<JSAMPROW>(const_cast<std::uint32_t*>(px + std::size_t(y) * source.width));
        if (!jpeg_call(err, [&] { jpeg_write_scanlines(&cinfo, rows.data(), JDIMENSION(count)); }))
          throw RuntimeError(std::string("JPEG 编码失败：") + err.message);
      });
    } catch (...) {
      jpeg_destroy_compress(&cinfo);
      throw;
    }
    ok = jpeg_call(err, [&] { jpeg_finish_compress(&cinfo); });
  }
  jpeg_destroy_compress(&cinfo);
  return ok;
}

int dpi_value(std::optional<int> dpi) { return dpi && *dpi > 0 ? *dpi : 0; }

}  // namespace

void write_png(const Canvas& canvas, std::optional<int> dpi, int threads, const ByteSink& sink) {
  check_size(canvas, "PNG", 0);
  write_png(rows_of(canvas), dpi, threads, sink);
}

void write_png(const RowSource& source, std::optional<int> dpi, int threads, const ByteSink& sink) {
  const int w = source.width, h = source.height;
  check_size(w, h, "PNG", 0);
  sink(std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string ihdr;
  put_u32(ihdr, std::uint32_t(w));
  put_u32(ihdr, std::uint32_t(h));
  ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter choice, no interlace
  png_chunk(sink, "IHDR", ihdr);
  if (const int d = dpi_value(dpi)) {
    std::string phys;
    const auto ppm = std::uint32_t(std::lround(d / 0.0254));
    put_u32(phys, ppm);
    put_u32(phys, ppm);
    phys += '\x01';  // per metre
    png_chunk(sink, "pHYs", phys);
  }
  // About a megabyte of rows a band: large enough that the bands' seams cost nothing. The
  // bands lie where they would in the whole image, whatever the strips, so the bytes do not
  // depend on how the rows arrive.
  const std::size_t row_bytes = 3 * std::size_t(w) + 1;
  const int rows = int(std::clamp<std::size_t>((std::size_t(1) << 20) / row_bytes, 16, std::size_t(h)));
  const int per_strip = std::max(4, 2 * threads);
  const int strip_rows = int(std::min<long long>((long long)rows * per_strip, h));
  BandPipeline bands(std::max(1, threads), std::size_t(w), sink);
  source.paint(strip_rows, [&](const std::uint32_t* pixels, int first, int count) {
    for (int start = 0; start < count; start += rows) {
      const int n = std::min(rows, count - start);
      bands.add(pixels + std::size_t(start) * std::size_t(w), n, first + start + n == h);
    }
  });
  bands.finish();
  png_chunk(sink, "IEND", {});
}

std::string encode_png(const Canvas& canvas, std::optional<int> dpi) {
  std::string out;
  out.reserve(std::size_t(canvas.width()) * canvas.height() / 16 + 1024);
  write_png(canvas, dpi, 1, [&](std::string_view b) { out.append(b); });
  return out;
}

void write_jpeg(const Canvas& canvas, int quality, std::optional<int> dpi, const ByteSink& sink) {
  sink(encode_jpeg(canvas, quality, dpi));
}

void write_jpeg(const RowSource& source, int quality, std::optional<int> dpi, const ByteSink& sink) {
  check_size(source.width, source.height, "JPEG", kJpegMax);
  int d = dpi_value(dpi);
  if (d > 65535) d = 65535;  // the JFIF density field is 16 bits
  JpegError err{};
  auto dest = std::make_unique<JpegSink>();
  dest->sink = &sink;
  bool ok = false;
  try {
    ok = jpeg_encode(err, *dest, source, std::clamp(quality, 1, 100), d);
  } catch (...) {
    if (dest->failure) std::rethrow_exception(dest->failure);  // the sink's own failure
    throw;
  }
  if (dest->failure) std::rethrow_exception(dest->failure);
  if (!ok) throw RuntimeError(std::string("JPEG 编码失败：") + err.message);
}

void write_webp(const Canvas& canvas, int quality, const ByteSink& sink) { sink(encode_webp(canvas, quality)); }

void check_encodable(int width, int height, std::string_view format) {
  const std::string name(format);
  check_size(width, height, name.c_str(), format == "JPEG" ? kJpegMax : format == "WebP" ? kWebpMax : 0);
  if (std::size_t(width) * std::size_t(height) > kCanvasMaxPixels)
    throw ValueError("画布太大：" + std::to_string(width) + "×" + std::to_string(height) + " 像素");
}

std::string encode_jpeg(const Canvas& canvas, int quality, std::optional<int> dpi) {
  check_size(canvas, "JPEG", kJpegMax);
  std::string out;
  write_jpeg(rows_of(canvas), quality, dpi, [&](std::string_view b) { out.append(b); });
  return out;
}

namespace {

// libwebp takes the whole picture and has no row-by-row input; its lossy encoder works on
// the YUV 4:2:0 planes, so those (1.5 bytes a pixel) are all that is held whole. Rows arrive
// in strips of an even height and are converted by libwebp strip by strip: its conversion
// works on pairs of rows, so the planes are those of the whole image converted at once.
std::string encode_webp_rows(const RowSource& source, int quality) {
  check_size(source.width, source.height, "WebP", kWebpMax);
  WebPConfig config;
  WebPPicture picture, strip;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture) || !WebPPictureInit(&strip))
    throw RuntimeError("WebP 编码失败：版本不符");
  config.quality = float(std::clamp(quality, 0, 100));
  config.method = 4;
  picture.width = source.width;
  picture.height = source.height;
  picture.use_argb = 0;
  struct Free {
    WebPPicture* p;
    ~Free() { WebPPictureFree(p); }
  } free_picture{&picture}, free_strip{&strip};
  if (!WebPPictureAlloc(&picture)) throw RuntimeError("WebP 编码失败：内存不足");
  const int w = source.width, uv_w = (w + 1) / 2;
  source.paint(1024, [&](const std::uint32_t* px, int first, int count) {
    strip.width = w;
    strip.height = count;
    strip.use_argb = 0;
    if (!WebPPictureImportBGRX(&strip, reinterpret_cast<const std::uint8_t*>(px), w * 4))
      throw RuntimeError("WebP 编码失败：内存不足");
    for (int y = 0; y < count; ++y)
      std::memcpy(picture.y + std::size_t(first + y) * picture.y_stride, strip.y + std::size_t(y) * strip.y_stride,
                  std::size_t(w));
    for (int y = 0; y < (count + 1) / 2; ++y) {
      const std::size_t to = std::size_t(first / 2 + y);
      std::memcpy(picture.u + to * picture.uv_stride, strip.u + std::size_t(y) * strip.uv_stride, std::size_t(uv_w));
      std::memcpy(picture.v + to * picture.uv_stride, strip.v + std::size_t(y) * strip.uv_stride, std::size_t(uv_w));
    }
  });
  WebPPictureFree(&strip);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &picture);
  const int code = picture.error_code;
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) throw RuntimeError("WebP 编码失败：错误码 " + std::to_string(code));
  return out;
}

}  // namespace

std::string encode_webp(const Canvas& canvas, int quality) { return encode_webp_rows(rows_of(canvas), quality); }

void write_webp(const RowSource& rows, int quality, const ByteSink& sink) { sink(encode_webp_rows(rows, quality)); }

}  // namespace numbra::imaging
