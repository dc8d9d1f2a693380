#pragma once
// The engraved score in the preview pane: one page at a time on a paper card, scaled by a
// zoom mode, with the beat, selection and playhead overlays drawn over the page (never
// into it). It hit-tests the mouse, turns keys and its note menu into commands of the
// window's registry and the wheel into zoom requests; it never edits text. Selection and playhead are kept by key, so both survive a
// re-render that brings new note objects.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QColor>
#include <QGraphicsView>
#include <QImage>

#include "numbra/app/documents.h"
#include "numbra/app/score_play.h"
#include "numbra/app/settings.h"
#include "numbra/imaging/imaging.h"
#include "numbra/app/playback.h"
#include "numbra/engrave/renderer.h"
#include "numbra/score/validate.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/edit_trail.h"
#include "numbra/shell/press_page.h"
#include "numbra/shell/refresh_worker.h"
#include "numbra/shell/zoom.h"

class QGraphicsRectItem;
class QGraphicsItem;

namespace numbra::ui_qt {

// A page image as a QImage over the canvas's own pixels (no copy): valid while the canvas is.
QImage page_image(const imaging::Canvas& image);

class PreviewView final : public QGraphicsView {
  Q_OBJECT
 public:
  // The view registers its selection moves in the window's registry, or in one of its own
  // when it stands alone; its keys and note menu run through that registry, whose other
  // preview commands the window's components register.
  explicit PreviewView(QWidget* parent = nullptr, shell::CommandRegistry* commands = nullptr);
  ~PreviewView() override;

  void apply_ui_theme(std::optional<std::string_view> theme_id = std::nullopt);
  void set_zoom(shell::Zoom zoom, bool emit_signal = false);
  shell::Zoom zoom() const { return _zoom; }
  // The same by its display label (empty: the default; unknown: 1:1).
  void set_zoom_label(const std::string& label, bool emit_signal = false);
  std::string zoom_label() const { return shell::zoom_label(_zoom); }

  const std::vector<NoteHit>& hits() const { return _hits; }
  const std::optional<app::SelectionKey>& selection_key() const { return _sel; }
  int page_index() const { return _page_index; }
  int page_count() const { return static_cast<int>(_pages.size()); }
  const std::optional<app::PlayKey>& playhead_key() const { return _playhead_key; }
  const Note* selected_note() const;
  std::optional<app::PlayKey> selected_play_key() const;

  void set_selection_key(const std::optional<app::SelectionKey>& key, bool emit_signal = true);
  void clear_selection(bool emit_signal = true) { set_selection_key(std::nullopt, emit_signal); }
  // The key of the same note among the hits just shown, the text having changed under it:
  // no page turn, no scroll, no signal.
  void carry_selection(const std::optional<app::SelectionKey>& key);
  void set_play_slots(const app::SlotMap& slot_map) { _play_slots = slot_map; }
  void set_play_slots(app::SlotMap&& slot_map);
  // Where what a new page replaces (the pages, their painted rows, the slot map, the page
  // before's hits) goes to be freed off this thread: a long score's take a while to free.
  // Without it they are freed here.
  void set_retire(std::function<void(std::shared_ptr<const void>)> retire) { _retire = std::move(retire); }
  void set_playhead_key(const std::optional<app::PlayKey>& key, bool scroll = true, bool force_redraw = false);
  void clear_playhead();
  void redraw_playhead_from_key();

  // The page on screen is about to give way to a render of the text `revision` (`text`):
  // presses aimed at it are still resolved there for a moment and carried to the new page
  // (see shell::PressPage). `keep` holds what its hits point into; `trail` is the window's,
  // before it is told of the new page. Called just before show_pages or show_recorded_pages.
  void keep_page_before(const shell::EditTrail& trail, std::shared_ptr<const void> keep, std::uint64_t revision,
                        std::string text);
  void show_pages(std::vector<imaging::Canvas> pages, std::vector<NoteHit> hits, std::vector<MeasureBox> boxes,
                  std::vector<BeatIssue> issues, bool keep_page = true);
  // The same for recorded pages: only the bands on screen are painted, a few kept. Bands
  // painted ahead (see prepaint_hint) are shown as they are when they belong to the page
  // shown, and rows scaled ahead for a page shown at `scaled_for` are copied while it is.
  void show_recorded_pages(std::vector<std::shared_ptr<const imaging::StripImage>> pages, std::vector<NoteHit> hits,
                           std::vector<MeasureBox> boxes, std::vector<BeatIssue> issues, bool keep_page = true,
                           std::vector<imaging::StripImage::Band> painted = {}, int painted_page = 0,
                           std::vector<shell::ScaledBand> scaled = {}, std::pair<int, int> scaled_for = {});
  // The rows now in view, for a refresh to paint ahead; none where bands are kept shrunk.
  std::optional<shell::PrepaintHint> prepaint_hint() const;
  void show_placeholder(const std::string& message, const std::string& detail = {}, bool is_error = false,
                        const std::string& page = "9:16", const std::string& theme_name = "white",
                        const std::string& heading = {});
  void step_page(int delta);
  bool select_adjacent(int delta);
  bool select_adjacent_measure(int delta);

