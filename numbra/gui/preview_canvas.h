#pragma once
// The preview canvas of the Tk window: one page of the last render, scaled for the zoom
// choice and centred on a paper rectangle, with the overlays (beat warnings, the selected
// note) as canvas items above it, so the pages themselves stay clean. A long page is kept
// as its recorded drawing: the photo holds only the part in view, painted and scaled from
// a tile a little taller than the view, so memory follows the window, not the page; the
// tiles a view above and below are painted ahead on a thread of the canvas. The
// geometry is plain functions, testable without a display; the class holds the render's
// state and talks to the canvas widget.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/app/playback.h"
#include "numbra/engrave/renderer.h"
#include "numbra/imaging/imaging.h"
#include "numbra/score/validate.h"
#include "numbra/shell/press_page.h"
#include "numbra/shell/refresh_worker.h"
#include "numbra/shell/zoom.h"

namespace numbra::gui {

class Tk;

// ---- geometry --------------------------------------------------------------------------

inline constexpr int PREVIEW_PAD = 12;
inline constexpr int PAPER_BORDER = 3;

// The factor from page pixels to canvas pixels: the fit modes never enlarge; a factor is
// itself.
double preview_scale(shell::Zoom zoom, int image_w, int image_h, int canvas_w, int canvas_h);
// The shown size after scaling; a factor within 0.001 of 1 shows the page as it is.
std::pair<int, int> scaled_size(double scale, int image_w, int image_h);

// Where a shown image goes: centred when smaller than the canvas, else 12 px in; the
// scroll region reaches 12 px past its far edges.
struct Placement {
  int x = 0, y = 0;
  int scroll_w = 0, scroll_h = 0;
  bool operator==(const Placement&) const = default;
};
Placement place_image(int shown_w, int shown_h, int canvas_w, int canvas_h);

// The view's new top as a fraction of the scroll height when a box (canvas y) is not
// comfortably inside the view, else none.
std::optional<double> scroll_fraction_for(double box_top, double box_bottom, double view_top,
                                          int view_h, double scroll_h);

// Top-left corner and factor of the shown image.
struct Geometry {
  double x = 0, y = 0, scale = 1;
};

// ---- the canvas ------------------------------------------------------------------------

class PreviewCanvas {
 public:
  PreviewCanvas(Tk& tk, std::string canvas, std::string photo);
  ~PreviewCanvas();  // waits for the tile being painted ahead
  PreviewCanvas(const PreviewCanvas&) = delete;
  PreviewCanvas& operator=(const PreviewCanvas&) = delete;

  // The render being shown. Hits point into `parsed`, which stays alive with them.
  struct Render {
    std::shared_ptr<const ParsedScore> parsed;
    std::vector<imaging::Canvas> pages;  // drawn pages (a placeholder), or
    std::vector<std::shared_ptr<const imaging::StripImage>> recorded;  // recorded ones; one at least in all
    std::vector<NoteHit> hits;
    std::vector<MeasureBox> measure_boxes;
    std::vector<BeatIssue> beat_issues;
    app::SlotMap slots;
  };
  // Takes a render (or a placeholder: one page, nothing else), clamping the page index.
  void set_render(Render render);
  const Render& render() const { return render_; }
  // The hit records handed over, just before the next render replaces them.
  std::vector<NoteHit> take_hits() { return std::exchange(render_.hits, {}); }
  // Where the page shown sits in the canvas widget now (scaled, placed and scrolled).
  shell::PagePlace place() const;
  // The render's play slots, handed on once (a long score's map is large to copy).
  app::SlotMap take_slots() { return std::exchange(render_.slots, {}); }

  int page_index() const { return page_index_; }
  int page_count() const { return static_cast<int>(std::max(render_.pages.size(), render_.recorded.size())); }
  int current_page_no() const { return page_index_ + 1; }
  // The size of the page shown (the placeholder too); none before the first one.
  std::optional<std::pair<int, int>> page_size() const;
  // The page shown, drawn whole (a test's reference).
  imaging::Canvas page_image() const;
  const std::optional<Geometry>& geometry() const { return geom_; }
  std::pair<int, int> scroll_extent() const { return scroll_extent_; }

