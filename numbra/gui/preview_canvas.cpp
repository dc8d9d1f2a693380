/*
 * Shows one page of a render in a Tk canvas through one photo image that holds only the part in
 * view, cut from a scaled tile kept in memory. show_image works out the scale and placement for a
 * zoom, sets the paper rectangle and scroll region, and hooks the canvas's scroll commands so that
 * paint_visible follows each scroll. paint_visible finds the visible rectangle, ensure_tile finds
 * or paints a tile that covers it, put_photo sends only the changed rows, and paint_ahead asks a
 * background Painter thread for the tiles above and below. set_render swaps in a new render and
 * drops every tile, band and waiting ask of the old one, while the coordinate helpers map widget,
 * canvas and page-image points for hit tests and overlays.
 */
#include "numbra/gui/preview_canvas.h"

#include <sys/resource.h>
#include <tcl.h>
#include <unistd.h>
#include <tk.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "numbra/app/settings.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/gui/tk_bridge.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/zoom.h"
#include "numbra/support/threads.h"

namespace numbra::gui {

// Sizes are floored, at 1 for the image and 100 for the canvas, so an empty page or a widget that
// reports a tiny size still gives a usable scale.
double preview_scale(shell::Zoom zoom, int image_w, int image_h, int canvas_w, int canvas_h) {
  // The whole page with its 12 px margin, so its foot is not below the canvas.
  return shell::zoom_scale(zoom, std::max(image_w, 1), std::max(image_h, 1), std::max(canvas_w, 100),
                           std::max(canvas_h, 100), {.margin = PREVIEW_PAD, .in_page_pixels = false});
}

// Within a thousandth of 1, the page shows at its own size and no resample is needed. Otherwise
// each side is truncated and kept at least 1: scale 0.5 on a 1241x1754 page gives 620x877.
std::pair<int, int> scaled_size(double scale, int image_w, int image_h) {
  if (std::abs(scale - 1.0) < 0.001) return {image_w, image_h};
  return {std::max(1, static_cast<int>(image_w * scale)), std::max(1, static_cast<int>(image_h * scale))};
}

// Centres the shown image but never closer than PREVIEW_PAD to the top or left edge, and widens
// the scroll region when the image and its pads do not fit. Canvas 800x600 with image 1000x500: x
// = max(-100, pad) = pad, y = max(50, pad), scroll_w = pad + 1000 + pad.
Placement place_image(int shown_w, int shown_h, int canvas_w, int canvas_h) {
  const int cw = std::max(canvas_w, 1), ch = std::max(canvas_h, 1);
  Placement p;
  // Floor division, as a negative difference must round down too.
  auto half = [](int d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
  p.x = std::max(half(cw - shown_w), PREVIEW_PAD);
  p.y = std::max(half(ch - shown_h), PREVIEW_PAD);
  p.scroll_w = std::max(cw, p.x + shown_w + PREVIEW_PAD);
  p.scroll_h = std::max(ch, p.y + shown_h + PREVIEW_PAD);
  return p;
}

// Gives nullopt when the box already sits inside the view with a margin of max(24, 12% of the
// view) at both ends. Otherwise the new top puts the box 35% of a view below the top edge, clamped
// into [0, scroll_h - h]. With h 500, box 1000..1040, view_top 0 and scroll_h 3000, the result is
// (1000 - 175) / 3000 = 0.275.
std::optional<double> scroll_fraction_for(double box_top, double box_bottom, double view_top,
                                          int view_h, double scroll_h) {
  if (scroll_h <= 0) return std::nullopt;
  const double h = std::max(view_h, 1);
  const double margin = std::max(24.0, 0.12 * h);
  if (view_top + margin <= box_top && box_bottom <= view_top + h - margin) return std::nullopt;
  const double top = std::max(0.0, std::min(box_top - 0.35 * h, scroll_h - h));
  return top / scroll_h;
}

// ---- PreviewCanvas ---------------------------------------------------------------------

namespace {

// Shown rows a tile holds beyond the view at either end.
constexpr int TILE_MARGIN = 96;

// A Tcl script that fails, or a result that does not parse as a number, gives `fallback`, so
// callers never see an exception here.
double num(Tk& tk, const std::string& script, double fallback = 0) {
  std::string out;
  if (!tk.try_eval(script, &out)) return fallback;
  try {
    return std::stod(out);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string fmt_box(const imaging::Box& b) { return fmt::format("{} {} {} {}", b.left, b.top, b.right, b.bottom); }

// Tiles kept besides the one shown: the last ones shown and those painted ahead.
constexpr std::size_t SPARE_TILES = 3;

// The page rows a tile of the shown rows [y0, y1), with `margin` shown rows either side, is
// cut from: with the rows Lanczos reads past them.
std::pair<int, int> page_rows_for(int y0, int y1, int margin, int sw, int sh, int pw, int ph) {
  // The shown rows are widened by `margin`, clamped to [0, sh], and only then mapped to page rows,
  // so a tile at the top or foot of the page asks for no rows outside it.
  return shell::band_rows_for(std::max(0, y0 - margin), std::min(sh, y1 + margin), sw, sh, pw, ph);
}

}  // namespace

// One thread that paints the tiles a scroll will want next. A new ask replaces the waiting
// ones; forget() drops what is waiting and the result of the tile in hand.
class PreviewCanvas::Painter {
 public:
  // The page is held by shared pointer, so a tile can still be cut from it after set_render has
  // replaced the render. The key is the page index and the shown width and height, in the order
  // run() unpacks it.
  struct Ask {
    std::shared_ptr<const imaging::StripImage> page;
    std::array<int, 3> key;
    int y0 = 0, y1 = 0;  // shown rows the tile holds besides its margins
  };

  // thread_ is declared after every member that run() uses, so they are all built before the
  // thread starts.
  Painter() : thread_([this] { run(); }) {}
  ~Painter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      waiting_.clear();
    }
    wake_.notify_all();
    thread_.join();
  }

  // The whole waiting list is replaced, not added to: only the tiles for the latest view are worth
  // painting.
  void ask(std::vector<Ask> asks) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = std::move(asks);
    }
    wake_.notify_all();
  }

