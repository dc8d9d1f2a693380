// The Tk window as an editor, on a virtual display: live preview, selection both ways, note
// and measure edits with their undo, the insert toolbar, open / save / export through
// recording dialogs, shortcuts and the wheel.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "numbra/app/ui_tokens.h"
#include "numbra/config/config.h"
#include "numbra/gui/app.h"
#include "numbra/gui/app_probe.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/score/validate.h"
#include "numbra/shell/edit_trail.h"
#include "numbra/shell/press_page.h"
#include "numbra/shell/refresh.h"
#include "tests/fixtures/test_support.h"
#include "tests/gui/tk_window_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace paths = numbra::gui::paths;
using numbra::NoteHit;
using numbra::gui::NoteEdits;
using tk_window::read_file;
using tk_window::write_file;

using paths::CANVAS;
using paths::TEXT;

class TkEditor : public tk_window::Fixture {
 protected:
  void SetUp() override {
    open();
    // A user who looks at each page a while before pressing on it.
    auto now = std::make_shared<numbra::shell::PressPage::Clock::time_point>();
    probe().set_press_clock([now] { return *now += std::chrono::seconds(1); });
  }
  std::string call(const std::vector<std::string>& words) { return app->tk().call(words); }
  std::string status() { return var("status_var"); }

  // Replaces the editor text as typing would (the modified event, the debounce), then
  // redraws at once.
  void set_body(const std::string& body) {
    call({TEXT, "delete", "1.0", "end"});
    call({TEXT, "insert", "1.0", body});
    eval("update");
    probe().refresh_now();
    probe().page_seen();
  }
  // Lets the 280 ms debounce run out and its refresh land.
  void settle() {
    eval("update; after 320; update");
    wait_for_refresh();
  }
  std::string body() { return app->body_text(); }
  const std::vector<NoteHit>& hits() { return probe().preview().render().hits; }
  // Selects the note of the hit with this selection key (0-based ordinal in its line), as a
  // click on it would.
  void select(int line, int ordinal) {
    const NoteHit* hit = numbra::shell::hit_for_key(hits(), numbra::app::SelectionKey{line, ordinal});
    ASSERT_NE(hit, nullptr) << line << ":" << ordinal;
    app->note_edits().select_hit(hit);
  }
  int items(const std::string& tag) { return std::stoi(eval(fmt::format("llength [{} find withtag {}]", CANVAS, tag))); }
  // Moves the editor cursor as the arrow keys would: the key release syncs the selection.
  void move_cursor(const std::string& index) {
    eval("focus -force " + TEXT + "; update");
    eval(TEXT + " mark set insert " + index + "; event generate " + TEXT + " <KeyRelease> -keysym Right; update");
  }
  void undo() {
    eval(TEXT + " edit undo");
    eval("update");
  }
};

TEST_F(TkEditor, TypingRedrawsAfterTheDebounceAndMarksErrors) {
  // The start-up step has drawn the default score.
  EXPECT_EQ(hits().size(), 8u);
  EXPECT_GT(std::stoi(eval("image width numbra_page")), 100);
  EXPECT_EQ(status(), "● 1 行 · 约 8 音 · 长图 9:16 · 标准 · 适应宽度");

  call({TEXT, "insert", "end", "    1 2 x 3"});
  eval("update");
  EXPECT_TRUE(probe().refresh_pending()) << "an edit waits for the debounce";
  EXPECT_EQ(hits().size(), 8u);
  settle();
  EXPECT_FALSE(probe().refresh_pending());
  // The faulty line keeps what was read before its error; the mark sits on the "x" itself.
  EXPECT_EQ(hits().size(), 10u);
  EXPECT_EQ(eval(TEXT + " tag ranges error"), "2.8 2.9");
  EXPECT_TRUE(probe().status_is_error());
  EXPECT_TRUE(status().starts_with("● 1 处错误 · ")) << status();

  // An empty body: the hint page and "等待输入…"; with a bad BPM the BPM message instead.
  set_body("");
  EXPECT_TRUE(hits().empty());
  EXPECT_EQ(eval(TEXT + " tag ranges error"), "");
  EXPECT_EQ(eval("image height numbra_page") != "0", true);
  EXPECT_EQ(status(), "● 等待输入…");
  EXPECT_FALSE(probe().status_is_error());
  eval("set bpm_var 20x");
  probe().refresh_now();
  EXPECT_EQ(status(), "● BPM 应为 30–300 的整数");
  EXPECT_TRUE(probe().status_is_error());
}

// The debounce's refresh is drawn on the worker and lands later; a refresh made on the
// window's thread meanwhile is newer, and the late one never replaces it.
TEST_F(TkEditor, ADebouncedRefreshLandsInOrder) {
  set_body("1 2 3");
  ASSERT_EQ(hits().size(), 3u);
  call({TEXT, "delete", "1.0", "end"});
  call({TEXT, "insert", "1.0", "1 2 3 4 5 | 6 7"});
  probe().start_preview_refresh();
  EXPECT_TRUE(probe().refresh_pending());
  EXPECT_EQ(hits().size(), 3u) << "the window goes on at once";
  wait_for_refresh();
  EXPECT_EQ(hits().size(), 7u);
  EXPECT_EQ(status(), "● 1 行 · 约 7 音 · 长图 9:16 · 标准 · 适应宽度");

  std::string longer;
  for (int i = 0; i < 60; ++i) longer += "1 2 3 4 | 5 6 7 1' |\n";
  call({TEXT, "delete", "1.0", "end"});
  call({TEXT, "insert", "1.0", longer});
  probe().start_preview_refresh();
  set_body("1");
  EXPECT_EQ(hits().size(), 1u);
  wait_for_refresh();
  eval("after 20; update");
  EXPECT_EQ(hits().size(), 1u);
}

