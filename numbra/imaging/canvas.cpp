// The Cairo canvas. One pixel buffer; Cairo draws into it through one or more tile surfaces,
// because an image surface cannot exceed 32,767 pixels on a side. Tiles overlap, so that
// anything smaller than the overlap lies wholly inside one tile and is drawn there once,
// exactly as on a small canvas (Cairo renders a glyph cut by a surface edge differently).
// Larger things are drawn into every tile they touch, each clipped to its own band.
#include <cairo.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "numbra/imaging/reach.h"
#include "numbra/imaging/resample.h"
#include "numbra/support/errors.h"

namespace numbra::imaging {

namespace {

constexpr int kTileSize = 32000;    // side of a tile surface
constexpr int kTileStride = 30000;  // distance between tile origins
constexpr std::size_t kMaxPixels = std::size_t(1) << 31;

std::uint32_t word(Rgb c) {
  return 0xff000000u | (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b;
}

using Bounds = detail::Reach;

// Pixel memory. Fresh pages cost a fault each on first touch, which for a long page is
// more than drawing it, so large buffers come from mmap with huge pages where the kernel
// allows, and a few freed ones are kept for the next canvas (the live preview redraws
// pages of the same size on every edit).
class PixelMemory {
 public:
  static std::uint32_t* take(std::size_t words, std::size_t& bytes) {
    bytes = std::max<std::size_t>(words * 4, 4);
    if (bytes < kLarge) {
      auto* p = static_cast<std::uint32_t*>(std::malloc(bytes));
      if (!p) throw std::bad_alloc();
      return p;
    }
    bytes = (bytes + kHuge - 1) / kHuge * kHuge;
    {
      PixelMemory& pool = instance();
      std::lock_guard lock(pool.mutex_);
      for (std::size_t i = 0; i < pool.count_; ++i) {
        if (pool.free_[i].bytes == bytes) {
          std::uint32_t* p = pool.free_[i].p;
          pool.pooled_ -= bytes;
          pool.free_[i] = pool.free_[--pool.count_];
          return p;
        }
      }
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<std::uint32_t*>(p);
  }

  static void give(std::uint32_t* p, std::size_t bytes) {
    if (!p) return;
    if (bytes < kLarge) {
      std::free(p);
      return;
    }
    PixelMemory& pool = instance();
    {
      std::lock_guard lock(pool.mutex_);
      if (pool.pooled_ + bytes <= kPoolBytes) {
        if (pool.count_ == kSlots) {  // forget the oldest
          pool.pooled_ -= pool.free_[0].bytes;
          munmap(pool.free_[0].p, pool.free_[0].bytes);
          std::move(pool.free_ + 1, pool.free_ + kSlots, pool.free_);
          --pool.count_;
        }
        if (pool.pooled_ + bytes <= kPoolBytes) {
          pool.free_[pool.count_++] = Block{p, bytes};
          pool.pooled_ += bytes;
          return;
        }
      }
    }
    munmap(p, bytes);
  }

 private:
  static constexpr std::size_t kLarge = std::size_t(1) << 21;
  static constexpr std::size_t kHuge = std::size_t(1) << 21;
  static constexpr std::size_t kPoolBytes = std::size_t(256) << 20;
  static constexpr std::size_t kSlots = 4;
  struct Block {
    std::uint32_t* p;
    std::size_t bytes;
  };
  static PixelMemory& instance() {
    static auto* m = new PixelMemory;  // never destroyed: canvases may die after main
    return *m;
  }
  std::mutex mutex_;
  Block free_[kSlots] = {};
  std::size_t count_ = 0, pooled_ = 0;
};

struct ReleasePixels {
  std::size_t bytes = 0;
  void operator()(std::uint32_t* p) const { PixelMemory::give(p, bytes); }
};

}  // namespace

struct Canvas::Impl {
  struct Tile {
    int x0, y0, w, h;
    cairo_surface_t* surface;
    cairo_t* cr;
  };

  int w = 0, h = 0;
  int top = 0;  // the image row of the first row held (a window of a taller image)
  std::unique_ptr<std::uint32_t[], ReleasePixels> data;
  std::vector<Tile> tiles;  // row after row of tiles, nx by ny
  int nx = 0, ny = 0;
  detail::Layout layout;

  Impl(int width, int height, int first_row) : w(width), h(height), top(first_row) {
    if (width < 0 || height < 0)
      throw ValueError("画布尺寸无效：" + std::to_string(width) + "×" + std::to_string(height));
    if (std::size_t(width) * std::size_t(height) > kMaxPixels)
      throw ValueError("画布太大：" + std::to_string(width) + "×" + std::to_string(height) + " 像素");
    std::size_t bytes = 0;
    std::uint32_t* memory = PixelMemory::take(std::size_t(w) * std::size_t(h), bytes);
    data = std::unique_ptr<std::uint32_t[], ReleasePixels>(memory, ReleasePixels{bytes});
    nx = tile_count(w), ny = tile_count(h);
    for (int iy = 0; iy < ny; ++iy) {
      for (int ix = 0; ix < nx; ++ix) {
        int x0 = ix * kTileStride, y0 = iy * kTileStride;
        Tile t{x0, y0, std::min(kTileSize, w - x0), std::min(kTileSize, h - y0), nullptr, nullptr};
        auto* p = reinterpret_cast<unsigned char*>(data.get() + std::size_t(y0) * w + x0);
        t.surface = cairo_image_surface_create_for_data(p, CAIRO_FORMAT_ARGB32, t.w, t.h, w * 4);
        t.cr = cairo_create(t.surface);
        if (cairo_status(t.cr) != CAIRO_STATUS_SUCCESS)
          throw RuntimeError("无法创建画布：" + std::string(cairo_status_to_string(cairo_status(t.cr))));
        cairo_translate(t.cr, -x0, -(y0 + top));
        tiles.push_back(t);
      }
    }
  }

  static int tile_count(int extent) {
    if (extent <= 0) return 0;
    if (extent <= kTileSize) return 1;
    return 1 + (extent - kTileSize + kTileStride - 1) / kTileStride;
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (Tile& t : tiles) {
      cairo_destroy(t.cr);
      cairo_surface_destroy(t.surface);
    }
  }

  void flush() const {
    for (const Tile& t : tiles) cairo_surface_flush(t.surface);
  }
  void mark_dirty() const {
    for (const Tile& t : tiles) cairo_surface_mark_dirty(t.surface);
  }

  // Calls draw(cr) for the one tile that holds the bounds, or else for every tile the
  // bounds touch, clipped to that tile's band.
  template <class F>
  void each_tile(Bounds b, F&& draw) {
    b.top -= top, b.bottom -= top;  // the tiles' rows; cairo's matrix shifts the drawing
    if (tiles.size() == 1) {
      draw(tiles[0].cr);
      return;
    }
    auto first = [](double v, int n) { return std::clamp(int(std::floor(v / kTileStride)), 0, n - 1); };
    int ix = first(b.left, nx), iy = first(b.top, ny);
    const Tile& home = tiles[std::size_t(iy) * nx + ix];
    if (b.right <= home.x0 + home.w && b.bottom <= home.y0 + home.h &&
        (b.left >= home.x0 || ix == 0) && (b.top >= home.y0 || iy == 0)) {
      draw(home.cr);
      return;
    }
    for (int ty = 0; ty < ny; ++ty) {
      int band_top = ty * kTileStride, band_bottom = ty == ny - 1 ? h : band_top + kTileStride;
      if (b.bottom < band_top || b.top > band_bottom) continue;
      for (int tx = 0; tx < nx; ++tx) {
        int band_left = tx * kTileStride, band_right = tx == nx - 1 ? w : band_left + kTileStride;
        if (b.right < band_left || b.left > band_right) continue;
        cairo_t* cr = tiles[std::size_t(ty) * nx + tx].cr;
        cairo_save(cr);
        cairo_rectangle(cr, band_left, band_top + top, band_right - band_left, band_bottom - band_top);
        cairo_clip(cr);
        draw(cr);
        cairo_restore(cr);
      }
    }
  }
};

Canvas::Canvas(int width, int height, Rgb background) : Canvas(width, height, background, 0) {}

Canvas::Canvas(int width, int height, Rgb background, int top)
    : impl_(std::make_unique<Impl>(width, height, top)) {
  // One row by hand, the others copied from it: the copy runs at the memory's speed.
  std::uint32_t* p = impl_->data.get();
  const std::size_t w = std::size_t(width);
  if (height > 0) std::fill_n(p, w, word(background));
  for (int y = 1; y < height; ++y) std::memcpy(p + std::size_t(y) * w, p, w * 4);
  impl_->mark_dirty();
}

void Canvas::move_window(int top, Rgb background, int clear_first, int clear_count) {
  impl_->flush();
  impl_->top = top;
  for (const auto& t : impl_->tiles) {
    cairo_identity_matrix(t.cr);
    cairo_translate(t.cr, -t.x0, -(t.y0 + top));
  }
  const std::size_t w = std::size_t(impl_->w);
  const int from = std::clamp(clear_first, 0, impl_->h), to = std::clamp(clear_first + clear_count, from, impl_->h);
  std::uint32_t* p = impl_->data.get() + std::size_t(from) * w;
  if (to > from) std::fill_n(p, w, word(background));
  for (int y = from + 1; y < to; ++y) std::memcpy(p + std::size_t(y - from) * w, p, w * 4);
  impl_->mark_dirty();
}

Canvas::~Canvas() = default;
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;

int Canvas::width() const { return impl_->w; }
int Canvas::height() const { return impl_->h; }

void Canvas::text(double x, double y, std::string_view text, const Font& font, Rgb colour,
                  std::string_view anchor) {
  const detail::FtFont& ft = detail::drawable_font(font);
  if (impl_->tiles.empty() || text.empty()) return;
  detail::Layout& l = impl_->layout;
  Bounds b;
  if (!detail::place_text(ft, text, x, y, anchor, l, b)) return;
  impl_->each_tile(b, [&](cairo_t* cr) {
    // Cairo 1.16 can abort ("! scaled_font->cache_frozen") when canvases on several threads
    // draw glyphs at once, so glyphs are drawn one thread at a time, and the context keeps
    // no hold on the font once they are down.
    static std::mutex glyphs;
    std::lock_guard lock(glyphs);
    cairo_save(cr);
    cairo_set_scaled_font(cr, ft.scaled_font());
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cairo_show_glyphs(cr, l.glyphs.data(), static_cast<int>(l.glyphs.size()));
    cairo_restore(cr);
  });
}

void Canvas::line(const std::vector<Point>& points, Rgb colour, double width) {
  Bounds b;
  if (impl_->tiles.empty() || !detail::line_reach(points, width, b)) return;
  // Coordinates name pixels, as image coordinates do: a stroke of odd width is centred on
  // the middle of its pixel row or column so it stays crisp; an even one on the pixel edge.
  long rounded = std::lround(width);
  double shift = (std::abs(width - rounded) < 1e-9 && rounded % 2 == 1) ? 0.5 : 0.0;
  // A segment ends where it is told to (bar lines meet their rows exactly); a polyline
  // bends and ends round, which suits arcs.
  bool polyline = points.size() > 2;
  impl_->each_tile(b, [&](cairo_t* cr) {
    cairo_new_path(cr);
    cairo_move_to(cr, points[0].x + shift, points[0].y + shift);
    if (points.size() == 1) {
      cairo_line_to(cr, points[0].x + shift, points[0].y + shift);
    }
    for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x + shift, points[i].y + shift);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, polyline || points.size() == 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cairo_stroke(cr);
  });
}

void Canvas::ellipse(const Box& box, Rgb fill) {
  if (impl_->tiles.empty()) return;
  // The box names its first and last pixel, so a dot of radius r at pixel c covers the
  // pixels c - r .. c + r and is centred on the middle of pixel c.
  double cx = (box.left + box.right) / 2 + 0.5, cy = (box.top + box.bottom) / 2 + 0.5;
  double rx = std::abs(box.right - box.left) / 2 + 0.5, ry = std::abs(box.bottom - box.top) / 2 + 0.5;
  impl_->each_tile(detail::ellipse_reach(box), [&](cairo_t* cr) {
    cairo_new_path(cr);
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, fill.r / 255.0, fill.g / 255.0, fill.b / 255.0);
    cairo_fill(cr);
  });
}

namespace detail {

const FtFont& drawable_font(const Font& font) {
  auto* ft = dynamic_cast<const FtFont*>(&font);
  if (!ft) throw RuntimeError("画布只能用本程序加载的字体绘字");
  return *ft;
}

namespace {

// Where a text laid out as `l` at the origin goes when anchored at (x, y).
struct Placed {
  double ox = 0, baseline = 0;
};
Placed place(const FtFont& ft, const Layout& l, double x, double y, std::string_view anchor) {
  Box box = l.has_ink ? Box{l.x_min, ft.ascender() + l.y_min, l.x_max, ft.ascender() + l.y_max} : Box{};
  Point d = anchor_offset(anchor, l.advance, box, ft.ascender(), ft.descender());
  return {x + d.x, y + d.y + ft.ascender()};
}

Reach reach_of(const Layout& l, Placed p) {
  return Reach{p.ox + l.x_min - 2, p.baseline + l.y_min - 2, p.ox + l.x_max + 2, p.baseline + l.y_max + 2};
}

}  // namespace

bool place_text(const FtFont& ft, std::string_view text, double x, double y, std::string_view anchor, Layout& l,
                Reach& reach) {
  ft.layout(text, l);
  if (!l.has_ink) return false;
  const Placed p = place(ft, l, x, y, anchor);
  for (cairo_glyph_t& g : l.glyphs) g.x += p.ox, g.y = p.baseline;
  reach = reach_of(l, p);
  return true;
}

bool text_reach(const FtFont& ft, const Layout& l, double x, double y, std::string_view anchor, Reach& reach) {
  if (!l.has_ink) return false;
  reach = reach_of(l, place(ft, l, x, y, anchor));
  return true;
}

bool line_reach(const std::vector<Point>& points, double width, Reach& b) {
  if (points.empty() || !(width > 0)) return false;
  b = Reach{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const Point& p : points) {
    b.left = std::min(b.left, p.x), b.right = std::max(b.right, p.x);
    b.top = std::min(b.top, p.y), b.bottom = std::max(b.bottom, p.y);
  }
  double pad = width + 2;
  b = Reach{b.left - pad, b.top - pad, b.right + pad, b.bottom + pad};
  return true;
}

Reach ellipse_reach(const Box& box) {
  double cx = (box.left + box.right) / 2 + 0.5, cy = (box.top + box.bottom) / 2 + 0.5;
  double rx = std::abs(box.right - box.left) / 2 + 0.5, ry = std::abs(box.bottom - box.top) / 2 + 0.5;
  return Reach{cx - rx - 1, cy - ry - 1, cx + rx + 1, cy + ry + 1};
}

}  // namespace detail

Rgb Canvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= impl_->w || y >= impl_->h)
    throw ValueError("像素坐标超出画布：(" + std::to_string(x) + ", " + std::to_string(y) + ")");
  impl_->flush();
  std::uint32_t v = impl_->data[std::size_t(y) * impl_->w + x];
  return Rgb{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

const std::uint32_t* Canvas::pixels() const {
  impl_->flush();
  return impl_->data.get();
}

std::uint32_t* Canvas::writable_pixels() {
  impl_->flush();
  impl_->mark_dirty();
  return impl_->data.get();
}

std::vector<std::uint8_t> Canvas::rgb_bytes() const {
  const std::uint32_t* p = pixels();
  std::size_t n = std::size_t(impl_->w) * std::size_t(impl_->h);
  std::vector<std::uint8_t> out(n * 3);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < n; ++i, o += 3) {
    std::uint32_t v = p[i];
    o[0] = std::uint8_t(v >> 16), o[1] = std::uint8_t(v >> 8), o[2] = std::uint8_t(v);
  }
  return out;
}

