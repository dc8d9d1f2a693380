#include "numbra/ui_qt/preview_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <type_traits>
#include <utility>

#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGraphicsItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>

#include "numbra/app/settings.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/placeholder.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/zoom.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/ui_qt/theme/theme.h"

namespace numbra::ui_qt {

namespace {

constexpr double SCENE_MARGIN = 24.0;
// Recorded pages are painted in bands of this many rows; below this scale a band is kept
// shrunk.
constexpr int BAND_ROWS = 512;
constexpr double FULL_SIZE_BANDS_DOWN_TO = 0.25;
constexpr double CARD_MARGIN = 3.0;

QRectF box_rect(const imaging::Box& b) { return QRectF(QPointF(b.left, b.top), QPointF(b.right, b.bottom)); }

// Draws the page rows [first, end) held by `source` of `image` in device pixels. The page's
// device rectangle is snapped to whole pixels, so its edges are crisp and no row of the card
// under it shows through; every row inside maps by that one rule, so rows drawn by separate
// calls (bands, parts of a scroll) join without a seam. Callers draw a few rows beyond what
// is exposed: the edges of a part, which the scaling blends with what lies under them, then
// fall outside it.
struct PageOnDevice {
  int left = 0, top = 0;
  QSize size;       // in device pixels
  double row = 1;   // device pixels a page row
};
PageOnDevice page_on_device(const QTransform& t, QSize page) {
  const QRectF dev = t.mapRect(QRectF(0, 0, page.width(), page.height()));
  PageOnDevice d;
  d.left = int(std::round(dev.left())), d.top = int(std::round(dev.top()));
  d.size = QSize(std::max(1, int(std::round(dev.right())) - d.left), std::max(1, int(std::round(dev.bottom())) - d.top));
  d.row = double(d.size.height()) / page.height();
  return d;
}
PageOnDevice page_on_device(const QPainter& painter, QSize page) { return page_on_device(painter.worldTransform(), page); }

// Draws `source` of `image`, page rows [first, end), onto a painter whose device holds the
// page at `dev` (no world transform).
void draw_rows_on_device(QPainter& painter, const PageOnDevice& dev, int first, int end, const QImage& image,
                         const QRectF& source) {
  painter.drawImage(QRectF(dev.left, dev.top + first * dev.row, dev.size.width(), (end - first) * dev.row), image,
                    source);
}

void draw_page_rows(QPainter* painter, QSize page, int first, int end, const QImage& image, const QRectF& source) {
  const PageOnDevice dev = page_on_device(*painter, page);
  painter->save();
  painter->setWorldTransform(QTransform());
  draw_rows_on_device(*painter, dev, first, end, image, source);
  painter->restore();
}

// The view's own scaling of a recorded page's rows, run on the refresh worker: the shown
// rows come out as a paint of the page at that size would draw them.
std::shared_ptr<const shell::RowScaler> row_scaler(QSize page, QSize shown, QPainter::RenderHints hints) {
  const double row = double(shown.height()) / page.height();
  // Beyond the rows asked, as rows_to_draw reads, so that no edge blends into them.
  const int margin = int(std::ceil(3.0 / std::max(row, 1e-3))) + 2;
  auto s = std::make_shared<shell::RowScaler>();
  s->source_rows = [=](int a, int b) {
    return std::pair{std::max(0, int(std::floor(a / row)) - margin),
                     std::min(page.height(), int(std::ceil(b / row)) + margin)};
  };
  s->scale = [=](const imaging::StripImage::Band& band, int a, int b) {
    imaging::Canvas out(shown.width(), std::max(1, b - a), imaging::Rgb{});
    QImage target(reinterpret_cast<uchar*>(out.writable_pixels()), out.width(), out.height(), qsizetype(out.width()) * 4,
                  QImage::Format_RGB32);
    const int w = band.window.width();
    const QImage rows(reinterpret_cast<const uchar*>(band.window.pixels() + std::size_t(band.skip) * w), w, band.count,
                      qsizetype(w) * 4, QImage::Format_RGB32);
    QPainter painter(&target);
    painter.setRenderHints(hints);
    // The page's top at device row -a: shown row a is the target's first.
    draw_rows_on_device(painter, {0, -a, shown, row}, band.first, band.first + band.count, rows,
                        QRectF(0, 0, w, band.count));
    return out;
  };
  return s;
}

// The page rows a paint of the exposed rows draws: a few device pixels' worth beyond them.
std::pair<int, int> rows_to_draw(const QRect& part, double scale, int page_h, int align = 1) {
  const int margin = int(std::ceil(3.0 / std::max(scale, 1e-3))) + 2 * align;
  int first = std::max(0, part.top() - margin), end = std::min(page_h, part.bottom() + 1 + margin);
  first = first / align * align;
  end = std::min(page_h, (end + align - 1) / align * align);
  return {first, end};
}

// The page drawn straight from the canvas: a long page is never copied into a pixmap, and
// a paint scales only the part of it that is exposed.
class PageItem final : public QGraphicsItem {
 public:
  explicit PageItem(const imaging::Canvas& page) : _image(page_image(page)) {
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);
  }
  QRectF boundingRect() const override { return QRectF(0, 0, _image.width(), _image.height()); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
    const QRect part = option->exposedRect.toAlignedRect().intersected(_image.rect());
    if (part.isEmpty()) return;
    const auto [first, end] = rows_to_draw(part, painter->worldTransform().m22(), _image.height());
    draw_page_rows(painter, _image.size(), first, end, _image, QRectF(0, first, _image.width(), end - first));
  }

