// The Tk window as a user first meets it, on a virtual 1280×800 screen: menus that stay
// shut, buttons that say what the box's text says in every locale, a window that fits the
// screen and cuts nothing at its minimum size, and outcome messages that stay readable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "numbra/imaging/imaging.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/shell/texts.h"
#include "numbra/gui/work_area.h"
#include "tests/gui/tk_window_fixture.h"

// Last: Xlib's macros (None, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <tk.h>

namespace {

namespace fs = std::filesystem;
namespace paths = numbra::gui::paths;

// The toolkit's own dialogs in place of the recorders, and a look at a dialog's texts.
const char* const REAL_DIALOGS = R"TCL(
proc tk_messageBox {args} { ::tk::MessageBox {*}$args }
proc tk_getOpenFile {args} { ::tk::dialog::file:: open {*}$args }
proc texts_under {w} {
    set out {}
    catch {lappend out [$w cget -text]}
    foreach c [winfo children $w] { lappend out {*}[texts_under $c] }
    return [lsearch -all -inline -not -exact $out {}]
}
)TCL";

class TkLayout : public tk_window::Fixture {
 protected:
  std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    const int n = std::stoi(app->tk().call({"llength", list}));
    for (int i = 0; i < n; ++i) out.push_back(app->tk().call({"lindex", list, std::to_string(i)}));
    return out;
  }
  int num(const std::string& script) { return std::stoi(eval(script)); }
  // Resizes the window as a user would and lets the layout settle.
  // The X server (and a window manager) answer in their own time, slower on a loaded
  // machine: wait until the window has its new size, then for the layout that follows.
  // The window's own fit to the screen looks again for a while after it is mapped and may
  // take back a size wider than a small screen: ask again until the size stays.
  void resize(int w, int h) {
    auto at_size = [&] { return num("winfo width .") == w && num("winfo height .") == h; };
    for (int round = 0; round < 5; ++round) {
      eval(fmt::format("wm geometry . {}x{}; update", w, h));
      for (int i = 0; i < 100 && !at_size(); ++i) eval("after 20; update");
      eval("update; after 50; update");
      if (!at_size()) continue;
      if (fit_done_) break;
      // The fit looks at most about a second after mapping; once the size has outlasted
      // that, it stays.
      eval("after 1000; update");
      fit_done_ = true;
      if (at_size()) break;
    }
  }
  bool fit_done_ = false;
  // Where a widget ends, right and bottom, in root coordinates.
  std::pair<int, int> far_edge(const std::string& w) {
    return {num("winfo rootx " + w) + num("winfo width " + w), num("winfo rooty " + w) + num("winfo height " + w)};
  }
  // Writes the screen to a PNG under NUMBRA_SHOTS, when that folder is given.
  void shot(const std::string& name) {
    const char* dir = std::getenv("NUMBRA_SHOTS");
    if (!dir) return;
    eval("update; after 100; update");
    Display* d = Tk_Display(Tk_MainWindow(app->tk().interp()));
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    std::vector<std::uint32_t> px(std::size_t(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) px[std::size_t(y) * a.width + x] = 0xff000000u | XGetPixel(img, x, y);
    XDestroyImage(img);
    numbra::imaging::RowSource rows{a.width, a.height, [&](int n, const numbra::imaging::StripTaker& take) {
                                      for (int y = 0; y < a.height; y += n)
                                        take(px.data() + std::size_t(y) * a.width, y, std::min(n, a.height - y));
                                    }};
    std::ofstream out(fs::path(dir) / (name + ".png"), std::ios::binary);
    numbra::imaging::write_png(rows, std::nullopt, 1, [&](std::string_view b) { out.write(b.data(), b.size()); });
  }
};

TEST_F(TkLayout, NoMenuIsMappedAfterStartOrTheFirstRefresh) {
  open(false);
  auto mapped_menus = [this] {
    // Every menu and clone; the menubar's clone is the one embedded in the window.
    return eval(R"TCL(
      proc menus {w} {
          set out {}
          foreach c [winfo children $w] {
              if {[winfo class $c] eq "Menu" && [winfo ismapped $c] && [winfo manager $c] ne "menubar"} {
                  lappend out $c
              }
              lappend out {*}[menus $c]
          }
          return $out
      }
      update
      menus .)TCL");
  };
  EXPECT_EQ(mapped_menus(), "") << "after start";
  eval("after 200; update");
  EXPECT_EQ(mapped_menus(), "") << "after the first refresh";
  EXPECT_EQ(eval("winfo manager [. cget -menu]"), "wm") << "the menubar itself is a menu, shown as its clone";
}

