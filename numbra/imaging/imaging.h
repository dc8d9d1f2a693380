#pragma once
// The raster imaging facility: fonts with measured boxes, drawing surfaces, RGB canvases
// and image encoders. The renderer draws through Surface, so the same drawing code paints
// a Canvas or records a DisplayList in tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace numbra::imaging {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
// "#rrggbb" -> Rgb; throws ValueError on anything else.
Rgb parse_hex_colour(std::string_view hex);

struct Point {
  double x = 0, y = 0;
};

// (left, top, right, bottom) in pixels.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool operator==(const Box&) const = default;
};

// A font at one pixel size. Boxes are relative to the text origin with the default
// left-ascender anchor ("la"): y grows downwards from the ascender line. Measures come from
// the unhinted outlines that are drawn, with the font's kerning; a drawing lands within
// half a pixel of them (glyphs are placed on whole pixels).
class Font {
 public:
  virtual ~Font() = default;
  // Pixel size, absent for a font without one (the built-in font may say so).
  virtual std::optional<double> size() const = 0;
  // Pen advance of the text.
  virtual double advance(std::string_view text) const = 0;
  // Ink box of the text placed with the given anchor at (0, 0).
  virtual Box ink_box(std::string_view text, std::string_view anchor = "la") const = 0;
  // Distances of the ascender line above and the descender line below the baseline (>= 0).
  virtual double ascender() const = 0;
  virtual double descender() const = 0;
  // Where it came from (file path, or "" for the built-in font); for logs and tests.
  virtual std::string source() const = 0;
};

// Anchors: first letter "l" (origin), "m" (origin + advance / 2) or "r" (origin + advance);
// second letter "a" (ascender line), "t" (ink top), "m" (middle of ascender and descender
// lines), "s" (baseline), "b" (ink bottom) or "d" (descender line). Anything else is a
// ValueError. Returns the origin (default-anchor position) for a text drawn at (x, y).
Point anchored_origin(const Font& font, std::string_view text, double x, double y,
                      std::string_view anchor);

// Something to draw on, one colour per call.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void text(double x, double y, std::string_view text, const Font& font, Rgb colour,
                    std::string_view anchor = "la") = 0;
  // A polyline through the points (two points: a line segment) with a stroke width.
  // As in image coordinates, (x, y) names a pixel: a stroke of odd width is centred on
  // that pixel's middle, one of even width on its top-left edge. Segments end flat at
  // their end points; longer polylines have round joins and ends.
  virtual void line(const std::vector<Point>& points, Rgb colour, double width) = 0;
  // A filled ellipse inside the box, whose right and bottom name the last pixel covered:
  // a dot of radius r at (x, y) is the box (x - r, y - r, x + r, y + r), 2r + 1 pixels wide.
  virtual void ellipse(const Box& box, Rgb fill) = 0;
};

// One recorded drawing call, for tests and measuring.
struct DrawOp {
  enum Kind { Text, Line, Ellipse } kind;
  Rgb colour;
  std::string text;           // Text
  std::string anchor;         // Text
  const Font* font = nullptr; // Text
  std::vector<Point> points;  // Text: one point (x, y as passed); Line: the points
  double width = 0;           // Line
  Box box;                    // Ellipse
};

class DisplayList : public Surface {
 public:
  DisplayList(int width, int height, Rgb background) : w_(width), h_(height), bg_(background) {}
  int width() const override { return w_; }
  int height() const override { return h_; }
  Rgb background() const { return bg_; }
  void text(double x, double y, std::string_view text, const Font& font, Rgb colour,
            std::string_view anchor = "la") override;
  void line(const std::vector<Point>& points, Rgb colour, double width) override;
  void ellipse(const Box& box, Rgb fill) override;
  const std::vector<DrawOp>& ops() const { return ops_; }

 private:
  int w_, h_;
  Rgb bg_;
  std::vector<DrawOp> ops_;
};