 private:
  QImage _image;
};

// A recorded page painted a band at a time as bands come into view. The bands painted are
// kept, most recent first, within a budget; at a small scale a band is kept at the scale it
// is shown, so that a whole long page fitted into the window costs what it shows. The rows
// a paint draws are taken from their bands into one image and scaled in one call: bands
// scaled one by one would each blend their edge rows with what lies under them.
class BandedPageItem final : public QGraphicsItem {
 public:
  BandedPageItem(std::shared_ptr<const imaging::StripImage> page, std::vector<imaging::StripImage::Band> painted,
                 std::vector<shell::ScaledBand> scaled, QSize scaled_for)
      : _page(std::move(page)), _scaled(std::move(scaled)), _scaled_for(scaled_for) {
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);
    for (imaging::StripImage::Band& b : painted)
      if (b.first % BAND_ROWS == 0 && b.count == std::min(BAND_ROWS, _page->height() - b.first)) keep(std::move(b), 1);
  }
  QRectF boundingRect() const override { return QRectF(0, 0, _page->width(), _page->height()); }
  // What the item holds, for freeing elsewhere; it paints nothing afterwards.
  std::shared_ptr<const void> release() {
    struct Held {
      std::shared_ptr<const imaging::StripImage> page;
      std::vector<shell::ScaledBand> scaled;
      std::list<Band> bands;
    };
    auto held = std::make_shared<Held>(Held{_page, std::move(_scaled), std::move(_bands)});
    _scaled.clear(), _bands.clear();
    _bytes = 0;
    _released = true;
    return held;
  }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
    if (_released) return;
    QRect part = option->exposedRect.toAlignedRect().intersected(QRect(0, 0, _page->width(), _page->height()));
    if (part.isEmpty()) return;
    // Rows the worker scaled as this paint would are copied; only the rest is scaled here.
    if (!_scaled.empty()) {
      const PageOnDevice dev = page_on_device(*painter, QSize(_page->width(), _page->height()));
      if (dev.size == _scaled_for) {
        const QRectF exposed = painter->worldTransform().mapRect(QRectF(part));
        int r0 = std::max(0, int(std::floor(exposed.top())) - dev.top);
        int r1 = std::min(dev.size.height(), int(std::ceil(exposed.bottom())) - dev.top);
        for (const shell::ScaledBand& s : _scaled) {
          const int a = std::max(r0, s.valid.first), b = std::min(r1, s.valid.second);
          if (a >= b) continue;
          painter->save();
          painter->setWorldTransform(QTransform());
          painter->drawImage(QPoint(dev.left, dev.top + a), page_image(s.tile), QRect(0, a - s.top, dev.size.width(), b - a));
          painter->restore();
          // What is left is above or below the copied rows, in page rows.
          if (a <= r0 && b >= r1) return;
          if (a <= r0) r0 = b;
          else if (b >= r1) r1 = a;
          else break;  // rows on both sides: scaled here whole
        }
        if (r0 >= r1) return;
        const int top = int(std::floor(r0 / dev.row)), bottom = int(std::ceil(r1 / dev.row));
        part = part.intersected(QRect(part.left(), top, part.width(), std::max(0, bottom - top)));
        if (part.isEmpty()) return;
      }
    }
    const double scale = painter->worldTransform().m22();
    // Kept at full size down to a quarter; below, at a quarter, an eighth... of full size.
    const int shrink = scale >= FULL_SIZE_BANDS_DOWN_TO ? 1 : 1 << std::min(5, int(std::floor(std::log2(1.0 / scale))));
    ++_paints;
    const QSize size(_page->width(), _page->height());
    const auto [first, end] = rows_to_draw(part, scale, size.height(), shrink);
    // The shown rows of each band, at the band's scale.
    struct Piece {
      const QImage* image;
      int top, rows;  // in the band image
    };
    std::vector<Piece> pieces;
    int rows = 0;
    for (int b = first / BAND_ROWS; b * BAND_ROWS < end; ++b) {
      const Band& band = this->band(b, shrink);
      const int top = b * BAND_ROWS;
      const int from = (std::max(first, top) - top) / shrink;
      const int to = std::min(band.image.height(), (std::min(end, top + band.rows) - top + shrink - 1) / shrink);
      if (to > from) pieces.push_back({&band.image, from, to - from});
      rows += std::max(0, to - from);
    }
    if (pieces.empty()) return;
    const int drawn_end = std::min(size.height(), first + rows * shrink);
    if (pieces.size() == 1) {
      const Piece& p = pieces.front();
      draw_page_rows(painter, size, first, drawn_end, *p.image, QRectF(0, p.top, p.image->width(), p.rows));
    } else {
      const int w = pieces.front().image->width();
      QImage joined(w, rows, QImage::Format_RGB32);
      int at = 0;
      for (const Piece& p : pieces) {
        for (int r = 0; r < p.rows; ++r)
          std::memcpy(joined.scanLine(at + r), p.image->constScanLine(p.top + r),
                      std::size_t(std::min(w, p.image->width())) * 4);
        at += p.rows;
      }
      draw_page_rows(painter, size, first, drawn_end, joined, QRectF(0, 0, w, rows));
    }
    trim();
  }

 private:
  static constexpr std::size_t KEEP_BYTES = std::size_t(48) << 20;
  struct Band {
    int index = 0, shrink = 1, rows = 0;
    std::optional<imaging::StripImage::Band> painted;  // the pixels at full size
    QImage image;                                      // over them, or a smaller copy
    std::uint64_t used = 0;
    std::size_t bytes() const {
      return painted ? std::size_t(painted->window.width()) * std::size_t(painted->window.height()) * 4
                     : std::size_t(image.sizeInBytes());
    }
  };

  const Band& band(int index, int shrink) {
    for (auto it = _bands.begin(); it != _bands.end(); ++it)
      if (it->index == index && it->shrink == shrink) {
        _bands.splice(_bands.begin(), _bands, it);
        it->used = _paints;
        return *it;
      }
    return keep(_page->paint_rows(index * BAND_ROWS, BAND_ROWS), shrink);
  }

  const Band& keep(imaging::StripImage::Band painted, int shrink) {
    Band b;
    b.index = painted.first / BAND_ROWS, b.shrink = shrink, b.used = _paints;
    b.rows = painted.count;
    const int w = painted.window.width();
    const QImage view(reinterpret_cast<const uchar*>(painted.window.pixels() + std::size_t(painted.skip) * w), w, b.rows,
                      qsizetype(w) * 4, QImage::Format_RGB32);
    if (shrink == 1) {
      b.painted.emplace(std::move(painted));
      b.image = view;
    } else {
      b.image = view.scaled(std::max(1, w / shrink), std::max(1, b.rows / shrink), Qt::IgnoreAspectRatio,
                            Qt::SmoothTransformation);
    }
    _bytes += b.bytes();
    _bands.push_front(std::move(b));
    return _bands.front();
  }

  // Forgets the least recently shown bands beyond the budget, never one this paint used.
  void trim() {
    while (_bytes > KEEP_BYTES && !_bands.empty() && _bands.back().used != _paints) {
      _bytes -= _bands.back().bytes();
      _bands.pop_back();
    }
  }

  std::shared_ptr<const imaging::StripImage> _page;
  // Shown rows the refresh worker scaled for a page shown at _scaled_for.
  std::vector<shell::ScaledBand> _scaled;
  QSize _scaled_for;
  std::list<Band> _bands;
  std::size_t _bytes = 0;
  std::uint64_t _paints = 0;
  bool _released = false;
};

}  // namespace