// Each locale a user may start in; the boxes are the toolkit's own.
class TkDialogs : public TkLayout, public ::testing::WithParamInterface<const char*> {
 protected:
  TkDialogs() : lc_all("LC_ALL", GetParam()), lang("LANG", GetParam()) {}
  test_support::ScopedEnv lc_all, lang;
};

TEST_P(TkDialogs, ButtonsSayWhatTheTextSaysAndTheMiddleOneDoesNotSave) {
  open();
  eval(REAL_DIALOGS);
  app->tk().call({paths::TEXT, "insert", "end", "\n1 2 3"});
  eval("update");
  ASSERT_TRUE(probe().is_dirty());
  app->tk().command("shot", [this](const numbra::gui::Args& a) {
    shot(a.at(0) + "-" + GetParam());
    return std::string();
  });
  // The close box of a dirty tab: look at its buttons, then press the middle one.
  eval("after 300 {set ::seen [texts_under .__tk__messagebox]; shot close-box; .__tk__messagebox.no invoke}");
  probe().close_score();
  const std::vector<std::string> seen = split(var("::seen"));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_NE(seen[0].find("否：不保存直接关闭"), std::string::npos) << seen[0];
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()), (std::vector<std::string>{"是", "否", "取消"}));
  EXPECT_FALSE(probe().is_dirty()) << "否 closed the tab without saving";
  EXPECT_EQ(app->body_text(), std::string(numbra::app::DEFAULT_SCORE_BODY));

  // A box with one button.
  eval("after 300 {set ::seen [texts_under .__tk__messagebox]; .__tk__messagebox.ok invoke}");
  eval("tk_messageBox -type ok -icon warning -title t -message m -parent .");
  EXPECT_EQ(split(var("::seen")).back(), "确定");

  // A question about a file with a name of its own keeps each of its lines whole.
  const std::string question = numbra::shell::close_dirty_question("小星星 练习版.txt");
  eval("after 300 {set m .__tk__messagebox.msg; "
       "set ::lines [expr {[winfo reqheight $m] / [font metrics [$m cget -font] -linespace]}]; "
       "shot named-close-box; .__tk__messagebox.no invoke}");
  app->tk().call({"tk_messageBox", "-type", "yesnocancel", "-icon", "question", "-title", "t", "-message",
                  question, "-parent", "."});
  EXPECT_EQ(std::stoi(var("::lines")), 5) << question;

  // The open dialog.
  eval("after 500 {set ::seen [texts_under .__tk_filedialog]; shot open-dialog; "
       "$::tk::dialog::file::__tk_filedialog(cancelBtn) invoke}");
  probe().open_score();
  const std::string dialog = var("::seen");
  for (const char* word : {"打开", "取消", "文件名：", "文件类型："})
    EXPECT_NE(dialog.find(word), std::string::npos) << word << " in " << dialog;
  for (const char* word : {"Cancel", "Open", "File name", "Files of type"})
    EXPECT_EQ(dialog.find(word), std::string::npos) << word << " in " << dialog;
}

INSTANTIATE_TEST_SUITE_P(Locales, TkDialogs, ::testing::Values("C.UTF-8", "zh_CN.UTF-8"));

