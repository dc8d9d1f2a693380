// Builds the Tk window on a virtual display and drives its interpreter. Message boxes, the
// save dialog and the file manager are recording procedures that answer from a list.
#include "numbra/gui/app.h"
#include "numbra/gui/widget_paths.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "numbra/config/config.h"
#include "numbra/support/ending.h"
#include "numbra/support/errors.h"
#include "numbra/support/json.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/shell/status.h"
#include "tests/fixtures/test_support.h"
#include "tests/gui/tk_window_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace paths = numbra::gui::paths;
using numbra::app::Json;
using numbra::gui::NumbraApp;
using tk_window::read_file;
using tk_window::write_file;

// Every status shown, since the start-up step's first preview replaces earlier ones.
const char* const STATUS_LOG = R"TCL(
set ::status_log {}
trace add variable ::status_var write {apply {{args} {lappend ::status_log $::status_var}}}
)TCL";

class TkWindow : public tk_window::Fixture {
 protected:
  // Tests that write this file before open() feed it to start-up; later writes from the window
  // merge into it, so tests read it back as JSON.
  fs::path settings() const { return dir.path() / "settings.json"; }
  // The draft sits in its own autosave folder; one test replaces that folder with a plain file so
  // the write cannot succeed.
  fs::path draft() const { return dir.path() / "autosave" / "draft.json"; }

  // Builds the window and lets its deferred start-up step run.
  void open(bool run_startup = true) {
    // The status trace goes in right after the base builds the window and before any event runs,
    // so the deferred step's status, later replaced by the first preview, is still recorded in
    // ::status_log.
    Fixture::open(false);
    eval(STATUS_LOG);
    // Blocks for 200 ms, then processes pending events, which lets the deferred start-up step
    // fire. Tests that pass false queue a box answer first and run this same line themselves.
    if (run_startup) eval("after 200; update");
  }
  // Whether the status line showed this text at some point.
  bool shown(const std::string& status) {
    // The log list is fetched once and passed to call as a single argument, so it is never re-read
    // as a script; lsearch -exact returns -1 when no entry matches.
    return app->tk().call({"lsearch", "-exact", eval("set ::status_log"), status}) != "-1";
  }
  // The message boxes asked so far, each as its option list.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    // ::asked is the list kept by the recording message box procedure; each element is one call's
    // option list, returned here unparsed.
    const int n = std::stoi(eval("llength $::asked"));
    for (int i = 0; i < n; ++i) out.push_back(eval(fmt::format("lindex $::asked {}", i)));
    return out;
  }
  std::vector<std::string> chip_texts() {
    std::vector<std::string> out;
    // Chip labels come back in the frame's child order. The count changes when the harmonica chip
    // is added or removed, so tests compare whole lists.
    for (const std::string& w : split(eval("winfo children " + paths::CHIPS))) out.push_back(eval(w + " cget -text"));
    return out;
  }
  std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    // Splitting with Tcl's own llength and lindex keeps braced elements that contain spaces whole,
    // which splitting on blanks would not.
    const int n = std::stoi(app->tk().call({"llength", list}));
    for (int i = 0; i < n; ++i) out.push_back(app->tk().call({"lindex", list, std::to_string(i)}));
    return out;
  }
  std::vector<std::string> tab_texts() {
    std::vector<std::string> out;
    // Tab labels are named t0, t1 and so on, one per store document. Reading them by store size
    // assumes the bar was rebuilt for the current store.
    for (std::size_t i = 0; i < probe().store().size(); ++i)
      out.push_back(eval(fmt::format("{}.t{}.name cget -text", paths::TAB_BAR, i)));
    return out;
  }
  void type(const std::string& text) {
    // Goes through call, so the text is inserted literally. The update that follows runs the
    // bindings that mark the score dirty.
    app->tk().call({paths::TEXT, "insert", "end", text});
    eval("update");
  }
  std::string style_colour(const std::string& style, const std::string& option) {
    // Returns what the active theme configured for the style option, so colour checks follow theme
    // switches without reading widgets.
    return eval(fmt::format("ttk::style lookup {} {}", style, option));
  }
};

TEST_F(TkWindow, StartsWithOneCleanBlankTabAndDefaultTexts) {
  open();
  EXPECT_EQ(eval("wm title ."), "未命名曲谱 — Vellastro");
  EXPECT_EQ(var("file_title_var"), "未命名曲谱");
  // The first preview's summary has replaced whatever the start-up step showed. The STATUS_LOG
  // trace is what keeps the earlier texts.
  EXPECT_EQ(var("status_var"), "● 1 行 · 约 8 音 · 长图 9:16 · 标准 · 适应宽度") << "the first preview's summary";
  EXPECT_EQ(var("status_hint_var"), "Ctrl+S 保存 · 自动保存已开启");
  EXPECT_EQ(app->body_text(), "1 2 3 4 | 5 6 7 1\n");
  EXPECT_EQ(tab_texts(), (std::vector<std::string>{"  未命名  "}));
  EXPECT_EQ(eval("winfo exists " + paths::TAB_BAR + ".plus"), "1");
  EXPECT_EQ(chip_texts(), (std::vector<std::string>{"✓ 2小节", "— 拍号", "— 调", "已保存"}));
  EXPECT_TRUE(asked().empty()) << "no draft, no question";
  // ASSERT rather than EXPECT, because the next line dereferences the optional timer id.
  ASSERT_TRUE(probe().autosave_timer());
  EXPECT_TRUE(app->tk().pending(*probe().autosave_timer()));
  EXPECT_EQ(eval(paths::MENUBAR + " cget -background"), numbra::UI["panel"]);
  EXPECT_EQ(split(eval("winfo children " + paths::MENUBAR)).size(), 4u);

  // Typing marks the score unsaved at once: title, tab, chip.
  type("2");
  // One typed character is enough to add " *" to the window title, ahead of the separator.
  EXPECT_EQ(eval("wm title ."), "未命名曲谱 * — Vellastro");
  EXPECT_EQ(tab_texts(), (std::vector<std::string>{"  未命名 *  "}));
  EXPECT_EQ(chip_texts().back(), "未保存");
}

