#pragma once
// The preview canvas of the Tk window: one page of the last render, scaled for the zoom
// choice and centred on a paper rectangle, with the overlays (beat warnings, the selected
// note) as canvas items above it, so the pages themselves stay clean. The geometry is
// plain functions, testable without a display; the class holds the render's state and
// talks to the canvas widget.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/app/playback.h"
#include "numbra/engrave/renderer.h"
#include "numbra/imaging/imaging.h"
#include "numbra/score/validate.h"

namespace numbra::gui {

class Tk;

// ---- geometry --------------------------------------------------------------------------

inline constexpr int PREVIEW_PAD = 12;
inline constexpr int PAPER_BORDER = 3;

// The factor from page pixels to canvas pixels: the fit modes never enlarge; a percentage
// is its factor; any other text 1.
double preview_scale(std::string_view zoom, int image_w, int image_h, int canvas_w, int canvas_h);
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

  // The render being shown. Hits point into `parsed`, which stays alive with them.
  struct Render {
    std::shared_ptr<const ParsedScore> parsed;
    std::vector<imaging::Canvas> pages;  // at least one
    std::vector<NoteHit> hits;
    std::vector<MeasureBox> measure_boxes;
    std::vector<BeatIssue> beat_issues;
    app::SlotMap slots;
  };
  // Takes a render (or a placeholder: one page, nothing else), clamping the page index.
  void set_render(Render render);
  const Render& render() const { return render_; }

  int page_index() const { return page_index_; }
  int page_count() const { return static_cast<int>(render_.pages.size()); }
  int current_page_no() const { return page_index_ + 1; }
  // The page shown (the placeholder too); null before the first one.
  const imaging::Canvas* last_ok_img() const;
  const std::optional<Geometry>& geometry() const { return geom_; }
  std::pair<int, int> scroll_extent() const { return scroll_extent_; }

  // Scales the page shown for the zoom text and places it; the scroll offsets stay.
  void show_image(std::string_view zoom);
  // Page row: label text and button states.
  void update_page_nav(const std::string& label_var, const std::string& prev_btn,
                       const std::string& next_btn);
  // Moves by delta pages; false when the page did not change.
  bool step_page(int delta);
  // Turns to the page of the note; true when the page changed.
  bool goto_note_page(const Note* note, std::string_view zoom);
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

  // Milliseconds the last show_image spent in Lanczos scaling (0 when shown unscaled), and
  // the rows it scaled and handed to the photo (all of them unless only a band changed).
  double last_scale_ms() const { return last_scale_ms_; }
  std::pair<int, int> last_rows() const { return last_rows_; }

 private:
  void put_photo(const imaging::Canvas& image, int y0, int y1, bool whole);

  Tk& tk_;
  std::string canvas_, photo_;
  Render render_;
  int page_index_ = 0;
  std::optional<Geometry> geom_;
  std::pair<int, int> scroll_extent_{0, 0};
  std::optional<std::pair<int, int>> seen_size_;
  double last_scale_ms_ = 0;
  std::pair<int, int> last_rows_{0, 0};
  // A keystroke redraws a page that mostly equals the one shown: the page shown before the
  // last render (kept while it was on screen) and the scaled copy on screen let the next
  // show rescale and hand over only the rows that differ.
  std::optional<imaging::Canvas> previous_page_;
  std::optional<imaging::Canvas> scaled_;
  bool current_shown_ = false;
  std::pair<int, int> shown_size_{0, 0};
};

}  // namespace numbra::gui
