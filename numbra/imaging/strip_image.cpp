// The strip image: drawing calls kept compactly (texts and points in shared arrays), then
// replayed strip by strip onto canvas windows. A call that reaches a strip is drawn whole
// inside that strip's window, never cut by its edge, so its pixels are those of a canvas of
// the whole image; calls that do not reach the strip cannot change its pixels and are left out.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "numbra/imaging/reach.h"
#include "numbra/support/errors.h"
#include "numbra/support/short_texts.h"

namespace numbra::imaging {

namespace {

// 48 bytes: a long score records half a million of these per scheme.
struct Call {
  std::int32_t top = 0, bottom = 0;  // the rows it may touch, rounded outwards
  std::uint32_t first = 0;  // Text: offset in texts (the text, then the anchor); Line, Ellipse: in points
  std::uint32_t count = 0;  // Text: the text's bytes; Line: the points
  const Font* font = nullptr;  // Text
  double a = 0, b = 0;         // Text: the point as passed; Line: the width
  enum Kind : std::uint8_t { Text, Line, Ellipse } kind = Text;
  Rgb colour;
  std::uint8_t anchor = 0;  // Text: the anchor's bytes, after the text
};
static_assert(sizeof(Call) <= 48);

std::int32_t row_at(double y, bool down) {
  const double r = down ? std::ceil(y) : std::floor(y);
  return std::int32_t(std::clamp(r, -1e9, 1e9));
}

}  // namespace

struct StripImage::Impl {
  int w = 0, h = 0;
  Rgb bg;
  // Deques, which grow a block at a time: a doubling vector would hold two copies at once.
  std::deque<Call> calls;
  std::string texts;
  std::deque<Point> points;
  std::int32_t tallest = 0;
  // The layouts of short texts at the origin, without their glyphs, by font and text: a
  // score records the same digits and syllables thousands of times, and only their reach is
  // needed here. Made at the first text, let go of at the first paint, when the recording is
  // done. A longer text is laid out each time.
  mutable ShortTexts<detail::Layout> layouts;
  detail::Layout scratch;

  const detail::Layout& layout_of(const detail::FtFont& ft, std::string_view text) {
    const detail::Layout* kept = layouts.get(&ft, text, [&](detail::Layout& l) {
      ft.layout(text, l);
      l.glyphs.clear();
    });
    if (kept) return *kept;
    ft.layout(text, scratch);
    return scratch;
  }

  // Calls by their top row, a bucket of rows at a time, chained as they are kept: a strip
  // finds the calls that reach it without a scan or a sort of the whole page's calls, which
  // would cost every refresh in proportion to the page's length. Tops outside the image
  // go to the end buckets. 256 rows a bucket, wider on an image so tall that the table
  // would outgrow its calls.
  static constexpr std::uint32_t kNone = ~std::uint32_t(0);
  int bucket_shift = 8;
  std::vector<std::uint32_t> heads, tails;  // each bucket's first and last call
  std::deque<std::uint32_t> next;            // each call's successor in its bucket

  void make_buckets() {
    while ((std::int64_t(h) >> bucket_shift) > 65536) ++bucket_shift;
    heads.assign(std::size_t(h >> bucket_shift) + 2, kNone);
    tails = heads;
  }
  std::size_t bucket_of(std::int64_t top) const {
    return std::size_t(std::clamp<std::int64_t>(top >> bucket_shift, 0, std::int64_t(heads.size()) - 1));
  }

  void keep(Call c, const detail::Reach& reach) {
    c.top = row_at(reach.top, false), c.bottom = row_at(reach.bottom, true);
    tallest = std::max(tallest, c.bottom - c.top);
    const auto i = std::uint32_t(calls.size());
    const std::size_t b = bucket_of(c.top);
    (tails[b] == kNone ? heads[b] : next[tails[b]]) = i;
    tails[b] = i;
    next.push_back(kNone);
    calls.push_back(c);
  }

  void replay(Canvas& canvas, const Call& c, std::vector<Point>& line) const {
    switch (c.kind) {
      case Call::Text:
        canvas.text(c.a, c.b, std::string_view(texts).substr(c.first, c.count), *c.font, c.colour,
                    std::string_view(texts).substr(c.first + c.count, c.anchor));
        break;
      case Call::Line:
        line.assign(points.begin() + c.first, points.begin() + c.first + c.count);
        canvas.line(line, c.colour, c.a);
        break;
      case Call::Ellipse: {
        const Point& p = points[c.first];
        const Point& q = points[c.first + 1];
        canvas.ellipse(Box{p.x, p.y, q.x, q.y}, c.colour);
        break;
      }
    }
  }

  // The layout table is let go of at the first paint, when the recording is done.
  mutable std::once_flag recorded;
  void done_recording() const {
    std::call_once(recorded, [&] { layouts.clear(); });
  }