TEST_F(TkWindow, StatusLinePrefixHintAndErrorStyle) {
  open();
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {{"已删除小节", "● 已删除小节"}, {"● 新建曲谱", "● 新建曲谱"}, {"  已保存  ", "● 已保存"}, {"", ""}};
  for (const Case& c : cases) {
    probe().set_status(c.message);
    EXPECT_EQ(var("status_var"), c.shown) << c.message;
  }
  // The second argument is the error flag and the third is the hint; a later call that omits the
  // hint leaves the previous one in place.
  probe().set_status("x", false, "新提示");
  probe().set_status("y");
  EXPECT_EQ(var("status_hint_var"), "新提示") << "a status without a hint keeps the hint";
  // An explicit empty hint counts as a hint, so it clears the line.
  probe().set_status("z", false, "");
  EXPECT_EQ(var("status_hint_var"), "");

  const auto& ui = numbra::UI;
  // An error status switches the status frame, chip frame and both labels to the StatusError
  // styles, and paints every chip style in the danger colours.
  probe().set_status("保存失败", true);
  EXPECT_EQ(eval(paths::STATUS + " cget -style"), "StatusError.TFrame");
  EXPECT_EQ(eval(paths::CHIPS + " cget -style"), "StatusError.TFrame");
  EXPECT_EQ(eval(paths::STATUS_TEXT + " cget -style"), "StatusError.TLabel");
  EXPECT_EQ(eval(paths::STATUS_HINT + " cget -style"), "StatusError.TLabel");
  for (const char* style : {"ChipOk.TLabel", "ChipWarn.TLabel", "ChipInfo.TLabel"}) {
    EXPECT_EQ(style_colour(style, "-foreground"), ui["danger"]) << style;
    EXPECT_EQ(style_colour(style, "-background"), ui["danger_bg"]) << style;
  }
  EXPECT_EQ(style_colour("Chip.TLabel", "-foreground"), ui["muted"]);
  // The next non-error status puts the normal styles back, each chip kind with its own colour
  // again.
  probe().set_status("好了");
  EXPECT_EQ(eval(paths::STATUS + " cget -style"), "Status.TFrame");
  EXPECT_EQ(style_colour("ChipOk.TLabel", "-foreground"), ui["success"]);
  EXPECT_EQ(style_colour("ChipInfo.TLabel", "-background"), ui["panel"]);

  // The harmonica chip comes and goes; the labels follow.
  probe().update_status_chips(3, "4/4", 1, "C", true);
  EXPECT_EQ(chip_texts(), (std::vector<std::string>{"✓ 3小节", "⚠ 4/4拍", "♫ C调", "↑↓口琴", "已保存"}));
  probe().update_status_chips(3, "4/4", 0, "G", false, /*clear_score=*/true);
  EXPECT_EQ(chip_texts(), (std::vector<std::string>{"— 小节", "— 拍号", "♫ G调", "已保存"}));
}

