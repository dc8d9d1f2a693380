#include "numbra/gui/preview_canvas.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "numbra/app/settings.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/gui/tk_bridge.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/zoom.h"

namespace numbra::gui {

double preview_scale(std::string_view zoom, int image_w, int image_h, int canvas_w, int canvas_h) {
  const double w = std::max(image_w, 1), h = std::max(image_h, 1);
  if (zoom == "适应窗口") {
    // The whole page with its 12 px margin, so its foot is not below the canvas.
    const double cw = std::max(canvas_w, 100), ch = std::max(canvas_h, 100);
    return std::min({(cw - 2 * PREVIEW_PAD) / w, (ch - 2 * PREVIEW_PAD) / h, 1.0});
  }
  if (zoom == "适应宽度") {
    const double cw = std::max(canvas_w, 100);
    return std::min((cw - 24) / w, 1.0);
  }
  return app::zoom_factor(zoom).value_or(1.0);
}

std::pair<int, int> scaled_size(double scale, int image_w, int image_h) {
  if (std::abs(scale - 1.0) < 0.001) return {image_w, image_h};
  return {std::max(1, static_cast<int>(image_w * scale)), std::max(1, static_cast<int>(image_h * scale))};
}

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

}  // namespace

PreviewCanvas::PreviewCanvas(Tk& tk, std::string canvas, std::string photo)
    : tk_(tk), canvas_(std::move(canvas)), photo_(std::move(photo)) {}

void PreviewCanvas::set_render(Render render) {
  previous_page_.reset();
  if (current_shown_ && !render_.pages.empty())
    previous_page_ = std::move(render_.pages[static_cast<std::size_t>(page_index_)]);
  current_shown_ = false;
  render_ = std::move(render);
  page_index_ = std::clamp(page_index_, 0, std::max(0, page_count() - 1));
}

const imaging::Canvas* PreviewCanvas::last_ok_img() const {
  if (render_.pages.empty()) return nullptr;
  return &render_.pages[static_cast<std::size_t>(page_index_)];
}

std::pair<int, int> PreviewCanvas::canvas_size() const {
  const int w = static_cast<int>(num(tk_, "winfo width " + canvas_, 1));
  const int h = static_cast<int>(num(tk_, "winfo height " + canvas_, 1));
  return {w, h};
}

bool PreviewCanvas::size_changed(int width, int height) {
  if (seen_size_ && *seen_size_ == std::pair{width, height}) return false;
  seen_size_ = {width, height};
  return true;
}