// An RGB raster image filled with a colour. Sizes beyond Cairo's 32,767-pixel surface
// limit are drawn in tiles into one buffer. A negative size, or more than 2^31 pixels,
// is a ValueError.
class Canvas : public Surface {
 public:
  Canvas(int width, int height, Rgb background);
  // Rows [top, top + height) of a taller image: drawing calls take the whole image's
  // coordinates. A call that lies wholly inside the window paints as on a canvas of the
  // whole image; one cut by the window's edge may not (Cairo drops glyphs that cross a
  // surface's edge). pixel() and pixels() count from the window's first row.
  Canvas(int width, int height, Rgb background, int top);
  // Makes this window hold the rows from `top` on, and fills its rows [clear_first,
  // clear_first + clear_count) with the background; its other rows keep what they held.
  // A window reused so skips allocating and filling margins whose pixels nobody reads.
  void move_window(int top, Rgb background, int clear_first, int clear_count);
  ~Canvas() override;
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;

  int width() const override;
  int height() const override;
  void text(double x, double y, std::string_view text, const Font& font, Rgb colour,
            std::string_view anchor = "la") override;
  void line(const std::vector<Point>& points, Rgb colour, double width) override;
  void ellipse(const Box& box, Rgb fill) override;

  Rgb pixel(int x, int y) const;
  // The pixels as 32-bit words 0xffRRGGBB, row after row, width words per row
  // (the layout of QImage::Format_RGB32).
  const std::uint32_t* pixels() const;
  // The same words to write in place, for another library's painter; the canvas's own
  // drawing afterwards starts from what was written.
  std::uint32_t* writable_pixels();
  // Tightly packed rows, 3 or 4 bytes per pixel (alpha 255).
  std::vector<std::uint8_t> rgb_bytes() const;
  std::vector<std::uint8_t> rgba_bytes() const;
  // Lanczos resampling to a new size.
  Canvas resized(int width, int height) const;
  // Lanczos resampling of the rows [y0, y1) of `out`, a canvas of the new size; its other
  // rows stay. With resized_rows_touched, a changed band of a page is rescaled alone.
  void resize_rows_into(Canvas& out, int y0, int y1) const;
  // This canvas as rows [window_top, window_top + height) of a page page_h rows high: fills
  // `out` with the rows [out_top, out_top + out.height()) of the page resampled to
  // out.width() x shown_h, equal to the whole page's, when this holds every row they read
  // (resized_source_rows); else a ValueError.
  void resize_window_into(int window_top, int page_h, Canvas& out, int out_top, int shown_h) const;
  // Copies `rows` rows of a canvas as wide as this from its row src_row to this one's
  // row dst_row; rows outside either are a ValueError.
  void paste_rows(const Canvas& src, int src_row, int dst_row, int rows);
  // An independent copy.
  Canvas clone() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rows of an image handed to an encoder a strip at a time. paint(rows, take) calls
// take(pixels, first_row, count) for consecutive strips of `rows` rows (the last may be
// shorter) from the top, each `count` rows of `width` words as Canvas::pixels() lays them
// out; the pixels are valid during that call only.
using StripTaker = std::function<void(const std::uint32_t* pixels, int first_row, int count)>;
struct RowSource {
  int width = 0, height = 0;
  std::function<void(int rows, const StripTaker& take)> paint;
};
// The rows of a canvas, in place.
RowSource rows_of(const Canvas& canvas);

// What the two strip windows a streamed image needs at least may take: as wide as the
// image, they would take gigabytes for a width in the millions (one note held for pages).
inline constexpr std::size_t kStripWindowsBudget = std::size_t(1) << 30;

// A tall image that never exists whole: drawing calls are recorded with the rows they may
// touch, and each strip an encoder asks for is painted from the calls that reach it, in
// their order, onto a canvas window with margins that hold every such call whole. So a
// strip's pixels are those of the same rows of a Canvas of the whole size given the same
// calls, and memory holds a few strips (the next ones are drawn while the encoder takes
// one), not the image.
class StripImage : public Surface {
 public:
  StripImage(int width, int height, Rgb background);
  ~StripImage() override;
  StripImage(StripImage&&) noexcept;
  StripImage& operator=(StripImage&&) noexcept;