  // Frees an old render here rather than on the window's thread: a long score's is large.
  void discard(Render render) {
    {
      std::lock_guard lock(mutex_);
      trash_.push_back(std::move(render));
    }
    wake_.notify_all();
  }

  // Bumping the generation makes run() throw away the tile in hand when it finishes, because its
  // captured generation no longer matches.
  void forget() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    done_.clear();
    ++generation_;
  }

  // True when the running ask (of the current generation) or a waiting ask has the same key and
  // covers rows [y0, y1). ensure_tile then waits for that tile rather than painting its own.
  bool asked(const std::array<int, 3>& key, int y0, int y1) const {
    std::lock_guard lock(mutex_);
    auto holds = [&](const Ask& a) { return a.key == key && a.y0 <= y0 && y1 <= a.y1; };
    return (running_ && running_generation_ == generation_ && holds(*running_)) || std::any_of(waiting_.begin(), waiting_.end(), holds);
  }

  // The tiles painted so far; with `wait`, once none is waiting or in hand.
  std::vector<Tile> take(bool wait) {
    // With `wait`, this blocks until the queue is empty and no ask is in hand, so every tile still
    // to come is in the result.
    std::unique_lock lock(mutex_);
    if (wait) idle_.wait(lock, [&] { return waiting_.empty() && !running_; });
    std::vector<Tile> out = std::move(done_);
    done_.clear();
    return out;
  }

 private:
  void run() {
    set_current_thread_name("numbra-tiles");
    // Painting ahead is a guess: the window's thread, and the threads resampling for it, go first.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !waiting_.empty() || !trash_.empty(); });
      // The old renders are freed with the lock released, so ask() and asked() on the window's
      // thread do not wait while a large render is torn down.
      if (!trash_.empty()) {
        std::vector<Render> trash = std::move(trash_);
        trash_.clear();
        lock.unlock();
        trash.clear();
        lock.lock();
        continue;
      }
      if (stop_) return;
      // Asks are taken in order, so the margins of a bare view, queued first by paint_ahead, are
      // painted before the tiles ahead of it.
      running_ = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
      // The generation is captured before unlocking; forget() during the paint shows up as a
      // mismatch at the push below.
      const std::uint64_t generation = running_generation_ = generation_;
      const Ask ask = *running_;
      // Painting runs without the lock so that new asks and forget() are never blocked by a slow
      // resample.
      lock.unlock();
      std::optional<Tile> tile;
      try {
        const auto [page_no, sw, sh] = ask.key;
        const int pw = ask.page->width(), ph = ask.page->height();
        const auto [first, end] = page_rows_for(ask.y0, ask.y1, TILE_MARGIN, sw, sh, pw, ph);
        shell::ScaledBand scaled = shell::scale_band(ask.page->paint_rows(first, end - first), sw, sh, ph);
        tile = Tile{std::move(scaled.tile), scaled.top, scaled.valid, ask.key};
      } catch (const std::exception&) {
        // The view paints the tile itself when it comes to it.
      }
      lock.lock();
      running_.reset();
      // A failed paint or a stale generation leaves done_ untouched, and the view paints the rows
      // itself.
      if (tile && generation == generation_) done_.push_back(std::move(*tile));
      // Wakes take(true), whose wait finishes once the queue is empty and nothing is running.
      idle_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<Ask> waiting_;
  std::optional<Ask> running_;
  std::vector<Tile> done_;
  std::vector<Render> trash_;
  std::uint64_t generation_ = 0, running_generation_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

PreviewCanvas::PreviewCanvas(Tk& tk, std::string canvas, std::string photo)
    : tk_(tk), canvas_(std::move(canvas)), photo_(std::move(photo)), painter_(std::make_unique<Painter>()) {}

PreviewCanvas::~PreviewCanvas() = default;

// Waits for the painter to finish and keeps every finished tile as a spare; ensure_tile later
// drops the spares whose key does not match.
void PreviewCanvas::settle_ahead() {
  for (Tile& t : painter_->take(true)) spare_.push_back(std::move(t));
}

// The old render goes to the painter thread to be freed. forget() leaves trash_ alone, so that
// render is still freed after the asks for its pages are dropped. The page index is clamped to the
// new page count, which keeps 0 for an empty render.
void PreviewCanvas::set_render(Render render) {
  painter_->discard(std::exchange(render_, std::move(render)));
  page_index_ = std::clamp(page_index_, 0, std::max(0, page_count() - 1));
  tile_.reset();
  tile_key_.reset();
  bands_.clear();
  scaled_bands_.clear();
  spare_.clear();
  painter_->forget();
}

// A recorded page takes precedence over a drawn page at the same index; an index past both gives
// nullopt.
std::optional<std::pair<int, int>> PreviewCanvas::page_size() const {
  const auto i = static_cast<std::size_t>(page_index_);
  if (i < render_.recorded.size()) return std::pair{render_.recorded[i]->width(), render_.recorded[i]->height()};
  if (i < render_.pages.size()) return std::pair{render_.pages[i].width(), render_.pages[i].height()};
  return std::nullopt;
}

// A recorded page is painted in full here. For a drawn page, at() throws when the index is out of
// range.
imaging::Canvas PreviewCanvas::page_image() const {
  const auto i = static_cast<std::size_t>(page_index_);
  if (i < render_.recorded.size()) {
    const imaging::StripImage& page = *render_.recorded[i];
    return page.paint_rows(0, page.height()).window;
  }
  return render_.pages.at(i).clone();
}

// Counts every pixel held for the preview: the photo, its mirror copy, the current tile, the
// adopted bands and the spares.
std::size_t PreviewCanvas::held_pixels() const {
  std::size_t n = std::size_t(photo_rect_[2]) * std::size_t(photo_rect_[3]) + photo_pixels_.size();
  if (tile_) n += std::size_t(tile_->width()) * std::size_t(tile_->height());
  for (const auto& b : bands_) n += std::size_t(b.window.width()) * std::size_t(b.window.height());
  for (const auto& b : scaled_bands_) n += std::size_t(b.tile.width()) * std::size_t(b.tile.height());
  for (const Tile& t : spare_) n += std::size_t(t.canvas.width()) * std::size_t(t.canvas.height());
  return n;
}

// A failed winfo call reads as 1 pixel, which callers floor again where they divide.
std::pair<int, int> PreviewCanvas::canvas_size() const {
  const int w = static_cast<int>(num(tk_, "winfo width " + canvas_, 1));
  const int h = static_cast<int>(num(tk_, "winfo height " + canvas_, 1));
  return {w, h};
}

// True on the first call and whenever the size differs from the last one seen, which is then
// remembered.
bool PreviewCanvas::size_changed(int width, int height) {
  if (seen_size_ && *seen_size_ == std::pair{width, height}) return false;
  seen_size_ = {width, height};
  return true;
}

// Copies the w x h window at (row, col) of `tile` into the photo. photo_pixels_ mirrors what the
// photo shows, so later puts can be compared against it.
void PreviewCanvas::put_photo(const imaging::Canvas& tile, int row, int col, int w, int h) {
  Tcl_Interp* interp = tk_.interp();
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, photo_.c_str());
  if (!handle) throw TclError("no photo image " + photo_);
  const std::uint32_t* first = tile.pixels() + std::size_t(row) * tile.width() + col;
  auto word_row = [&](int y) { return first + std::size_t(y) * tile.width(); };
  // A photo of the same size gets only the rows that differ from what it shows: an edit
  // changes a row or two, and every row handed over is converted and sent to the display.
  int a = 0, b = h;
  int pw = 0, ph = 0;
  Tk_PhotoGetSize(handle, &pw, &ph);
  const std::size_t row_bytes = std::size_t(w) * 4;
  // Rows are compared only when both the photo and the mirror already have this size. For a
  // 600-row put whose rows 200 and 201 changed, a ends at 200 and b at 202, so just two rows are
  // sent.
  if (pw == w && ph == h && photo_size_ == std::pair{w, h}) {
    auto same = [&](int y) { return std::memcmp(word_row(y), &photo_pixels_[std::size_t(y) * w], row_bytes) == 0; };
    while (a < b && same(a)) ++a;
    while (b > a && same(b - 1)) --b;
    if (a == b) return;
  } else {
    // On a new size the mirror is zeroed and a..b stays 0..h, so the whole window is sent.
    if (Tk_PhotoSetSize(interp, handle, w, h) != TCL_OK) throw TclError(Tcl_GetStringResult(interp));
    photo_pixels_.assign(std::size_t(w) * h, 0);
    photo_size_ = {w, h};
  }
  // 0xffRRGGBB words straight from the tile, no copy.
  Tk_PhotoImageBlock block{};
  // The pointer goes into the tile itself. The pitch is the tile's full width, so each row of the
  // window is read out of a wider tile row.
  block.pixelPtr = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(word_row(a)));
  block.width = w;
  block.height = b - a;
  block.pitch = tile.width() * 4;
  block.pixelSize = 4;
  const std::uint32_t probe = 0x00010203;
  // The probe's first byte tells the byte order. On a little-endian machine an 0xffRRGGBB word is
  // stored as B, G, R, A, so red sits at offset 2 and blue at 0.
  const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 0x03;
  block.offset[0] = little ? 2 : 1;
  block.offset[1] = little ? 1 : 2;
  block.offset[2] = little ? 0 : 3;
  block.offset[3] = -1;
  // If the put throws, the size stays unknown, and the next call resizes and sends everything
  // instead of trusting a half-updated mirror.
  photo_size_.reset();  // unknown until the put is done
  if (Tk_PhotoPutBlock(interp, handle, &block, 0, a, w, b - a, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError(Tcl_GetStringResult(interp));
  // Only the rows sent are copied to the mirror; the rows skipped already match it.
  for (int y = a; y < b; ++y) std::memcpy(&photo_pixels_[std::size_t(y) * w], word_row(y), row_bytes);
  photo_size_ = {w, h};
}

void PreviewCanvas::ensure_tile(int y0, int y1, int view_h) {
  (void)view_h;
  const int sw = shown_size_.first, sh = shown_size_.second;
  const std::array<int, 3> key{page_index_, sw, sh};
  // The current tile is reused when it has the same page and shown size and covers the rows; a
  // scale time of 0 records that no scaling happened.
  if (tile_ && tile_key_ == key && tile_valid_.first <= y0 && y1 <= tile_valid_.second) {
    last_scale_ms_ = 0;
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto [pw, ph] = *page_size();
  const bool unscaled = sw == pw && sh == ph;
  const auto i = static_cast<std::size_t>(page_index_);
  auto band_holds = [](const imaging::StripImage::Band& b, std::pair<int, int> rows) {
    return b.first <= rows.first && rows.second <= b.first + b.count;
  };
  // The tile in hand stays at hand for a scroll back.
  if (tile_ && tile_key_ == key) spare_.push_back(Tile{std::move(*tile_), tile_top_, tile_valid_, key});
  tile_.reset();
  std::erase_if(spare_, [&](const Tile& t) { return t.key != key; });
  auto from_spare = [&] {
    auto it = std::find_if(spare_.begin(), spare_.end(),
                           [&](const Tile& t) { return t.valid.first <= y0 && y1 <= t.valid.second; });
    if (it == spare_.end()) return false;
    tile_ = std::move(it->canvas);
    tile_top_ = it->top;
    tile_valid_ = it->valid;
    spare_.erase(it);
    return true;
  };
  // Takes a spare if one covers the rows. Otherwise it waits for the painter only if that tile is
  // already asked for, and keeps just the finished tiles with this key.
  auto painted_ahead = [&] {
    if (from_spare()) return true;
    // A tile on its way: waiting for it is shorter than painting it.
    const bool coming = painter_->asked(key, y0, y1);
    for (Tile& t : painter_->take(coming))
      if (t.key == key) spare_.push_back(std::move(t));
    return from_spare();
  };
  if (i >= render_.recorded.size()) {
    // A drawn page is small (a placeholder): its tile is the whole page.
    const imaging::Canvas& page = render_.pages.at(i);
    tile_ = unscaled ? page.clone() : page.resized(sw, sh);
    tile_top_ = 0;
    tile_valid_ = {0, sh};
  } else if (auto landed = std::find_if(scaled_bands_.begin(), scaled_bands_.end(),
                                        [&](const shell::ScaledBand& b) {
                                          return scaled_for_ == std::pair{sw, sh} && b.valid.first <= y0 &&
                                                 y1 <= b.valid.second;
                                        });
             landed != scaled_bands_.end()) {
    tile_ = std::move(landed->tile);
    tile_top_ = landed->top;
    tile_valid_ = landed->valid;
  } else if (!painted_ahead()) {
    // The view and a few wheel notches either side, and the rows Lanczos reads past them;
    // rows the worker painted for the view alone do too.
    const auto rows = page_rows_for(y0, y1, TILE_MARGIN, sw, sh, pw, ph);
    const auto view_rows = page_rows_for(y0, y1, 0, sw, sh, pw, ph);
    std::optional<imaging::StripImage::Band> band;
    for (const auto& wanted : {rows, view_rows})
      for (auto& landed : bands_)
        if (!band && band_holds(landed, wanted)) band = std::move(landed);
    // When no band covers the rows, they are painted here on the window's thread: the slowest
    // path.
    if (!band) band = render_.recorded[i]->paint_rows(rows.first, rows.second - rows.first);
    shell::ScaledBand scaled = shell::scale_band(std::move(*band), sw, sh, ph);
    tile_ = std::move(scaled.tile);
    tile_top_ = scaled.top;
    tile_valid_ = scaled.valid;
  }
  // Adopted bands serve one tile only, and the oldest spares beyond SPARE_TILES are dropped.
  bands_.clear();
  scaled_bands_.clear();
  while (spare_.size() > SPARE_TILES) spare_.erase(spare_.begin());
  tile_key_ = key;
  // Records how long the tile took, or 0 on the fast path above.
  last_scale_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Only recorded pages, and only after a tile exists, whose key the asks reuse. For a view over
// rows 200..800, it asks for 500..1400 ahead and -400..500, clamped to 0..500, behind.
void PreviewCanvas::paint_ahead(int y0, int y1) {
  const auto i = static_cast<std::size_t>(page_index_);
  if (i >= render_.recorded.size() || !tile_key_) return;
  const int sh = shown_size_.second;
  const int view = y1 - y0;
  // A scroll by a view moves nine tenths of it; half a view of overlap takes that and more.
  std::vector<Painter::Ask> asks;
  auto covered = [&](int a, int b) {
    auto holds = [&](const Tile& t) { return t.valid.first <= a && b <= t.valid.second; };
    return (tile_valid_.first <= a && b <= tile_valid_.second) || std::any_of(spare_.begin(), spare_.end(), holds);
  };
  auto want = [&](int a, int b) {
    a = std::clamp(a, 0, sh), b = std::clamp(b, 0, sh);
    if (a < b && !covered(a, b)) asks.push_back({render_.recorded[i], *tile_key_, a, b});
  };
  // A view landed without margins gets them first, for the next wheel notch.
  if (!covered(std::max(0, y0 - TILE_MARGIN / 2), std::min(sh, y1 + TILE_MARGIN / 2)))
    asks.push_back({render_.recorded[i], *tile_key_, y0, y1});
  want(y0 + view / 2, y1 + view);
  want(y0 - view, y1 - view / 2);
  // Asking with an empty list still clears the waiting asks, so tiles for a view already left are
  // not painted.
  painter_->ask(std::move(asks));
}

void PreviewCanvas::paint_visible() {
  // This is the call a scroll scheduled, so the pending id is cleared first, letting the next
  // scroll schedule again.
  scroll_paint_id_.reset();
  if (!geom_ || !page_size()) return;
  const auto [sw, sh] = shown_size_;
  const int off_x = static_cast<int>(std::floor(num(tk_, canvas_ + " canvasx 0")));
  const int off_y = static_cast<int>(std::floor(num(tk_, canvas_ + " canvasy 0")));
  const auto [cw_raw, ch_raw] = canvas_size();
  const int cw = std::max(cw_raw, 1), ch = std::max(ch_raw, 1);
  const int px = static_cast<int>(geom_->x), py = static_cast<int>(geom_->y);
  // canvasx 0 is the canvas point at the widget's left edge; minus the image's origin, it gives
  // the visible columns in shown-image pixels.
  const int x0 = std::clamp(off_x - px, 0, sw), x1 = std::clamp(off_x + cw - px, 0, sw);
  const int y0 = std::clamp(off_y - py, 0, sh), y1 = std::clamp(off_y + ch - py, 0, sh);
  // With nothing of the page in view, the photo is blanked and its mirror forgotten, so the next
  // put resizes and sends everything.
  if (x0 >= x1 || y0 >= y1) {
    Tk_PhotoHandle handle = Tk_FindPhoto(tk_.interp(), photo_.c_str());
    if (handle) Tk_PhotoBlank(handle);
    photo_size_.reset();
    photo_pixels_.clear();
    photo_rect_ = {0, 0, 0, 0};
    return;
  }
  ensure_tile(y0, y1, ch);
  paint_ahead(y0, y1);
  // A tile that still misses rows (a page shorter than its margins) shows what it has.
  const int r0 = std::clamp(y0, tile_top_, tile_top_ + tile_->height());
  const int r1 = std::clamp(y1, r0, tile_top_ + tile_->height());
  if (r1 > r0) put_photo(*tile_, r0 - tile_top_, x0, x1 - x0, r1 - r0);
  photo_rect_ = {x0, r0, x1 - x0, r1 - r0};
  // Moves the score item so the photo's top-left corner sits over the part of the page it shows.
  tk_.try_eval(fmt::format("{} coords score {} {}", canvas_, px + x0, py + r0));
}

// Only for recorded pages with a placed geometry. The hint covers the page rows behind the rows
// now in view, with what Lanczos reads past them, so they can be painted before the tile is
// wanted.
std::optional<shell::PrepaintHint> PreviewCanvas::prepaint_hint() const {
  const std::optional<std::pair<int, int>> size = page_size();
  if (!geom_ || geom_->scale <= 0 || !size || static_cast<std::size_t>(page_index_) >= render_.recorded.size())
    return std::nullopt;
  const double top = num(tk_, canvas_ + " canvasy 0");
  const int ch = std::max(canvas_size().second, 1);
  const auto [pw, ph] = *size;
  const auto [sw, sh] = shown_size_;
  // The rows in view alone, with what Lanczos reads: the tiles around them come later, off this path.
  const int v0 = std::clamp(static_cast<int>(std::floor(top - geom_->y)), 0, sh);
  const int v1 = std::clamp(static_cast<int>(std::ceil(top - geom_->y + ch)), v0, sh);
  if (v0 >= v1) return std::nullopt;
  const auto [first, end] = shell::band_rows_for(v0, v1, sw, sh, pw, ph);
  if (first >= end) return std::nullopt;
  return shell::PrepaintHint{page_index_, first, end, end - first, pw, ph, sw, sh, true};
}

void PreviewCanvas::adopt_bands(int page, std::vector<imaging::StripImage::Band> bands, std::pair<int, int> shown,
                                std::vector<shell::ScaledBand> scaled) {
  // Bands for another page, or for a drawn page, are ignored; scaled_for_ records the size the
  // scaled bands were made for, which ensure_tile checks.
  if (page != page_index_ || static_cast<std::size_t>(page) >= render_.recorded.size()) return;
  bands_ = std::move(bands);
  scaled_bands_ = std::move(scaled);
  scaled_for_ = shown;
}

void PreviewCanvas::show_image(shell::Zoom zoom) {
  const std::optional<std::pair<int, int>> size = page_size();
  if (!size) return;
  const auto [pw, ph] = *size;
  // The hooks are installed once per canvas, on the first show.
  if (!scroll_hooked_) {
    // The scrollbars' commands also bring the photo to the new view, once the scroll is done.
    scroll_hooked_ = true;
    // The arguments are the scrollbar's original command and the values Tk appends. It runs that
    // command, then schedules one paint_visible for when idle, unless one is already pending.
    tk_.command("numbra::_preview_view_moved", [this](const Args& a) {
      if (!a.empty()) tk_.try_eval(tcl_list(a));
      if (!scroll_paint_id_) scroll_paint_id_ = tk_.after(0, [this] { paint_visible(); });
      return std::string();
    });
    // Each scroll command is prefixed with the hook, keeping the command it had, which reaches the
    // hook through the {*} expansion.
    for (const char* option : {"-yscrollcommand", "-xscrollcommand"})
      tk_.try_eval(fmt::format("{0} configure {1} [list numbra::_preview_view_moved {{*}}[{0} cget {1}]]",
                               canvas_, option));
    // A scroll moves the canvas's view at once and draws it when idle, with the photo still
    // on the rows it showed: the paper would show blank where new rows come in until the
    // photo follows. The photo follows within the scroll call instead, before that draw.
    tk_.command("numbra::_preview_view_set", [this](const Args&) {
      // A pending idle paint is cancelled because this paint already brings the photo to the new
      // view.
      if (scroll_paint_id_) tk_.cancel(*scroll_paint_id_);
      paint_visible();
      return std::string();
    });
    // The canvas's widget command is renamed and replaced by a proc that forwards every call. An
    // xview or yview that carries arguments moves the view, so the photo is repainted within that
    // same call; a bare query does not repaint.
    tk_.try_eval(fmt::format(
        "rename {0} ::numbra::_preview_canvas\n"
        "proc {0} {{args}} {{\n"
        "    set result [::numbra::_preview_canvas {{*}}$args]\n"
        "    if {{[lindex $args 0] in {{yview xview}} && [llength $args] > 1}} {{ numbra::_preview_view_set }}\n"
        "    return $result\n"
        "}}",
        canvas_));
  }
  // The scroll offsets are read before the scroll region changes, so the view can be put back near
  // where it was.
  const double off_x = num(tk_, canvas_ + " canvasx 0");
  const double off_y = num(tk_, canvas_ + " canvasy 0");
  const auto [cw_raw, ch_raw] = canvas_size();
  const int cw = std::max(cw_raw, 1), ch = std::max(ch_raw, 1);

  const double scale = preview_scale(zoom, pw, ph, cw, ch);
  const auto [sw, sh] = scaled_size(scale, pw, ph);
  shown_size_ = {sw, sh};

  const Placement p = place_image(sw, sh, cw, ch);
  // The paper outline is PAPER_BORDER wider than the image on each side, and the score item is
  // raised above it.
  tk_.try_eval(fmt::format("{0} coords paper {1} {2} {3} {4}; {0} raise score paper", canvas_, p.x - PAPER_BORDER,
                           p.y - PAPER_BORDER, p.x + sw + PAPER_BORDER, p.y + sh + PAPER_BORDER));
  // The scale stored is shown width over page width, the factor that canvas_to_img and
  // img_to_canvas use.
  geom_ = Geometry{double(p.x), double(p.y), double(sw) / std::max(pw, 1)};
  // The overlays are raised so they stay above the paper and the score.
  for (const char* tag : {"beat_warn", "selection", "playhead"}) tk_.try_eval(fmt::format("{} raise {}", canvas_, tag));
  tk_.try_eval(fmt::format("{} configure -scrollregion {{0 0 {} {}}}", canvas_, p.scroll_w, p.scroll_h));
  scroll_extent_ = {p.scroll_w, p.scroll_h};
  // The old offset is restored, clamped to the new scroll region, only if the view was scrolled
  // and the region is larger than the canvas. With off_y 900, scroll_h 2000 and ch 600, the
  // fraction is min(900, 1400) / 2000 = 0.45.
  if (off_x > 0 && p.scroll_w > cw)
    tk_.try_eval(fmt::format("{} xview moveto {}", canvas_, std::min(off_x, double(p.scroll_w - cw)) / p.scroll_w));
  if (off_y > 0 && p.scroll_h > ch)
    tk_.try_eval(fmt::format("{} yview moveto {}", canvas_, std::min(off_y, double(p.scroll_h - ch)) / p.scroll_h));
  paint_visible();
}

void PreviewCanvas::update_page_nav(const std::string& label_var, const std::string& prev_btn,
                                    const std::string& next_btn) {
  const int total = page_count();
  tk_.set_var(label_var, shell::page_label_text(current_page_no(), total));
  // Both buttons are disabled together when there is only one page.
  const char* state = total > 1 ? "!disabled" : "disabled";
  tk_.try_eval(fmt::format("{} state {}; {} state {}", prev_btn, state, next_btn, state));
}

// Changes the page index only; the caller must call show_image to paint the new page. False when
// the step would clamp back onto the same page.
bool PreviewCanvas::step_page(int delta) {
  if (page_count() <= 1) return false;
  const int next = std::clamp(page_index_ + delta, 0, page_count() - 1);
  if (next == page_index_) return false;
  page_index_ = next;
  return true;
}

namespace {
// The first hit of the note on any page, in render order; nullptr when the render has none.
const NoteHit* first_hit_of(const std::vector<NoteHit>& hits, const Note* note) {
  for (const NoteHit& h : hits)
    if (h.note == note) return &h;
  return nullptr;
}
}  // namespace

// A hit's page of 0 or less counts as page 1, as in the other page tests. True only when the page
// changed and was shown.
bool PreviewCanvas::goto_note_page(const Note* note, shell::Zoom zoom) {
  if (!note || page_count() <= 1) return false;
  const NoteHit* hit = first_hit_of(render_.hits, note);
  if (!hit) return false;
  const int page = hit->page > 0 ? hit->page : 1;
  if (page == current_page_no()) return false;
  page_index_ = std::clamp(page - 1, 0, page_count() - 1);
  show_image(zoom);
  return true;
}

// False when the note has no hit, there is no geometry yet, or the box is already well in view.
bool PreviewCanvas::scroll_to_note(const Note* note) {
  if (!note) return false;
  const NoteHit* hit = first_hit_of(render_.hits, note);
  if (!hit) return false;
  const std::optional<imaging::Box> box = img_to_canvas(hit->bbox);
  if (!box || scroll_extent_.second <= 0) return false;
  const double top = num(tk_, canvas_ + " canvasy 0");
  const std::optional<double> fraction =
      scroll_fraction_for(box->top, box->bottom, top, std::max(canvas_size().second, 1), scroll_extent_.second);
  if (!fraction) return false;
  tk_.try_eval(fmt::format("{} yview moveto {}", canvas_, *fraction));
  return true;
}

// The inverse of img_to_canvas; a missing geometry or a scale that is not positive gives nullopt.
std::optional<std::pair<double, double>> PreviewCanvas::canvas_to_img(double cx, double cy) const {
  if (!geom_ || geom_->scale <= 0) return std::nullopt;
  return std::pair{(cx - geom_->x) / geom_->scale, (cy - geom_->y) / geom_->scale};
}

std::optional<imaging::Box> PreviewCanvas::img_to_canvas(const imaging::Box& b) const {
  if (!geom_) return std::nullopt;
  const Geometry& g = *geom_;
  return imaging::Box{b.left * g.scale + g.x, b.top * g.scale + g.y, b.right * g.scale + g.x,
                      b.bottom * g.scale + g.y};
}

// The page origin in widget pixels: with geom x 12 and the view scrolled to canvasx 300, the
// origin lies at x -288.
shell::PagePlace PreviewCanvas::place() const {
  if (!geom_ || geom_->scale <= 0) return {0, 0, 0, current_page_no()};
  // A widget point x is canvas point x + canvasx 0.
  const double sx = num(tk_, canvas_ + " canvasx 0"), sy = num(tk_, canvas_ + " canvasy 0");
  return {geom_->x - sx, geom_->y - sy, geom_->scale, current_page_no()};
}

// Widget to canvas coordinates through canvasx and canvasy, falling back to the widget point if
// those fail, then to page-image pixels for the hit search.
const NoteHit* PreviewCanvas::find_hit(int widget_x, int widget_y) const {
  const double cx = num(tk_, fmt::format("{} canvasx {}", canvas_, widget_x), widget_x);
  const double cy = num(tk_, fmt::format("{} canvasy {}", canvas_, widget_y), widget_y);
  const auto point = canvas_to_img(cx, cy);
  if (!point) return nullptr;
  return shell::find_hit_at(render_.hits, current_page_no(), point->first, point->second);
}

std::vector<const NoteHit*> PreviewCanvas::hits_on_current_page() const {
  std::vector<const NoteHit*> out;
  for (const NoteHit& h : render_.hits)
    if ((h.page > 0 ? h.page : 1) == current_page_no()) out.push_back(&h);
  return out;
}

// The old warnings are deleted first. Each measure on this page whose line and measure index
// appear among the beat issues gets one stippled rectangle, all sent in a single script.
void PreviewCanvas::redraw_beat_warnings() {
  tk_.try_eval(canvas_ + " delete beat_warn");
  if (render_.beat_issues.empty() || render_.measure_boxes.empty()) return;
  std::set<std::pair<int, int>> wrong;
  for (const BeatIssue& i : render_.beat_issues) wrong.insert({i.line, i.measure_index});
  const std::string danger = tcl_quote(UI["danger"]);
  std::string script;
  for (const MeasureBox& m : render_.measure_boxes) {
    if ((m.page > 0 ? m.page : 1) != current_page_no() || !wrong.count({m.line, m.measure_index})) continue;
    const std::optional<imaging::Box> box = img_to_canvas(m.bbox);
    if (!box) continue;
    script += fmt::format("{} create rectangle {} -outline {} -width 2 -fill {} -stipple gray25 -tags beat_warn\n",
                          canvas_, fmt_box(*box), danger, danger);
  }
  script += canvas_ + " raise beat_warn\n";
  tk_.try_eval(script);
}

// Outlines the first hit of the selected note on the current page; a note with no hit on this page
// is left without an outline.
void PreviewCanvas::redraw_selection(const Note* selected) {
  tk_.try_eval(canvas_ + " delete selection");
  if (!selected) return;
  for (const NoteHit* h : hits_on_current_page()) {
    if (h->note != selected) continue;
    const std::optional<imaging::Box> box = img_to_canvas(h->bbox);
    if (!box) return;
    tk_.try_eval(fmt::format("{0} create rectangle {1} -outline {2} -width 2 -dash {{4 2}} -tags selection; "
                             "{0} raise selection",
                             canvas_, fmt_box(*box), tcl_quote(UI["accent"])));
    return;
  }
}

}  // namespace numbra::gui