  // A call that reaches a strip lies within this many rows of it.
  int margin() const { return tallest + 4; }
  // A window of `window_h` rows for the strip from `first`: inside the image, with at least
  // `margin` rows on each side of the strip where the image has them.
  int window_top(int first, int window_h) const { return std::clamp(first - margin(), 0, h - window_h); }

  // The calls that reach rows [first, end), in drawing order.
  std::vector<std::uint32_t> reaching(int first, int end) const {
    std::vector<std::uint32_t> out;
    if (calls.empty()) return out;
    const std::int64_t lo = std::int64_t(first) - 1 - tallest, hi = std::int64_t(end) + 1;
    for (std::size_t b = bucket_of(lo), last = bucket_of(hi); b <= last; ++b)
      for (std::uint32_t i = heads[b]; i != kNone; i = next[i]) {
        const Call& c = calls[i];
        if (c.top >= lo && c.top <= hi && c.bottom >= first - 1) out.push_back(i);
      }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Draws the calls that reach rows [first, end), in their order, onto the window.
  void draw_strip(Canvas& window, int first, int end, std::vector<Point>& line) const {
    for (std::uint32_t i : reaching(first, end)) replay(window, calls[i], line);
    window.pixels();  // flushed here, on the drawing thread
  }

  // The same call, with the same text or points: it paints the same pixels.
  bool same_call(const Call& c, const Impl& other, const Call& d) const {
    if (c.kind != d.kind || c.colour != d.colour || c.a != d.a || c.b != d.b || c.count != d.count ||
        c.top != d.top || c.bottom != d.bottom)
      return false;
    if (c.kind == Call::Text)
      return c.font == d.font && c.anchor == d.anchor &&
             std::string_view(texts).substr(c.first, c.count + c.anchor) ==
                 std::string_view(other.texts).substr(d.first, d.count + d.anchor);
    const std::size_t n = c.kind == Call::Line ? c.count : 2;
    for (std::size_t k = 0; k < n; ++k) {
      const Point& p = points[c.first + k];
      const Point& q = other.points[d.first + k];
      if (p.x != q.x || p.y != q.y) return false;
    }
    return true;
  }

  Band band(int first, int count) const {
    first = std::clamp(first, 0, h);
    const int end = std::clamp(first + std::max(count, 0), first, h);
    done_recording();
    const int window_h = int(std::min<long long>(h, (long long)(end - first) + 2LL * margin()));
    const int top = window_top(first, window_h);
    Band out{Canvas(w, window_h, bg, top), first - top, first, end - first};
    std::vector<Point> line;
    draw_strip(out.window, first, end, line);
    return out;
  }

  void paint(int rows, int painters, const StripTaker& take) const {
    if (rows <= 0) throw ValueError("条带行数必须为正数，收到 " + std::to_string(rows));
    if (h == 0) return;
    done_recording();
    // Every window has the same height, so each is allocated once and reused.
    const int window_h = int(std::min<long long>(h, (long long)std::min(rows, h) + 2LL * margin()));
    const auto window_top = [&](int first) { return this->window_top(first, window_h); };
    const int strips = (h + rows - 1) / rows;
    // As many painters as asked while their windows fit a modest budget; at least one.
    constexpr std::size_t kWindowsBudget = std::size_t(64) << 20;
    const std::size_t window_bytes = std::size_t(w) * std::size_t(window_h) * 4 + 1;
    if (2 * window_bytes > kStripWindowsBudget)
      throw ValueError(fmt::format(
          "图片太宽：{}×{} 像素，逐条写出也要约 {:.1f} GB 内存（上限 {} GB）；请缩短过长的一行（例如很长的延音）", w,
          h, double(2 * window_bytes) / double(1 << 30), kStripWindowsBudget >> 30));
    const int fit = int(std::min<std::size_t>(std::max<std::size_t>(kWindowsBudget / window_bytes, 2) - 1, 64));
    const int ahead = std::max(1, std::min({painters, strips, fit}));
    std::vector<std::optional<Canvas>> windows(std::size_t(ahead) + 1);
    const auto draw = [&](int k, std::vector<Point>& line) {
      const int first = k * rows, end = std::min(h, first + rows);
      const int top = window_top(first);
      std::optional<Canvas>& window = windows[std::size_t(k) % windows.size()];
      if (window) window->move_window(top, bg, first - top, end - first);
      else window.emplace(w, window_h, bg, top);
      draw_strip(*window, first, end, line);
    };
    // Painters draw strips in order into the windows, at most `ahead` strips beyond the
    // one being taken; the taker takes them in order.
    std::mutex mutex;
    std::condition_variable changed;
    int next = 0, taken = 0;
    bool stop = false;
    std::vector<char> ready(std::size_t(strips), 0);
    std::exception_ptr failure;
    const auto paint_some = [&] {
      std::vector<Point> line;
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return stop || next >= strips || next < taken + int(windows.size()) - 1; });
        if (stop || next >= strips) return;
        const int k = next++;
        lock.unlock();
        try {
          draw(k, line);
        } catch (...) {
          lock.lock();
          if (!failure) failure = std::current_exception();
          stop = true;
          changed.notify_all();
          return;
        }
        lock.lock();
        ready[std::size_t(k)] = 1;
        changed.notify_all();
      }
    };
    std::vector<std::thread> crew;
    const auto finish = [&] {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      for (auto& t : crew) t.join();
    };
    for (int i = 0; i < ahead; ++i) crew.emplace_back(paint_some);
    try {
      for (int k = 0; k < strips; ++k) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return ready[std::size_t(k)] || failure; });
          if (failure) break;
        }
        const int first = k * rows;
        const Canvas& window = *windows[std::size_t(k) % windows.size()];
        take(window.pixels() + std::size_t(first - window_top(first)) * std::size_t(w), first,
             std::min(rows, h - first));
        {
          std::lock_guard lock(mutex);
          taken = k + 1;
        }
        changed.notify_all();
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
    if (failure) std::rethrow_exception(failure);
  }
};