void PreviewCanvas::put_photo(const imaging::Canvas& image, int y0, int y1, bool whole) {
  last_rows_ = {y0, y1};
  if (y0 >= y1) return;
  Tcl_Interp* interp = tk_.interp();
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, photo_.c_str());
  if (!handle) throw TclError("no photo image " + photo_);
  if (whole) {
    // An empty photo first, so a smaller page leaves nothing of the larger one behind.
    Tk_PhotoBlank(handle);
    if (Tk_PhotoSetSize(interp, handle, image.width(), image.height()) != TCL_OK)
      throw TclError(Tcl_GetStringResult(interp));
  }
  // 0xffRRGGBB words straight from the page, no copy.
  Tk_PhotoImageBlock block{};
  block.pixelPtr = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels()) +
                                                    std::size_t(y0) * image.width());
  block.width = image.width();
  block.height = y1 - y0;
  block.pitch = image.width() * 4;
  block.pixelSize = 4;
  const std::uint32_t probe = 0x00010203;
  const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 0x03;
  block.offset[0] = little ? 2 : 1;
  block.offset[1] = little ? 1 : 2;
  block.offset[2] = little ? 0 : 3;
  block.offset[3] = -1;
  if (Tk_PhotoPutBlock(interp, handle, &block, 0, y0, image.width(), y1 - y0, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError(Tcl_GetStringResult(interp));
}

void PreviewCanvas::show_image(std::string_view zoom) {
  const imaging::Canvas* page = last_ok_img();
  if (!page) return;
  const double off_x = num(tk_, canvas_ + " canvasx 0");
  const double off_y = num(tk_, canvas_ + " canvasy 0");
  const auto [cw_raw, ch_raw] = canvas_size();
  const int cw = std::max(cw_raw, 1), ch = std::max(ch_raw, 1);

  const double scale = preview_scale(zoom, page->width(), page->height(), cw, ch);
  const auto [sw, sh] = scaled_size(scale, page->width(), page->height());
  last_scale_ms_ = 0;
  const bool unscaled = sw == page->width() && sh == page->height();
  // The source rows [first, end) that differ from the page on screen, when that page had
  // the same size and was shown at the same size.
  std::optional<std::pair<int, int>> band;
  if (previous_page_ && previous_page_->width() == page->width() && previous_page_->height() == page->height() &&
      shown_size_ == std::pair{sw, sh} && (unscaled || scaled_)) {
    const std::uint32_t* a = previous_page_->pixels();
    const std::uint32_t* b = page->pixels();
    const std::size_t row = std::size_t(page->width());
    auto same = [&](int y) { return std::equal(a + y * row, a + (y + 1) * row, b + y * row); };
    int first = 0, end = page->height();
    while (first < end && same(first)) ++first;
    while (end > first && same(end - 1)) --end;
    band = std::pair{first, end};
  }
  previous_page_.reset();
  const auto t0 = std::chrono::steady_clock::now();
  if (unscaled) {
    scaled_.reset();
    if (band)
      put_photo(*page, band->first, band->second, false);
    else
      put_photo(*page, 0, sh, true);
  } else if (band) {
    std::pair<int, int> rows{0, 0};
    if (band->first < band->second)
      rows = imaging::resized_rows_touched(page->height(), sh, band->first, band->second - 1);
    page->resize_rows_into(*scaled_, rows.first, rows.second);
    last_scale_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    put_photo(*scaled_, rows.first, rows.second, false);
  } else {
    scaled_ = page->resized(sw, sh);
    last_scale_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    put_photo(*scaled_, 0, sh, true);
  }
  shown_size_ = {sw, sh};
  current_shown_ = true;

  const Placement p = place_image(sw, sh, cw, ch);
  tk_.try_eval(fmt::format("{0} coords paper {1} {2} {3} {4}; {0} coords score {5} {6}; {0} raise score paper",
                           canvas_, p.x - PAPER_BORDER, p.y - PAPER_BORDER, p.x + sw + PAPER_BORDER,
                           p.y + sh + PAPER_BORDER, p.x, p.y));
  geom_ = Geometry{double(p.x), double(p.y), double(sw) / std::max(page->width(), 1)};
  for (const char* tag : {"beat_warn", "selection", "playhead"}) tk_.try_eval(fmt::format("{} raise {}", canvas_, tag));
  tk_.try_eval(fmt::format("{} configure -scrollregion {{0 0 {} {}}}", canvas_, p.scroll_w, p.scroll_h));
  scroll_extent_ = {p.scroll_w, p.scroll_h};
  if (off_x > 0 && p.scroll_w > cw)
    tk_.try_eval(fmt::format("{} xview moveto {}", canvas_, std::min(off_x, double(p.scroll_w - cw)) / p.scroll_w));
  if (off_y > 0 && p.scroll_h > ch)
    tk_.try_eval(fmt::format("{} yview moveto {}", canvas_, std::min(off_y, double(p.scroll_h - ch)) / p.scroll_h));
}

void PreviewCanvas::update_page_nav(const std::string& label_var, const std::string& prev_btn,
                                    const std::string& next_btn) {
  const int total = page_count();
  tk_.set_var(label_var, shell::page_label_text(current_page_no(), total));
  const char* state = total > 1 ? "!disabled" : "disabled";
  tk_.try_eval(fmt::format("{} state {}; {} state {}", prev_btn, state, next_btn, state));
}

bool PreviewCanvas::step_page(int delta) {
  if (page_count() <= 1) return false;
  const int next = std::clamp(page_index_ + delta, 0, page_count() - 1);
  if (next == page_index_) return false;
  page_index_ = next;
  return true;
}

namespace {
const NoteHit* first_hit_of(const std::vector<NoteHit>& hits, const Note* note) {
  for (const NoteHit& h : hits)
    if (h.note == note) return &h;
  return nullptr;
}
}  // namespace

bool PreviewCanvas::goto_note_page(const Note* note, std::string_view zoom) {
  if (!note || page_count() <= 1) return false;
  const NoteHit* hit = first_hit_of(render_.hits, note);
  if (!hit) return false;
  const int page = hit->page > 0 ? hit->page : 1;
  if (page == current_page_no()) return false;
  page_index_ = std::clamp(page - 1, 0, page_count() - 1);
  show_image(zoom);
  return true;
}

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
