// PNG, JPEG and WebP encoders. All three read the canvas rows in place: the pixels are
// 0xffRRGGBB words, which on a little-endian machine are the bytes B, G, R, X.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "numbra/imaging/imaging.h"
#include "numbra/support/errors.h"

static_assert(std::endian::native == std::endian::little, "encoders read pixels as B, G, R, X bytes");

namespace numbra::imaging {

namespace {

constexpr int kJpegMax = 65500;
constexpr int kWebpMax = 16383;

std::string size_text(const Canvas& c) { return std::to_string(c.width()) + "×" + std::to_string(c.height()); }

void check_size(const Canvas& c, const char* format, int limit) {
  if (c.width() <= 0 || c.height() <= 0)
    throw ValueError("图片尺寸 " + size_text(c) + " 为空，无法编码为 " + format);
  if (limit > 0 && (c.width() > limit || c.height() > limit))
    throw ValueError("图片尺寸 " + size_text(c) + " 超出 " + format + " 的上限：宽和高最多 " +
                     std::to_string(limit) + " 像素");
}

const unsigned char* row_bytes(const Canvas& c, int y) {
  return reinterpret_cast<const unsigned char*>(c.pixels() + std::size_t(y) * c.width());
}

// ---- PNG ----

struct PngSink {
  std::string* out;
  char message[256];
  std::jmp_buf jump;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}
void png_flush_nothing(png_structp) {}
void png_fail(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", msg);
  std::longjmp(sink->jump, 1);
}
void png_warn(png_structp, png_const_charp) {}

// No C++ object with a destructor lives between setjmp and longjmp here.
bool png_encode(PngSink& sink, const unsigned char* const* rows, int w, int h, int dpi) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) {
    std::snprintf(sink.message, sizeof sink.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (setjmp(sink.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (!info) png_fail(png, "out of memory");
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_write_fn(png, &sink, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (dpi > 0) {
    auto ppm = png_uint_32(std::lround(dpi / 0.0254));
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  // Score pages are flat colour with antialiased edges: row filters cost time and make
  // the file no smaller.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < h; ++y) png_write_row(png, rows[y]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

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

bool jpeg_encode(JpegError& err, unsigned char** buffer, unsigned long* size, const unsigned char* const* rows,
                 int w, int h, int quality, int dpi) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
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
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rows[cinfo.next_scanline]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::vector<const unsigned char*> rows_of(const Canvas& c) {
  std::vector<const unsigned char*> rows(std::size_t(c.height()));
  for (int y = 0; y < c.height(); ++y) rows[y] = row_bytes(c, y);
  return rows;
}

int dpi_value(std::optional<int> dpi) { return dpi && *dpi > 0 ? *dpi : 0; }

}  // namespace

std::string encode_png(const Canvas& canvas, std::optional<int> dpi) {
  check_size(canvas, "PNG", 0);
  std::string out;
  out.reserve(std::size_t(canvas.width()) * canvas.height() / 16 + 1024);
  auto rows = rows_of(canvas);
  PngSink sink{&out, {}, {}};
  if (!png_encode(sink, rows.data(), canvas.width(), canvas.height(), dpi_value(dpi)))
    throw RuntimeError(std::string("PNG 编码失败：") + sink.message);
  return out;
}

std::string encode_jpeg(const Canvas& canvas, int quality, std::optional<int> dpi) {
  check_size(canvas, "JPEG", kJpegMax);
  int d = dpi_value(dpi);
  if (d > 65535) d = 65535;  // the JFIF density field is 16 bits
  auto rows = rows_of(canvas);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegError err{};
  bool ok = jpeg_encode(err, &buffer, &size, rows.data(), canvas.width(), canvas.height(),
                        std::clamp(quality, 1, 100), d);
  std::string out;
  if (ok && buffer) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) throw RuntimeError(std::string("JPEG 编码失败：") + err.message);
  return out;
}

std::string encode_webp(const Canvas& canvas, int quality) {
  check_size(canvas, "WebP", kWebpMax);
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) throw RuntimeError("WebP 编码失败：版本不符");
  config.quality = float(std::clamp(quality, 0, 100));
  config.method = 4;
  picture.width = canvas.width();
  picture.height = canvas.height();
  picture.use_argb = 0;
  if (!WebPPictureImportBGRX(&picture, reinterpret_cast<const std::uint8_t*>(canvas.pixels()), canvas.width() * 4)) {
    WebPPictureFree(&picture);
    throw RuntimeError("WebP 编码失败：内存不足");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool ok = WebPEncode(&config, &picture);
  int code = picture.error_code;
  WebPPictureFree(&picture);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) throw RuntimeError("WebP 编码失败：错误码 " + std::to_string(code));
  return out;
}

}  // namespace numbra::imaging