StripImage::StripImage(int width, int height, Rgb background) : impl_(std::make_unique<Impl>()) {
  if (width < 0 || height < 0)
    throw ValueError("画布尺寸无效：" + std::to_string(width) + "×" + std::to_string(height));
  impl_->w = width, impl_->h = height, impl_->bg = background;
  impl_->make_buckets();
}

StripImage::~StripImage() = default;
StripImage::StripImage(StripImage&&) noexcept = default;
StripImage& StripImage::operator=(StripImage&&) noexcept = default;

int StripImage::width() const { return impl_->w; }
Rgb StripImage::background() const { return impl_->bg; }
int StripImage::height() const { return impl_->h; }

void StripImage::text(double x, double y, std::string_view text, const Font& font, Rgb colour,
                      std::string_view anchor) {
  const detail::FtFont& ft = detail::drawable_font(font);
  if (text.empty()) return;
  detail::Reach reach;
  if (!detail::text_reach(ft, impl_->layout_of(ft, text), x, y, anchor, reach)) return;
  Call c;
  c.kind = Call::Text, c.colour = colour;
  c.font = &font, c.a = x, c.b = y;
  c.first = std::uint32_t(impl_->texts.size()), c.count = std::uint32_t(text.size());
  c.anchor = std::uint8_t(anchor.size());
  impl_->texts.append(text).append(anchor);
  impl_->keep(c, reach);
}

void StripImage::line(const std::vector<Point>& points, Rgb colour, double width) {
  detail::Reach reach;
  if (!detail::line_reach(points, width, reach)) return;
  Call c;
  c.kind = Call::Line, c.colour = colour;
  c.a = width;
  c.first = std::uint32_t(impl_->points.size()), c.count = std::uint32_t(points.size());
  impl_->points.insert(impl_->points.end(), points.begin(), points.end());
  impl_->keep(c, reach);
}

void StripImage::ellipse(const Box& box, Rgb fill) {
  Call c;
  c.kind = Call::Ellipse, c.colour = fill;
  c.first = std::uint32_t(impl_->points.size()), c.count = 2;
  impl_->points.push_back({box.left, box.top});
  impl_->points.push_back({box.right, box.bottom});
  impl_->keep(c, detail::ellipse_reach(box));
}

RowSource StripImage::rows(int painters) const {
  const Impl* impl = impl_.get();
  return RowSource{impl->w, impl->h,
                   [impl, painters](int rows, const StripTaker& take) { impl->paint(rows, painters, take); }};
}

StripImage::Band StripImage::paint_rows(int first, int count) const { return impl_->band(first, count); }

bool StripImage::same_rows(const StripImage& other, int first, int end) const {
  const Impl& a = *impl_;
  const Impl& b = *other.impl_;
  if (a.w != b.w || a.bg != b.bg) return false;
  first = std::max(first, 0), end = std::min({end, a.h, b.h});
  if (first >= end) return true;
  a.done_recording(), b.done_recording();
  const std::vector<std::uint32_t> mine = a.reaching(first, end), theirs = b.reaching(first, end);
  if (mine.size() != theirs.size()) return false;
  for (std::size_t k = 0; k < mine.size(); ++k)
    if (!a.same_call(a.calls[mine[k]], b, b.calls[theirs[k]])) return false;
  return true;
}

RowSource rows_of(const Canvas& canvas) {
  return RowSource{canvas.width(), canvas.height(), [&canvas](int rows, const StripTaker& take) {
                     if (rows <= 0) throw ValueError("条带行数必须为正数，收到 " + std::to_string(rows));
                     const std::uint32_t* px = canvas.pixels();
                     const int w = canvas.width(), h = canvas.height();
                     for (int first = 0; first < h; first += rows)
                       take(px + std::size_t(first) * std::size_t(w), first, std::min(rows, h - first));
                   }};
}

}  // namespace numbra::imaging