QImage page_image(const imaging::Canvas& image) {
  // The canvas holds 0xffRRGGBB words, which is Qt's RGB32 layout; a const buffer keeps
  // the image read-only.
  return QImage(reinterpret_cast<const uchar*>(image.pixels()), image.width(), image.height(),
                static_cast<qsizetype>(image.width()) * 4, QImage::Format_RGB32);
}

PreviewView::PreviewView(QWidget* parent, shell::CommandRegistry* commands) : QGraphicsView(parent) {
  if (!commands) {
    _own_commands = std::make_unique<shell::CommandRegistry>(shell::Window::qt);
    commands = _own_commands.get();
  }
  _commands = commands;
  register_commands();
  setObjectName("PreviewView");
  setScene(new QGraphicsScene(this));
  setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  setDragMode(QGraphicsView::ScrollHandDrag);
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setResizeAnchor(QGraphicsView::NoAnchor);
  setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  // A page shorter than the view starts at the top, as in a reader, not in the middle.
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  apply_ui_theme();
}

void PreviewView::apply_ui_theme(std::optional<std::string_view> theme_id) {
  const TokenMap& tokens = theme_tokens(theme_id.value_or(DEFAULT_UI_THEME));
  _accent = token_color(tokens, "accent");
  _danger = token_color(tokens, "danger");
  _paper = token_color(tokens, "paper");
  _paper_border = token_color(tokens, "paper_border");
  _preview = token_color(tokens, "preview");
  _playhead = token_color(tokens, "playhead", "warning", "accent");
  setBackgroundBrush(_preview);
  redraw_overlays();
}

void PreviewView::set_zoom_label(const std::string& label, bool emit_signal) {
  set_zoom(label.empty() ? shell::zoom_of(app::DEFAULT_ZOOM_LABEL) : shell::zoom_of(label), emit_signal);
}