TEST_F(TkWindow, PreferencesMergeIntoTheSettingsFileAndComeBack) {
  // This file mixes known keys, an unknown theme id, a nested object and a key the app never uses;
  // all except the theme must survive the app's writes.
  write_file(settings(), R"({"play_volume": 0.3, "pane_sizes": [500, 700], "ui_theme": "neon",
                            "annotation_mode": "delta", "audio": {"grid": 0.25}, "mine": [1, "x"]})");
  open();
  // The unknown theme id falls back to studio, and that fallback is what later gets written back
  // to the file.
  EXPECT_EQ(probe().ui_theme_id(), "studio") << "an unknown theme opens in studio";
  EXPECT_EQ(var("annotation_mode_var"), "三角洲");
  EXPECT_EQ(eval("winfo manager " + paths::SIDE_HARMONICA), "") << "the 琴型 row is hidden outside harmonica mode";

  // Setting the variable fires its write trace, which saves at once. The box shows a label, and
  // the file stores the id "loose".
  eval("set density_var 宽松");
  // One changed preference leaves the foreign keys, the nested audio object and the list in place:
  // the file is merged, not replaced.
  Json saved = numbra::json::loads(read_file(settings()));
  EXPECT_EQ(saved["density"], "loose");
  EXPECT_EQ(saved["ui_theme"], "studio");
  EXPECT_EQ(saved["play_volume"], 0.3);
  EXPECT_EQ(saved["pane_sizes"], Json::parse("[500, 700]"));
  EXPECT_EQ(saved["audio"], Json::parse(R"({"grid": 0.25})"));
  EXPECT_EQ(saved["mine"], Json::parse(R"([1, "x"])"));

  // Assigning the same zoom again writes nothing: a compacted file stays compact.
  write_file(settings(), saved.dump());
  const std::string compact = read_file(settings());
  // Assigning the variable its own value still fires the write trace; the save only happens when a
  // value actually changed.
  eval("set zoom_var [set zoom_var]");
  EXPECT_EQ(read_file(settings()), compact);

  // All nine keys written from the boxes, then read back by a new window.
  eval("set theme_var black; set page_var A4; set page_mode_var 分页; set annotation_mode_var {口琴 · 吹吸}");
  // Setting the variable alone runs no selection handler; the generated event does, and that
  // handler shows the harmonica row.
  eval("event generate " + paths::SIDE_ANNOTATION + " <<ComboboxSelected>>");
  EXPECT_NE(eval("winfo manager " + paths::SIDE_HARMONICA), "");
  eval("set harmonica_kind_var {复音 C（24 孔）}; set zoom_var 150%");
  probe().set_ui_theme("paper");
  saved = numbra::json::loads(read_file(settings()));
  const Json expected = Json::parse(R"({"ui_theme": "paper", "theme": "black", "page": "A4", "page_mode": "paged",
      "density": "loose", "annotation_mode": "harmonica", "harmonica": true, "harmonica_kind": "tremolo",
      "zoom": "150%"})");
  // Each key is checked on its own, so a failure names the key. Display labels such as 分页 are
  // stored as ids such as "paged".
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(saved[key], value) << key;
  EXPECT_EQ(saved["audio"], Json::parse(R"({"grid": 0.25})"));

  // Destroying the window and opening a new one without the start-up step tests only what reading
  // the settings file restores.
  app.reset();
  open(false);
  EXPECT_EQ(probe().ui_theme_id(), "paper");
  // Each box shows its display label again, rebuilt from the id stored in the file.
  for (auto [v, shown] : std::initializer_list<std::pair<const char*, const char*>>{
           {"theme_var", "black"}, {"page_var", "A4"}, {"page_mode_var", "分页"}, {"density_var", "宽松"},
           {"annotation_mode_var", "口琴 · 吹吸"}, {"harmonica_kind_var", "复音 C（24 孔）"}, {"zoom_var", "150%"}})
    EXPECT_EQ(var(v), shown) << v;
}

TEST_F(TkWindow, ThemeSwitchRecoloursStyledAndPlainWidgets) {
  open();
  // The settings window holds the grab, so the main window takes no input while it is open.
  probe().open_settings();
  EXPECT_EQ(eval("winfo exists " + paths::SETTINGS_WIN), "1");
  EXPECT_EQ(eval("grab current"), paths::SETTINGS_WIN);
  EXPECT_EQ(var("status_var"), "● 设置：可切换界面主题；页面设置里的选择也会记住");

  eval(paths::SETTINGS_WIN + ".body.card2.pick invoke");  // nocturne
  const numbra::TokenMap& night = numbra::theme_tokens("nocturne");
  EXPECT_EQ(probe().ui_theme_id(), "nocturne");
  EXPECT_EQ(var("status_var"), "● 界面主题：" + night["name"]);
  // ttk widgets follow the style colours, while plain Tk widgets (text, gutter, canvas, menus, the
  // settings toplevel) must each be reconfigured; the checks cover both kinds.
  EXPECT_EQ(style_colour("TFrame", "-background"), night["bg"]);
  EXPECT_EQ(style_colour("Sidebar.TFrame", "-background"), night["sidebar"]);
  EXPECT_EQ(style_colour("Accent.TButton", "-background"), night["accent"]);
  EXPECT_EQ(eval(paths::TEXT + " cget -background"), night["editor"]);
  EXPECT_EQ(eval(paths::TEXT + " cget -insertbackground"), night["accent"]);
  EXPECT_EQ(eval(paths::TEXT + " tag cget error -background"), night["danger_bg"]);
  EXPECT_EQ(eval(paths::GUTTER + " cget -background"), night["editor"]);
  EXPECT_EQ(eval(paths::CANVAS + " cget -background"), night["preview"]);
  // "paper" is the tag of the canvas item that draws the page, separate from the canvas
  // background.
  EXPECT_EQ(eval(paths::CANVAS + " itemcget paper -fill"), night["paper"]);
  EXPECT_EQ(eval(paths::PREVIEW_FRAME + " cget -highlightbackground"), night["line"]);
  EXPECT_EQ(eval(paths::MENUBAR + " cget -background"), night["panel"]);
  EXPECT_EQ(eval(paths::MENUBAR + ".m1 cget -activebackground"), night["accent_bg"]);
  EXPECT_EQ(eval(paths::SETTINGS_WIN + " cget -background"), night["bg"]);
  // Picking a theme card saves the choice to the settings file right away.
  EXPECT_EQ(numbra::json::loads(read_file(settings()))["ui_theme"], "nocturne");

  // The window's close request forgets it; the next open builds a new one.
  eval("eval [wm protocol " + paths::SETTINGS_WIN + " WM_DELETE_WINDOW]");
  EXPECT_EQ(eval("winfo exists " + paths::SETTINGS_WIN), "0");
  probe().open_settings();
  EXPECT_EQ(eval("winfo exists " + paths::SETTINGS_WIN), "1");
  // A rebuilt window reads the current theme into its radio variable rather than keeping a stale
  // pick.
  EXPECT_EQ(var("numbra_settings_theme"), "nocturne");
}