TEST_F(TkLayout, TheWindowFitsTheScreenAndNothingIsCutAtItsMinimumSize) {
  open();
  // The window keeps fitting itself to the screen for a moment after it opens; the sizes
  // beyond the screen below come after that.
  eval("after 1000; update");
  const int screen_w = num("winfo screenwidth ."), screen_h = num("winfo screenheight .");
  // The menubar right above the window's own area, on the screen.
  const int menubar_y = num("winfo rooty .#menubar");
  EXPECT_GE(menubar_y, 0);
  EXPECT_EQ(menubar_y + num("winfo height .#menubar"), num("winfo rooty ."));
  EXPECT_LE(far_edge(".").first, screen_w);
  EXPECT_LE(far_edge(".").second, screen_h) << "the status bar on the screen";
  EXPECT_EQ(far_edge(paths::STATUS).second, far_edge(".").second);
  eval("set time_var 4/4; set bpm_var 120; set key_var C; update");
  shot("window-1280x800");

  resize(numbra::gui::MIN_WIDTH, numbra::gui::MIN_HEIGHT);
  EXPECT_EQ(num("winfo width ."), numbra::gui::MIN_WIDTH);
  // The last widget of each row and column stays inside its pane, at its full size; also
  // with the harmonica-kind row shown.
  for (const char* mode : {"关闭", "口琴 · 吹吸"}) {
    eval(fmt::format("set annotation_mode_var {{{}}}; numbra::on_annotation_mode_selected; update", mode));
    for (const std::string& w : {paths::ZOOM_FIT, paths::PAGE_NEXT, paths::CANVAS_YS, paths::CANVAS_XS,
                          paths::SIDE_DURATIONS + ".b3", paths::SIDE_LYRIC, paths::SIDE_BPM, paths::STATUS_HINT,
                          paths::INSERT_BAR, paths::HEADER_PREVIEW}) {
      const std::string pane = eval(fmt::format("join [lrange [split {} .] 0 2] .", w));
      const auto [r, b] = far_edge(w);
      for (const std::string& outer : {pane, std::string(".")}) {
        EXPECT_LE(r, far_edge(outer).first) << w << " in " << outer << ", " << mode;
        EXPECT_LE(b, far_edge(outer).second) << w << " in " << outer << ", " << mode;
      }
      EXPECT_GE(num(std::string("winfo height ") + w), num(std::string("winfo reqheight ") + w)) << w;
    }
    EXPECT_EQ(eval("join [cut_texts .] \\n"), "") << "at the minimum size, " << mode;
  }
  eval("set annotation_mode_var 关闭; numbra::on_annotation_mode_selected; update");
  for (const std::string& w : {paths::ZOOM_FIT, paths::SIDE_DURATIONS + ".b3", paths::HEADER_PREVIEW})
    EXPECT_GE(num(std::string("winfo width ") + w), num(std::string("winfo reqwidth ") + w)) << w;
  EXPECT_EQ(num("winfo width " + paths::SIDE_PANEL), 232);
  EXPECT_EQ(num("winfo width " + paths::PREVIEW_PANE), 320) << "the preview gave up its 70 px";
  shot("window-minimum");
  // Between the minimum and 1,100 px the preview has given its room back before the editor
  // grows.
  resize(1100, 700);
  EXPECT_EQ(num("winfo width " + paths::PREVIEW_PANE), 390);
  resize(1300, 700);
  EXPECT_EQ(num("winfo width " + paths::PREVIEW_PANE), 390);
}

// Run on a 1024x768 screen, with a window manager and without, in both locales: the
// window opens inside the work area with its frame, and every control reads in full.
TEST_F(TkLayout, OnTheScreenItOpensOnEveryControlAndTheStatusLineAreShown) {
  open();
  eval("after 600; update");  // the window manager frames the window, which then fits again
  const int screen_w = num("winfo screenwidth ."), screen_h = num("winfo screenheight .");
  for (const std::string& w :
       {paths::STATUS_TEXT, paths::STATUS_HINT, paths::HEADER_SAVE, paths::HEADER_EXPORT, paths::HEADER_PREVIEW,
        paths::ZOOM_FIT, paths::PAGE_NEXT, paths::CANVAS_YS, paths::INSERT_BAR, paths::SIDE_DURATIONS + ".b3",
        paths::SIDE_LYRIC, paths::SIDE_BPM}) {
    const auto [r, b] = far_edge(w);
    EXPECT_GE(num("winfo rootx " + w), 0) << w;
    EXPECT_GE(num("winfo rooty " + w), 0) << w;
    EXPECT_LE(r, screen_w) << w;
    EXPECT_LE(b, screen_h) << w;
    // Inside its pane and the window, at its full size.
    const std::string pane = eval(fmt::format("join [lrange [split {} .] 0 2] .", w));
    for (const std::string& outer : {pane, std::string(".")}) {
      EXPECT_LE(r, far_edge(outer).first) << w << " in " << outer;
      EXPECT_LE(b, far_edge(outer).second) << w << " in " << outer;
    }
    EXPECT_GE(num("winfo height " + w), num("winfo reqheight " + w)) << w;
  }
  for (const std::string& w : {paths::ZOOM_FIT, paths::SIDE_DURATIONS + ".b3", paths::HEADER_PREVIEW})
    EXPECT_GE(num("winfo width " + w), num("winfo reqwidth " + w)) << w;
  EXPECT_EQ(eval("join [cut_texts .] \\n"), "") << "as opened";
  // A long file name moves no header button off the window.
  std::string name;
  for (int i = 0; i < 60; ++i) name += "曲谱";
  eval("set file_title_var {" + name + ".txt}; update");
  const std::string shown = eval(".hdr.file cget -text");
  EXPECT_EQ(shown.substr(shown.size() - 3), "…") << shown;
  for (const std::string& w : {paths::HEADER_SAVE, paths::HEADER_EXPORT, paths::HEADER_PREVIEW}) {
    EXPECT_LE(far_edge(w).first, far_edge(".").first) << w << " with a long file name";
    EXPECT_GE(num("winfo width " + w), num("winfo reqwidth " + w)) << w << " with a long file name";
  }
  const numbra::gui::WorkArea outer = numbra::gui::outer_rect(app->tk().interp(), ".");
  EXPECT_GE(outer.x, 0);
  EXPECT_GE(outer.y, 0);
  EXPECT_LE(outer.x + outer.width, screen_w) << "the frame on the screen";
  EXPECT_LE(outer.y + outer.height, screen_h) << "the frame on the screen";
  shot(fmt::format("window-{}x{}", screen_w, screen_h));

  // The settings open over the middle of the window, every text of them whole.
  eval("numbra::run_command open_settings; after 600; update");
  const numbra::gui::WorkArea settings = numbra::gui::outer_rect(app->tk().interp(), paths::SETTINGS_WIN);
  EXPECT_NEAR(settings.x + settings.width / 2, outer.x + outer.width / 2, 8);
  EXPECT_NEAR(settings.y + settings.height / 2, outer.y + outer.height / 2, 8);
  EXPECT_EQ(eval("join [cut_texts " + paths::SETTINGS_WIN + "] \\n"), "");
  shot(fmt::format("settings-{}x{}", screen_w, screen_h));
  eval("numbra::close_settings; update");
}