void PreviewView::set_zoom(shell::Zoom zoom, bool emit_signal) {
  // Every refresh names the zoom again: the same one changes nothing (a size change of the
  // view re-fits on its own), and redrawing the overlays of a long page costs a frame.
  if (zoom == _zoom && !_pages.empty()) {
    if (emit_signal) Q_EMIT zoomLabelChanged(QString::fromStdString(zoom_label()));
    return;
  }
  _zoom = zoom;
  apply_zoom(true);
  redraw_overlays();
  if (emit_signal) Q_EMIT zoomLabelChanged(QString::fromStdString(zoom_label()));
}

// ---- selection ---------------------------------------------------------------------------

void PreviewView::set_sel(std::optional<app::SelectionKey> key) {
  const bool had = _sel.has_value();
  _sel = std::move(key);
  if (had != _sel.has_value()) _commands->changed();  // the note_selected test's answer
}

template <typename T>
void PreviewView::retire(T&& gone) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::shared_ptr<const void>>) {
    if (gone && _retire) _retire(std::move(gone));
  } else {
    if (_retire) _retire(std::make_shared<const std::decay_t<T>>(std::move(gone)));
  }
}

void PreviewView::retire_shown() {
  if (auto* banded = dynamic_cast<BandedPageItem*>(_page_item)) retire(banded->release());
}

void PreviewView::set_play_slots(app::SlotMap&& slot_map) { retire(std::exchange(_play_slots, std::move(slot_map))); }

const Note* PreviewView::selected_note() const {
  const NoteHit* hit = shell::hit_for_key(_hits, _sel);
  return hit ? hit->note : nullptr;
}

std::optional<app::PlayKey> PreviewView::selected_play_key() const {
  const Note* note = selected_note();
  if (!note) return std::nullopt;
  for (const auto& [key, hits] : _play_slots)
    for (const NoteHit& h : hits)
      if (h.note == note) return key;
  return std::nullopt;
}

const NoteHit* PreviewView::first_hit_of(const Note* note) const {
  for (const NoteHit& h : _hits)
    if (h.note == note) return &h;
  return nullptr;
}

void PreviewView::set_selection_key(const std::optional<app::SelectionKey>& key, bool emit_signal) {
  set_sel(key && shell::hit_for_key(_hits, key) ? key : std::nullopt);
  const Note* note = selected_note();
  if (note) {
    turn_to_note_page(note);
    if (const NoteHit* hit = first_hit_of(note)) scroll_to_hit(*hit);
  }
  redraw_overlays();
  if (emit_signal) Q_EMIT noteSelected(note);
}

void PreviewView::carry_selection(const std::optional<app::SelectionKey>& key) {
  set_sel(key && shell::hit_for_key(_hits, key) ? key : std::nullopt);
  redraw_overlays();
}

void PreviewView::select_hit(const NoteHit* hit) {
  if (!hit) {
    set_sel(std::nullopt);
    redraw_overlays();
    Q_EMIT noteSelected(nullptr);
    return;
  }
  const Note* note = hit->note;
  set_sel(shell::selection_key_of(note));
  turn_to_note_page(note);
  if (const NoteHit* first = first_hit_of(note)) scroll_to_hit(*first);
  redraw_overlays();
  Q_EMIT noteSelected(note);
}

void PreviewView::turn_to_note_page(const Note* note) {
  if (_pages.size() <= 1) return;
  const NoteHit* hit = first_hit_of(note);
  if (!hit || hit->page - 1 == _page_index) return;
  const QPointF top_left = top_left_scene();
  _page_index = std::clamp(hit->page - 1, 0, page_count() - 1);
  paint_current_page(top_left);
  Q_EMIT pageChanged(_page_index + 1, page_count());
}

void PreviewView::scroll_to_hit(const NoteHit& hit) {
  const QRectF visible = mapToScene(viewport()->rect()).boundingRect();
  const double margin = std::max(24.0, visible.height() * 0.12);
  const QRectF box = box_rect(hit.bbox);
  if (box.top() >= visible.top() + margin && box.bottom() <= visible.bottom() - margin) return;
  ensureVisible(box, static_cast<int>(visible.width() * 0.10), static_cast<int>(visible.height() * 0.35));
}

bool PreviewView::select_adjacent(int delta) {
  if (delta == 0 || _hits.empty()) return false;
  const std::optional<std::size_t> target = shell::adjacent_hit(_hits, _sel, delta);
  if (!target) return false;
  select_hit(&_hits[*target]);
  return true;
}