// The photo holds only the part of the page in view, painted from the recording and scaled;
// what it shows must be the whole page's pixels there, after a keystroke and after a scroll.
TEST_F(TkEditor, ThePhotoShowsThePartOfTheNewPageInView) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "1 2 3 4 | 5 6 7 1\n";
  for (const char* zoom : {"100%", "适应宽度", "150%"}) {
    SCOPED_TRACE(zoom);
    eval(std::string("set zoom_var ") + zoom);
    set_body(lines + "1 2");
    eval("update");
    probe().refresh_now();
    call({TEXT, "insert", "end", " 3"});
    eval("update");
    probe().refresh_now();
    // Down, down again, an edit of every row, and back up: the tiles kept and those
    // painted ahead must never show a page that is gone.
    std::optional<numbra::imaging::Canvas> gone;  // the page before the edit
    for (const char* scroll : {"", "yview scroll 1 pages", "yview scroll 1 pages", "edit", "yview scroll -1 pages",
                               "yview scroll -1 pages"}) {
      SCOPED_TRACE(scroll);
      probe().preview().settle_ahead();
      if (std::string_view(scroll) == "edit") {
        gone = probe().preview().page_image();
        // Other notes on the same rows: the page keeps its size.
        std::string other;
        for (int i = 0; i < 40; ++i) other += "5 6 7 1 | 2 3 4 5\n";
        call({TEXT, "delete", "1.0", "end"});
        call({TEXT, "insert", "1.0", other + "1 2 3"});
        probe().refresh_now();
        eval("update");
      } else if (*scroll) {
        eval(CANVAS + " " + scroll);
        // Before the canvas draws its new view, the photo already holds the rows in it:
        // no blank paper shows while they are painted.
        const auto geom = *probe().preview().geometry();
        const int top = int(std::floor(std::stod(eval(CANVAS + " canvasy 0")) - geom.y));
        const auto [pcw, pch] = probe().preview().canvas_size();
        const auto [px0, py0, pw, ph] = probe().preview().photo_rect();
        // The shown height, rounded either way.
        const int page_h = int(std::floor(probe().preview().page_image().height() * geom.scale));
        EXPECT_LE(py0, std::max(top, 0));
        EXPECT_GE(py0 + ph, std::min(top + pch, page_h));
        eval("update");
      }
      const auto [cw, ch] = probe().preview().canvas_size();
      const auto [x0, y0, w, h] = probe().preview().photo_rect();
      ASSERT_GT(w, 0);
      ASSERT_GT(h, 0);
      EXPECT_LE(w, cw);
      EXPECT_LE(h, ch) << "no more than the view";
      EXPECT_EQ(std::stoi(eval("image height numbra_page")), h);
      const numbra::imaging::Canvas page = probe().preview().page_image();
      const auto geom = *probe().preview().geometry();
      const int shown_w = int(std::lround(page.width() * geom.scale)), shown_h = int(std::lround(page.height() * geom.scale));
      const numbra::imaging::Canvas expected =
          shown_w == page.width() ? page.clone() : page.resized(shown_w, shown_h);
      EXPECT_EQ(eval(CANVAS + " coords score"), fmt::format("{}.0 {}.0", int(geom.x) + x0, int(geom.y) + y0));
      // A tile resampled from its own rows may sit a fraction of a pixel off the whole page's.
      const numbra::imaging::Canvas before =
          !gone ? expected.clone() : shown_w == gone->width() ? gone->clone() : gone->resized(shown_w, shown_h);
      int wrong = 0, total = 0;
      long off_new = 0, off_gone = 0;
      for (int y = 0; y < h; y += 3)
        for (int k = 0; k < 8; ++k) {
          const int x = k * (w - 1) / 7;
          const numbra::imaging::Rgb want = expected.pixel(x0 + x, y0 + y), old = before.pixel(x0 + x, y0 + y);
          std::istringstream got(eval(fmt::format("numbra_page get {} {}", x, y)));
          int r = 0, g = 0, b = 0;
          got >> r >> g >> b;
          ++total;
          const int off = std::abs(r - want.r) + std::abs(g - want.g) + std::abs(b - want.b);
          wrong += off > 96;
          off_new += off;
          off_gone += std::abs(r - old.r) + std::abs(g - old.g) + std::abs(b - old.b);
        }
      EXPECT_LE(wrong * 50, total) << wrong << " of " << total << " differ";
      if (gone) {
        EXPECT_LT(off_new, off_gone) << "the rows in view are those of the page before the edit";
      }
    }
  }
}

// A refresh hands the photo only the rows that changed and paints only the strips an edit
// reached: after edits in view and below it, every row of the photo is the new page's.
TEST_F(TkEditor, AfterEachEditThePhotoIsTheNewPageRowForRow) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "1 2 3 4 | 5 6 7 1\n";
  eval("set zoom_var 适应宽度");
  set_body(lines + "1 2");
  eval("update");
  struct Step {
    const char* where;
    const char* text;
  } steps[] = {{"2.0", "3 "}, {"2.0", "4 "}, {"5.0", "#"}, {"end - 1 lines linestart", "5 "}, {"2.0", "6 "}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.where) + " " + step.text);
    call({TEXT, "insert", step.where, step.text});
    eval("update");
    probe().drop_debounce();
    probe().start_preview_refresh();  // on the worker, as the debounce does it
    wait_for_refresh();
    eval("update");
    // The shown size from the paper, which frames it 3 px out.
    std::istringstream paper(eval(CANVAS + " coords paper"));
    double px0 = 0, py0 = 0, px1 = 0, py1 = 0;
    paper >> px0 >> py0 >> px1 >> py1;
    const int sw = int(std::lround(px1 - px0)) - 6, sh = int(std::lround(py1 - py0)) - 6;
    const numbra::imaging::Canvas page = probe().preview().page_image();
    ASSERT_LT(sw, page.width());
    const numbra::imaging::Canvas expected = page.resized(sw, sh);
    const auto [x0, y0, w, h] = probe().preview().photo_rect();
    ASSERT_GT(h, 100);
    int wrong_rows = 0;
    for (int y = 0; y < h; ++y) {
      std::istringstream row(eval(fmt::format("lindex [numbra_page data -from 0 {} {} {}] 0", y, w, y + 1)));
      int x = 0;
      bool same = true;
      for (std::string colour; row >> colour; ++x) {
        const numbra::imaging::Rgb want = expected.pixel(x0 + x, y0 + y);
        same = same && colour == fmt::format("#{:02x}{:02x}{:02x}", want.r, want.g, want.b);
      }
      wrong_rows += !same || x != w;
    }
    EXPECT_EQ(wrong_rows, 0) << "of " << h << " rows";
  }
}

TEST_F(TkEditor, BeatWarningsFollowTheTimeSignatureAndTheZoom) {
  set_body("1 2 3 4 | 5 6 7 1 |");
  EXPECT_EQ(items("beat_warn"), 0) << "no time signature, no beat check";
  eval("set time_var 3/4");
  probe().refresh_now();
  EXPECT_EQ(items("beat_warn"), 2);
  EXPECT_EQ(var("status_hint_var"), numbra::format_measure_beat_issue({1, 1, 4, 3}));
  const std::string before = eval(CANVAS + " coords beat_warn");
  probe().zoom_in();
  EXPECT_EQ(var("zoom_var"), "100%");
  EXPECT_NE(eval(CANVAS + " coords beat_warn"), before) << "the boxes follow the zoom";
  EXPECT_EQ(items("beat_warn"), 2);
  // Zoom steps of the menu and the buttons.
  probe().zoom_out();
  EXPECT_EQ(var("zoom_var"), "75%");
  for (int i = 0; i < 5; ++i) probe().zoom_out();
  EXPECT_EQ(var("zoom_var"), "50%");
  probe().zoom_fit();
  EXPECT_EQ(var("zoom_var"), "适应窗口");
  probe().zoom_fit_width();
  EXPECT_EQ(var("zoom_var"), "适应宽度");
}

// An action's outcome keeps the status text over the refreshes it brings, but the hint beside
// it speaks of the page shown: a tab switch, a new tab or an edit does not leave it naming the
// beats of the page before.
TEST_F(TkEditor, TheHintFollowsThePageShownUnderAnActionsOutcome) {
  const std::string issue = numbra::format_measure_beat_issue({1, 1, 4, 3});
  eval("set time_var 3/4");
  set_body("1 2 3 4 | 5 6 7 |");
  ASSERT_EQ(var("status_hint_var"), issue);
  probe().new_score();
  EXPECT_EQ(status(), "● 新建曲谱");
  EXPECT_EQ(var("status_hint_var"), "Ctrl+S 保存 · 自动保存已开启");
  probe().switch_tab(0);
  EXPECT_EQ(status(), "● 已切换：未命名");
  EXPECT_EQ(var("status_hint_var"), issue);
  // An edit whose outcome holds the line: the measure that did not fit is gone.
  select(1, 0);
  app->note_edits().measure_delete();
  EXPECT_EQ(status(), "● 已删除小节");
  EXPECT_EQ(var("status_hint_var"), "Ctrl+S 保存 · 自动保存已开启");
}

