// Figures for the preview refresh both windows run when the debounce fires, for 10, 100 and
// 1,000 measures (the recorded refresh and the Qt window also at 4,000) with harmonica marks: the refresh split by stage (parse, layout, drawing,
// the rest: header, beat check, slot map, status; the parts add up to the refresh), then
// with the Qt window built the hand-over to the view (the scene rebuilt and the visible part
// painted) beside the copy into a pixmap the view used to make, and in a whole window the
// debounce-to-repainted time and the longest the window's thread was busy meanwhile (the
// most a keystroke typed during the refresh waits). First comes memory: with Qt, a window
// with five 400-line tabs; without, five 100-measure results held at once.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/busy_load.h"
#include "bench/offscreen_screen.h"
#include "bench/score_body.h"
#include "numbra/engrave/renderer_internal.h"
#include "numbra/shell/edit_trail.h"
#include "numbra/shell/refresh.h"
#include "numbra/support/threads.h"
#ifdef NUMBRA_BENCH_QT
#include <QApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include "numbra/shell/refresh_worker.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#endif

using namespace numbra;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

using bench::body_of;

const shell::HeaderFields HEADER{"基准", "G", "4/4", "96"};

// Harmonica marks, unless the "edit" and "size" modes are asked for a score without them.
const char* bench_annotation = "harmonica";

shell::RenderSettings bench_settings() {
  return shell::resolve_render_settings("white", "9:16", "long", "standard", bench_annotation, "diatonic");
}

// The Tk window draws its pages whole; the Qt window records them and paints what it shows.
void stages(int measures, bool record) {
  const std::string body = body_of(measures);
  const int runs = measures >= 4000 ? 3 : measures >= 1000 ? 5 : 20;
  shell::RefreshStyle style = record ? shell::QT_REFRESH : shell::TK_REFRESH;
  style.record_pages = record;
  shell::RefreshTimes t;
  std::size_t hits = 0;
  int w = 0, h = 0;
  for (int r = 0; r < runs; ++r) {
    shell::PreviewRefresh result = shell::refresh_preview(body, HEADER, bench_settings(), "适应宽度", style, {}, &t);
    if (result.kind != shell::PreviewRefresh::Rendered) {
      // Too large a page to draw: the window shows its placeholder, nothing to time here.
      std::printf("%s refresh %4d measures: not drawn (%s)\n", record ? "Qt" : "Tk", measures,
                  result.status.text.c_str());
      return;
    }
    hits = result.hits.size();
    w = record ? result.recorded.at(0)->width() : result.pages.at(0).width();
    h = record ? result.recorded.at(0)->height() : result.pages.at(0).height();
  }
  const double total = t.total_ms();
  auto share = [&](double ms) { return 100.0 * ms / total; };
  std::printf("%s refresh %4d measures (%zu notes, page %dx%d): %7.2f ms = parse %.2f (%.0f %%) + layout %.2f (%.0f %%)"
              " + %s %.2f (%.0f %%) + other %.2f (%.0f %%)\n",
              record ? "Qt" : "Tk", measures, hits, w, h, total / runs, t.parse_ms / runs, share(t.parse_ms),
              t.layout_ms / runs, share(t.layout_ms), record ? "record" : "draw", t.draw_ms / runs, share(t.draw_ms),
              t.other_ms / runs, share(t.other_ms));
}

// A one-character edit in the middle of the score and back, refreshed as the Qt window's
// worker does, without and with what the previous refresh kept (the rows' numbers and the
// lines read).
void edit_stages(int measures) {
  const std::string before = body_of(measures);
  std::string after = before;
  const std::size_t at = after.find_first_of("1234567", after.size() / 2);
  after[at] = after[at] == '1' ? '2' : '1';
  const int runs = measures >= 1000 ? 10 : 40;
  shell::RefreshStyle style = shell::QT_REFRESH;
  style.record_pages = true;
  for (const bool keep : {false, true}) {
    shell::RefreshMemo memo;
    shell::refresh_preview(before, HEADER, bench_settings(), "适应宽度", style, {}, nullptr, &memo);
    shell::RefreshTimes t;
    std::size_t reused = 0, rows = 0, lines = 0;
    for (int r = 0; r < runs; ++r) {
      shell::PreviewRefresh result = shell::refresh_preview(r % 2 ? before : after, HEADER, bench_settings(), "适应宽度",
                                                            style, {}, &t, keep ? &memo : nullptr);
      reused += memo.rows.reused();
      rows += memo.rows.size();
      lines += memo.lines.reused();
      (void)result;
    }
    std::printf("  Qt edit    %4d measures, %s: %7.2f ms = parse %.2f + layout %.2f + record %.2f + other %.2f"
                " (rows kept %zu of %zu, score lines kept %zu)\n",
                measures, keep ? "rows kept   " : "from scratch", t.total_ms() / runs, t.parse_ms / runs,
                t.layout_ms / runs, t.draw_ms / runs, t.other_ms / runs, keep ? reused / runs : 0, rows / runs,
                keep ? lines / runs : 0);
  }
}