bool PreviewView::select_adjacent_measure(int delta) {
  if (delta == 0 || _play_slots.empty()) return false;
  const std::optional<app::PlayKey> current = selected_play_key();
  if (!current) return false;
  const int measure = current->first + delta;
  const auto it = std::find_if(_play_slots.begin(), _play_slots.end(),
                               [&](const auto& entry) { return entry.first.first == measure; });
  if (it == _play_slots.end() || it->second.empty()) return false;  // the map is ordered: smallest slot first
  const NoteHit* pick = &it->second.front();
  for (const NoteHit& h : it->second)
    if (h.page - 1 == _page_index) {
      pick = &h;
      break;
    }
  // Select the record in our own hit list so that later lookups find it.
  for (const NoteHit& h : _hits)
    if (h.note == pick->note && h.page == pick->page) {
      select_hit(&h);
      return true;
    }
  select_hit(pick);
  return true;
}

// ---- playhead ----------------------------------------------------------------------------

void PreviewView::set_playhead_key(const std::optional<app::PlayKey>& key, bool scroll, bool force_redraw) {
  if (!key) return;
  if (key == _playhead_key && !force_redraw) return;
  _playhead_key = key;
  std::vector<const NoteHit*> on_page;
  const auto slot = _play_slots.find(*key);
  if (slot != _play_slots.end()) {
    for (const NoteHit& h : slot->second)
      if (h.page - 1 == _page_index) on_page.push_back(&h);
    if (on_page.empty() && !slot->second.empty()) {
      const int page = slot->second.front().page;
      if (page - 1 != _page_index && page_count() > 1) {
        const QPointF top_left = top_left_scene();
        _page_index = std::clamp(page - 1, 0, page_count() - 1);
        paint_current_page(top_left);
        Q_EMIT pageChanged(_page_index + 1, page_count());
        for (const NoteHit& h : slot->second)
          if (h.page - 1 == _page_index) on_page.push_back(&h);
      } else if (page - 1 != _page_index && _play_page_hint != page) {
        _play_page_hint = page;
        Q_EMIT playheadOffPage(page);
      }
    }
  }
  redraw_overlays();
  if (scroll && !on_page.empty()) scroll_to_hit(*on_page.front());
}

void PreviewView::clear_playhead() {
  _playhead_key.reset();
  _play_page_hint.reset();
  redraw_overlays();
}

void PreviewView::redraw_playhead_from_key() {
  if (!_playhead_key) return;
  const app::PlayKey key = *_playhead_key;
  _playhead_key.reset();
  set_playhead_key(key, false, true);
}

// ---- pages -------------------------------------------------------------------------------

void PreviewView::keep_page_before(const shell::EditTrail& trail, std::shared_ptr<const void> keep,
                                   std::uint64_t revision, std::string text) {
  // The viewport shows scene point p at p * scale + offset (no rotation, one scale).
  const QTransform t = viewportTransform();
  retire(_press_page.take());
  _press_page.replaced(std::move(_hits), std::move(keep), {t.dx(), t.dy(), t.m11(), _page_index + 1}, trail, revision,
                       std::move(text));
  _hits.clear();
  _page_before_kept = true;
}

void PreviewView::show_pages(std::vector<imaging::Canvas> pages, std::vector<NoteHit> hits,
                             std::vector<MeasureBox> boxes, std::vector<BeatIssue> issues, bool keep_page) {
  std::vector<Page> shown;
  for (imaging::Canvas& c : pages) shown.push_back(Page{std::move(c), nullptr, {}, {}, {}});
  take_pages(std::move(shown), std::move(hits), std::move(boxes), std::move(issues), keep_page);
}

void PreviewView::show_recorded_pages(std::vector<std::shared_ptr<const imaging::StripImage>> pages, std::vector<NoteHit> hits,
                             std::vector<MeasureBox> boxes, std::vector<BeatIssue> issues, bool keep_page,
                             std::vector<imaging::StripImage::Band> painted, int painted_page,
                             std::vector<shell::ScaledBand> scaled, std::pair<int, int> scaled_for) {
  std::vector<Page> shown;
  for (auto& p : pages) shown.push_back(Page{std::nullopt, std::move(p), {}, {}, {}});
  if (painted_page >= 0 && std::size_t(painted_page) < shown.size()) {
    Page& page = shown[std::size_t(painted_page)];
    page.painted = std::move(painted);
    page.scaled = std::move(scaled);
    page.scaled_for = QSize(scaled_for.first, scaled_for.second);
  }
  take_pages(std::move(shown), std::move(hits), std::move(boxes), std::move(issues), keep_page);
}

std::optional<shell::PrepaintHint> PreviewView::prepaint_hint() const {
  if (_pages.empty() || compute_scale() < FULL_SIZE_BANDS_DOWN_TO) return std::nullopt;
  const QRectF visible = mapToScene(viewport()->rect()).boundingRect();
  shell::PrepaintHint hint{_page_index, std::max(0, int(std::floor(visible.top()))),
                           std::max(0, int(std::ceil(visible.bottom()))), BAND_ROWS};
  // While the page keeps its size, the rows in view land scaled as a paint would scale them.
  const QSize page(_img_w, _img_h);
  const PageOnDevice dev = page_on_device(viewportTransform(), page);
  hint.page_w = page.width(), hint.page_h = page.height();
  hint.shown_w = dev.size.width(), hint.shown_h = dev.size.height();
  hint.shown_rows = {std::clamp(-dev.top, 0, dev.size.height()),
                     std::clamp(viewport()->height() - dev.top, 0, dev.size.height())};
  hint.scaler = row_scaler(page, dev.size, renderHints());
  return hint;
}