TEST_F(TkWindow, OpenSettingsRaisesTheOpenWindow) {
  open();
  // The keys go to the new window, wherever the pointer rests: its Escape closes it.
  eval("event generate . <Motion> -warp 1 -x 5 -y 5; focus -force " + paths::TEXT + "; update");
  probe().open_settings();
  eval("update");
  EXPECT_EQ(eval("winfo toplevel [focus]"), paths::SETTINGS_WIN);
  // Escape is sent to whatever widget has focus, which proves the binding covers the focused
  // widget inside the settings window.
  eval("event generate [focus] <Escape>");
  EXPECT_EQ(eval("winfo exists " + paths::SETTINGS_WIN), "0");
  probe().open_settings();
  eval(paths::SETTINGS_WIN + ".body.card1.pick invoke");
  // A second open while the window exists only raises it, so the radio variable keeps the pick
  // just made.
  probe().open_settings();
  EXPECT_EQ(var("numbra_settings_theme"), "paper") << "the open window was kept, not rebuilt";
  EXPECT_EQ(probe().ui_theme_id(), "paper");
}

TEST_F(TkWindow, TabsUpToTheLimitThenTheLimitBox) {
  open();
  // Four new scores plus the start-up tab reach the limit of five.
  for (int i = 0; i < 4; ++i) probe().new_score();
  EXPECT_EQ(probe().store().size(), 5u);
  EXPECT_EQ(var("status_var"), "● 新建曲谱");
  // With several tabs, the title shows the active position and the count.
  EXPECT_EQ(eval("wm title ."), "未命名曲谱 (5/5) — Vellastro");
  // At the limit the plus button is removed rather than disabled.
  EXPECT_EQ(eval("winfo exists " + paths::TAB_BAR + ".plus"), "0");
  EXPECT_EQ(eval(paths::TAB_BAR + ".t4.name cget -style"), "TabActive.TLabel");

  // Going through the Tcl command shows that the limit is enforced in the command, not only by the
  // missing button.
  eval("numbra::new_score");
  EXPECT_EQ(probe().store().size(), 5u);
  EXPECT_EQ(last_asked("-title"), "无法新建");
  EXPECT_EQ(last_asked("-message"), "最多同时打开 5 张简谱，请先关闭不需要的曲谱。");
  EXPECT_EQ(last_asked("-icon"), "warning");

  // Closing the clean tab left of the active one keeps the active document.
  probe().store().docs()[4]->title = "x";
  eval("set title_var 第五");
  answer("yes");
  // Even a clean tab asks for confirmation before it closes. Removing index 1 shifts the active
  // index from 4 to 3.
  eval("event generate " + paths::TAB_BAR + ".t1.x <Button-1>");
  EXPECT_EQ(last_asked("-message"), "确认关闭「未命名」？");
  EXPECT_EQ(probe().store().size(), 4u);
  EXPECT_EQ(probe().store().active_index(), 3);
  EXPECT_EQ(var("title_var"), "第五");
  EXPECT_EQ(var("status_var"), "● 已关闭：未命名");
  EXPECT_EQ(eval("winfo exists " + paths::TAB_BAR + ".plus"), "1");

  // Switching by a click on a tab label.
  eval("event generate " + paths::TAB_BAR + ".t0.name <Button-1>");
  EXPECT_EQ(probe().store().active_index(), 0);
  EXPECT_EQ(var("title_var"), "未命名");
  EXPECT_EQ(var("status_var"), "● 已切换：未命名");
  // Leaving tab 3 copied title_var over the stale "x" in its record.
  EXPECT_EQ(probe().store().docs()[3]->title, "第五") << "the left tab was flushed into its record";
}

TEST_F(TkWindow, ClosingADirtyTabAsksAndAKeptSaveDialogKeepsIt) {
  open();
  type("5");
  // Cancel keeps the tab and its typed text.
  answer("cancel");
  probe().close_score();
  EXPECT_EQ(last_asked("-message"), "「未命名」尚未保存，是否先保存？\n\n是：保存后关闭\n否：不保存直接关闭\n取消：不关闭");
  EXPECT_EQ(app->body_text(), "1 2 3 4 | 5 6 7 1\n5");
  answer("yes");
  // One empty answer makes the recording save dialog return nothing, the same as a cancelled file
  // dialog.
  eval("set ::save_answers {{}}");
  probe().close_score();
  EXPECT_TRUE(probe().is_dirty()) << "the cancelled save dialog keeps the tab";
  // No closes without saving. Closing the only tab leaves a fresh blank one in its place.
  answer("no");
  probe().close_score();
  EXPECT_EQ(probe().store().size(), 1u);
  EXPECT_EQ(app->body_text(), "1 2 3 4 | 5 6 7 1\n") << "the last tab becomes a clean blank one";
  EXPECT_FALSE(probe().is_dirty());
  EXPECT_FALSE(fs::exists(draft())) << "nothing unsaved, no draft";
}