// What the edit trail adds to a keystroke (the change found between the text before and
// after it: a character typed at the start, the costliest place) and to an edit made before
// the page catches up (the picked note carried to the text now, from the score's last note).
void edit_trail_costs(int measures) {
  const std::string shown = body_of(measures);
  const shell::PreviewRefresh page = shell::refresh_preview(shown, HEADER, bench_settings(), "适应宽度", shell::QT_REFRESH);
  const Note* last = page.hits.empty() ? nullptr : page.hits.back().note;
  const int runs = 50;
  double update_ms = 0, carry_ms = 0;
  for (int r = 0; r < runs; ++r) {
    shell::EditTrail trail;
    trail.update(shown);
    trail.show(trail.revision(), shown);
    std::string typed = shown;
    typed.insert(0, r % 2 ? "5 " : "5");
    const auto t0 = Clock::now();
    trail.update(typed, shell::LinePosition{1, 1});
    update_ms += ms_since(t0);
    const auto t1 = Clock::now();
    if (last) (void)trail.now(*last);
    carry_ms += ms_since(t1);
  }
  std::printf("  edit trail %4d measures (%zu KB): a keystroke's change found %6.3f ms; a picked note carried %6.3f ms\n",
              measures, shown.size() / 1024, update_ms / runs, carry_ms / runs);
}

#ifdef NUMBRA_BENCH_QT
void qt_hand_over(int measures) {
  const std::string body = body_of(measures);
  ui_qt::PreviewView view;
  view.resize(700, 900);
  view.show();
  const int runs = measures >= 1000 ? 5 : 20;
  shell::RefreshStyle style = shell::QT_REFRESH;
  style.record_pages = true;
  double hand = 0, copy = 0;
  for (int r = 0; r < runs; ++r) {
    {
      // What the view did before: the whole page drawn, then copied into a pixmap.
      shell::PreviewRefresh drawn = shell::refresh_preview(body, HEADER, bench_settings(), "适应宽度", shell::QT_REFRESH);
      const auto t = Clock::now();
      const QPixmap old = QPixmap::fromImage(ui_qt::page_image(drawn.pages.at(0)).copy());
      (void)old;
      copy += ms_since(t);
    }
    shell::PreviewRefresh result = shell::refresh_preview(body, HEADER, bench_settings(), "适应宽度", style);
    const auto t = Clock::now();
    view.show_recorded_pages(std::move(result.recorded), result.hits, std::move(result.measure_boxes),
                             std::move(result.beat_issues));
    const QPixmap shown = view.viewport()->grab();  // the bands in view painted
    (void)shown;
    hand += ms_since(t);
  }
  std::printf("  Qt hand-over %4d measures: %6.2f ms, the bands in view painted (before: the pixmap copy alone"
              " %6.2f ms)\n", measures, hand / runs, copy / runs);
}

// The window at the benchmark's size, shown, with a score of `measures` refreshed at once.
void show_score(ui_qt::MainWindow& w, const ui_qt::MainWindowProbe& p, int measures) {
  w.resize(1280, 800);
  w.show();
  QApplication::processEvents();
  p.editor()->setPlainText(QString::fromStdString(body_of(measures)));
  p.refresh_now();
}