void PreviewView::take_pages(std::vector<Page> pages, std::vector<NoteHit> hits, std::vector<MeasureBox> boxes,
                             std::vector<BeatIssue> issues, bool keep_page) {
  if (pages.empty()) pages.push_back(Page{imaging::Canvas(1080, 1440, imaging::Rgb{255, 255, 255}), nullptr, {}, {}, {}});
  const std::optional<QPointF> top_left = _pages.empty() ? std::nullopt : std::optional<QPointF>(top_left_scene());
  // The page item shows the old canvas's pixels: it goes before they do.
  retire_shown();
  scene()->clear();
  _card = nullptr;
  _page_item = nullptr;
  _overlays.clear();
  retire(std::exchange(_pages, std::move(pages)));
  retire(std::exchange(_hits, std::move(hits)));
  if (!std::exchange(_page_before_kept, false) || _hits.empty()) retire(_press_page.take());
  _await_paint = true;
  _measure_boxes = std::move(boxes);
  _beat_issues = std::move(issues);
  _page_index = keep_page ? std::clamp(_page_index, 0, page_count() - 1) : 0;
  if (_sel && !shell::hit_for_key(_hits, _sel)) set_sel(std::nullopt);
  paint_current_page(top_left);
  Q_EMIT pageChanged(_page_index + 1, page_count());
}

void PreviewView::show_placeholder(const std::string& message, const std::string& detail, bool is_error,
                                   const std::string& page, const std::string& theme_name,
                                   const std::string& heading) {
  std::vector<imaging::Canvas> pages;
  pages.push_back(shell::make_placeholder_image(
      message, {.detail = detail, .is_error = is_error, .page = page, .theme_name = theme_name, .heading = heading}));
  _play_slots.clear();
  clear_playhead();
  show_pages(std::move(pages), {}, {}, {}, false);
  clear_selection(true);
}

void PreviewView::step_page(int delta) {
  if (_pages.size() <= 1) return;
  const int next = std::clamp(_page_index + delta, 0, page_count() - 1);
  if (next == _page_index) return;
  const QPointF top_left = top_left_scene();
  _page_index = next;
  paint_current_page(top_left);
  Q_EMIT pageChanged(_page_index + 1, page_count());
}

void PreviewView::paint_current_page(std::optional<QPointF> keep_top_left) {
  const Page& shown = _pages.at(_page_index);
  _img_w = std::max(1, shown.canvas ? shown.canvas->width() : shown.recorded->width());
  _img_h = std::max(1, shown.canvas ? shown.canvas->height() : shown.recorded->height());
  retire_shown();
  scene()->clear();
  _overlays.clear();
  const QRectF page(0, 0, _img_w, _img_h);
  _card = scene()->addRect(page.adjusted(-CARD_MARGIN, -CARD_MARGIN, CARD_MARGIN, CARD_MARGIN));
  _card->setZValue(-1);
  _page_ground.reset();
  auto ground = [](const imaging::Rgb c) { return QColor(c.r, c.g, c.b); };
  // A recorded page is not painted for it: a row with its margins is a long page's widest
  // band, and the landing would pay for it on this thread.
  if (shown.canvas) _page_ground = ground(shown.canvas->pixel(0, 0));
  else if (shown.recorded) _page_ground = ground(shown.recorded->background());
  if (shown.canvas) _page_item = new PageItem(*shown.canvas);
  else {
    Page& page = _pages.at(_page_index);
    _page_item = new BandedPageItem(shown.recorded, std::move(page.painted), std::move(page.scaled), page.scaled_for);
  }
  _page_item->setZValue(0);
  scene()->addItem(_page_item);
  scene()->setSceneRect(page.adjusted(-SCENE_MARGIN, -SCENE_MARGIN, SCENE_MARGIN, SCENE_MARGIN));
  apply_zoom(false);
  if (keep_top_left) restore_top_left(*keep_top_left);
  redraw_overlays();
}

QPointF PreviewView::top_left_scene() const { return mapToScene(QPoint(0, 0)); }

void PreviewView::restore_top_left(const QPointF& point) {
  const QPoint now = mapFromScene(point);
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() + now.x());
  verticalScrollBar()->setValue(verticalScrollBar()->value() + now.y());
}

// ---- zoom --------------------------------------------------------------------------------

double PreviewView::compute_scale() const {
  double vw = std::max(100, viewport()->width());
  const double vh = std::max(100, viewport()->height());
  if (_zoom.mode == shell::ZoomMode::fit_width) {
    // Count the vertical bar as always there, so that showing or hiding it cannot change
    // the scale and loop.
    const QScrollBar* bar = verticalScrollBar();
    int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
    if (extent <= 0) extent = bar->sizeHint().width();
    vw = std::max(100, bar->isVisible() ? viewport()->width() : viewport()->width() - extent);
  }
  return shell::zoom_scale(_zoom, std::max(1, _img_w), std::max(1, _img_h), vw, vh,
                           {.margin = SCENE_MARGIN, .in_page_pixels = true});
}