TEST_F(TkWindow, RecoversAMultiTabDraft) {
  const fs::path kept = dir.path() / "kept.txt";
  // A real file on disk, so a draft entry that points at it keeps its source file on recovery.
  write_file(kept, "留\n\n1 2\n");
  Json docs = Json::array();
  docs.push_back(Json::parse(R"({"title": "甲", "body": "1 1 1 1", "dirty": true})"));
  // A bare number instead of an object: it must be skipped.
  docs.push_back(7);
  // The body is not text, so this entry is skipped as well.
  docs.push_back(Json::parse(R"({"title": "无谱", "body": 5})"));
  docs.push_back(Json{{"title", "乙"}, {"body", "2 2"}, {"dirty", false}, {"source_file", kept.string()}});
  // The source path does not exist, so the entry comes back without a file.
  docs.push_back(Json::parse(R"({"title": "丙", "body": "3", "source_file": "/nowhere/gone.txt"})"));
  docs.push_back(Json::parse(R"({"title": "丁", "body": "4"})"));
  docs.push_back(Json::parse(R"({"title": "戊", "body": "5"})"));
  // active_index points at the entry with the numeric body, which will be skipped.
  Json d = {{"version", 4}, {"saved_at", "2026-12-01 08:00:00"}, {"active_index", 2}, {"documents", docs}};
  write_file(draft(), d.dump());

  open(false);
  answer("yes");
  eval("after 200; update");
  EXPECT_EQ(last_asked("-title"), "恢复草稿");
  // The question counts all seven entries, names the first four titles including skipped ones, and
  // explains that only the first five are taken.
  EXPECT_EQ(last_asked("-message"),
            "检测到未保存草稿（7 份曲谱）\n\n曲名：甲、无谱、乙、丙\n时间：2026-12-01 08:00:00\n\n"
            "一次最多打开 5 份：先恢复前 5 份，其余 2 份留到下次启动再恢复。\n\n是否恢复？");
  // Of the first five entries, two are skipped, so three tabs open: 甲, 乙 and 丙.
  ASSERT_EQ(probe().store().size(), 3u) << "non-objects and text-less bodies are skipped, only five entries read";
  // The two the tabs could not take wait in a draft of their own for the next start.
  const fs::path rest = dir.path() / "autosave" / "draft-2.json";
  ASSERT_TRUE(fs::exists(rest));
  const Json aside = Json::parse(read_file(rest));
  EXPECT_EQ(aside["documents"].size(), 2u);
  EXPECT_EQ(aside["documents"][0]["title"], "丁");
  EXPECT_EQ(probe().store().active_index(), 0) << "the active entry was skipped: the first tab is active";
  EXPECT_TRUE(shown("● 已恢复草稿（2026-12-01 08:00:00，3 份）"));
  // 乙 came from an existing file marked clean, so its tab shows the file name without a star.
  EXPECT_EQ(tab_texts(), (std::vector<std::string>{"  甲 *  ", "  kept.txt  ", "  丙 *  "}));
  EXPECT_EQ(app->body_text(), "1 1 1 1");
  EXPECT_FALSE(probe().store().docs()[2]->source_file) << "a missing file comes back without a file";
  EXPECT_EQ(eval("wm title ."), "未命名曲谱 * (1/3) — Vellastro");
}

// Escape or the close button on the recovery question puts it off: the draft stays for the
// next start, unlike the explicit No.
TEST_F(TkWindow, PuttingOffTheDraftQuestionKeepsTheDraft) {
  // A minimal multi-document draft; its exact text is compared later to prove it was left
  // untouched.
  const std::string text = R"({"version": 4, "documents": [{"title": "x", "body": "1 2"}]})";
  write_file(draft(), text);
  open(false);
  // Swaps the recording procedure for Tk's real message box, so the dialog can be dismissed with
  // Escape or a close request.
  eval("proc tk_messageBox {args} { ::tk::MessageBox {*}$args }");
  for (const char* how : {"event generate .__tk__messagebox <Escape>", "eval [wm protocol .__tk__messagebox WM_DELETE_WINDOW]"}) {
    // Scheduled at 400 ms, this fires while the modal box started by the 200 ms start-up step is
    // waiting. The doubled braces are fmt's escapes for literal braces.
    eval(fmt::format("after 400 {{{}}}", how));
    eval("after 200; update");
    EXPECT_FALSE(shown("● 已忽略草稿")) << how;
    EXPECT_TRUE(shown("● 草稿已保留，下次启动时再询问是否恢复")) << how;
    EXPECT_EQ(read_file(draft()), text) << how;
    EXPECT_EQ(probe().store().size(), 1u);
    // After the Escape pass, the window is rebuilt and the real box reinstalled, so the
    // close-request pass meets a fresh question.
    if (std::string(how).rfind("event", 0) == 0) {
      app.reset();
      open(false);
      eval("proc tk_messageBox {args} { ::tk::MessageBox {*}$args }");
    }
  }
}

// Typing while the recovery question waits redraws the preview from inside the question:
// every procedure that drawing calls exists by then, and the preview scrolls afterwards.
TEST_F(TkWindow, TypingWhileTheDraftQuestionWaitsKeepsThePreviewWhole) {
  write_file(draft(), R"({"version": 4, "documents": [{"title": "x", "body": "1 2"}]})");
  open(false);
  // Background errors are collected into ::bg instead of being shown, so any error from the
  // preview redraw is visible to the test.
  eval("set ::bg {}; proc bgerror {msg} { lappend ::bg $msg }");
  eval("proc tk_messageBox {args} { ::tk::MessageBox {*}$args }");
  // At 300 ms, text is inserted while the question waits; at 1500 ms, the box is dismissed with
  // Escape. Both are queued before the wait begins.
  eval(fmt::format("after 300 {{{0} insert end {{\n1 2 3 4 | 5 6 7 1 |}}}}; "
                   "after 1500 {{event generate .__tk__messagebox <Escape>}}",
                   paths::TEXT));
  eval("after 200; update");
  EXPECT_EQ(eval("set ::bg"), "");
  // The refresh triggered by the typing may still be pending after the box closes; this waits for
  // it before checking again.
  wait_for_refresh();
  eval("update");
  EXPECT_EQ(eval("set ::bg"), "");
  // An empty result means no command was created under the ::tk namespace while the dialog ran.
  EXPECT_EQ(eval("info commands ::tk::numbra::*"), "") << "a command made inside the question's wait";
  // Scrolling the canvas runs the preview's scroll handling; it too must raise no background
  // error.
  eval(paths::CANVAS + " yview moveto 0.3; update");
  EXPECT_EQ(eval("set ::bg"), "");
}