// A young error outlives the clean refresh of a typo fixed at once, for its three seconds
// only: then the line reports on the text as it is, not on the typo.
TEST_F(TkEditor, AnErrorFixedAtOnceLeavesTheLineWhenItsHoldEnds) {
  set_body("1 2 3()_ 4");
  const std::string error = status();
  ASSERT_TRUE(probe().status_is_error()) << error;
  set_body("1 2 3 4");
  EXPECT_EQ(status(), error) << "young, it stays to be read";
  eval("after 3200; update");
  EXPECT_FALSE(probe().status_is_error());
  EXPECT_EQ(status().rfind("● 1 行 · 约 4 音", 0), 0u) << status();
  // An error found again meanwhile is not replaced by the older clean report.
  set_body("1 2 3()_ 4");
  set_body("1 2 3 4");
  eval("after 1000; update");
  set_body("1 2 3()_ 4");
  eval("after 2500; update");
  EXPECT_TRUE(probe().status_is_error());
}

TEST_F(TkEditor, AClickSelectsTheNoteInBothPlacesAndTheCursorSelectsBack) {
  set_body("1 2 3 4 | 5 6 7 1");
  const NoteHit& third = hits()[2];
  const auto box = probe().preview().img_to_canvas(third.bbox);
  ASSERT_TRUE(box);
  // The canvas is not scrolled: canvas coordinates are the widget's own.
  eval(fmt::format("event generate {} <Button-1> -x {} -y {}", CANVAS, int((box->left + box->right) / 2),
                   int((box->top + box->bottom) / 2)));
  eval("update");
  ASSERT_TRUE(app->note_edits().selection());
  EXPECT_EQ(*app->note_edits().selection(), (numbra::app::SelectionKey{1, 2}));
  EXPECT_EQ(eval("focus"), CANVAS);
  EXPECT_EQ(eval(TEXT + " tag ranges note_sel"), "1.4 1.5");
  EXPECT_EQ(eval(TEXT + " index insert"), "1.4");
  EXPECT_EQ(items("selection"), 1);
  EXPECT_EQ(var("inspector(degree)"), "3");

  // The cursor just after a note's text selects it; on a bar line the selection stays.
  move_cursor("1.13");
  ASSERT_TRUE(app->note_edits().selected_note());
  EXPECT_EQ(app->note_edits().selected_note()->num, "6");
  EXPECT_EQ(eval(TEXT + " tag ranges note_sel"), "1.4 1.5") << "the editor highlight does not move";
  move_cursor("1.9");
  EXPECT_EQ(app->note_edits().selected_note()->num, "6");

  // A click far below every box selects nothing.
  const auto [w, h] = probe().preview().canvas_size();
  eval(fmt::format("event generate {} <Button-1> -x {} -y {}", CANVAS, w / 2, h - 2));
  EXPECT_FALSE(app->note_edits().selection());
  EXPECT_EQ(items("selection"), 0);
  EXPECT_EQ(var("inspector(degree)"), "—");
  EXPECT_EQ(eval(TEXT + " tag ranges note_sel"), "") << "and the editor marks none";
}