  int width() const override;
  int height() const override;
  // The colour every row starts from, known without painting any.
  Rgb background() const;
  void text(double x, double y, std::string_view text, const Font& font, Rgb colour,
            std::string_view anchor = "la") override;
  void line(const std::vector<Point>& points, Rgb colour, double width) override;
  void ellipse(const Box& box, Rgb fill) override;

  // The recorded image's rows, drawn ahead of the taker by `painters` threads; the source
  // refers to this image. Its paint raises ValueError, before any window exists, when two
  // windows of its strips would take more than kStripWindowsBudget.
  RowSource rows(int painters = 1) const;
  // The rows [first, first + count) alone, for a viewer that shows a band at a time: row
  // `skip` of `window` is row `first` of the image, with the same pixels as there. Safe to
  // call from several threads at once.
  struct Band {
    Canvas window;
    int skip = 0;
    int first = 0, count = 0;  // the rows it holds, clamped to the image
  };
  Band paint_rows(int first, int count) const;
  // Whether the rows [first, end) are painted from the same calls as those rows of `other`,
  // and so hold the same pixels: a viewer keeps what an edit did not change.
  bool same_rows(const StripImage& other, int first, int end) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The rows [begin, end) of a page resampled from src_h to dst_h rows that the source rows
// [first, last] reach; (0, 0) when none.
std::pair<int, int> resized_rows_touched(int src_h, int dst_h, int first, int last);
// The source rows [begin, end) that the resampled rows [y0, y1) read, and the resampled
// rows that read only source rows in [first, end).
std::pair<int, int> resized_source_rows(int src_h, int dst_h, int y0, int y1);
std::pair<int, int> resized_rows_within(int src_h, int dst_h, int first, int end);

// Fonts are loaded once per process and cached by (path, face, size); thread-safe.
// Returns absent when the file is missing or cannot be loaded. For a collection the face
// index chooses the face (0 = first).
std::shared_ptr<const Font> load_font(const std::string& path, double size, int face = 0);
// The built-in font, embedded in the program: never fails.
std::shared_ptr<const Font> builtin_font(double size);

// A face of a font file found on the system.
struct FontFile {
  std::string path;
  int face = 0;
  bool operator==(const FontFile&) const = default;
};
// The face of exactly this family and style among the installed fonts (fontconfig).
std::optional<FontFile> find_system_font(const std::string& family,
                                         const std::string& style = "Regular");
// An installed font that has every one of the characters, the preferred family first.
std::optional<FontFile> find_system_font_with(std::u32string_view chars,
                                              const std::string& preferred_family = "");

// Encoders. dpi absent or 0 writes no resolution metadata. A size the format cannot hold
// raises ValueError with a Chinese message naming the size and the limit.
std::string encode_png(const Canvas& canvas, std::optional<int> dpi = std::nullopt);
std::string encode_jpeg(const Canvas& canvas, int quality, std::optional<int> dpi = std::nullopt);
std::string encode_webp(const Canvas& canvas, int quality);

// The same, handing the file's bytes to `sink` in order, piece by piece. The PNG encoder
// compresses bands of rows on up to `threads` threads; the file is one ordinary PNG of the
// same pixels and metadata whatever the count.
using ByteSink = std::function<void(std::string_view bytes)>;
void write_png(const Canvas& canvas, std::optional<int> dpi, int threads, const ByteSink& sink);
void write_jpeg(const Canvas& canvas, int quality, std::optional<int> dpi, const ByteSink& sink);
// The same from rows that arrive strip by strip: the same bytes as from a canvas of those
// pixels, holding only a strip of rows at a time.
void write_png(const RowSource& rows, std::optional<int> dpi, int threads, const ByteSink& sink);
void write_jpeg(const RowSource& rows, int quality, std::optional<int> dpi, const ByteSink& sink);
void write_webp(const Canvas& canvas, int quality, const ByteSink& sink);
// WebP holds its picture whole, but as YUV planes: the rows arrive strip by strip.
void write_webp(const RowSource& rows, int quality, const ByteSink& sink);

// Raises the encoders' ValueError for an image of this size that the format ("PNG", "JPEG"
// or "WebP") cannot hold, or that no canvas can hold, before any pixel exists.
void check_encodable(int width, int height, std::string_view format);

}  // namespace numbra::imaging
