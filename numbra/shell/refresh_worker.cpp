/*
 * Runs preview refreshes on one background thread and prepares the rows a view will show. submit
 * queues one request, replacing any not yet started; run takes it, calls refresh_preview with the
 * worker's memo, optionally adds the play plan and paints or scales the hinted rows, then stores
 * the result only if its ticket is still the newest. take hands the stored result to the window.
 * cancel, retire and submit move what is let go of into trash_, which run frees outside the lock
 * before it looks at requests. paint_scaled_rows copies strips from last_view_ when the page rows
 * they read are unchanged.
 */
#include "numbra/shell/refresh_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "numbra/config/config.h"
#include "numbra/support/threads.h"

namespace numbra::shell {

// Returns no bands when the hint's page index is outside recorded (as when the refresh drew its
// pages) or band_rows is not positive.
std::vector<imaging::StripImage::Band> prepaint_bands(const PreviewRefresh& result, const PrepaintHint& hint) {
  std::vector<imaging::StripImage::Band> bands;
  if (hint.page < 0 || std::size_t(hint.page) >= result.recorded.size() || hint.band_rows <= 0) return bands;
  const imaging::StripImage& page = *result.recorded[std::size_t(hint.page)];
  // The hint's end row is clamped to the page's height.
  const int end = std::min(hint.end_row, page.height());
  if (hint.one_band) {
    // A negative first_row is raised to 0; a first row at or past the end yields no band.
    if (hint.first_row < end) bands.push_back(page.paint_rows(std::max(0, hint.first_row), end - std::max(0, hint.first_row)));
    return bands;
  }
  // Bands start at the multiple of band_rows at or below first_row: first_row 700 with band_rows
  // 512 starts at 512, then 1024, and so on while below the end.
  for (int first = std::max(0, hint.first_row) / hint.band_rows * hint.band_rows; first < end; first += hint.band_rows)
    bands.push_back(page.paint_rows(first, hint.band_rows));
  return bands;
}

// Unscaled, the band's window is returned as it is, valid over the band's own rows. Scaled, only
// the shown rows [a, b) that resized_rows_within allows are made; the tile is at least one row
// tall even when a equals b, and nothing is resampled then.
ScaledBand scale_band(imaging::StripImage::Band band, int shown_w, int shown_h, int page_h) {
  // band.skip is how far the band's first row lies below its window's first row.
  const int window_top = band.first - band.skip;  // page row of the window's first row
  const int band_end = band.first + band.count;
  if (shown_h == page_h && shown_w == band.window.width())
    return {std::move(band.window), window_top, {band.first, band_end}};
  // Only the rows that read the band's own rows: its window's margins may miss a glyph cut by them.
  const auto [a, b] = imaging::resized_rows_within(page_h, shown_h, band.first, band_end);
  ScaledBand out{imaging::Canvas(shown_w, std::max(1, b - a), imaging::Rgb{}), a, {a, b}};
  if (a < b) band.window.resize_window_into(window_top, page_h, out.tile, a, shown_h);
  return out;
}

ScaledBand paint_scaled_rows(const std::shared_ptr<const imaging::StripImage>& page, int page_no, int y0, int y1,
                             int shown_w, int shown_h, int threads, ScaledView* last, int* painted, int* kept,
                             const RowScaler* scaler) {
  // y0 and y1 are clamped into [0, shown_h], with y1 never below y0.
  y0 = std::clamp(y0, 0, shown_h), y1 = std::clamp(y1, y0, shown_h);
  // Widened to whole strips of VIEW_STRIP_ROWS: y0 100 and y1 300 give top 64 and bottom 320,
  // capped at shown_h.
  const int top = y0 / VIEW_STRIP_ROWS * VIEW_STRIP_ROWS;
  const int bottom = std::min(shown_h, (y1 + VIEW_STRIP_ROWS - 1) / VIEW_STRIP_ROWS * VIEW_STRIP_ROWS);
  ScaledBand out{imaging::Canvas(shown_w, std::max(1, bottom - top), imaging::Rgb{}), top, {top, bottom}};
  // The last view is reused only when it had a band and matches the page number, the shown size
  // and the page height.
  const bool comparable = last && last->page && last->band && last->page_no == page_no && last->shown_w == shown_w &&
                          last->shown_h == shown_h && last->page->height() == page->height();
  const ScaledBand* previous = comparable ? &*last->band : nullptr;
  const auto source_rows = [&](int a, int b) {
    return scaler ? scaler->source_rows(a, b) : band_rows_for(a, b, shown_w, shown_h, page->width(), page->height());
  };
  std::vector<int> to_paint;
  int copied = 0;
  for (int a = top; a < bottom; a += VIEW_STRIP_ROWS) {
    const int b = std::min(bottom, a + VIEW_STRIP_ROWS);
    // A strip is copied only if it lies wholly inside the last view's valid rows and the page rows
    // it reads are recorded the same in both pages.
    if (previous && previous->valid.first <= a && b <= previous->valid.second) {
      const auto [first, end] = source_rows(a, b);
      if (page->same_rows(*last->page, first, end)) {
        // Offsets are relative to each tile's own top row.
        out.tile.paste_rows(previous->tile, a - previous->top, a - top, b - a);
        ++copied;
        continue;
      }
    }
    to_paint.push_back(a);
  }
  std::vector<std::optional<ScaledBand>> parts(to_paint.size());
  // A thread of its own pays for a few strips: an edit mostly reaches one to three, which
  // this thread paints sooner than a busy machine lets helpers start.
  constexpr std::size_t STRIPS_A_THREAD = 4;
  // One thread per four strips, capped at threads: nine strips with threads 4 give a crew of 3.
  const std::size_t crew = std::min<std::size_t>(std::max(1, threads), (to_paint.size() + STRIPS_A_THREAD - 1) / STRIPS_A_THREAD);
  // With nothing to paint the crew is 0, raised to 1 here.
  parallel_for(to_paint.size(), int(std::max<std::size_t>(1, crew)), [&](std::size_t k) {
    const int a = to_paint[k], b = std::min(bottom, a + VIEW_STRIP_ROWS);
    const auto [first, end] = source_rows(a, b);
    if (scaler)
      parts[k] = ScaledBand{scaler->scale(page->paint_rows(first, end - first), a, b), a, {a, b}};
    else
      parts[k] = scale_band(page->paint_rows(first, end - first), shown_w, shown_h, page->height());
  });
  // Pasted on this thread: a canvas is drawn on by one thread at a time.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const int a = to_paint[k], b = std::min(bottom, a + VIEW_STRIP_ROWS);
    // Each part's tile starts at its own top, hence a minus that top.
    out.tile.paste_rows(parts[k]->tile, a - parts[k]->top, a - top, b - a);
  }
  if (painted) *painted = static_cast<int>(to_paint.size());
  if (kept) *kept = copied;
  // The stored view keeps a clone of the tile alongside the page, so the next call can copy from
  // it while this tile is returned.
  if (last) *last = ScaledView{page, page_no, shown_w, shown_h, ScaledBand{out.tile.clone(), out.top, out.valid}};
  return out;
}