// Five tabs of long file names (the first replaces the blank tab) at the window's minimum
// width: every tab stays on the tab bar, the names cut to one room with "…" and their dirty
// marks kept; alone again, a name reads whole.
TEST_F(TkLayout, LongTabNamesShareTheTabBar) {
  open();
  resize(numbra::gui::MIN_WIDTH, numbra::gui::MIN_HEIGHT);
  std::vector<std::string> files;
  for (const char* name : {"春江花月夜（口琴独奏练习版）", "Twinkle Twinkle Little Star variations",
                           "a-very-long-file-name-for-testing-tabs", "送别（长亭外 古道边）", "茉莉花 二声部 第三稿"}) {
    files.push_back((dir.path() / (std::string(name) + ".txt")).string());
    tk_window::write_file(files.back(), std::string(name) + "\n1 2 3 4 | 5 6 7 1\n");
  }
  for (const std::string& f : files) {
    app->tk().set_var("::open_answers", numbra::gui::tcl_list({f}));
    probe().open_score();
  }
  eval("set title_var 改过; update");
  ASSERT_EQ(probe().store().size(), 5u);
  const int bar_right = far_edge(paths::TAB_BAR).first;
  for (int i = 0; i < 5; ++i) {
    const std::string name = fmt::format("{}.t{}.name", paths::TAB_BAR, i);
    EXPECT_LE(far_edge(fmt::format("{}.t{}", paths::TAB_BAR, i)).first, bar_right) << i;
    EXPECT_NE(eval(name + " cget -text").find("…"), std::string::npos) << eval(name + " cget -text");
  }
  const std::string active = eval(paths::TAB_BAR + ".t4.name cget -text");
  EXPECT_EQ(active.substr(active.size() - 4), " *  ") << active;
  EXPECT_EQ(eval("join [cut_texts .] \\n"), "");
  // With room again, the whole name: the dirty tab closed unsaved, the clean ones confirmed.
  answer("no yes yes yes");
  for (int i = 0; i < 4; ++i) probe().close_score();
  eval("update");
  ASSERT_EQ(probe().store().size(), 1u);
  EXPECT_EQ(eval(paths::TAB_BAR + ".t0.name cget -text"), "  春江花月夜（口琴独奏练习版）.txt  ");
}