// Each edit against the text and the status, and one undo giving the text back.
TEST_F(TkEditor, NoteEditsRewriteTheTextAndOneUndoRestoresIt) {
  struct Case {
    const char* body;
    int ordinal;
    std::function<void(NoteEdits&)> edit;
    const char* after;
    const char* status;
  } cases[] = {
      {"1 3_. 2", 1, [](NoteEdits& a) { a.pitch_step(1); }, "1 4_. 2", "● 升音：3 → 4"},
      {"7 1", 0, [](NoteEdits& a) { a.pitch_step(1); }, "1 1", "● 升音：7 → 1"},
      {"7 1", 1, [](NoteEdits& a) { a.pitch_step(-1); }, "7 7", "● 降音：1 → 7"},
      {"1'' 2", 0, [](NoteEdits& a) { a.pitch_step(-1); }, "7' 2", "● 降音：1'' → 7'"},
      {"1'' 2", 0, [](NoteEdits& a) { a.pitch_step(1); }, "2' 2", "● 升音：1'' → 2'"},
      {"1' 2", 0, [](NoteEdits& a) { a.pitch_octave(1); }, "1'' 2", "● 升八度：1' → 1''"},
      {"(1 2)", 0, [](NoteEdits& a) { a.pitch_octave(1); }, "(1' 2)", nullptr},
      {"1 2", 1, [](NoteEdits& a) { a.toggle_sharp(); }, "1 #2", "● 升降号：2 → #2"},
      {"1~ 2", 0, [](NoteEdits& a) { a.set_note_duration(1); }, "1_~ 2", "● 时值：1~ → 1_~"},
      {"1 2", 1, [](NoteEdits& a) { a.apply_rhythm(numbra::shell::RHYTHM_PRESETS.back()); }, "1 2_ 2__ 2__",
       "● 节奏「前八后十六」已套用"},
      {"1 2", 0, [](NoteEdits& a) { a.apply_rhythm(numbra::shell::RHYTHM_PRESETS.back()); }, "1_ 2__ 2__",
       "● 节奏「前八后十六」已套用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    set_body(c.body);
    select(1, c.ordinal);
    c.edit(app->note_edits());
    EXPECT_EQ(body(), c.after);
    if (c.status) {
      EXPECT_EQ(status(), c.status);
    }
    EXPECT_FALSE(probe().status_is_error());
    EXPECT_TRUE(app->note_edits().selection()) << "the same note stays selected after the redraw";
    EXPECT_EQ(*app->note_edits().selection(), (numbra::app::SelectionKey{1, c.ordinal}));
    undo();
    EXPECT_EQ(body(), c.body);
  }
}

TEST_F(TkEditor, NoteEditRefusalsLeaveTheTextAlone) {
  set_body("0 2' ^3 4");
  app->note_edits().pitch_step(1);
  EXPECT_EQ(status(), "● 先在谱面上点选一个音符");
  EXPECT_FALSE(probe().status_is_error());
  struct Case {
    int ordinal;
    std::function<void(NoteEdits&)> edit;
    const char* status;  // null: nothing changes and nothing is said
  } cases[] = {
      {0, [](NoteEdits& a) { a.pitch_step(1); }, "● 休止符 0 没有音高，改不了音高"},
      {1, [](NoteEdits& a) { a.pitch_octave(1); }, nullptr},
      {2, [](NoteEdits& a) { a.set_note_duration(1); }, "● 倚音没有时值可改"},
      {2, [](NoteEdits& a) { a.apply_rhythm(numbra::shell::RHYTHM_PRESETS.front()); }, "● 倚音不能套节奏型"},
  };
  for (const Case& c : cases) {
    probe().set_status("之前");
    select(1, c.ordinal);
    c.edit(app->note_edits());
    EXPECT_EQ(body(), "0 2' ^3 4");
    EXPECT_EQ(status(), c.status ? c.status : "● 之前") << c.ordinal;
  }
  // Without a selection a rhythm preset types its text and a blank at the cursor.
  set_body("1 ");
  eval(TEXT + " mark set insert end");
  app->note_edits().apply_rhythm(numbra::shell::RHYTHM_PRESETS.back());
  EXPECT_EQ(body(), "1 1_ 1__ 1__ ");
  EXPECT_EQ(status(), "● 插入节奏「前八后十六」");
}

TEST_F(TkEditor, TheContextMenuSelectsFirstAndHoldsTheNoteEdits) {
  set_body("1 2 3");
  const auto box = probe().preview().img_to_canvas(hits()[1].bbox);
  ASSERT_TRUE(box);
  const int x = int((box->left + box->right) / 2), y = int((box->top + box->bottom) / 2);
  app->note_edits().on_canvas_right_click(x, y, x, y);
  ASSERT_TRUE(app->note_edits().selection());
  EXPECT_EQ(app->note_edits().selected_note()->num, "2");
  // Built from the command table: its labels, its separators, each item's edit.
  const char* const items[][2] = {
      {"升音 ↑", "numbra::run_command pitch_up"}, {"降音 ↓", "numbra::run_command pitch_down"}, {nullptr, nullptr},
      {"升八度 ⇧↑", "numbra::run_command octave_up"}, {"降八度 ⇧↓", "numbra::run_command octave_down"},
      {nullptr, nullptr}, {"加/去升降号 #", "numbra::run_command toggle_sharp"},
  };
  EXPECT_EQ(eval(paths::NOTE_MENU + " index end"), "6");
  for (int i = 0; i < 7; ++i) {
    const std::string entry = paths::NOTE_MENU + " entrycget " + std::to_string(i);
    if (!items[i][0]) {
      EXPECT_EQ(eval(paths::NOTE_MENU + " type " + std::to_string(i)), "separator") << i;
      continue;
    }
    EXPECT_EQ(eval(entry + " -label"), items[i][0]);
    EXPECT_EQ(eval(entry + " -command"), items[i][1]);
  }
  eval(paths::NOTE_MENU + " unpost; " + paths::NOTE_MENU + " invoke 0; update");
  EXPECT_EQ(body(), "1 3 3");
  // The canvas keys reach the same edits.
  for (auto [seq, id] : {std::pair{"<Up>", "pitch_up"}, {"<Down>", "pitch_down"}, {"<Shift-Up>", "octave_up"},
                         {"<Shift-Down>", "octave_down"}, {"<numbersign>", "toggle_sharp"}})
    EXPECT_EQ(eval("bind " + CANVAS + " " + seq), std::string("numbra::run_command ") + id) << seq;
  eval("focus -force " + CANVAS + "; update; event generate " + CANVAS + " <Key-Up>; update");
  EXPECT_EQ(body(), "1 4 3");
  // Built once, it takes a new theme's colours as the menubar does.
  probe().set_ui_theme("paper");
  EXPECT_EQ(eval(paths::NOTE_MENU + " cget -background"), numbra::theme_tokens("paper")["panel"]);
  EXPECT_EQ(eval(paths::NOTE_MENU + " cget -activebackground"), numbra::theme_tokens("paper")["accent_bg"]);
}

// Typed text leaves the page shown behind the editor until its refresh lands; a note picked
// on that page is the note an edit changes, wherever the typing moved it.
TEST_F(TkEditor, AnEditBeforeThePageCatchesUpChangesTheNotePicked) {
  set_body("1 2 3");
  select(1, 2);
  // Typing before the selected note moves it; the debounce has not run yet.
  call({TEXT, "insert", "1.0", "11 "});
  eval("update");
  ASSERT_TRUE(probe().refresh_pending());
  app->note_edits().pitch_step(1);
  // Its old key (line 1, third note) names the second "1" of the text now.
  EXPECT_EQ(body(), "11 1 2 4");
  EXPECT_EQ(status(), "● 升音：3 → 4");
  ASSERT_TRUE(app->note_edits().selected_note());
  EXPECT_EQ(app->note_edits().selected_note()->num, "4");

  // The selection carries over when the refresh lands, too.
  set_body("1 2 3 4 | 5 6 7 1");
  select(1, 3);
  call({TEXT, "insert", "1.0", "1------- | "});
  settle();
  ASSERT_TRUE(app->note_edits().selected_note());
  EXPECT_EQ(*app->note_edits().selection(), (numbra::app::SelectionKey{1, 4}));
  app->note_edits().measure_delete();
  EXPECT_EQ(body(), "1------- | 5 6 7 1") << "the measure of the note picked goes";

  // The editor cursor, moved before the page catches up, selects the note it stands on in
  // the text now, not the one drawn at its column.
  set_body("1 2 3 4 | 5 6 7 1");
  call({TEXT, "insert", "1.0", "5 "});
  eval("update");
  ASSERT_TRUE(probe().refresh_pending());
  move_cursor("1.4");  // before the "2"
  ASSERT_TRUE(app->note_edits().selected_note());
  EXPECT_EQ(app->note_edits().selected_note()->num, "2");
  app->note_edits().pitch_step(1);
  EXPECT_EQ(body(), "5 1 3 3 4 | 5 6 7 1");
}

// Typing "5 " at the start of a line, then at once a click and a key or a measure command:
// the outcome is the one of the same act after the refresh landed, whether the debounce
// still runs or the worker holds the refresh.
TEST_F(TkEditor, AQuickEditAfterTypingEqualsTheOneAfterWaiting) {
  struct Case {
    const char* num;  // the note clicked where it is drawn (the last one of that digit)
    std::function<void(NoteEdits&)> edit;
    const char* after;
  } cases[] = {
      {"1", [](NoteEdits& a) { a.pitch_step(1); }, "5 1 2 3 4 | 5 6 7 2 |"},
      {"2", [](NoteEdits& a) { a.toggle_sharp(); }, "5 1 #2 3 4 | 5 6 7 1 |"},
      {"6", [](NoteEdits& a) { a.measure_insert_after(); }, "5 1 2 3 4 | 5 6 7 1 | 0 0 0 0 |"},
      {"3", [](NoteEdits& a) { a.set_note_duration(1); }, "5 1 2 3_ 4 | 5 6 7 1 |"},
  };
  for (const char* state : {"debounce", "worker", "landed"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(state) + " " + c.num);
      set_body("1 2 3 4 | 5 6 7 1 |");
      eval(TEXT + " mark set insert 1.0");
      call({TEXT, "insert", "insert", "5 "});
      eval("update");  // the modified event: the debounce runs
      if (std::string(state) == "worker") {
        probe().drop_debounce();
        probe().start_preview_refresh();  // nothing lands while no event runs
        ASSERT_TRUE(probe().refresh_pending());
      } else if (std::string(state) == "landed") {
        settle();
      }
      const NoteHit* hit = nullptr;
      for (const NoteHit& h : hits())
        if (h.note->num == c.num) hit = &h;
      ASSERT_NE(hit, nullptr);
      const auto box = probe().preview().img_to_canvas(hit->bbox);
      ASSERT_TRUE(box);
      app->note_edits().on_canvas_click(int((box->left + box->right) / 2), int((box->top + box->bottom) / 2));
      c.edit(app->note_edits());
      EXPECT_EQ(body(), c.after);
    }
  }
}

