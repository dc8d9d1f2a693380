#pragma once
// The preview refresh on a thread of its own, so typing never waits for a long score: the
// window hands in what the debounce read, goes on, and applies the result when it lands.
// Requests queue one deep: a newer one replaces one not yet started, and a result is kept
// only while its request is still the newest, so results land in order and a stale one is
// never seen. The window's own loop applies the result; `ready` only wakes it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "numbra/shell/refresh.h"
#include "numbra/shell/zoom.h"

namespace numbra::shell {

// How a view that scales pages in its own way makes its shown rows: the page rows that the
// shown rows [a, b) read, and those shown rows, shown_w wide, made from a band that holds
// them. Called on the worker's threads, several at once.
struct RowScaler {
  std::function<std::pair<int, int>(int a, int b)> source_rows;
  std::function<imaging::Canvas(const imaging::StripImage::Band& band, int a, int b)> scale;
};

// Rows of a recorded page that the view will show, painted on the worker in bands of
// `band_rows` from a multiple of it, so that the result lands ready to be shown.
struct PrepaintHint {
  int page = 0;  // 0-based
  int first_row = 0, end_row = 0;
  int band_rows = 512;
  // With a shown size: when the page is still page_w x page_h, the bands land scaled to it.
  int page_w = 0, page_h = 0, shown_w = 0, shown_h = 0;
  // One band of exactly the rows [first_row, end_row) instead of bands at multiples.
  bool one_band = false;
  // With a shown size that holds: the shown rows [shown_rows.first, shown_rows.second) made
  // by the view's own scaling instead, in strips as paint_scaled_rows makes them.
  std::shared_ptr<const RowScaler> scaler;
  std::pair<int, int> shown_rows{0, 0};
};

// A band resampled for a page shown at shown_w x shown_h: row 0 of `tile` is shown row
// `top`; its shown rows [valid.first, valid.second) equal those of the whole page resampled
// (only the rows whose filter reads the band's own rows are made).
struct ScaledBand {
  imaging::Canvas tile;
  int top = 0;
  std::pair<int, int> valid{0, 0};
};
ScaledBand scale_band(imaging::StripImage::Band band, int shown_w, int shown_h, int page_h);

// Shown rows are painted in strips of this many from a multiple of it, so that the strips
// of one view line up with those of the next.
inline constexpr int VIEW_STRIP_ROWS = 64;

// The strips of the last view painted, for the next one: a strip whose page rows are
// recorded from the same calls is copied, not painted again.
struct ScaledView {
  std::shared_ptr<const imaging::StripImage> page;
  int page_no = -1;
  int shown_w = 0, shown_h = 0;
  std::optional<ScaledBand> band;
};

// The shown rows [y0, y1) of a recorded page shown at shown_w x shown_h, widened to whole
// strips, painted and scaled on up to `threads` threads (one for every few strips to paint);
// equal to the whole page scaled. With
// `last`, the strips an edit left unchanged are taken from it, and it becomes this view;
// `painted` and `kept` count the strips painted and those taken from it.
// With `scaler`, its rows and scaling instead of scale_band's.
ScaledBand paint_scaled_rows(const std::shared_ptr<const imaging::StripImage>& page, int page_no, int y0, int y1,
                             int shown_w, int shown_h, int threads, ScaledView* last = nullptr,
                             int* painted = nullptr, int* kept = nullptr, const RowScaler* scaler = nullptr);
// The page rows a band must hold for scale_band to make the shown rows [y0, y1).
std::pair<int, int> band_rows_for(int y0, int y1, int shown_w, int shown_h, int page_w, int page_h);

struct RefreshRequest {
  // A request is made for one window's style.
  explicit RefreshRequest(const RefreshStyle& window_style) : style(window_style) {}

  std::string body;
  HeaderFields fields;
  RenderSettings settings;
  Zoom zoom;  // its label goes into the summary line
  RefreshStyle style;
  std::optional<PrepaintHint> prepaint;
  // The score play plan built with the result, off the window's thread.
  bool play_plan = false;
  // What the window let go of since its last request (a long score's parse and play plan
  // take a while to free), freed on the worker's thread.
  std::vector<std::shared_ptr<const void>> retired;
  // The body's revision in the window's edit trail, so the page that lands can be told
  // from the text typed since.
  std::uint64_t revision = 0;
};

struct LandedRefresh {
  RefreshRequest request;
  PreviewRefresh result;
  std::vector<imaging::StripImage::Band> bands;  // of the hint's page, when recorded
  std::vector<ScaledBand> scaled;                // instead of bands, when the hint's size held
  // Where the worker spent its time: the refresh's stages, then painting and scaling the
  // rows asked (together, when done in bands side by side; scale_ms is then their joining).
  RefreshTimes times;
  double paint_ms = 0, scale_ms = 0;
  int strips_painted = 0, strips_kept = 0;  // of the rows in view, when scaled in strips
};

// The hint's bands of a refresh's recorded pages (none when it drew its pages or has no
// such page).
std::vector<imaging::StripImage::Band> prepaint_bands(const PreviewRefresh& result, const PrepaintHint& hint);

class RefreshWorker {
 public:
  // `ready` runs on the worker thread after a result is stored (never under its lock); it
  // must only post a wake-up to the window's loop.
  explicit RefreshWorker(std::function<void()> ready = {});
  ~RefreshWorker();  // waits for the refresh in hand
  RefreshWorker(const RefreshWorker&) = delete;
  RefreshWorker& operator=(const RefreshWorker&) = delete;

  void submit(RefreshRequest request);
  // The result of the newest request once it is done; absent before, and after it was taken.
  std::optional<LandedRefresh> take();
  // A request submitted and its result not yet taken.
  bool busy() const;
  // Forgets the waiting request and the one in hand (a refresh on the window's thread
  // replaced them); what they held is freed on the worker.
  void cancel();
  // What a refresh on the window's thread replaced, freed on the worker: a long score's
  // parse and play plan take a frame's time to free.
  void retire(std::vector<std::shared_ptr<const void>> gone);

 private:
  void run();

  std::function<void()> ready_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t newest_ = 0;  // ticket of the newest request; 0 before the first
  std::optional<std::pair<std::uint64_t, RefreshRequest>> waiting_;
  std::optional<LandedRefresh> done_;
  std::vector<std::shared_ptr<const void>> trash_;  // for the worker to free
  bool working_ = false;
  bool stop_ = false;
  RefreshMemo memo_;  // the worker thread's alone, as is last_view_
  ScaledView last_view_;
  std::thread thread_;
};

}  // namespace numbra::shell