  // Scales the page shown for the zoom and places it; the scroll offsets stay.
  void show_image(shell::Zoom zoom);
  // Brings the photo to the part of the page in view (after a scroll).
  void paint_visible();
  // Takes rows of page `page` (0-based) painted elsewhere (by the refresh worker), and
  // bands it scaled for the shown size `shown`.
  void adopt_bands(int page, std::vector<imaging::StripImage::Band> bands, std::pair<int, int> shown,
                   std::vector<shell::ScaledBand> scaled);
  // The rows worth painting ahead, with the size they would be shown at, as a refresh's hint.
  std::optional<shell::PrepaintHint> prepaint_hint() const;
  // Page row: label text and button states.
  void update_page_nav(const std::string& label_var, const std::string& prev_btn,
                       const std::string& next_btn);
  // Moves by delta pages; false when the page did not change.
  bool step_page(int delta);
  // Turns to the page of the note; true when the page changed.
  bool goto_note_page(const Note* note, shell::Zoom zoom);
  // Scrolls so the note is visible; true when it scrolled.
  bool scroll_to_note(const Note* note);

  std::optional<std::pair<double, double>> canvas_to_img(double cx, double cy) const;
  std::optional<imaging::Box> img_to_canvas(const imaging::Box& box) const;
  // Hit test at a window position inside the canvas widget.
  const NoteHit* find_hit(int widget_x, int widget_y) const;
  std::vector<const NoteHit*> hits_on_current_page() const;

  // Overlays, in canvas items. The colours are the live UI tokens.
  void redraw_beat_warnings();
  void redraw_selection(const Note* selected);

  // The canvas size changed since the last look; remembers the new one.
  bool size_changed(int width, int height);
  std::pair<int, int> canvas_size() const;

  // Hooks of segment playback: after each render, on every overlay redraw, and when a
  // placeholder or a failed render forgets the lit note.
  std::function<void()> after_render;
  std::function<void()> redraw_playhead;
  std::function<void()> forget_playhead;

  // Milliseconds the last paint spent painting and scaling a tile (0 when a tile in hand or
  // painted ahead covered the view), and the rectangle of the shown page the photo holds: x, y, w, h.
  double last_scale_ms() const { return last_scale_ms_; }
  std::array<int, 4> photo_rect() const { return photo_rect_; }
  // Pixels held for the page shown: tiles and photo (the render's recording aside).
  std::size_t held_pixels() const;
  // Waits until the tiles asked for ahead are painted (a test's or benchmark's settling).
  void settle_ahead();

 private:
  void put_photo(const imaging::Canvas& tile, int row, int col, int w, int h);
  // The shown rows [y0, y1) in a tile, painted if the tile in hand misses them.
  void ensure_tile(int y0, int y1, int view_h);
  // Tiles for the views a view above and below, painted on a thread of their own.
  void paint_ahead(int y0, int y1);

  struct Tile {
    imaging::Canvas canvas;
    int top = 0;
    std::pair<int, int> valid{0, 0};
    std::array<int, 3> key{};  // page, shown width, shown height
  };
  class Painter;

  Tk& tk_;
  std::string canvas_, photo_;
  Render render_;
  int page_index_ = 0;
  std::optional<Geometry> geom_;
  std::pair<int, int> scroll_extent_{0, 0};
  std::optional<std::pair<int, int>> seen_size_;
  double last_scale_ms_ = 0;
  std::array<int, 4> photo_rect_{0, 0, 0, 0};
  // What the photo shows, as put there: a new tile hands over only the rows that differ.
  std::vector<std::uint32_t> photo_pixels_;
  std::optional<std::pair<int, int>> photo_size_;
  std::pair<int, int> shown_size_{0, 0};
  bool scroll_hooked_ = false;
  std::optional<std::uint64_t> scroll_paint_id_;
  // Page rows painted ahead by the worker, at page resolution, until a tile is cut from them.
  std::vector<imaging::StripImage::Band> bands_;
  std::vector<shell::ScaledBand> scaled_bands_;
  std::pair<int, int> scaled_for_{0, 0};
  // The shown rows [tile_top_, tile_top_ + height) at the shown size, for the page and size
  // in tile_key_; a scroll inside it only hands the photo other rows.
  std::optional<imaging::Canvas> tile_;
  int tile_top_ = 0;
  std::pair<int, int> tile_valid_{0, 0};  // its shown rows that equal the whole page's
  std::optional<std::array<int, 3>> tile_key_;  // page, shown width, shown height
  // Tiles of the page shown besides tile_: the last ones shown and those painted ahead.
  std::vector<Tile> spare_;
  std::unique_ptr<Painter> painter_;
};

}  // namespace numbra::gui