// Typing "5 " at the start, then the refresh lands while the user clicks the "2" as drawn:
// a press before the new page is drawn, or up to 150 ms after, is aimed at the page before
// and edits that "2"; a press later is aimed at the new page, where a "1" now stands under
// the pointer.
TEST_F(TkEditor, APressJustAfterAPageSwapIsAimedAtThePageBefore) {
  auto now = std::make_shared<numbra::shell::PressPage::Clock::time_point>(std::chrono::hours(1));
  probe().set_press_clock([now] { return *now; });
  const struct {
    int after_draw_ms;  // -1: before the canvas is drawn
    const char* after;
    const char* message;
  } cases[] = {
      {-1, "5 1 3 3 4 | 5 6 7 1 |", "升音：2 → 3"},  {0, "5 1 3 3 4 | 5 6 7 1 |", "升音：2 → 3"},
      {87, "5 1 3 3 4 | 5 6 7 1 |", "升音：2 → 3"},  {149, "5 1 3 3 4 | 5 6 7 1 |", "升音：2 → 3"},
      {150, "5 2 2 3 4 | 5 6 7 1 |", "升音：1 → 2"}, {1000, "5 2 2 3 4 | 5 6 7 1 |", "升音：1 → 2"},
  };
  for (const bool worker : {false, true})
  for (const auto& c : cases) {
    if (worker && c.after_draw_ms < 0) continue;  // a landing draws the canvas before it ends
    SCOPED_TRACE(std::to_string(c.after_draw_ms) + (worker ? " ms, from the worker" : " ms"));
    set_body("1 2 3 4 | 5 6 7 1 |");
    eval("update");
    *now += std::chrono::seconds(1);
    const NoteHit* two = nullptr;
    for (const NoteHit& h : hits())
      if (h.note->num == "2") two = &h;
    ASSERT_NE(two, nullptr);
    const auto box = probe().preview().img_to_canvas(two->bbox);
    ASSERT_TRUE(box);
    const int x = int((box->left + box->right) / 2), y = int((box->top + box->bottom) / 2);
    eval(TEXT + " mark set insert 1.0");
    call({TEXT, "insert", "insert", "5 "});
    if (worker) {
      eval("update");  // the modified event: the debounce runs
      probe().drop_debounce();
      probe().start_preview_refresh();
      wait_for_refresh();  // the new page lands, drawn
    } else {
      probe().refresh_now();  // the new page lands
    }
    if (c.after_draw_ms >= 0) {
      eval("update idletasks");  // drawn
      *now += std::chrono::milliseconds(c.after_draw_ms);
    }
    // The canvas is not scrolled: canvas coordinates are the widget's own.
    eval(fmt::format("event generate {} <Button-1> -x {} -y {}", CANVAS, x, y));
    app->note_edits().pitch_step(1);
    EXPECT_EQ(body(), c.after);
    EXPECT_EQ(status(), "● " + std::string(c.message));
  }
}

// A note the typing removed, still drawn and clicked: the edit does nothing and says so.
TEST_F(TkEditor, ANoteTheTypingRemovedIsNotEdited) {
  for (const bool worker : {false, true}) {
    set_body("1 2 3 4 | 5 6 7 1 |");
    call({TEXT, "delete", "1.4", "1.5"});
    call({TEXT, "insert", "1.4", "6"});  // the "3" typed over
    eval("update");
    if (worker) {
      probe().drop_debounce();
      probe().start_preview_refresh();
    }
    const NoteHit* three = nullptr;
    for (const NoteHit& h : hits())
      if (h.note->num == "3") three = &h;
    ASSERT_NE(three, nullptr);
    const auto box = probe().preview().img_to_canvas(three->bbox);
    ASSERT_TRUE(box);
    app->note_edits().on_canvas_click(int((box->left + box->right) / 2), int((box->top + box->bottom) / 2));
    app->note_edits().pitch_step(1);
    EXPECT_EQ(body(), "1 2 6 4 | 5 6 7 1 |");
    EXPECT_EQ(status(), "● " + std::string(numbra::shell::NOTE_GONE));
    app->note_edits().measure_insert_after();
    EXPECT_EQ(body(), "1 2 6 4 | 5 6 7 1 |");
  }
}

TEST_F(TkEditor, TypingAfterARewriteIsItsOwnUndoStep) {
  set_body("1 2 3");
  eval(TEXT + " edit reset");
  select(1, 1);
  app->note_edits().pitch_step(1);
  ASSERT_EQ(body(), "1 3 3");
  eval(TEXT + " mark set insert end; focus -force " + TEXT);
  call({TEXT, "insert", "insert", " 5"});
  eval("update");
  undo();
  EXPECT_EQ(body(), "1 3 3") << "one undo takes back the typing only";
  undo();
  EXPECT_EQ(body(), "1 2 3");
}

TEST_F(TkEditor, MeasureOperationsAndTheirRefusals) {
  struct Case {
    const char* body;
    const char* time_signature;
    const char* cursor;
    const char* op;
    const char* after;  // null: refused, text unchanged
    const char* status;
    bool error;
  } cases[] = {
      {"1 2 3 4 | 5 6 7 1 |", "3/4", "1.12", "insert", "1 2 3 4 | 5 6 7 1 | 0 0 0 |", "● 已插入小节：0 0 0", false},
      {"1 2 3 4 | 5 6 7 1 |", "", "1.12", "insert", "1 2 3 4 | 5 6 7 1 | 0 0 0 0 |", "● 已插入小节：0 0 0 0", false},
      {"1 2 3 4 | 5 6 7 1 |", "", "1.12", "delete", "1 2 3 4 |", "● 已删除小节", false},
      {"1 2 3 4 |", "", "1.2", "delete", nullptr, "● 这一行只剩一个小节，不能再删", true},
      {"1 2 3 4 | 5 6 7 1 |", "", "1.2", "copy", nullptr, "● 没有上一小节可复制", true},
      {"1 2 3 4 | 5 6 7 1 |", "", "1.12", "copy", "1 2 3 4 | 5 6 7 1 | 1 2 3 4 |", "● 已复制上一小节：1 2 3 4", false},
      {"1 2 3 4\n\n", "", "2.0", "insert", nullptr, "● 当前行是空行，先写几个音或插入占位", false},
      {"1 2 3 4\n啦 啦 啦 啦", "", "2.1", "copy", nullptr, "● 歌词行不能做小节操作", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.body);
    set_body(c.body);
    eval(std::string("set time_var {") + c.time_signature + "}");
    probe().refresh_now();
    eval(TEXT + " mark set insert " + c.cursor);
    eval(paths::INSERT_BAR + ".ops." + c.op + " invoke");
    EXPECT_EQ(body(), c.after ? c.after : c.body);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(probe().status_is_error(), c.error);
    if (c.after) {
      undo();
      EXPECT_EQ(body(), c.body);
    }
  }
  // The cursor stays in its measure, so the next operation acts there too, not on the
  // line's last measure.
  set_body("1 2 3 4 | 5 6 7 1 | 2 2 2 2 :|");
  eval(TEXT + " mark set insert 1.12");
  eval(paths::INSERT_BAR + ".ops.insert invoke");
  EXPECT_EQ(eval(TEXT + " index insert"), "1.12");
  eval(paths::INSERT_BAR + ".ops.delete invoke");
  EXPECT_EQ(body(), "1 2 3 4 | 0 0 0 0 | 2 2 2 2 :|");
  // With a note selected the operations act on its measure, wherever the cursor is.
  set_body("1 2 3 4 | 5 6 7 1 |\n1 2 3 4");
  eval("set time_var {}");
  select(1, 5);
  eval(TEXT + " mark set insert 2.0");
  eval(paths::INSERT_BAR + ".ops.delete invoke");
  EXPECT_EQ(body(), "1 2 3 4 |\n1 2 3 4");
}

