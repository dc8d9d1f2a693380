// The strip image: drawing calls kept compactly (texts and points in shared arrays), then
// replayed strip by strip onto canvas windows. A call that reaches a strip is drawn whole
// inside that strip's window, never cut by its edge, so its pixels are those of a canvas of
// the whole image; calls that do not reach the strip cannot change its pixels and are left out.
#include <algorithm>
#include <cmath>
#include <deque>
#include <future>

#include "numbra/imaging/reach.h"
#include "numbra/support/errors.h"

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
  detail::Layout layout;

  void keep(Call c, const detail::Reach& reach) {
    c.top = row_at(reach.top, false), c.bottom = row_at(reach.bottom, true);
    tallest = std::max(tallest, c.bottom - c.top);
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

  void paint(int rows, const StripTaker& take) const {
    if (rows <= 0) throw ValueError("条带行数必须为正数，收到 " + std::to_string(rows));
    // Calls by their top row, so a strip finds the calls that reach it without a full scan.
    std::vector<std::uint32_t> by_top(calls.size());
    for (std::uint32_t i = 0; i < by_top.size(); ++i) by_top[i] = i;
    std::stable_sort(by_top.begin(), by_top.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return calls[a].top < calls[b].top; });
    std::vector<std::int32_t> tops(by_top.size());
    for (std::size_t i = 0; i < by_top.size(); ++i) tops[i] = calls[by_top[i]].top;
    // A call that reaches a strip lies within this many rows of it.
    const int margin = tallest + 4;
    const auto draw = [&, rows](int first) {
      const int end = std::min(h, first + rows);
      std::vector<std::uint32_t> reaching;
      const auto from = std::lower_bound(tops.begin(), tops.end(), std::int64_t(first) - 1 - tallest) - tops.begin();
      const auto to = std::upper_bound(tops.begin(), tops.end(), std::int64_t(end) + 1) - tops.begin();
      for (auto k = from; k < to; ++k)
        if (calls[by_top[k]].bottom >= first - 1) reaching.push_back(by_top[k]);
      std::sort(reaching.begin(), reaching.end());  // drawing order
      const int top = std::max(0, first - margin), bottom = std::min(h, end + margin);
      Canvas window(w, bottom - top, bg, top);
      std::vector<Point> line;
      for (std::uint32_t i : reaching) replay(window, calls[i], line);
      window.pixels();  // flushed here, on the drawing thread
      return window;
    };
    // The next strip is drawn on a thread of its own while the taker works through this one.
    Canvas strip = draw(0);
    for (int first = 0; first < h; first += rows) {
      std::future<Canvas> next;
      if (first + rows < h) next = std::async(std::launch::async, draw, first + rows);
      const int top = std::max(0, first - margin);
      take(strip.pixels() + std::size_t(first - top) * std::size_t(w), first, std::min(rows, h - first));
      if (next.valid()) strip = next.get();
    }
  }
};

StripImage::StripImage(int width, int height, Rgb background) : impl_(std::make_unique<Impl>()) {
  if (width < 0 || height < 0)
    throw ValueError("画布尺寸无效：" + std::to_string(width) + "×" + std::to_string(height));
  impl_->w = width, impl_->h = height, impl_->bg = background;
}

StripImage::~StripImage() = default;
StripImage::StripImage(StripImage&&) noexcept = default;
StripImage& StripImage::operator=(StripImage&&) noexcept = default;

int StripImage::width() const { return impl_->w; }
int StripImage::height() const { return impl_->h; }

void StripImage::text(double x, double y, std::string_view text, const Font& font, Rgb colour,
                      std::string_view anchor) {
  const detail::FtFont& ft = detail::drawable_font(font);
  if (text.empty()) return;
  detail::Reach reach;
  if (!detail::place_text(ft, text, x, y, anchor, impl_->layout, reach)) return;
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

RowSource StripImage::rows() const {
  const Impl* impl = impl_.get();
  return RowSource{impl->w, impl->h, [impl](int rows, const StripTaker& take) { impl->paint(rows, take); }};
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