TEST_F(TkLayout, LongTextsOfThePlayBarAndTheStatusLineEndInAnEllipsisAndMoveNoPane) {
  open();
  resize(1100, 700);
  const int editor = num("winfo width " + paths::EDITOR_PANE), preview = num("winfo width " + paths::PREVIEW_PANE);
  eval("grid " + paths::PLAY_BAR + " -row 2 -column 0 -columnspan 2 -sticky ew; update");
  for (const char* info : {"源 0:00–0:24 · 已转谱 24 秒", "谱面已修改，选段播放已停用（重新生成可恢复）", ""}) {
    eval(fmt::format("set _play_info_var {{{}}}; update", info));
    EXPECT_EQ(num("winfo width " + paths::EDITOR_PANE), editor) << info;
    EXPECT_EQ(num("winfo width " + paths::PREVIEW_PANE), preview) << info;
    const auto [r, b] = far_edge(paths::PLAY_BAR + ".info");
    EXPECT_LE(r, far_edge(paths::PLAY_BAR).first) << info;
  }
  // The segment's info and the reason reads whole at the window's minimum size; a longer
  // text ends in "…" and the variable keeps it whole.
  resize(numbra::gui::MIN_WIDTH, numbra::gui::MIN_HEIGHT);
  for (const char* info : {"源 0:00–0:24 · 已转谱 24 秒", "谱面已修改，选段播放已停用（重新生成可恢复）"}) {
    eval(fmt::format("set _play_info_var {{{}}}; update", info));
    EXPECT_EQ(eval(paths::PLAY_BAR + ".info cget -text"), info);
  }
  const std::string missing = "找不到源音频：/home/user/录音/" + std::string(80, 'x') + ".wav";
  eval(fmt::format("set _play_info_var {{{}}}; update", missing));
  const std::string shown = eval(paths::PLAY_BAR + ".info cget -text");
  EXPECT_EQ(shown.substr(shown.size() - 3), "…") << shown;
  EXPECT_LE(far_edge(paths::PLAY_BAR + ".info").first, far_edge(paths::PLAY_BAR).first);
  EXPECT_EQ(var("_play_info_var"), missing) << "the whole text stays";

  probe().set_status("已保存：" + std::string(200, 'x') + "/a.txt");
  eval("update");
  const std::string status = eval(paths::STATUS_TEXT + " cget -text");
  EXPECT_EQ(status.substr(status.size() - 3), "…");
  EXPECT_LE(far_edge(paths::STATUS_HINT).first, far_edge(".").first);
  EXPECT_EQ(eval(paths::STATUS_HINT + " cget -text"), var("status_hint_var"));
  shot("window-minimum-play-bar");
}

TEST_F(TkLayout, FitWindowShowsTheWholePage) {
  open();
  probe().zoom_fit();
  eval("update");
  const std::string c = paths::CANVAS;
  const std::vector<std::string> box = split(eval(c + " bbox score"));
  ASSERT_EQ(box.size(), 4u);
  EXPECT_LE(std::stoi(box[3]), num("winfo height " + c)) << "the page's foot is on the canvas";
  EXPECT_LE(std::stoi(box[2]), num("winfo width " + c));
}

// Actions that report an outcome and change the text or the fields themselves; the refresh
// that their change schedules runs after the 280 ms debounce.
TEST_F(TkLayout, AnOutcomeOutlivesTheRefreshItsOwnChangeScheduled) {
  open();
  // The debounce runs out and its refresh, drawn on the worker, lands.
  auto settle = [this] {
    eval("update; after 400; update");
    wait_for_refresh();
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    std::string status;
  } cases[] = {
      {"new score", [this] { probe().new_score(); }, "● 新建曲谱"},
      {"close", [this] { answer("yes"); probe().close_score(); }, "● 已关闭：未命名"},
      {"insert measure", [this] {
         eval(paths::TEXT + " mark set insert 1.2");
         app->note_edits().measure_insert_after();
       }, "● 已插入小节：0 0 0 0"},
      {"pitch step", [this] {
         app->note_edits().select_hit(&probe().preview().render().hits.front());
         app->note_edits().pitch_step(1);
       }, "● 升音：1 → 2"},
  };
  for (const Case& c : cases) {
    c.act();
    ASSERT_EQ(var("status_var"), c.status) << c.what;
    settle();
    EXPECT_FALSE(probe().refresh_pending()) << c.what;
    EXPECT_EQ(var("status_var"), c.status) << c.what << ": still shown after the debounce";
  }
  // The user's next change replaces it as before.
  app->tk().call({paths::TEXT, "insert", "end", " 5"});
  settle();
  EXPECT_NE(var("status_var"), "● 升音：1 → 2");
  EXPECT_NE(var("status_var").find(" 行 · 约 "), std::string::npos) << var("status_var");
}

}  // namespace