// What start-up found damaged is said on the status line, as an error that outlives the
// first preview: a draft set aside with what could be read of it, and a settings file.
TEST_F(TkWindow, StartUpSaysWhatItFoundDamaged) {
  const std::string whole =
      R"({"version": 4, "active_index": 0, "documents": [{"title": "甲", "body": "1 2"}, {"title": "乙", "body": "3 4"}]})";
  // Cutting just before the second title leaves truncated JSON in which only the first document is
  // complete.
  const std::string cut = whole.substr(0, whole.find("乙"));
  write_file(draft(), cut);
  // A settings file cut off mid-value, so it cannot be parsed.
  write_file(settings(), "{\"page\": ");
  open(false);
  answer("yes");
  eval("after 200; update");
  EXPECT_EQ(app->body_text(), "1 2");
  // Waiting past the first preview shows that the error status, both findings joined with " · ",
  // is not replaced.
  eval("after 600; update");
  EXPECT_EQ(var("status_var"),
            "● 草稿文件已损坏，已另存为 draft.json.bad；能读出的 1 份已恢复 · 设置文件已损坏，现用默认设置；原文件保存时另存为 .bad 文件");
  EXPECT_TRUE(probe().status_is_error());
  // The damaged draft is moved aside byte for byte before anything else is written.
  EXPECT_EQ(read_file(draft().string() + ".bad"), cut);
}

TEST_F(TkWindow, IgnoringADraftDeletesItAndAnOldDraftRestoresDirty) {
  // An old single-document draft, without a documents list; the bpm value is padded with blanks.
  write_file(draft(), R"({"title": "旧", "body": "6 6", "bpm": " 96 ", "time_signature": "3/4"})");
  open(false);
  // No on the recovery question deletes the draft file.
  answer("no");
  eval("after 200; update");
  EXPECT_TRUE(shown("● 已忽略草稿"));
  EXPECT_FALSE(fs::exists(draft()));
  app.reset();

  // Same old format with saved_at, so the question can show a time.
  write_file(draft(), R"({"title": "旧", "body": "6 6", "bpm": "96", "time_signature": "3/4", "saved_at": "昨天"})");
  open(false);
  answer("yes");
  eval("after 200; update");
  // A single-document question also shows the source file line, here the wording for a score never
  // saved to a file.
  EXPECT_EQ(last_asked("-message"),
            "检测到未保存草稿\n\n曲名：旧\n时间：昨天\n原文件：（尚未保存到文件）\n\n是否恢复？");
  EXPECT_EQ(var("title_var"), "旧");
  // The padded bpm from the first draft never reached the window; this draft's "96" fills the box
  // as it stands.
  EXPECT_EQ(var("bpm_var"), "96");
  EXPECT_EQ(var("time_var"), "3/4");
  EXPECT_EQ(app->body_text(), "6 6");
  // Recovered old-format content comes back marked dirty.
  EXPECT_TRUE(probe().is_dirty());
  EXPECT_TRUE(shown("● 已恢复草稿（昨天）"));
}

// The watcher of a termination signal (SIGTERM, SIGHUP) asks the window for its drafts before
// the process ends: written on the window's own thread, forced, even before the next tick.
TEST_F(TkWindow, AnEndingSignalWritesTheDraftsFirst) {
  open();
  type("7");
  // No tick has run yet, so the draft can only come from the end work.
  ASSERT_FALSE(fs::exists(draft()));
  std::atomic<bool> finished{false}, in_time{false};
  // run_end_work blocks the watcher thread until the window's work is done or the limit passes,
  // and returns whether the work finished in time.
  std::thread watcher([&] {
    in_time = numbra::ending::run_end_work(std::chrono::seconds(5));
    finished = true;
  });
  // The draft is written on the window's thread, so the main thread must keep processing events:
  // 600 rounds of 10 ms outlast the 5 second limit.
  for (int i = 0; i < 600 && !finished; ++i) eval("after 10; update");
  watcher.join();
  EXPECT_TRUE(in_time);
  ASSERT_TRUE(fs::exists(draft()));
  const Json saved = Json::parse(read_file(draft()));
  EXPECT_EQ(saved["documents"][0]["dirty"], true);
  EXPECT_NE(saved["documents"][0]["body"].get<std::string>().find('7'), std::string::npos);
  app.reset();
  // A window gone is no longer waited for.
  EXPECT_TRUE(numbra::ending::run_end_work(std::chrono::milliseconds(100)));
}

TEST_F(TkWindow, AutosaveTickWritesTheDraftAndKeepsOneSuffix) {
  open();
  // With nothing dirty, the tick writes no draft.
  probe().autosave_tick();
  EXPECT_FALSE(fs::exists(draft())) << "nothing dirty, nothing written";
  type("7");
  // A status set before the tick lets the check show that the tick appends its suffix instead of
  // replacing the text.
  probe().set_status("新建曲谱");
  probe().autosave_tick();
  ASSERT_TRUE(fs::exists(draft()));
  EXPECT_EQ(var("status_var"), "● 新建曲谱 · ✓ 草稿已自动保存");
  // A second tick does not append the suffix again.
  probe().autosave_tick();
  EXPECT_EQ(var("status_var"), "● 新建曲谱 · ✓ 草稿已自动保存");
  EXPECT_TRUE(app->tk().pending(*probe().autosave_timer())) << "every tick schedules the next";
  // The error status is set before typing, so the tick that follows must leave it as it is.
  probe().set_status("导出失败", true);
  type("1");
  probe().autosave_tick();
  EXPECT_EQ(var("status_var"), "● 导出失败") << "an error status is left alone";
  Json saved = numbra::json::loads(read_file(draft()));
  // "7" and then "1" were typed at the end, which gives the final line "71".
  EXPECT_EQ(saved["documents"][0]["body"], "1 2 3 4 | 5 6 7 1\n71");
}