void PreviewView::apply_zoom(bool keep_place) {
  const shell::ZoomMode mode = _zoom.mode;
  if (mode == shell::ZoomMode::fit_window) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  } else if (mode == shell::ZoomMode::fit_width) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  } else {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
  const double scale = compute_scale();
  const QPointF top_left = top_left_scene();
  const QTransform t = transform();
  if (std::abs(t.m11() - scale) > 1e-9 || std::abs(t.m22() - scale) > 1e-9) {
    resetTransform();
    this->scale(scale, scale);
  }
  if (keep_place) restore_top_left(top_left);
}

void PreviewView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  barrier([&] {
    if (!_pages.empty() && _zoom.is_fit()) apply_zoom(true);
  });
}

// ---- overlays ----------------------------------------------------------------------------

void PreviewView::redraw_overlays() {
  for (QGraphicsRectItem* item : _overlays) {
    scene()->removeItem(item);
    delete item;
  }
  _overlays.clear();
  if (_card) {
    _card->setPen(QPen(_paper_border, 1));
    _card->setBrush(_page_ground.value_or(_paper));
  }
  const int page = _page_index + 1;
  if (!_beat_issues.empty() && !_measure_boxes.empty()) {
    QColor fill = _danger;
    fill.setAlpha(40);
    // Looked up, not searched: a long score has thousands of boxes and hundreds of issues.
    std::vector<std::pair<int, int>> bad_measures;
    bad_measures.reserve(_beat_issues.size());
    for (const BeatIssue& i : _beat_issues) bad_measures.emplace_back(i.line, i.measure_index);
    std::sort(bad_measures.begin(), bad_measures.end());
    for (const MeasureBox& box : _measure_boxes) {
      if (box.page != page) continue;
      if (!std::binary_search(bad_measures.begin(), bad_measures.end(), std::pair{box.line, box.measure_index}))
        continue;
      QGraphicsRectItem* item = scene()->addRect(box_rect(box.bbox), QPen(_danger, 2), fill);
      item->setZValue(1);
      _overlays.push_back(item);
    }
  }
  if (const Note* note = selected_note()) {
    for (const NoteHit& h : _hits) {
      if (h.note != note || h.page != page) continue;
      QPen pen(_accent, 2, Qt::DashLine);
      QGraphicsRectItem* item = scene()->addRect(box_rect(h.bbox), pen, Qt::NoBrush);
      item->setZValue(2);
      _overlays.push_back(item);
      break;
    }
  }
  if (_playhead_key) {
    if (auto it = _play_slots.find(*_playhead_key); it != _play_slots.end())
      for (const NoteHit& h : it->second) {
        if (h.page != page) continue;
        QGraphicsRectItem* item = scene()->addRect(box_rect(h.bbox), QPen(_playhead, 3), Qt::NoBrush);
        item->setZValue(3);
        _overlays.push_back(item);
      }
  }
}

std::vector<QGraphicsRectItem*> PreviewView::overlay_items() const { return _overlays; }

// ---- mouse, wheel, keys ------------------------------------------------------------------

const NoteHit* PreviewView::find_hit_at(double x, double y) const {
  return shell::find_hit_at(_hits, _page_index + 1, x, y);
}

// Selects what lies under the pointer and takes the focus; true when that was a note. Just
// after a refresh that is what lay there on the page before.
bool PreviewView::press_common(QMouseEvent* event) {
  const NoteHit* hit = nullptr;
  bool gone = false;
  if (_press_page.holds()) {
    const shell::PressPick pick = _press_page.pick(event->position().x(), event->position().y(), _hits);
    hit = pick.hit;
    gone = pick.gone;
  } else {
    const QPointF p = mapToScene(event->position().toPoint());
    hit = find_hit_at(p.x(), p.y());
  }
  const Note* note = hit ? hit->note : nullptr;
  select_hit(hit);
  if (gone) Q_EMIT pickedNoteGone();
  setFocus(Qt::MouseFocusReason);
  // Selecting may have turned the page: look the note up again, never keep the old pointer.
  return note != nullptr;
}

void PreviewView::mousePressEvent(QMouseEvent* event) {
  bool consumed = false;
  barrier([&] {
    if (event->button() == Qt::LeftButton) {
      consumed = press_common(event);
    } else if (event->button() == Qt::RightButton) {
      if (press_common(event)) {
        consumed = true;
        const QPoint global = event->globalPosition().toPoint();
        popup_note_menu(global);
      }
    }
  });
  if (consumed) {
    event->accept();
    return;
  }
  QGraphicsView::mousePressEvent(event);
}