std::pair<int, int> band_rows_for(int y0, int y1, int shown_w, int shown_h, int page_w, int page_h) {
  // At the page's own size the shown rows are the page rows, clamped to the page.
  if (shown_w == page_w && shown_h == page_h) return {std::clamp(y0, 0, page_h), std::clamp(y1, 0, page_h)};
  return imaging::resized_source_rows(page_h, shown_h, y0, y1);
}

// The thread starts in the body, after every member is initialized, since run reads them at once.
RefreshWorker::RefreshWorker(std::function<void()> ready) : ready_(std::move(ready)) {
  thread_ = std::thread([this] { run(); });
}

// The refresh in hand runs to its end; stop_ then makes run drop its result and return.
RefreshWorker::~RefreshWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    waiting_.reset();
  }
  wake_.notify_all();
  thread_.join();
}

void RefreshWorker::submit(RefreshRequest request) {
  {
    std::lock_guard lock(mutex_);
    // The request it replaces hands on what it was to free.
    if (waiting_)
      for (auto& r : waiting_->second.retired) request.retired.push_back(std::move(r));
    waiting_.emplace(++newest_, std::move(request));
    // An untaken result is no longer the newest and goes to the worker to free.
    if (done_) trash_.push_back(std::make_shared<const LandedRefresh>(std::move(*done_)));
    done_.reset();
  }
  wake_.notify_all();
}

std::optional<LandedRefresh> RefreshWorker::take() {
  std::lock_guard lock(mutex_);
  std::optional<LandedRefresh> out = std::move(done_);
  done_.reset();
  return out;
}

bool RefreshWorker::busy() const {
  std::lock_guard lock(mutex_);
  return waiting_.has_value() || working_ || done_.has_value();
}

// Bumping newest_ makes the ticket of the refresh in hand stale, so run drops its result.
void RefreshWorker::cancel() {
  {
    std::lock_guard lock(mutex_);
    ++newest_;  // the one in hand is no longer the newest: its result is dropped
    if (waiting_) trash_.push_back(std::make_shared<const RefreshRequest>(std::move(waiting_->second)));
    if (done_) trash_.push_back(std::make_shared<const LandedRefresh>(std::move(*done_)));
    waiting_.reset();
    done_.reset();
  }
  wake_.notify_all();
}