TEST_F(TkEditor, InsertToolbarTypesAtTheCursor) {
  set_body("12");
  eval(TEXT + " tag add sel 1.0 1.2");
  eval(paths::INSERT_BAR + ".g1.b1 invoke");  // 低()
  EXPECT_EQ(body(), "()");
  EXPECT_EQ(eval(TEXT + " index insert"), "1.1");
  EXPECT_EQ(eval(paths::INSERT_BAR + ".g1.b1 cget -text"), "低()");
  set_body("");
  eval(paths::INSERT_BAR + ".g3.b0 invoke");  // 三连音
  EXPECT_EQ(body(), "{}");
  EXPECT_EQ(eval(TEXT + " index insert"), "1.1");
  set_body("");
  eval(paths::INSERT_BAR + ".g4.b0 invoke");  // C
  EXPECT_EQ(body(), "[C] ");
  EXPECT_EQ(eval(TEXT + " index insert"), "1.4");
  EXPECT_TRUE(probe().refresh_pending()) << "typing from the toolbar goes through the debounce";
  // The rhythm row is labelled from the presets.
  EXPECT_EQ(eval(paths::INSERT_BAR + ".rhythm.b5 cget -text"), "前八后十六");
}

TEST_F(TkEditor, OpenReusesTheBlankTabSwitchesToAnOpenFileAndRefusesASixth) {
  const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt";
  write_file(a, "甲\n曲调:G\n\n1 2 3 4\n");
  write_file(b, "乙\n\n5 6 7 1\n");
  eval("set ::open_answers [list " + a.string() + "]");
  eval(paths::MENUBAR + ".m1 invoke 1");  // 打开谱文件…
  ASSERT_EQ(probe().store().size(), 1u) << "the untouched blank tab takes the file";
  EXPECT_EQ(body(), "1 2 3 4");
  EXPECT_EQ(var("key_var"), "G");
  EXPECT_EQ(status(), "● 已打开：" + a.string());
  EXPECT_EQ(hits().size(), 4u);

  probe().new_score();
  probe().open_score_file(a.string());
  EXPECT_EQ(probe().store().active_index(), 0);
  EXPECT_EQ(status(), "● 已切换到：" + a.string());
  // The new tab is a blank placeholder again: b goes into it.
  probe().open_score_file(b.string());
  EXPECT_EQ(probe().store().size(), 2u);
  // An edited tab is no placeholder.
  probe().new_score();
  call({TEXT, "insert", "end", "5"});
  eval("update");
  const fs::path c = dir.path() / "c.txt";
  write_file(c, "丙\n\n1\n");
  probe().open_score_file(c.string());
  EXPECT_EQ(probe().store().size(), 4u);

  probe().new_score();
  call({TEXT, "insert", "end", "5"});
  eval("update");
  const fs::path d = dir.path() / "d.txt";
  write_file(d, "丁\n\n1\n");
  probe().open_score_file(d.string());
  ASSERT_EQ(probe().store().size(), 5u);
  const fs::path e = dir.path() / "e.txt";
  write_file(e, "戊\n\n1\n");
  probe().open_score_file(e.string());
  EXPECT_EQ(last_asked("-title"), "无法打开");
  EXPECT_EQ(last_asked("-message"), "最多同时打开 5 张简谱，请先关闭不需要的曲谱。");
  probe().open_score_file((dir.path() / "missing.txt").string());
  EXPECT_EQ(last_asked("-title"), "打开失败") << "a file that cannot be read says so before the limit";
}

// A recording picked in 打开谱文件 is named for what it is, with the way to analyse it.
TEST_F(TkEditor, OpeningARecordingPointsToTheAnalysis) {
  const fs::path wav = dir.path() / "take.wav";
  write_file(wav, "RIFF");
  eval("set ::open_answers [list " + wav.string() + "]");
  eval(paths::MENUBAR + ".m1 invoke 1");  // 打开谱文件…
  EXPECT_EQ(last_asked("-title"), "无法打开");
  EXPECT_EQ(last_asked("-icon"), "warning");
  EXPECT_EQ(last_asked("-message"), "「take.wav」是音频文件，不是谱文件。\n要从录音生成简谱，请用「分析音频文件」（Ctrl+U）。");
  EXPECT_EQ(probe().store().size(), 1u);
}

TEST_F(TkEditor, SaveChecksProposesASafeNameAndWritesTheNormalisedHeader) {
  eval("set title_var {a/b}; set key_var {#}");
  probe().save_score();
  EXPECT_EQ(last_asked("-title"), "曲调有误");
  EXPECT_EQ(last_asked("-message"), "请输入完整曲调，例如 C、#F、bB");
  set_body("# 只有注释\n");
  eval("set key_var f");
  probe().save_score();
  EXPECT_EQ(last_asked("-title"), "无法保存");
  EXPECT_EQ(last_asked("-message"), "谱面不能为空");
  probe().export_images();
  EXPECT_EQ(last_asked("-title"), "无法导出");

  set_body("1 2 3");
  const fs::path target = dir.path() / "saved.txt";
  eval("set ::save_answers [list " + target.string() + "]");
  ASSERT_TRUE(probe().save_score());
  const std::string dialog = eval("lindex $::save_asked end");
  EXPECT_EQ(call({"dict", "get", dialog, "-initialfile"}), "a_b.txt");
  EXPECT_EQ(call({"dict", "get", dialog, "-initialdir"}), numbra::score_dir().string());
  EXPECT_EQ(call({"dict", "get", dialog, "-title"}), "另存为谱文件");
  EXPECT_EQ(read_file(target), "a/b\n曲调:F\n\n1 2 3\n");
  EXPECT_EQ(var("key_var"), "F");
  EXPECT_EQ(status(), "● 已保存：" + target.string());
  EXPECT_FALSE(probe().is_dirty());
  EXPECT_EQ(eval("wm title ."), "saved.txt — Vellastro");

  // Ctrl+S with the file known writes without a dialog; saving as a file another tab
  // holds is refused.
  call({TEXT, "insert", "end", " 4"});
  eval("update");
  const int dialogs = std::stoi(eval("llength $::save_asked"));
  probe().save_score();
  EXPECT_EQ(std::stoi(eval("llength $::save_asked")), dialogs);
  EXPECT_EQ(read_file(target), "a/b\n曲调:F\n\n1 2 3 4\n");
  probe().new_score();
  eval("set title_var x");
  eval("set ::save_answers [list " + target.string() + "]");
  EXPECT_FALSE(probe().save_score_as());
  EXPECT_EQ(last_asked("-title"), "无法保存");
  EXPECT_EQ(last_asked("-message"), "该文件已在另一个标签中打开（saved.txt）。\n请先切换到该标签，或换一个文件名另存。");
}

TEST_F(TkEditor, ExportWritesBothSchemesAndOffersANewNameOverExistingImages) {
  const std::string title = "Tk导出测试 " + std::to_string(::getpid());
  const fs::path folder = numbra::image_dir();
  auto cleanup = [&] {
    for (const char* suffix : {"", "_1", "_2"})
      for (const char* scheme : {"white", "black"}) fs::remove(folder / (title + suffix + "_" + scheme + ".png"));
  };
  cleanup();
  eval("set title_var {" + title + "}");
  set_body("1 2 3 4 | 5 6 7 1");
  answer("no");
  probe().export_images();
  const std::string white = (folder / (title + "_white.png")).string(), black = (folder / (title + "_black.png")).string();
  EXPECT_TRUE(fs::exists(white));
  EXPECT_TRUE(fs::exists(black));
  EXPECT_EQ(status(), "● 已导出：" + white + "；" + black);
  EXPECT_EQ(last_asked("-title"), "导出完成");
  EXPECT_EQ(last_asked("-message"),
            "已生成 2 张图（白/黑底 × 长图（每主题一张，整首谱都在一张图里））。是否打开 image 文件夹？");

  answer("no yes");
  probe().export_images();
  EXPECT_TRUE(fs::exists(folder / (title + "_1_white.png")));
  EXPECT_EQ(eval("llength $::opened"), "1");
  answer("no no");
  probe().export_images();
  EXPECT_TRUE(fs::exists(folder / (title + "_2_black.png")));
  answer("cancel");
  const int before = asked_count();
  probe().export_images();
  EXPECT_EQ(asked_count(), before + 1);
  EXPECT_EQ(status(), "● 已取消导出");
  cleanup();
}