std::vector<std::uint8_t> Canvas::rgba_bytes() const {
  const std::uint32_t* p = pixels();
  std::size_t n = std::size_t(impl_->w) * std::size_t(impl_->h);
  std::vector<std::uint8_t> out(n * 4);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < n; ++i, o += 4) {
    std::uint32_t v = p[i];
    o[0] = std::uint8_t(v >> 16), o[1] = std::uint8_t(v >> 8), o[2] = std::uint8_t(v), o[3] = 255;
  }
  return out;
}

Canvas Canvas::resized(int width, int height) const {
  Canvas out(width, height, Rgb{});
  detail::lanczos_resize(pixels(), impl_->w, impl_->h, out.impl_->data.get(), width, height);
  out.impl_->mark_dirty();
  return out;
}

void Canvas::resize_rows_into(Canvas& out, int y0, int y1) const {
  out.impl_->flush();
  detail::lanczos_resize_rows(pixels(), impl_->w, impl_->h, out.impl_->data.get(), out.impl_->w, out.impl_->h, y0, y1);
  out.impl_->mark_dirty();
}

void Canvas::resize_window_into(int window_top, int page_h, Canvas& out, int out_top, int shown_h) const {
  out.impl_->flush();
  try {
    detail::lanczos_resize_window(pixels(), impl_->w, window_top, impl_->h, page_h, out.impl_->data.get(),
                                  out.impl_->w, shown_h, out_top, out_top + out.impl_->h);
  } catch (const std::invalid_argument& e) {
    throw ValueError(e.what());
  }
  out.impl_->mark_dirty();
}