void RefreshWorker::retire(std::vector<std::shared_ptr<const void>> gone) {
  // Nothing to free: no wake-up.
  if (gone.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& g : gone) trash_.push_back(std::move(g));
  }
  wake_.notify_all();
}

void RefreshWorker::run() {
  set_current_thread_name("numbra-preview");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || waiting_.has_value() || !trash_.empty(); });
    // Stop is checked first: pending trash is then freed with the members, not here.
    if (stop_) return;
    // Trash is freed before any request, with the lock released so submit and take never wait on
    // it.
    if (!trash_.empty()) {
      std::vector<std::shared_ptr<const void>> gone = std::move(trash_);
      // The moved-from vector is cleared so it is surely empty.
      trash_.clear();
      lock.unlock();
      gone.clear();
      lock.lock();
      continue;
    }
    auto [ticket, request] = std::move(*waiting_);
    waiting_.reset();
    // working_ keeps busy true while the lock is released.
    working_ = true;
    lock.unlock();
    // What the window retired is freed first, on this thread.
    request.retired.clear();
    std::optional<PreviewRefresh> result;
    std::vector<imaging::StripImage::Band> bands;
    std::vector<ScaledBand> scaled;
    RefreshTimes times;
    double paint_ms = 0, scale_ms = 0;
    int strips_painted = 0, strips_kept = 0;
    try {
      result = refresh_preview(request.body, request.fields, request.settings, zoom_label(request.zoom), request.style, {},
                               &times, &memo_);
      // Here, not on a thread of its own beside the layout: the plan takes a millisecond or
      // two, and under load a thread started or woken waits longer than that for a CPU.
      if (request.play_plan) {
        const auto p0 = std::chrono::steady_clock::now();
        add_play_plan(*result, request.settings);
        times.other_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count();
      }
      if (const auto& hint = request.prepaint) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto page = std::size_t(hint->page);
        // The hint holds only while its page exists and is still page_w x page_h with a positive
        // shown width; otherwise plain bands are painted at 383.
        const bool same_size = hint->shown_w > 0 && page < result->recorded.size() &&
                               result->recorded[page]->width() == hint->page_w &&
                               result->recorded[page]->height() == hint->page_h;
        if (same_size && hint->scaler) {
          scaled.push_back(paint_scaled_rows(result->recorded[page], hint->page, hint->shown_rows.first,
                                             hint->shown_rows.second, hint->shown_w, hint->shown_h,
                                             std::min(usable_cpus(), 4), &last_view_, &strips_painted, &strips_kept,
                                             hint->scaler.get()));
        } else if (same_size && hint->one_band) {
          // The rows in view, in bands side by side: each is painted and scaled on a CPU of its own.
          const auto [y0, y1] = imaging::resized_rows_within(hint->page_h, hint->shown_h, hint->first_row, hint->end_row);
          // Shown at the page's own size, the bands need no scaling here; 388 still passes them
          // through scale_band, which returns each window unchanged.
          if (hint->shown_w == hint->page_w && hint->shown_h == hint->page_h)
            bands = prepaint_bands(*result, *hint);
          else if (y0 < y1) {
            scaled.push_back(paint_scaled_rows(result->recorded[page], hint->page, y0, y1, hint->shown_w,
                                               hint->shown_h, std::min(usable_cpus(), 4), &last_view_,
                                               &strips_painted, &strips_kept));
          }
        } else {
          bands = prepaint_bands(*result, *hint);
        }
        const auto t1 = std::chrono::steady_clock::now();
        paint_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        // scale_ms is measured only when bands were scaled after painting.
        if (same_size && !bands.empty()) {
          for (auto& b : bands) scaled.push_back(scale_band(std::move(b), hint->shown_w, hint->shown_h, hint->page_h));
          bands.clear();
          scale_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
        }
      }
    } catch (const std::exception& e) {
      // refresh_preview turns render failures into a result; anything else is a fault.
      logger()->error("预览刷新失败：{}", e.what());
    }
    lock.lock();
    working_ = false;
    // A result is kept only if its ticket is still the newest and the worker is not stopping.
    const bool keep = result && ticket == newest_ && !stop_;
    if (keep) {
      done_.emplace(LandedRefresh{std::move(request), std::move(*result), std::move(bands), std::move(scaled), times,
                                 paint_ms, scale_ms, strips_painted, strips_kept});
      result.reset();
    }
    lock.unlock();
    // A dropped result, and the bands and strips of either case, are freed after the lock is
    // released.
    result.reset();  // a dropped result's pages are freed outside the lock
    bands.clear();
    scaled.clear();
    // ready runs outside the lock and only for a kept result.
    if (keep && ready_) ready_();
    // Relocked for the wait at the loop's top.
    lock.lock();
  }
}

}  // namespace numbra::shell