// The debounce fires in a shown window: until the result lands and the preview is painted,
// the window's thread keeps taking events; its longest busy stretch bounds a keystroke's wait.
void qt_window(int measures) {
  ui_qt::MainWindow w;
  const ui_qt::MainWindowProbe p(w);
  show_score(w, p, measures);
  QApplication::processEvents();
  const int runs = measures >= 1000 ? 5 : 15;
  double to_paint = 0, worst_gap = 0, sync_total = 0;
  for (int r = 0; r < runs; ++r) {
    p.preview_timer()->stop();
    const auto fired = Clock::now();
    p.start_preview_refresh();
    auto last = Clock::now();
    while (p.preview_refresh_pending()) {
      QApplication::processEvents(QEventLoop::AllEvents);
      const auto now = Clock::now();
      worst_gap = std::max(worst_gap, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    }
    const auto p0 = Clock::now();
    (void)p.preview()->viewport()->grab();
    worst_gap = std::max(worst_gap, ms_since(p0));
    to_paint += ms_since(fired);
    // Everything on the window's thread, as before the worker: the thread is busy throughout.
    const auto s0 = Clock::now();
    p.refresh_now();
    (void)p.preview()->viewport()->grab();
    sync_total += ms_since(s0);
  }
  // The debounce itself: how long after its interval the window's timer fires.
  double late_sum = 0, late_worst = 0;
  const int waits = 5;
  for (int k = 0; k < waits; ++k) {
    p.preview_timer()->start();
    const auto armed = Clock::now();
    while (p.preview_timer()->isActive()) QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const double late = ms_since(armed) - p.preview_timer()->interval();
    late_sum += late, late_worst = std::max(late_worst, late);
    while (p.preview_refresh_pending()) QApplication::processEvents(QEventLoop::AllEvents);
  }
  std::printf("  Qt window %4d measures: the debounce fires %+.2f ms after its %d ms (latest %+.2f ms)\n", measures,
              late_sum / waits, p.preview_timer()->interval(), late_worst);
  // A character typed and taken back in the editor: the window's change handlers, the edit
  // trail's included.
  p.editor()->setFocus();
  QTextCursor c = p.editor()->textCursor();
  c.setPosition(0);
  p.editor()->setTextCursor(c);
  double key_ms = 0;
  const int keys = 20;
  for (int k = 0; k < keys; ++k) {
    QKeyEvent press(QEvent::KeyPress, k % 2 ? Qt::Key_Backspace : Qt::Key_5, Qt::NoModifier, k % 2 ? "" : "5");
    const auto k0 = Clock::now();
    QApplication::sendEvent(p.editor(), &press);
    key_ms += ms_since(k0);
  }
  p.preview_timer()->stop();
  std::printf("  Qt window %4d measures: a keystroke's change handlers %6.2f ms\n", measures, key_ms / keys);
  std::printf("  Qt window %4d measures: debounce -> repainted %6.2f ms; longest busy stretch of the window's thread"
              " %5.2f ms (all on that thread: %6.2f ms)\n",
              measures, to_paint / runs, worst_gap, sync_total / runs);
}

// What a user sees while a debounce's refresh runs in a shown window, with `load` processes
// spinning beside it: the echo of keys typed meanwhile (a key posted until the end of the
// window's repaint that shows it, the editor's text changed) and the preview's landing (the
// debounce fired until the end of the repaint that shows the new page).
void qt_live(int measures, int load) {
  ui_qt::MainWindow w;
  const ui_qt::MainWindowProbe p(w);
  show_score(w, p, measures);
  QApplication::processEvents();
  (void)p.preview()->viewport()->grab();
  p.editor()->setFocus();
  QTextCursor c = p.editor()->textCursor();
  c.setPosition(0);
  p.editor()->setTextCursor(c);

  struct Watch final : QObject {
    std::function<bool()> pending;
    QWidget* editor_port = nullptr;
    QWidget* preview_port = nullptr;
    bool inside = false, editor_painted = false, preview_painted = false;
    bool key_pending = false, key_taken = false, landing = false;
    Clock::time_point key_posted, landed_at;
    double landing_ms = 0, paint_ms = 0;  // of the run's landing, in thread time: its queued call, its repaint
    std::vector<double> echoes;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) {
        if (o == editor_port) editor_painted = true;
        if (o == preview_port) preview_painted = true;
        return false;
      }
      const bool call = e->type() == QEvent::MetaCall;
      const bool timed = call || e->type() == QEvent::UpdateRequest || e->type() == QEvent::Timer;
      if (!timed || inside) return false;
      // The repaint (or queued call: the landing) handled here, so that its end is seen.
      inside = true;
      const bool was_pending = pending();
      const double cpu_start = thread_cpu_ms();
      QApplication::sendEvent(o, e);
      inside = false;
      const auto end = Clock::now();
      // The thread's own time: what it did, whatever else the CPUs ran meanwhile.
      const double took = thread_cpu_ms() - cpu_start;
      // The landing is the call after which nothing is pending; the preview's repaint comes
      // in a call or an update request of its own.
      if (call && landing && was_pending && !pending()) landing_ms = took;
      else if (preview_painted && landing) paint_ms = took;
      // Repaints made inside the call count at its end, as the screen shows them then.
      if (editor_painted && key_taken) {
        echoes.push_back(std::chrono::duration<double, std::milli>(end - key_posted).count());
        key_pending = key_taken = false;
      }
      if (preview_painted && landing) {
        landed_at = end;
        landing = false;
      }
      editor_painted = preview_painted = false;
      return true;
    }
  } watch;
  watch.pending = [&] { return p.preview_refresh_pending(); };
  watch.editor_port = p.editor()->viewport();
  watch.preview_port = p.preview()->viewport();
  qApp->installEventFilter(&watch);
  const QMetaObject::Connection typed = QObject::connect(p.editor(), &QPlainTextEdit::textChanged, [&] {
    p.preview_timer()->stop();  // the refresh under way is the one measured
    if (watch.key_pending) watch.key_taken = true;
  });
  int key = 0;
  QTimer typist;
  typist.setTimerType(Qt::PreciseTimer);
  typist.setInterval(7);
  QObject::connect(&typist, &QTimer::timeout, [&] {
    if (watch.key_pending) return;  // one key at a time, as a typist waits for its echo
    const bool type = key++ % 2 == 0;
    watch.key_pending = true;
    watch.key_posted = Clock::now();
    QApplication::postEvent(p.editor(), new QKeyEvent(QEvent::KeyPress, type ? Qt::Key_5 : Qt::Key_Backspace,
                                                      Qt::NoModifier, type ? "5" : ""));
  });
  const int runs = measures >= 4000 ? 4 : measures >= 1000 ? 6 : 12;
  std::vector<double> lands, landings, paints;
  {
    const bench::BusyLoad busy(load);
    for (int r = 0; r < runs; ++r) {
      if (key % 2) {  // the last key typed is taken back first
        QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
        QApplication::sendEvent(p.editor(), &back);
        ++key;
      }
      // A note typed in the first row, in view (the score's second line, below its comment),
      // and taken back by the next run.
      QTextCursor at = p.editor()->textCursor();
      const int row = p.editor()->document()->findBlockByNumber(1).position();
      at.setPosition(row);
      at.insertText(r % 2 ? "" : "1 ");
      if (r % 2) {
        at.setPosition(row);
        at.setPosition(row + 2, QTextCursor::KeepAnchor);
        at.removeSelectedText();
      }
      at.setPosition(0);
      p.editor()->setTextCursor(at);
      p.preview_timer()->stop();
      for (const auto settle = Clock::now(); ms_since(settle) < 40;) QApplication::processEvents();
      watch.key_pending = watch.key_taken = false;
      const auto fired = Clock::now();
      watch.landing = true;
      watch.landing_ms = watch.paint_ms = 0;
      p.start_preview_refresh();
      typist.start();
      // (Ten seconds at most: a figure missed is printed as such, never waited for.)
      while ((watch.landing || p.preview_refresh_pending()) && ms_since(fired) < 10000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      // A few keys after the landing too: the echo of a key typed as the page comes.
      const auto after = Clock::now();
      while ((ms_since(after) < 30 || watch.key_pending) && ms_since(after) < 10000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      typist.stop();
      p.preview_timer()->stop();
      lands.push_back(std::chrono::duration<double, std::milli>(watch.landed_at - fired).count());
      landings.push_back(watch.landing_ms);
      paints.push_back(watch.paint_ms);
    }
  }
  QObject::disconnect(typed);
  qApp->removeEventFilter(&watch);
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double debounce = p.preview_timer()->interval();
  std::printf("  Qt live %4d measures, %d busy processes: preview lands %+6.1f ms after the %0.f ms debounce"
              " (median; worst %+6.1f); echo of %zu keys typed meanwhile %5.1f ms median, %5.1f ms worst;"
              " the window's thread's own time for the landing %5.1f ms and its repaint %5.1f ms (medians)\n",
              measures, load, median(lands), debounce, *std::max_element(lands.begin(), lands.end()),
              watch.echoes.size(), median(watch.echoes),
              watch.echoes.empty() ? 0.0 : *std::max_element(watch.echoes.begin(), watch.echoes.end()), median(landings),
              median(paints));
}

// The window as the screen shows it after a debounce's refresh of a note typed in view, for
// comparing two builds: run with QT_QPA_PLATFORM=xcb under Xvfb.
void qt_shot(int measures, const char* path) {
  ui_qt::MainWindow w;
  const ui_qt::MainWindowProbe p(w);
  show_score(w, p, measures);
  QTextCursor at = p.editor()->textCursor();
  at.setPosition(p.editor()->document()->findBlockByNumber(1).position());
  at.insertText("1 ");
  p.start_preview_refresh();
  while (p.preview_refresh_pending()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  for (const auto settle = Clock::now(); ms_since(settle) < 500;) QApplication::processEvents();
  const QPixmap shot = w.screen()->grabWindow(w.winId());
  std::printf("%s %s\n", path, shot.save(path) ? "saved" : "not saved");
}

long resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096 / (1 << 20);
}

// Five tabs of a 400-line score (1,600 measures), each shown and refreshed by the debounce.
void qt_five_tabs() {
  ui_qt::MainWindow w;
  const ui_qt::MainWindowProbe p(w);
  w.resize(1280, 800);
  w.show();
  QApplication::processEvents();
  const long idle = resident_mb();
  for (int tab = 0; tab < 5; ++tab) {
    if (tab > 0) p.new_score();
    p.editor()->setPlainText(QString::fromStdString(body_of(1600)));
    p.preview_timer()->stop();
    p.start_preview_refresh();
    while (p.preview_refresh_pending()) QApplication::processEvents(QEventLoop::AllEvents);
    (void)p.preview()->viewport()->grab();
  }
  std::printf("Qt window, five 400-line tabs open: %ld MiB resident (%ld MiB before the first), peak %ld MiB\n",
              resident_mb(), idle, peak_rss_mb());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // "edit N [annotation]": the one-character edit's figures alone (also "window N" below), for
  // a profiler.
  // "size N": what a refresh of N measures makes, with and without harmonica marks.
  if (argc == 3 && std::string(argv[1]) == "size") {
    for (const char* mode : {"harmonica", "off"}) {
      shell::RefreshStyle style = shell::QT_REFRESH;
      style.record_pages = true;
      const shell::PreviewRefresh r = shell::refresh_preview(
          body_of(std::atoi(argv[2])), HEADER,
          shell::resolve_render_settings("white", "9:16", "long", "standard", mode, "diatonic"), "适应宽度", style);
      std::printf("%s: kind %d, %zu pages, first %dx%d; %s\n", mode, int(r.kind), r.recorded.size(),
                  r.recorded.empty() ? 0 : r.recorded[0]->width(), r.recorded.empty() ? 0 : r.recorded[0]->height(),
                  r.status.text.c_str());
    }
    return 0;
  }
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "edit") {
    if (argc == 4) bench_annotation = argv[3];
    edit_stages(std::atoi(argv[2]));
    return 0;
  }
#ifdef NUMBRA_BENCH_QT
  char tmpl[] = "/tmp/numbra-bench-XXXXXX";
  if (const char* dir = mkdtemp(tmpl)) {
    setenv("NUMBRA_USER_DIR", dir, 1);
    bench::use_offscreen_desktop(dir);
  }
  QApplication app(argc, argv);
  // "window N": the Qt window's figures alone.
  if (argc == 3 && std::string(argv[1]) == "window") {
    qt_window(std::atoi(argv[2]));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "shot") {
    qt_shot(std::atoi(argv[2]), argv[3]);
    return 0;
  }
  // "live N [P]": what a user sees of one refresh (echo, landing), with P busy processes.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "live") {
    qt_live(std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
    return 0;
  }
#else
  (void)argc;
  (void)argv;
#endif
#ifndef NUMBRA_BENCH_QT
  {
    std::vector<shell::PreviewRefresh> tabs;
    for (int i = 0; i < 5; ++i) tabs.push_back(shell::refresh_preview(body_of(100), HEADER, bench_settings(), "适应宽度", shell::QT_REFRESH));
    std::printf("five 100-measure refresh results held: peak RSS %ld MB\n", peak_rss_mb());
  }
#endif
#ifdef NUMBRA_BENCH_QT
  qt_five_tabs();
#endif
  for (int measures : {100, 1000, 4000}) edit_trail_costs(measures);
  for (int measures : {10, 100, 1000}) {
    stages(measures, false);
    stages(measures, true);
    edit_stages(measures);
#ifdef NUMBRA_BENCH_QT
    qt_hand_over(measures);
    qt_window(measures);
#endif
  }
  // The longest score a user keeps in one tab: the recorded refresh alone (the Tk window's
  // whole-page drawing would take seconds here), then the window.
  // With harmonica marks its long page holds more pixels than a preview shows (refused, and
  // said so); it is timed without marks, as the windows open it.
  stages(4000, true);
  bench_annotation = "off";
  std::printf("4,000 measures without harmonica marks:\n");
  stages(4000, true);
  edit_stages(4000);
#ifdef NUMBRA_BENCH_QT
  qt_window(4000);
  // What a user sees: echo and landing at each length, idle and with a busy process per CPU.
  for (const int load : {0, usable_cpus()})
    for (int measures : {100, 1000, 4000}) qt_live(measures, load);
#endif
  return 0;
}