std::pair<int, int> resized_rows_touched(int src_h, int dst_h, int first, int last) {
  return detail::lanczos_rows_touched(src_h, dst_h, first, last);
}

std::pair<int, int> resized_source_rows(int src_h, int dst_h, int y0, int y1) {
  return detail::lanczos_source_rows(src_h, dst_h, y0, y1);
}

std::pair<int, int> resized_rows_within(int src_h, int dst_h, int first, int end) {
  return detail::lanczos_rows_within(src_h, dst_h, first, end);
}

void Canvas::paste_rows(const Canvas& src, int src_row, int dst_row, int rows) {
  if (src.width() != width() || rows < 0 || src_row < 0 || dst_row < 0 || src_row + rows > src.height() ||
      dst_row + rows > height())
    throw ValueError("复制的行超出画布");
  impl_->flush();
  std::copy_n(src.pixels() + std::size_t(src_row) * impl_->w, std::size_t(rows) * impl_->w,
              impl_->data.get() + std::size_t(dst_row) * impl_->w);
  impl_->mark_dirty();
}

Canvas Canvas::clone() const {
  Canvas out(impl_->w, impl_->h, Rgb{}, impl_->top);
  std::copy_n(pixels(), std::size_t(impl_->w) * impl_->h, out.impl_->data.get());
  out.impl_->mark_dirty();
  return out;
}

}  // namespace numbra::imaging