// A draft that cannot be written is reported once, without a box, holds against refreshes
// and ends with the next write that works.
TEST_F(TkWindow, AFailedAutosaveIsReportedUntilAWriteWorks) {
  open();
  const fs::path folder = draft().parent_path();
  fs::remove_all(folder);
  std::ofstream(folder) << "x";  // the autosave folder is a file now
  // The failure status is a shared constant; the window adds the same dot prefix as for any other
  // status.
  const std::string failed = "● " + std::string(numbra::shell::AUTOSAVE_FAILED_STATUS);
  // The box count before the failures; no box may be added by them.
  const int boxes = asked_count();
  for (const char* typed : {"7", "8"}) {
    type(typed);
    probe().autosave_tick();
    EXPECT_EQ(var("status_var"), failed);
    EXPECT_TRUE(probe().status_is_error());
    // An immediate preview refresh would normally replace the status; the failure must survive it.
    probe().refresh_now();
    EXPECT_EQ(var("status_var"), failed) << "a refresh leaves the failure readable";
  }
  EXPECT_EQ(asked_count(), boxes);
  // Turning the folder back into a directory lets the next tick's write succeed.
  fs::remove(folder);
  fs::create_directories(folder);
  probe().autosave_tick();
  EXPECT_TRUE(fs::exists(draft()));
  // The "8" typed meanwhile is a score error the failure held back: it shows again.
  EXPECT_TRUE(var("status_var").starts_with("● 1 处错误")) << var("status_var");
  EXPECT_TRUE(probe().status_is_error());
}

// A fixture for the close request, which must deal with several unsaved tabs at once.
class QuitFlow : public TkWindow {
 protected:
  // Two dirty tabs, the second active.
  void two_dirty_tabs() {
    open();
    type("1");
    // The first tab is already dirty when the second opens, so both are unsaved when the tests
    // close the window.
    probe().new_score();
    eval("set title_var 第二");
    type("2");
  }
};

TEST_F(QuitFlow, CancelKeepsTheWindow) {
  two_dirty_tabs();
  answer("cancel");
  // on_close is the handler the window's close request runs; Cancel must leave the window alive.
  probe().on_close();
  EXPECT_FALSE(app->destroyed());
  EXPECT_EQ(last_asked("-title"), "退出");
  EXPECT_EQ(last_asked("-message"),
            "有 2 份曲谱尚未保存：\n未命名、第二\n\n是：逐份保存后退出\n否：不保存并退出（可稍后从草稿恢复）\n取消：不退出");
  // Preferences go to the settings file even though the close is cancelled, because they are saved
  // before the question.
  EXPECT_TRUE(fs::exists(settings())) << "preferences are saved before asking";
}

TEST_F(QuitFlow, NoWritesTheDraftAndQuits) {
  two_dirty_tabs();
  answer("no");
  probe().on_close();
  // No writes both dirty tabs into one draft, in tab order, and destroys the window.
  EXPECT_TRUE(app->destroyed());
  Json saved = numbra::json::loads(read_file(draft()));
  ASSERT_EQ(saved["documents"].size(), 2u);
  EXPECT_EQ(saved["documents"][1]["title"], "第二");
}

TEST_F(QuitFlow, YesSavesEachTabInOrderAndStopsAtACancelledDialog) {
  two_dirty_tabs();
  const std::string first = (dir.path() / "a.txt").string();
  answer("yes");
  // The recording save dialog answers from this list in order: a path for the first tab, then an
  // empty answer, which cancels the second.
  app->tk().call({"set", "::save_answers", numbra::gui::tcl_list({first, ""})});
  probe().on_close();
  EXPECT_FALSE(app->destroyed()) << "the second save dialog was cancelled";
  // The tab whose dialog was cancelled is the active one, so the user is left at the tab still
  // unsaved.
  EXPECT_EQ(probe().store().active_index(), 1);
  EXPECT_TRUE(fs::exists(first));

  const std::string second = (dir.path() / "b.txt").string();
  answer("yes");
  app->tk().call({"set", "::save_answers", numbra::gui::tcl_list({second})});
  probe().on_close();
  EXPECT_TRUE(app->destroyed());
  // The saved file holds the title line, a blank line, the body, and a trailing newline.
  EXPECT_EQ(read_file(second), "第二\n\n1 2 3 4 | 5 6 7 1\n2\n");
  // Once every tab is saved, the draft is deleted.
  EXPECT_FALSE(fs::exists(draft()));
}

TEST_F(QuitFlow, NothingDirtyDeletesTheDraftWithoutAsking) {
  write_file(draft(), R"({"documents": [{"title": "x", "body": "1"}]})");
  open(false);
  answer("no");
  eval("after 200; update");
  // The count after start-up's own question; the close must add none.
  const std::size_t before = asked().size();
  probe().on_close();
  EXPECT_TRUE(app->destroyed());
  EXPECT_EQ(asked().size(), before);
  EXPECT_FALSE(fs::exists(draft()));
}