void PreviewView::mouseDoubleClickEvent(QMouseEvent* event) {
  bool consumed = false;
  barrier([&] {
    if (event->button() == Qt::LeftButton && press_common(event)) {
      consumed = true;
      Q_EMIT noteAuditionRequested();
    }
  });
  if (consumed) {
    event->accept();
    return;
  }
  QGraphicsView::mouseDoubleClickEvent(event);
}

void PreviewView::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void PreviewView::paintEvent(QPaintEvent* event) {
  QGraphicsView::paintEvent(event);
  if (std::exchange(_await_paint, false)) _press_page.painted();
}

void PreviewView::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    barrier([&] { set_zoom(shell::wheel_zoom(_zoom, event->angleDelta().y() > 0), true); });
    event->accept();
    return;
  }
  QGraphicsView::wheelEvent(event);
}

PreviewView::~PreviewView() = default;

namespace {

// A key as the command table names it: the key's name and the modifiers held.
shell::KeyStroke key_stroke(const QKeyEvent& event) {
  const Qt::KeyboardModifiers mods = event.modifiers();
  shell::KeyStroke k;
  k.ctrl = mods & Qt::ControlModifier;
  k.shift = mods & Qt::ShiftModifier;
  k.alt = mods & (Qt::AltModifier | Qt::MetaModifier);
  const int key = event.key();
  if (event.text() == "#" || key == Qt::Key_NumberSign) {
    k.key = "#";
  } else if (key >= Qt::Key_0 && key <= Qt::Key_9) {
    k.key = std::string(1, static_cast<char>('0' + (key - Qt::Key_0)));
  } else {
    switch (key) {
      case Qt::Key_Left: k.key = "Left"; break;
      case Qt::Key_Right: k.key = "Right"; break;
      case Qt::Key_Up: k.key = "Up"; break;
      case Qt::Key_Down: k.key = "Down"; break;
      case Qt::Key_Space: k.key = "Space"; break;
      case Qt::Key_BracketLeft: k.key = "["; break;
      case Qt::Key_BracketRight: k.key = "]"; break;
      case Qt::Key_Equal: k.key = "="; break;
      case Qt::Key_Minus: k.key = "-"; break;
      case Qt::Key_Delete: k.key = "Delete"; break;
      case Qt::Key_Backspace: k.key = "Backspace"; break;
      case Qt::Key_Return: k.key = "Return"; break;
      case Qt::Key_Enter: k.key = "Enter"; break;
      default: k.key = QKeySequence(key).toString().toStdString();
    }
  }
  return k;
}

}  // namespace

// The view's own preview commands, the selection's moves; the window's components register
// the edits and plays its keys and note menu run.
void PreviewView::register_commands() {
  shell::CommandRegistry& c = *_commands;
  c.add_test("note_selected", [this] { return _sel.has_value(); });
  c.add("select_previous", [this] { select_adjacent(-1); });
  c.add("select_next", [this] { select_adjacent(+1); });
  c.add("select_previous_measure", [this] { select_adjacent_measure(-1); });
  c.add("select_next_measure", [this] { select_adjacent_measure(+1); });
}

void PreviewView::keyPressEvent(QKeyEvent* event) {
  bool handled = false;
  barrier([&] {
    handled = _commands->run_key(shell::KeyContext::preview, key_stroke(*event));
  });
  if (handled) {
    event->accept();
    return;
  }
  QGraphicsView::keyPressEvent(event);
}

void PreviewView::focusInEvent(QFocusEvent* event) {
  QGraphicsView::focusInEvent(event);
  barrier([&] { Q_EMIT focusChanged(true); });
}

void PreviewView::focusOutEvent(QFocusEvent* event) {
  QGraphicsView::focusOutEvent(event);
  if (event->reason() == Qt::PopupFocusReason) return;
  barrier([&] { Q_EMIT focusChanged(false); });
}

void PreviewView::popup_note_menu(const QPoint& global) {
  QMenu menu(this);
  // The note menu's rows of the shell's table, run by id.
  for (std::string_view id : shell::note_menu_ids(shell::Window::qt)) {
    if (id.empty()) {
      menu.addSeparator();
    } else if (id == "play_from_measure") {
      QMenu* span = menu.addMenu(qs(shell::command_label(id, shell::Window::qt)));
      span->setEnabled(_commands->enabled(id));
      for (int n = 1; n <= shell::PLAY_FROM_MEASURE_MAX; ++n) {
        QAction* a = span->addAction(QStringLiteral("播 %1 小节").arg(n));
        connect(a, &QAction::triggered, this, guarded([this, id, n](bool) { _commands->run(id, std::to_string(n)); }));
      }
    } else {
      QAction* a = menu.addAction(qs(shell::command_label(id, shell::Window::qt)));
      a->setEnabled(_commands->enabled(id));
      connect(a, &QAction::triggered, this, guarded([this, id](bool) { _commands->run(id); }));
    }
  }
  // The menu's actions may refresh the preview and replace every hit: nothing here touches
  // a hit after exec() returns.
  menu.exec(global);
}

}  // namespace numbra::ui_qt