TEST_F(TkEditor, CtrlTabWrapsAndCapsLockKeepsTheLettersButS) {
  eval("focus -force " + TEXT + "; update");
  eval("event generate " + TEXT + " <Control-Tab>");
  EXPECT_EQ(probe().store().active_index(), 0) << "one tab: nothing happens";
  eval("event generate " + TEXT + " <Control-N>");  // Caps Lock on
  eval("event generate " + TEXT + " <Control-n>");
  ASSERT_EQ(probe().store().size(), 3u);
  EXPECT_EQ(probe().store().active_index(), 2);
  eval("focus -force " + TEXT + "; update");
  eval("event generate " + TEXT + " <Control-Tab>");
  EXPECT_EQ(probe().store().active_index(), 0);
  eval("event generate " + TEXT + " <Control-Shift-Tab>");
  EXPECT_EQ(probe().store().active_index(), 2);

  // Ctrl+O in the editor opens the dialog and nothing else: the text's own Ctrl+O would
  // have opened a line.
  const std::string text = body();
  eval("event generate " + TEXT + " <Control-o>; update");
  EXPECT_EQ(body(), text);
  // The upper-case S is Save As, even for a score that has a file.
  app->tk().set_var("title_var", "大写");
  const int dialogs = std::stoi(eval("llength $::save_asked"));
  eval("event generate " + TEXT + " <Control-S>; update");
  EXPECT_EQ(std::stoi(eval("llength $::save_asked")), dialogs + 1);
  EXPECT_EQ(eval("bind all <Control-s>"), "numbra::run_key save_score %W");
}

// The window's shortcuts are the window's: in one of its dialogs the keys are the dialog's
// own, in the settings as in a question still waiting for its answer.
TEST_F(TkEditor, ShortcutsPressedInADialogLeaveTheWindowAlone) {
  eval("numbra::run_command open_settings; update");
  ASSERT_EQ(eval("winfo exists " + paths::SETTINGS_WIN), "1");
  eval("toplevel .question; ttk::button .question.yes -text 是; pack .question.yes; update");
  for (const std::string& w : {paths::SETTINGS_WIN + ".body.buttons.close", std::string(".question.yes")})
    for (const char* key : {"<Control-n>", "<Control-w>", "<Control-Tab>"}) {
      eval(fmt::format("focus -force {0}; update; event generate {0} {1}; update", w, key));
      EXPECT_EQ(probe().store().size(), 1u) << key << " in " << w;
    }
  eval("destroy .question; numbra::close_settings; update");
  eval("focus -force " + TEXT + "; update; event generate " + TEXT + " <Control-n>; update");
  EXPECT_EQ(probe().store().size(), 2u) << "in the window itself";
}

// The shortcuts are spelled from the command table; every sequence runs its command, and
// only the owning ones sit on the early tag too.
TEST_F(TkEditor, ShortcutSequencesOfTheCommandTable) {
  struct Case {
    const char* sequence;
    const char* proc;
    bool early;
  } cases[] = {
      {"<Control-n>", "new_score", true},         {"<Control-N>", "new_score", true},
      {"<Control-o>", "open_score", true},        {"<Control-O>", "open_score", true},
      {"<Control-u>", "analyze_audio", true},     {"<Control-U>", "analyze_audio", true},
      {"<Control-s>", "save_score", true},        {"<Control-S>", "save_score_as", true},
      {"<Control-Shift-S>", "save_score_as", true},
      {"<Control-w>", "close_score", true},       {"<Control-W>", "close_score", true},
      {"<Control-Tab>", "next_tab", true},        {"<Control-Shift-Tab>", "previous_tab", true},
      {"<Control-equal>", "zoom_in", false},      {"<Control-plus>", "zoom_in", false},
      {"<Control-minus>", "zoom_out", false},     {"<Control-Key-0>", "zoom_fit", false},
      {"<Control-Key-9>", "zoom_fit_width", false},
      {"<Control-comma>", "open_settings", false}, {"<F5>", "refresh_preview", false},
  };
  for (const Case& c : cases) {
    const std::string script = std::string("numbra::run_key ") + c.proc + " %W";
    EXPECT_EQ(eval(std::string("bind all ") + c.sequence), script) << c.sequence;
    EXPECT_EQ(eval(std::string("bind NumbraRoute ") + c.sequence), c.early ? script : "") << c.sequence;
  }
}

// The window's registry holds a handler for every Tk row of the command table and for
// nothing else, and each one runs from its menu item or key.
TEST_F(TkEditor, EveryCommandOfTheTableHasItsHandler) {
  std::set<std::string_view> rows;
  for (const numbra::shell::Command& c : numbra::shell::commands())
    if (c.in(numbra::shell::Window::tk)) {
      rows.insert(c.id);
      EXPECT_TRUE(probe().commands().registered(c.id)) << c.id;
    }
  for (std::string_view id : probe().commands().ids()) EXPECT_TRUE(rows.contains(id)) << id;
  // A menu item runs its command through the registry.
  const std::string view_menu = paths::MENUBAR + ".m2";
  EXPECT_EQ(eval(view_menu + " entrycget 0 -command"), "numbra::run_command refresh_preview");
  eval(view_menu + " invoke 0");
  EXPECT_EQ(eval("focus"), CANVAS);
}

TEST_F(TkEditor, TheWheelScrollsWhatIsUnderThePointer) {
  std::string lines;
  for (int i = 0; i < 80; ++i) lines += "1 2 3 4 | 5 6 7 1\n";
  set_body(lines);
  eval("set zoom_var 200%");
  probe().on_zoom_selected();
  eval("update idletasks");
  auto root_of = [&](const std::string& w) {
    return std::pair{std::stoi(eval("winfo rootx " + w)) + 20, std::stoi(eval("winfo rooty " + w)) + 20};
  };
  auto wheel = [&](const std::string& w, const std::string& event) {
    const auto [x, y] = root_of(w);
    eval(fmt::format("event generate {} {} -rootx {} -rooty {} -x 20 -y 20 -warp 0", w, event, x, y));
    eval("update");
  };
  auto top_line = [&] { return eval(TEXT + " index @0,0"); };
  auto canvas_top = [&] { return std::stod(eval(CANVAS + " canvasy 0")); };

  eval("focus -force " + CANVAS);
  wheel(TEXT, "<MouseWheel> -delta -240");
  EXPECT_EQ(top_line(), "3.0") << "the editor under the pointer scrolls two units, focus elsewhere";
  wheel(TEXT, "<Button-4>");
  EXPECT_EQ(top_line(), "2.0");
  wheel(TEXT, "<MouseWheel> -delta 0");
  EXPECT_EQ(top_line(), "2.0");

  eval("focus -force " + TEXT);
  const double before = canvas_top();
  wheel(CANVAS, "<Button-5>");
  EXPECT_GT(canvas_top(), before) << "the preview under the pointer scrolls";
  EXPECT_EQ(top_line(), "2.0") << "and the focused editor does not";
  const double x_before = std::stod(eval(CANVAS + " canvasx 0"));
  wheel(CANVAS, "<Shift-Button-5>");
  EXPECT_GT(std::stod(eval(CANVAS + " canvasx 0")), x_before) << "Shift scrolls sideways";
  EXPECT_FALSE(probe().on_mousewheel(std::stoi(eval("winfo rootx " + paths::SIDE_PANEL)) + 5,
                                  std::stoi(eval("winfo rooty " + paths::SIDE_PANEL)) + 5, 5, 0, false))
      << "the sidebar is not routed";
}