  // Scene items of the overlays now drawn (for checking what is lit).
  std::vector<QGraphicsRectItem*> overlay_items() const;
  // The scale the current zoom asks for.
  double compute_scale() const;

 Q_SIGNALS:
  void noteSelected(const numbra::Note* note);
  void pageChanged(int page, int total);
  void zoomLabelChanged(const QString& label);
  void noteAuditionRequested();
  void focusChanged(bool focused);
  void playheadOffPage(int page);
  // A press aimed at a note of the page before that the typing since removed.
  void pickedNoteGone();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  friend struct MainWindowProbe;

  const NoteHit* find_hit_at(double x, double y) const;
  const NoteHit* first_hit_of(const Note* note) const;
  void select_hit(const NoteHit* hit);
  void turn_to_note_page(const Note* note);
  void scroll_to_hit(const NoteHit& hit);
  void paint_current_page(std::optional<QPointF> keep_top_left);
  void apply_zoom(bool keep_place);
  void redraw_overlays();
  QPointF top_left_scene() const;
  void restore_top_left(const QPointF& point);
  void popup_note_menu(const QPoint& global);
  bool press_common(QMouseEvent* event);
  void register_commands();
  void set_sel(std::optional<app::SelectionKey> key);
  // Hands `gone` to the retire hook, or frees it here.
  template <typename T>
  void retire(T&& gone);
  // The page item's pixels and pages, off to be freed, before the scene lets the item go.
  void retire_shown();

  // A page drawn whole, or recorded.
  struct Page {
    std::optional<imaging::Canvas> canvas;
    std::shared_ptr<const imaging::StripImage> recorded;
    std::vector<imaging::StripImage::Band> painted;  // handed to the page's item when first shown
    std::vector<shell::ScaledBand> scaled;            // likewise, and the shown size they are for
    QSize scaled_for;
  };
  void take_pages(std::vector<Page> pages, std::vector<NoteHit> hits, std::vector<MeasureBox> boxes,
                  std::vector<BeatIssue> issues, bool keep_page);

  std::vector<Page> _pages;
  int _page_index = 0;
  std::vector<NoteHit> _hits;
  // The page a refresh replaced, for presses aimed at it.
  shell::PressPage _press_page;
  bool _page_before_kept = false;
  bool _await_paint = false;
  std::vector<MeasureBox> _measure_boxes;
  std::vector<BeatIssue> _beat_issues;
  // Set through set_sel, which tells the registry when a note comes or goes.
  std::optional<app::SelectionKey> _sel;
  app::SlotMap _play_slots;
  std::optional<app::PlayKey> _playhead_key;
  std::optional<int> _play_page_hint;
  shell::Zoom _zoom;
  int _img_w = 1, _img_h = 1;
  QColor _accent, _danger, _playhead, _paper, _paper_border, _preview;
  // The shown page's own ground at its corner: the card around it has that colour, so a
  // black page is black to its edge, not ringed by the paper colour.
  std::optional<QColor> _page_ground;
  QGraphicsRectItem* _card = nullptr;
  QGraphicsItem* _page_item = nullptr;
  std::vector<QGraphicsRectItem*> _overlays;
  std::function<void(std::shared_ptr<const void>)> _retire;
  std::unique_ptr<shell::CommandRegistry> _own_commands;
  shell::CommandRegistry* _commands = nullptr;
};

}  // namespace numbra::ui_qt