TEST_F(TkWindow, WarningsFromAWorkerReachTheHintOnTheGuiThread) {
  // Each window attaches one log handler, so counting before and after shows attach and detach.
  const std::size_t handlers_before = numbra::log_handlers().size();
  open();
  EXPECT_EQ(numbra::log_handlers().size(), handlers_before + 1);
  // Records logged off the GUI thread are queued; the hint changes only once the interpreter
  // processes events.
  std::thread worker([] {
    numbra::audio_logger()->warn("解码失败：{}", "a.mp3");
    numbra::logger()->info("读取缓存");
  });
  worker.join();
  EXPECT_EQ(var("status_hint_var"), "Ctrl+S 保存 · 自动保存已开启") << "nothing is touched off the GUI thread";
  eval("update");
  // The warning reached the hint, but the info record logged after it did not replace it.
  EXPECT_EQ(var("status_hint_var"), "WARNING：解码失败：a.mp3");

  // The tab bar's rebuild destroys child widgets; the handler stays.
  probe().new_score();
  numbra::logger()->error("设置存不下来：{}", "/x");
  EXPECT_EQ(var("status_hint_var"), "ERROR：设置存不下来：/x") << "a GUI-thread record shows at once";
  // Info-level records never replace the hint.
  numbra::logger()->info("只是消息");
  EXPECT_EQ(var("status_hint_var"), "ERROR：设置存不下来：/x");

  answer("no");
  // No closes without saving, and destroying the window detaches its log handler.
  probe().on_close();
  EXPECT_EQ(numbra::log_handlers().size(), handlers_before) << "destroying the window detaches the handler";
  numbra::logger()->warn("after");  // must not reach a destroyed window
}

TEST_F(TkWindow, SidebarToggleAndFolderItems) {
  open();
  // Hiding removes the panel from the grid and sets the column's minimum size to zero, so the
  // space is given back.
  probe().toggle_sidebar();
  EXPECT_EQ(eval("winfo manager " + paths::SIDE_PANEL), "");
  EXPECT_EQ(eval("grid columnconfigure " + paths::WORKSPACE + " 0 -minsize"), "0");
  probe().toggle_sidebar();
  EXPECT_EQ(eval("winfo manager " + paths::SIDE_PANEL), "grid");
  EXPECT_EQ(eval("grid columnconfigure " + paths::WORKSPACE + " 0 -minsize"), "220");

  // focus_preview refreshes the preview and tells how notes can be edited from the keyboard.
  probe().focus_preview();
  EXPECT_EQ(var("status_var"), "● 预览已刷新 · 点击音符可用方向键改音高");

  // "退出" in the File menu is the close request.
  const std::string file_menu = paths::MENUBAR + ".m1";
  EXPECT_EQ(eval(file_menu + " entrycget 0 -label"), "新建");
  EXPECT_EQ(eval(file_menu + " entrycget 11 -label"), "退出");
  // Entry 11 runs the same script as the window manager's close request, so both paths go through
  // one handler.
  EXPECT_EQ(eval(file_menu + " entrycget 11 -command"), eval("wm protocol . WM_DELETE_WINDOW"));
  // Entry 8 opens the score folder; the recording file-manager procedure appends each path it is
  // given to ::opened.
  eval(file_menu + " invoke 8");
  EXPECT_EQ(eval("lindex $::opened 0"), numbra::score_dir().string());
  // A system without xdg-open: the status line says so, in the window's words, with the
  // folder to go to by hand.
  eval("proc numbra::open_in_file_manager {path} { error {couldn't execute \"xdg-open\": no such file or directory} }");
  // Entry 9 targets the image folder; the status names that folder so it can be opened by hand.
  eval(file_menu + " invoke 9");
  EXPECT_EQ(var("status_var"), "● 没能在文件管理器里打开文件夹（系统里没有可用的 xdg-open）：" + numbra::image_dir().string());
}

TEST_F(TkWindow, AnExceptionInACallbackIsLoggedWithItsStack) {
  open();
  // Registers a C++ command that always throws, to check how Tk callbacks report exceptions.
  app->tk().command("numbra::test_throw", [](const numbra::gui::Args&) -> std::string {
    throw numbra::ValueError("故意抛出的错误");
  });
  // A ring buffer of eight records is attached only around the single call, so it catches that
  // call's records alone.
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  numbra::add_log_handler(log);
  eval("numbra::test_throw");
  numbra::remove_log_handler(log);
  const auto records = log->last_raw();
  // Exactly one record: the exception is logged once, not once per layer.
  ASSERT_EQ(records.size(), 1u);
  const std::string text(records[0].payload.data(), records[0].payload.size());
  // The record's first line names the command and the message; the lines after it hold the stack,
  // including the exception type.
  EXPECT_TRUE(text.starts_with("Tk 回调出错（numbra::test_throw）：故意抛出的错误\n")) << text;
  EXPECT_NE(text.find("ValueError: 故意抛出的错误"), std::string::npos) << text;
  // The one-line status hint shows the record's first line; the log keeps the stack.
  EXPECT_EQ(var("status_hint_var"), "ERROR：Tk 回调出错（numbra::test_throw）：故意抛出的错误");
  // A Tcl call after the throw shows the interpreter was not left broken by the exception.
  eval("set ::alive 1");  // the interpreter still answers
}

}  // namespace