TEST_F(TkEditor, PagesTurnToTheSelectedNote) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "1 2 3 4 | 5 6 7 1\n";
  eval("set page_mode_var 分页");
  set_body(lines);
  ASSERT_GT(probe().preview().page_count(), 1);
  EXPECT_EQ(var("_page_label_var"), fmt::format("第 1 / {} 页", probe().preview().page_count()));
  EXPECT_EQ(eval(paths::PAGE_NEXT + " instate disabled"), "0");
  // The editor cursor on the last line selects a note on the last page, which is turned to.
  move_cursor("40.1");
  EXPECT_EQ(probe().preview().current_page_no(), probe().preview().page_count());
  EXPECT_EQ(items("selection"), 1);
  probe().step_page(-1);
  EXPECT_EQ(items("selection"), 0) << "the box is drawn on the note's page only";
  EXPECT_EQ(var("inspector(degree)"), "1") << "the inspector still shows it";
  // A long image has one page: the row is empty and its buttons disabled.
  eval("set page_mode_var 长图");
  probe().refresh_now();
  EXPECT_EQ(var("_page_label_var"), "");
  EXPECT_EQ(eval(paths::PAGE_NEXT + " instate disabled"), "1");
}

}  // namespace

// A click on a button or a choice in a box leaves the keys where they were: typed notes go
// into the score, and Space never presses the button again.
class TkFocusAfterAClick : public TkEditor {
 protected:
  // A press and a release of the left button on the widget, through its own bindings.
  void click(const std::string& w) {
    eval(fmt::format("event generate {0} <Enter>; event generate {0} <ButtonPress-1> -x 4 -y 4; update; "
                     "event generate {0} <ButtonRelease-1> -x 4 -y 4; update",
                     w));
  }
  // Keys as the keyboard sends them: to whatever widget has the focus.
  void type(std::string_view keys) {
    for (char c : keys) {
      const std::string keysym = c == ' ' ? "space" : std::string(1, c);
      eval(fmt::format("event generate [focus] <KeyPress> -keysym {0}; event generate [focus] <KeyRelease> -keysym {0}; update",
                       keysym));
    }
  }
  std::string focus() { return eval("focus"); }
};

// The first keys typed into a new window go to the score, wherever the window manager puts
// the focus first.
TEST_F(TkFocusAfterAClick, TheWindowOpensWithTheKeysInTheEditor) {
  EXPECT_EQ(eval("focus -lastfor ."), TEXT);
}

TEST_F(TkFocusAfterAClick, ButtonsGiveTheKeysBackToTheEditor) {
  const std::string score = (dir.path() / "kept.txt").string();
  eval("set ::save_answers [list {" + score + "}]");
  struct Case {
    std::string widget;
    const char* what;
  };
  const Case cases[] = {
      {paths::INSERT_BAR + ".ops.insert", "插小节"},
      {paths::INSERT_BAR + ".ops.copy", "复制上一"},
      {paths::HEADER_SAVE, "保存"},
      {".ws.pv.zoom.in", "+"},
      {paths::ZOOM_FIT, "适应"},
      {paths::HEADER_PREVIEW + "", "预览 (gives the preview the keys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_body("1 2 3 4 | 5 6 7 1 |");
    eval("focus -force " + TEXT + "; update");
    eval(TEXT + " mark set insert 1.12");
    click(c.widget);
    if (c.widget == paths::HEADER_PREVIEW) {
      EXPECT_EQ(focus(), CANVAS);
      continue;
    }
    ASSERT_EQ(focus(), TEXT) << "the keys stayed on " << c.widget;
    const std::string before = body();
    type("5 5");
    const std::string after = body();
    EXPECT_NE(after.find("5 5"), std::string::npos) << after;
    EXPECT_EQ(after.size(), before.size() + 3) << "Space pressed the button again: " << after;
  }
  EXPECT_TRUE(fs::exists(score));
  // After 保存 a new tab takes what is typed next.
  eval("focus -force " + TEXT + "; update");
  click(paths::HEADER_SAVE);
  eval("event generate [focus] <Control-n>; update");
  ASSERT_EQ(probe().store().size(), 2u);
  eval("update");
  EXPECT_EQ(focus(), TEXT);
  const std::string fresh = body();
  type("5 5");
  EXPECT_EQ(body().size(), fresh.size() + 3) << body();
}

TEST_F(TkFocusAfterAClick, ControlsGiveTheKeysBackToThePreview) {
  set_body("1 2 3 4 | 5 6 7 1 |");
  select(1, 1);
  eval("focus -force " + CANVAS + "; update");
  // The sidebar's 八分 sets the note's duration; Up then raises it.
  click(paths::SIDE_DURATIONS + ".b1");
  EXPECT_EQ(body(), "1 2_ 3 4 | 5 6 7 1 |");
  ASSERT_EQ(focus(), CANVAS);
  eval("event generate [focus] <Key-Up>; update");
  EXPECT_EQ(body(), "1 3_ 3 4 | 5 6 7 1 |");
  // A choice in a sidebar box: its list takes the keys while open, the preview after.
  const std::string box = paths::SIDE_DENSITY;
  eval("ttk::combobox::Post " + box + "; update");
  const std::string list = eval("ttk::combobox::PopdownWindow " + box) + ".f.l";
  eval(fmt::format("{0} selection clear 0 end; {0} selection set 0; {0} activate 0; "
                   "event generate {0} <KeyPress-Return>; update; after 20; update",
                   list));
  EXPECT_EQ(focus(), CANVAS);
  // A keyboard user who reached a button by Tab gets the keys back after Space too.
  eval("focus -force " + paths::INSERT_BAR + ".ops.insert; update");
  eval("event generate [focus] <KeyPress> -keysym space; update; after 150; update");
  EXPECT_EQ(focus(), CANVAS);
}

// The key help promises Ctrl+Tab everywhere in the window, the sidebar's fields too, where
// Tk's own traversal would move to the next field.
TEST_F(TkEditor, CtrlTabSwitchesTabsFromTheSidebarFields) {
  eval("event generate " + TEXT + " <Control-n>; update");
  ASSERT_EQ(probe().store().size(), 2u);
  ASSERT_EQ(probe().store().active_index(), 1);
  int expected = 0;
  for (const std::string& w : {std::string(".ws.side.info.title"), paths::SIDE_BPM, paths::SIDE_DENSITY}) {
    SCOPED_TRACE(w);
    eval(fmt::format("focus -force {0}; update; event generate {0} <Control-Tab>; update", w));
    EXPECT_EQ(probe().store().active_index(), expected);
    expected = 1 - expected;
  }
  eval(fmt::format("focus -force {0}; update; event generate {0} <Control-Shift-Tab>; update", paths::SIDE_BPM));
  EXPECT_EQ(probe().store().active_index(), expected);
  // Tab alone still moves between the fields.
  eval(fmt::format("focus -force {0}; update; event generate {0} <Tab>; update", ".ws.side.info.title"));
  EXPECT_EQ(eval("focus"), ".ws.side.info.key");
}
