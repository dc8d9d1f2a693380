// The Tk window's audio line on a virtual display: drops, the analysis and draft dialogs
// over generated recordings and the stub keyvane engine, the cache clear, draft insertion
// and the segment play bar (SDL's dummy output). Message boxes are recording procedures.
#include <tcl.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "numbra/app/documents.h"
#include "numbra/app/playback.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/audio/analysis/service.h"
#include "numbra/audio/audio.h"
#include "numbra/config/config.h"
#include "numbra/gui/analysis_dialog.h"
#include "numbra/gui/draft_dialog.h"
#include "numbra/gui/app.h"
#include "numbra/gui/audio_internal.h"
#include "numbra/gui/segment_bar.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/gui/work_area.h"
#include "numbra/shell/audio_results.h"
#include "numbra/support/json.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/xdnd_drag.h"
#include "tests/gui/tk_window_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace paths = numbra::gui::paths;
using numbra::app::Json;
using numbra::gui::NumbraApp;
using test_support::ScopedEnv;

// A gate the scripted analyses wait on; it ignores the cancel request on purpose, like a
// decode that must finish first.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> finished{false};
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return open; });
  }
};

class TkAudio : public tk_window::Fixture {
 protected:
  TkAudio() : Fixture("user") {}

  ScopedEnv cache_dir{"NUMBRA_AUDIO_CACHE_DIR", (dir.path() / "cache").string()};
  ScopedEnv engine{"NUMBRA_KEYVANE_ENGINE", KEYVANE_STUB};
  ScopedEnv reply{"KEYVANE_STUB_REPLY", (dir.path() / "reply.json").string()};
  ScopedEnv sdl{"SDL_AUDIODRIVER", "dummy"};
  numbra::gui::AudioJobMakers saved_makers = numbra::gui::audio_job_makers();
  std::function<bool()> saved_probe = numbra::gui::audio_components_probe();

  void SetUp() override {
    fs::create_directories(dir.path() / "user");
    // The stub engine, whatever else is installed.
    std::ofstream(dir.path() / "user" / "settings.json") << R"({"audio": {"engine": "keyvane"}})";
    Json r;
    r["version"] = 1;
    r["notes"] = Json::array();
    const int melody[] = {60, 60, 67, 67, 69, 69, 67, 65, 65, 64, 64, 62, 62, 60};
    for (int i = 0; i < 14; ++i)
      r["notes"].push_back({{"onset", 0.5 * i}, {"offset", 0.5 * i + 0.45}, {"midi", melody[i]},
                            {"velocity", 90}, {"confidence", 0.9}});
    std::ofstream(dir.path() / "reply.json") << r.dump();
  }
  void TearDown() override {
    app.reset();
    numbra::gui::audio_job_makers() = saved_makers;
    numbra::gui::audio_components_probe() = saved_probe;
  }

  // Runs the event loop until the condition holds (a generous cap keeps a broken build
  // from hanging the suite; nothing here measures speed).
  bool pump_until(const std::function<bool()>& done, double cap_seconds = 60.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(cap_seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string song(const std::string& name) {
    const fs::path p = dir.path() / name;
    synth::write_wav(p.string(), synth::song({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 3, 120.0, 4));
    return p.string();
  }
  std::string drop(const std::vector<std::string>& paths) {
    return app->tk().call({"numbra::on_drop", numbra::gui::tcl_list(paths)});
  }
  std::string dlg() { return app->audio_line().dialog()->window(); }
  std::string dvar(const std::string& key) {
    return var(fmt::format("numbra_ad{}({})", dlg().substr(std::string(".audio").size()), key));
  }
  // Key events go to the focus window, as a user's would.
  void press_escape(const std::string& w) {
    eval(fmt::format("focus -force {0}; update; event generate {0} <Escape>", w));
  }
  std::string widget(const std::string& w, const std::string& option) { return eval(w + " cget " + option); }
  bool analysed() { return app->audio_line().dialog() && !app->audio_line().dialog()->is_running(); }

  // Analysis by a function that waits on the gate.
  std::shared_ptr<Gate> gated_analysis() {
    auto gate = std::make_shared<Gate>();
    numbra::gui::audio_job_makers().analysis = [gate](const std::string& path, const numbra::audio::AnalysisOptions& o,
                                                      bool) {
      return std::make_unique<numbra::audio::AudioJob>(
          path, numbra::audio::AudioJob::Params{
                    .options = o,
                    .analyzer = [gate](const std::string& p, const numbra::audio::AnalysisOptions& opts,
                                       const numbra::audio::ProgressFn& progress, const numbra::audio::Event&) {
                      progress("解码", 0.05);
                      gate->wait();
                      auto a = numbra::audio::analyze_file(p, opts);
                      gate->finished = true;
                      return a;
                    }});
    };
    return gate;
  }
};

TEST_F(TkAudio, DropsAreSplitAsTclListsRefusedOrOpenedOneDialogAtATime) {
  open();
  ASSERT_EQ(eval("info commands numbra::on_drop"), "::numbra::on_drop") << "tkdnd registration";
  for (const std::string& w : {std::string("."), paths::TEXT, paths::CANVAS})
    EXPECT_EQ(eval(fmt::format("bind {} <<Drop>>", w)), "numbra::on_drop %D") << w;
  EXPECT_EQ(eval("numbra::on_drop_hover 1"), "copy");
  const std::string a_txt = (dir.path() / "a.txt").string();
  std::ofstream(a_txt) << "x";
  EXPECT_EQ(drop({a_txt, dir.path().string() + "/"}), "copy");
  EXPECT_EQ(var("status_var"), "● 拖进来的不是支持的音频：a.txt（支持 wav、mp3、flac、ogg、m4a、aac）");
  EXPECT_TRUE(probe().status_is_error());
  drop({});
  EXPECT_EQ(var("status_var"), "● 拖进来的不是支持的音频：（空）（支持 wav、mp3、flac、ogg、m4a、aac）");
  EXPECT_FALSE(app->audio_line().dialog());

  // A blank in the name arrives braced; the first usable recording wins.
  auto gate = gated_analysis();
  const std::string first = song("b c.WAV");
  const std::string second = song("d.wav");
  drop({a_txt, first, second});
  ASSERT_TRUE(app->audio_line().dialog());
  EXPECT_EQ(app->audio_line().dialog()->path(), first);
  EXPECT_EQ(var("status_var"), "● 正在分析：b c.WAV");
  EXPECT_EQ(eval("wm title " + dlg()), "音频分析 — b c.WAV");

  // While it analyses a second file is refused and the first dialog stays.
  const std::string w1 = dlg();
  drop({second});
  EXPECT_EQ(dlg(), w1);
  EXPECT_EQ(var("status_var"), "● 正在分析，请稍候…");

  gate->release();
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  drop({second});
  EXPECT_EQ(eval("winfo exists " + w1), "0") << "the idle dialog is replaced";
  EXPECT_EQ(app->audio_line().dialog()->path(), second);

  eval("numbra::on_drop_hover 1");
  EXPECT_EQ(var("status_hint_var"), "松开鼠标即可分析这段音频");
  eval("numbra::on_drop_hover 0");
  EXPECT_EQ(var("status_hint_var"), "");
}

// A recording dragged from another program, whose drag source ends as soon as it has sent
// the drop (a script, a file manager that closes) or even before the drop arrives: the window
// stays, with what was typed, and the drop opens the analysis dialog every time.
TEST_F(TkAudio, ADropWhoseSourceEndsAtOnceOpensTheDialog) {
  open();
  eval(fmt::format("{0} insert end {{\n1 2 3 4 |}}; update", paths::TEXT));
  const std::string typed = eval(fmt::format("{} get 1.0 end-1c", paths::TEXT));
  const std::string path = song("拖入 曲.wav");
  const int x = std::stoi(eval(fmt::format("expr {{[winfo rootx {0}] + [winfo width {0}] / 2}}", paths::TEXT)));
  const int y = std::stoi(eval(fmt::format("expr {{[winfo rooty {0}] + [winfo height {0}] / 2}}", paths::TEXT)));
  // Every status shown, since the analysis may report its own soon after.
  eval("set ::shown {}; trace add variable ::status_var write {apply {{args} {lappend ::shown $::status_var}}}");
  auto was_shown = [&](const std::string& status) {
    return eval("lsearch -exact $::shown " + numbra::gui::tcl_quote(status)) != "-1";
  };
  for (const std::string mode : {"gone", "exit", "stay"})
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(mode + " " + std::to_string(round));
      app->audio_line().close_dialog();
      probe().set_status("就绪");
      eval("set ::shown {}");
      xdnd_drag::Drag drag = xdnd_drag::start(XDND_SOURCE, x, y, mode, {path});
      ASSERT_TRUE(pump_until([&] { return xdnd_drag::ended(drag) && app->audio_line().dialog(); }, 20))
          << var("status_var");
      EXPECT_EQ(*drag.exit_code, 0) << "the window answered the drag";
      EXPECT_EQ(app->audio_line().dialog()->path(), path);
      EXPECT_TRUE(was_shown("● 正在分析：拖入 曲.wav")) << eval("set ::shown");
      // The drop's answer to the source, gone by now, comes back as an X error.
      pump_until([] { return false; }, 0.3);
      ASSERT_EQ(eval("winfo exists ."), "1");
    }
  EXPECT_EQ(eval(fmt::format("{} get 1.0 end-1c", paths::TEXT)), typed);

  // A source that never hands its files over: the drop says why nothing opens.
  app->audio_line().close_dialog();
  probe().set_status("就绪");
  eval("set ::shown {}");
  xdnd_drag::Drag mute = xdnd_drag::start(XDND_SOURCE, x, y, "mute", {path});
  const std::string unreadable = "● " + std::string(numbra::shell::DROP_UNREADABLE);
  ASSERT_TRUE(pump_until([&] { return xdnd_drag::ended(mute) && was_shown(unreadable); }, 20)) << eval("set ::shown");
  EXPECT_FALSE(app->audio_line().dialog());
}

TEST_F(TkAudio, AnalysisFillsTheCardAndTheHeader) {
  open();
  const std::string path = song("月亮.wav");
  drop({path});
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  const std::string r = dlg() + ".root";
  EXPECT_EQ(dvar("phase"), "分析完成");
  EXPECT_EQ(dvar("key"), "C 大调");
  EXPECT_EQ(dvar("bpm"), "120");
  EXPECT_EQ(dvar("metre"), "4/4");
  EXPECT_EQ(dvar("end"), "0:24") << "the whole-file result fills the empty end";
  EXPECT_EQ(widget(r + ".card.keynote", "-text").rfind("1=C · 整体置信度 ", 0), 0u);
  EXPECT_EQ(widget(r + ".meta", "-text").rfind("0:24", 0), 0u);
  EXPECT_EQ(widget(r + ".meta", "-text").find("分析"), std::string::npos);
  EXPECT_EQ(widget(r + ".btns.apply", "-state"), "normal");
  EXPECT_EQ(widget(r + ".btns.draft", "-state"), "normal");
  EXPECT_EQ(widget(r + ".ph.cancel", "-state"), "disabled");
  EXPECT_GT(std::stoi(eval("llength [" + r + ".wave find all]")), 0);
  EXPECT_EQ(eval(r + ".wave type [lindex [" + r + ".wave find all] 0]"), "polygon");
  EXPECT_EQ(var("status_var").rfind("● 分析完成：C 大调 · 120 BPM · 4/4", 0), 0u);

  // The card's own rules: relative key, BPM halving (half to even), a bad BPM does nothing.
  eval(r + ".card.rel invoke");
  EXPECT_EQ(dvar("key"), "a 小调");
  EXPECT_EQ(widget(r + ".card.keynote", "-text").rfind("1=C · ", 0), 0u);
  eval(r + ".card.rel invoke");
  EXPECT_EQ(dvar("key"), "C 大调");
  struct Case {
    const char* before;
    const char* button;
    const char* after;
  };
  for (const Case& c : {Case{"160", "x2", "300"}, Case{"93", "half", "46"}, Case{"75", "half", "38"},
                        Case{"abc", "x2", "abc"}}) {
    app->tk().set_var(fmt::format("numbra_ad{}(bpm)", dlg().substr(6)), c.before);
    eval(r + ".card.f3." + c.button + " invoke");
    EXPECT_EQ(dvar("bpm"), c.after) << c.before << " " << c.button;
  }
  app->tk().set_var(fmt::format("numbra_ad{}(bpm)", dlg().substr(6)), "120");

  // A dirty score asks first; No changes nothing.
  app->tk().call({paths::TEXT, "insert", "end", "1"});
  eval("update");
  answer("no");
  eval(r + ".btns.apply invoke");
  EXPECT_EQ(last_asked("-title"), "填入曲谱信息");
  EXPECT_EQ(var("status_var"), "● 已取消填入");
  EXPECT_EQ(var("key_var"), "");

  // With the title ticked over another title: yes, yes.
  app->tk().set_var(fmt::format("numbra_ad{}(title)", dlg().substr(6)), "1");
  answer("yes yes");
  eval(r + ".btns.apply invoke");
  EXPECT_EQ(last_asked("-message"), "当前曲名「未命名」将被替换为「月亮」，继续吗？");
  EXPECT_EQ(var("key_var"), "C");
  EXPECT_EQ(var("time_var"), "4/4");
  EXPECT_EQ(var("bpm_var"), "120");
  EXPECT_EQ(var("title_var"), "月亮");
  EXPECT_EQ(var("status_var"), "● 已填入：C 大调 · 120 BPM · 4/4");
}

TEST_F(TkAudio, DraftBecomesATabWithItsSegmentBar) {
  open();
  const std::string path = song("小星星.wav");
  drop({path});
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  eval(dlg() + ".root.btns.draft invoke");
  auto draft = app->audio_line().dialog()->draft_dialog();
  ASSERT_TRUE(draft);
  const std::string d = draft->window();
  EXPECT_EQ(eval("wm title " + d), "生成简谱初稿 — 小星星.wav");
  ASSERT_TRUE(pump_until([&] { return !draft->is_running(); }));
  const std::string ns = "numbra_dd" + d.substr(std::string(".draft").size());
  EXPECT_EQ(var(ns + "(phase)"), "生成完成");
  EXPECT_EQ(var(ns + "(engine)"), "高精度（keyvane sidecar）") << "the saved engine";
  EXPECT_EQ(var(ns + "(meta)").rfind("曲调 C · 4/4 · 120 BPM · ", 0), 0u);
  EXPECT_EQ(var(ns + "(meta)").find("片段"), std::string::npos);
  const std::string text = eval(d + ".root.pv.text get 1.0 end-1c");
  EXPECT_EQ(text.rfind("小星星（音频初稿）\n曲调:C\n拍号:4/4\nBPM:120\n", 0), 0u) << text;
  EXPECT_EQ(widget(d + ".root.btns.insert", "-state"), "normal");
  EXPECT_EQ(widget(d + ".root.btns.copy", "-state"), "normal");
  EXPECT_EQ(widget(d + ".root.opts.grid", "-state"), "readonly");
  EXPECT_EQ(numbra::audio_prefs().value("engine", ""), "keyvane") << "each start saves the boxes";

  eval(d + ".root.btns.copy invoke");
  EXPECT_EQ(eval("clipboard get"), text);
  EXPECT_EQ(var("status_var"), "● 初稿文本已复制到剪贴板");

  // Asking again raises the open draft dialog rather than opening a second one.
  eval(dlg() + ".root.btns.draft invoke");
  EXPECT_EQ(app->audio_line().dialog()->draft_dialog(), draft);

  eval(d + ".root.btns.insert invoke");
  ASSERT_EQ(probe().store().size(), 2u);
  EXPECT_EQ(probe().store().active_index(), 1);
  EXPECT_EQ(var("status_var"), "● 已插入新标签页：小星星（音频初稿）");
  EXPECT_EQ(widget(d + ".root.btns.insert", "-state"), "disabled");
  EXPECT_EQ(var("title_var"), "小星星（音频初稿）");
  EXPECT_EQ(eval(paths::TEXT + " index insert"), "1.0");
  EXPECT_TRUE(probe().is_dirty());
  const numbra::app::PlayContext* ctx = probe().play_active_ctx();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->path, path);
  EXPECT_EQ(ctx->index.size(), 14u);

  // The bar under the preview: shown, enabled, with the span of the source.
  const std::string bar = numbra::gui::SegmentBar::BAR;
  EXPECT_EQ(eval("winfo manager " + bar), "grid");
  EXPECT_EQ(var("_play_info_var"), "源 0:00–0:24 · 已转谱 24 秒");
  EXPECT_EQ(var("_play_time_var"), "0:00 / 0:24");
  EXPECT_EQ(eval(bar + ".toggle instate disabled"), "0");

  // Playing lights the note's box through the canvas hook.
  numbra::app::SlotMap slots;
  for (int slot = 0; slot < 4; ++slot) {
    numbra::NoteHit hit;
    hit.bbox = {10.0 + 20 * slot, 10, 25.0 + 20 * slot, 30};
    hit.page = 1;
    slots[{0, slot}].push_back(hit);
  }
  app->segment_bar().set_slots(slots);
  eval(bar + ".toggle invoke");
  ASSERT_TRUE(pump_until([&] { return app->segment_bar().playhead_key().has_value(); }));
  EXPECT_EQ(eval(bar + ".toggle cget -text"), "\u23f8");
  EXPECT_EQ(eval("llength [" + numbra::gui::SegmentBar::CANVAS + " find withtag playhead]"), "1");
  eval(bar + ".stop invoke");
  EXPECT_EQ(var("status_var"), "● 已停止播放");
  EXPECT_EQ(eval(numbra::gui::SegmentBar::CANVAS + " find withtag playhead"), "");
  EXPECT_FALSE(app->segment_bar().polling());

  // Changing a note disables the bar; a comment does not count; undoing it restores it.
  const std::string body = app->body_text();
  app->tk().call({paths::TEXT, "insert", "end", "\n# 一句注释"});
  probe().refresh_preview();
  EXPECT_EQ(eval(bar + ".toggle instate disabled"), "0");
  app->tk().call({paths::TEXT, "insert", "1.0", "5 "});
  probe().refresh_preview();
  EXPECT_EQ(eval(bar + ".toggle instate disabled"), "1");
  EXPECT_EQ(var("_play_info_var"), "谱面已修改，选段播放已停用（重新生成可恢复）");
  EXPECT_EQ(var("status_var"), "● 谱面已修改，选段播放已停用（重新生成可恢复）");
  app->tk().call({paths::TEXT, "delete", "1.0", "1.2"});
  probe().refresh_preview();
  EXPECT_EQ(var("status_var"), "● 选段播放已恢复");
  EXPECT_EQ(eval(bar + ".toggle instate disabled"), "0");

  // The other tab has no context: the bar hides, and shows again on the way back.
  probe().switch_tab(0);
  EXPECT_EQ(eval("winfo manager " + bar), "");
  probe().switch_tab(1);
  EXPECT_EQ(eval("winfo manager " + bar), "grid");
}

TEST_F(TkAudio, EscapeCancelsARunningJobAndClosesAnIdleDialog) {
  open();
  auto gate = gated_analysis();
  drop({song("a.wav")});
  const std::string w = dlg();
  EXPECT_EQ(dvar("phase"), "正在解码…（解码完成后可取消）");
  EXPECT_EQ(widget(w + ".root.ph.cancel", "-state"), "disabled");
  press_escape(w + ".root.card.key");
  EXPECT_EQ(dvar("phase"), "正在取消…（解码阶段要等它完成）");
  EXPECT_TRUE(app->audio_line().dialog()->is_running());
  gate->release();
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  EXPECT_EQ(dvar("phase"), "已取消");
  EXPECT_EQ(var("status_var"), "● 已取消分析");
  EXPECT_EQ(widget(w + ".root.btns.apply", "-state"), "disabled");
  EXPECT_EQ(widget(w + ".root.btns.again", "-state"), "normal");
  press_escape(w);
  EXPECT_EQ(eval("winfo exists " + w), "0");

  // The draft dialog: Escape while the engine runs cancels it; the preview stays empty.
  numbra::gui::audio_job_makers() = saved_makers;
  drop({song("b.wav")});
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  ScopedEnv hang("KEYVANE_STUB_MODE", "hang");
  eval(dlg() + ".root.btns.draft invoke");
  auto draft = app->audio_line().dialog()->draft_dialog();
  ASSERT_TRUE(draft);
  const std::string d = draft->window();
  const std::string ns = "numbra_dd" + d.substr(6);
  EXPECT_EQ(widget(d + ".root.opts.engine", "-state"), "disabled");
  press_escape(d + ".root.pv.text");
  EXPECT_EQ(var(ns + "(phase)"), "正在取消…（等当前这一块算完）");
  ASSERT_TRUE(pump_until([&] { return !draft->is_running(); }));
  EXPECT_EQ(var(ns + "(phase)"), "已取消");
  EXPECT_EQ(eval(d + ".root.pv.text get 1.0 end-1c"), "");
  EXPECT_EQ(widget(d + ".root.btns.insert", "-state"), "disabled");
  EXPECT_EQ(var("status_var"), "● 已取消生成");
}

// Without a window manager nothing hands a new window the keys: each dialog takes them, so
// Escape right after the draft dialog opens closes that dialog, not the analysis under it.
TEST_F(TkAudio, EachDialogTakesTheKeysWhenItOpens) {
  open();
  // The pointer rests off the dialogs: with no window manager the keys would follow it.
  eval("event generate . <Motion> -warp 1 -x 5 -y 5; focus -force " + paths::TEXT + "; update");
  drop({song("a.wav")});
  eval("update");
  const std::string w = dlg();
  EXPECT_EQ(eval("winfo toplevel [focus]"), w);
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  // A click on the draft button leaves the keys on it.
  eval("focus -force " + w + ".root.btns.draft; update");
  eval(w + ".root.btns.draft invoke");
  auto draft = app->audio_line().dialog()->draft_dialog();
  ASSERT_TRUE(draft);
  const std::string d = draft->window();
  eval("update");
  EXPECT_EQ(eval("winfo toplevel [focus]"), d);
  ASSERT_TRUE(pump_until([&] { return !draft->is_running(); }));
  eval("event generate [focus] <Escape>");
  EXPECT_EQ(eval("winfo exists " + d), "0");
  EXPECT_EQ(eval("winfo exists " + w), "1");
}

TEST_F(TkAudio, ClosingTheAnalysisDialogClosesItsRunningDraft) {
  open();
  drop({song("a.wav")});
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  ScopedEnv hang("KEYVANE_STUB_MODE", "hang");
  eval(dlg() + ".root.btns.draft invoke");
  auto dialog = app->audio_line().dialog();
  auto draft = dialog->draft_dialog();
  ASSERT_TRUE(draft && draft->is_running());
  const std::string d = draft->window();
  dialog->close();
  EXPECT_TRUE(draft->closed());
  EXPECT_EQ(eval("winfo exists " + d), "0");
  EXPECT_FALSE(dialog->draft_dialog()) << "forgotten through its close callback";
  draft->close();  // a second close does nothing
  // A new recording opens a new dialog; the old one is forgotten.
  drop({song("b.wav")});
  EXPECT_NE(app->audio_line().dialog(), dialog);
}

TEST_F(TkAudio, AFailedAnalysisStaysOpenForAnotherTry) {
  open();
  const std::string bad = (dir.path() / "bad.wav").string();
  std::ofstream(bad) << "not a recording";
  drop({bad});
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  const std::string r = dlg() + ".root";
  EXPECT_EQ(dvar("phase"), "分析失败");
  EXPECT_EQ(widget(r + ".meta", "-text"), "") << "nothing is being read any more";
  EXPECT_EQ(widget(r + ".warn", "-foreground"), numbra::UI["danger"]);
  EXPECT_EQ(var("status_var"), "● " + widget(r + ".warn", "-text"));
  EXPECT_TRUE(probe().status_is_error());
  EXPECT_EQ(widget(r + ".btns.again", "-state"), "normal");
  EXPECT_EQ(widget(r + ".btns.apply", "-state"), "disabled");
  EXPECT_EQ(widget(r + ".btns.draft", "-state"), "disabled");
}

// On a screen of any size (the suite runs once on 1,024 x 768 under twm): each dialog opens
// inside the work area, its frame included, and keeps its buttons at its minimum size.
// Every text of both dialogs reads whole, their choices included, as opened and at their
// minimum size, whatever the session's language and the screen.
TEST_F(TkAudio, EachDialogFitsTheScreenAndKeepsItsButtonsWhenShrunk) {
  open();
  auto num = [this](const std::string& script) { return std::stoi(eval(script)); };
  auto check = [&](const std::string& w, std::initializer_list<const char*> buttons) {
    eval("after 600; update");  // framed by the window manager, then fitted again
    const numbra::gui::WorkArea area = numbra::gui::screen_work_area(app->tk().interp());
    const numbra::gui::WorkArea outer = numbra::gui::outer_rect(app->tk().interp(), w);
    EXPECT_GE(outer.y, area.y) << w;
    EXPECT_LE(outer.y + outer.height, area.y + area.height) << w << ": the frame on the screen";
    EXPECT_LE(outer.x + outer.width, area.x + area.width) << w;
    // Over the middle of the window, not in a corner of the screen.
    const numbra::gui::WorkArea main = numbra::gui::outer_rect(app->tk().interp(), ".");
    EXPECT_NEAR(outer.x + outer.width / 2, main.x + main.width / 2, 8) << w;
    const std::string minsize = eval("wm minsize " + w);
    for (const std::string& size : {eval("winfo width " + w) + "x" + eval("winfo height " + w),
                                    eval(fmt::format("join {{{}}} x", minsize))}) {
      eval(fmt::format("wm geometry {} {}; update; after 100; update", w, size));
      EXPECT_EQ(eval("join [cut_texts " + w + "] \\n"), "") << w << " at " << size;
      for (const char* b : buttons) {
        const std::string path = w + ".root" + b;
        EXPECT_EQ(eval("winfo ismapped " + path), "1") << path << " at " << size;
        EXPECT_LE(num("winfo rooty " + path) + num("winfo height " + path),
                  num("winfo rooty " + w) + num("winfo height " + w))
            << path << " at " << size;
        EXPECT_GE(num("winfo height " + path), num("winfo reqheight " + path)) << path << " at " << size;
      }
    }
  };
  // An analysis with as many warnings as the dialog lists, the longest it can show.
  numbra::gui::audio_job_makers().analysis = [](const std::string& path, const numbra::audio::AnalysisOptions& o,
                                                bool) {
    return std::make_unique<numbra::audio::AudioJob>(
        path, numbra::audio::AudioJob::Params{
                  .options = o,
                  .analyzer = [](const std::string& p, const numbra::audio::AnalysisOptions& opts,
                                 const numbra::audio::ProgressFn&, const numbra::audio::Event&) {
                    auto a = numbra::audio::analyze_file(p, opts);
                    a.warnings = {"文件长 600 秒，只分析了前 180 秒（BPM 按这段算）",
                                  "大小调难以区分（C 大调 与关系调分数接近），请按实际选",
                                  "调性置信度低（C 大调，与第二名分差 0.019），建议核对",
                                  "整曲调音偏离标准音 +38 音分，乐器可能没调准或录音变速"};
                    return a;
                  }});
  };
  drop({song("小星星.wav")});
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  check(dlg(), {".btns.again", ".btns.draft", ".btns.apply", ".ph.cancel"});
  eval(dlg() + ".root.btns.draft invoke");
  auto draft = app->audio_line().dialog()->draft_dialog();
  ASSERT_TRUE(draft);
  ASSERT_TRUE(pump_until([&] { return !draft->is_running(); }));
  check(draft->window(), {".btns.again", ".btns.copy", ".btns.close", ".btns.insert", ".ph.cancel"});
}

// A failing fill or insert is shown in an error box that stands over the dialog it came from.
TEST_F(TkAudio, FailingCallbacksShowTheirBoxesOverTheirDialog) {
  open();
  numbra::gui::AudioCallbacks callbacks;
  callbacks.on_apply = [](const Json&) -> bool { throw std::runtime_error("写不进去"); };
  callbacks.on_status = [](const std::string&, bool) { throw std::runtime_error("ignored"); };
  callbacks.on_insert = [](const numbra::audio::NumbraDraft&) -> bool { throw std::runtime_error("插不进去"); };
  auto dialog = numbra::gui::open_audio_dialog(app->tk(), song("a.wav"), callbacks);
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(pump_until([&] { return !dialog->is_running(); }));
  ASSERT_TRUE(dialog->analysis());
  eval(dialog->window() + ".root.btns.apply invoke");
  EXPECT_EQ(last_asked("-title"), "填入失败");
  EXPECT_EQ(last_asked("-message"), "写不进去");
  EXPECT_EQ(last_asked("-icon"), "error");
  EXPECT_EQ(last_asked("-parent"), dialog->window());

  eval(dialog->window() + ".root.btns.draft invoke");
  auto draft = dialog->draft_dialog();
  ASSERT_TRUE(draft);
  ASSERT_TRUE(pump_until([&] { return !draft->is_running(); }));
  ASSERT_TRUE(draft->draft());
  eval(draft->window() + ".root.btns.insert invoke");
  EXPECT_EQ(last_asked("-title"), "插入失败");
  EXPECT_EQ(last_asked("-message"), "插不进去");
  EXPECT_EQ(last_asked("-parent"), draft->window());
  EXPECT_EQ(widget(draft->window() + ".root.btns.insert", "-state"), "normal");
  dialog->close();
}

// The tips of the buttons at the dialog's right edge too.
TEST_F(TkAudio, EachTooltipFitsTheScreen) {
  open();
  drop({song("a.wav")});
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  const std::string w = dlg(), ns = "numbra::ad" + dlg().substr(6);
  for (const auto& [button, id] : {std::pair{".root.card.rel", "relative"}, std::pair{".root.btns.draft", "draft"}}) {
    eval(fmt::format("{}_tip_show {}{} {}; update", ns, w, button, id));
    ASSERT_EQ(eval("winfo exists " + w + ".tip"), "1") << id;
    EXPECT_LE(std::stoi(eval("expr {[winfo rootx " + w + ".tip] + [winfo width " + w + ".tip]}")),
              std::stoi(eval("winfo screenwidth " + w)))
        << id;
    EXPECT_GE(std::stoi(eval("winfo rootx " + w + ".tip")), 0) << id;
    eval(ns + "_tip_hide");
  }
}

TEST_F(TkAudio, AWorkerThatOutlivesItsClosedDialogTouchesNothing) {
  open();
  auto gate = gated_analysis();
  drop({song("a.wav")});
  const std::string w = dlg();
  const auto before = std::chrono::steady_clock::now();
  app->audio_line().dialog()->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the close waits only briefly";
  EXPECT_EQ(eval("winfo exists " + w), "0");
  // The window and its interpreter go while the worker still waits; then it finishes.
  app.reset();
  gate->release();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gate->finished && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gate->finished);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it queue its last message
}

TEST_F(TkAudio, CacheClearOnAnEmptyAndAFilledCache) {
  open();
  eval("numbra::clear_audio_cache");
  ASSERT_EQ(asked_count(), 1);
  EXPECT_EQ(last_asked("-type"), "ok");
  EXPECT_EQ(last_asked("-message"), "现在没有缓存。\n\n缓存目录：" + (dir.path() / "cache").string());

  fs::create_directories(dir.path() / "cache");
  for (char c : {'a', 'b', 'c'})
    std::ofstream(dir.path() / "cache" / (std::string(40, c) + ".json")) << std::string(524288, ' ');
  answer("no");
  eval("numbra::clear_audio_cache");
  EXPECT_EQ(last_asked("-type"), "yesno");
  EXPECT_NE(last_asked("-message").find("缓存里有 3 份分析结果，共 1.5 MB。"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "cache"), fs::directory_iterator()), 3);
  answer("yes");
  eval("numbra::clear_audio_cache");
  EXPECT_EQ(var("status_var"), "● 已清除 3 份音频缓存（1.5 MB）");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "cache"), fs::directory_iterator()), 0);
}

TEST_F(TkAudio, InsertionLimitsAndSegmentBarStates) {
  open();
  numbra::audio::NumbraDraft draft;
  draft.text = "草稿\n曲调:G\n拍号:3/4\nBPM:90\n\n1 2 3 | 4 5 6 |\n";
  draft.title = "草稿";
  draft.low_confidence = 2;
  draft.source_path = (dir.path() / "gone.wav").string();
  synth::write_wav(draft.source_path, synth::silence(70));
  draft.start_seconds = 12;
  draft.end_seconds = 65;
  draft.note_spans = {{12.0, 12.5, 0, 0, 67, false}, {12.5, 13.0, 0, 1, 69, true}};

  ASSERT_TRUE(app->audio_line().insert_draft(draft));
  EXPECT_EQ(var("key_var"), "G");
  EXPECT_EQ(var("bpm_var"), "90");
  EXPECT_EQ(var("status_hint_var"), "低置信音符 2 处，建议对照原曲逐句校对");
  eval("update; after 320; update");
  wait_for_refresh();
  EXPECT_EQ(var("status_hint_var"), "低置信音符 2 处，建议对照原曲逐句校对") << "past the refreshes the tab brings";
  EXPECT_EQ(var("_play_info_var"), "源 0:12–1:05 · 已转谱 53 秒");

  // The recording is gone: pressing play names it as an error and disables the bar.
  fs::remove(draft.source_path);
  eval(numbra::gui::SegmentBar::BAR + ".toggle invoke");
  EXPECT_EQ(var("status_var"), "● 找不到源音频：" + draft.source_path);
  EXPECT_TRUE(probe().status_is_error());
  EXPECT_EQ(eval(numbra::gui::SegmentBar::BAR + ".toggle instate disabled"), "1");

  // Without spans or a recording there is no context; no score lines is refused.
  numbra::audio::NumbraDraft plain = draft;
  plain.note_spans.clear();
  ASSERT_TRUE(app->audio_line().insert_draft(plain));
  EXPECT_FALSE(probe().play_active_ctx());
  EXPECT_EQ(eval("winfo manager " + numbra::gui::SegmentBar::BAR), "");
  numbra::audio::NumbraDraft empty = draft;
  empty.text = "空\n曲调:C\n\n  \n";
  const std::size_t open_before = probe().store().size();
  EXPECT_THROW(app->audio_line().insert_draft(empty), std::exception);
  EXPECT_EQ(probe().store().size(), open_before);

  while (probe().store().size() < 5) ASSERT_TRUE(app->audio_line().insert_draft(plain));
  EXPECT_FALSE(app->audio_line().insert_draft(plain));
  EXPECT_EQ(last_asked("-title"), "无法插入初稿");
  EXPECT_EQ(last_asked("-message"), "最多同时打开 5 张简谱，请先关闭不需要的曲谱再插入。");
  EXPECT_EQ(probe().store().size(), 5u);
}

TEST_F(TkAudio, SegmentBarPausesResumesSeeksAndEnds) {
  open();
  numbra::audio::NumbraDraft draft;
  draft.text = "段\n曲调:C\n拍号:4/4\nBPM:120\n\n1 2 0 3 |\n";
  draft.source_path = (dir.path() / "seg.wav").string();
  synth::write_wav(draft.source_path, synth::silence(31));
  draft.start_seconds = 0;
  draft.end_seconds = 30;
  draft.note_spans = {{0.0, 0.4, 0, 0, 60, false}, {0.5, 0.9, 0, 1, 62, false}, {1.5, 1.9, 0, 3, 64, false}};
  ASSERT_TRUE(app->audio_line().insert_draft(draft));
  const std::string bar = numbra::gui::SegmentBar::BAR;
  EXPECT_DOUBLE_EQ(std::stod(eval(bar + ".scale cget -to")), 30.0);

  eval(bar + ".toggle invoke");
  // Playing once the clock moves (loading shows the pause symbol too).
  ASSERT_TRUE(pump_until([&] { return var("_play_time_var").rfind("0:01", 0) == 0; }));
  EXPECT_EQ(eval(bar + ".toggle cget -text"), "\u23f8");
  eval(bar + ".toggle invoke");
  EXPECT_EQ(var("status_var"), "● 已暂停");
  ASSERT_TRUE(pump_until([&] { return eval(bar + ".toggle cget -text") == "\u25b6"; }));
  EXPECT_TRUE(app->segment_bar().polling()) << "the poll goes on while paused";
  eval(bar + ".toggle invoke");
  EXPECT_EQ(var("status_var"), "● 继续播放");

  // A drag to the far end shows the end on both sides, and the release seeks there.
  eval("numbra::on_play_scale_press");
  EXPECT_TRUE(app->segment_bar().dragging());
  app->tk().set_var("_play_pos_var", "30");
  eval("numbra::on_play_scale_motion");
  EXPECT_EQ(var("_play_time_var"), "0:30 / 0:30");
  eval("numbra::on_play_scale_release");
  EXPECT_FALSE(app->segment_bar().dragging());
  ASSERT_TRUE(pump_until([&] { return var("status_var") == "● 播放结束"; }));
  EXPECT_EQ(eval(bar + ".toggle cget -text"), "\u25b6");
  EXPECT_FALSE(app->segment_bar().polling());
  EXPECT_FALSE(app->segment_bar().playhead_key());
  // The next play starts at the segment's start: the scale stands there, as the label says.
  EXPECT_EQ(var("_play_time_var"), "0:00 / 0:30");
  EXPECT_DOUBLE_EQ(std::stod(var("_play_pos_var")), 0.0);
}

TEST_F(TkAudio, SpanFieldsWaveformDragAndTooltips) {
  open();
  auto gate = gated_analysis();
  drop({song("span.wav")});
  const std::string w = dlg(), r = dlg() + ".root";
  auto set = [&](const std::string& key, const std::string& value) {
    app->tk().set_var(fmt::format("numbra_ad{}({})", w.substr(6), key), value);
  };
  // Before a result: the draft tooltip says to wait, dragging does nothing.
  eval(fmt::format("numbra::ad{}_tip_show {}.btns.draft draft", w.substr(6), r));
  EXPECT_EQ(eval(w + ".tip.l cget -text"), "先等分析完成，再生成简谱初稿。");
  eval(fmt::format("numbra::ad{}_tip_hide", w.substr(6)));
  EXPECT_EQ(eval("winfo exists " + w + ".tip"), "0");
  eval(fmt::format("numbra::ad{0}_wave_press 10; numbra::ad{0}_wave_drag 300", w.substr(6)));
  EXPECT_EQ(dvar("start"), "");
  gate->release();
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  numbra::gui::audio_job_makers() = saved_makers;

  // A drag snaps outwards to whole seconds and only a moving drag reports.
  eval("update");
  const double width = std::stod(eval("winfo width " + r + ".wave"));
  eval(fmt::format("numbra::ad{0}_wave_press {1}; numbra::ad{0}_wave_drag {2}; numbra::ad{0}_wave_release",
                   w.substr(6), width * 12.3 / 24, width * 20.6 / 24));
  EXPECT_EQ(dvar("start"), "0:12");
  EXPECT_EQ(dvar("end"), "0:21");
  EXPECT_EQ(var("status_var"), "● 片段选好了，点「重新分析」只分析这一段");
  // The chosen stretch stands out from the waveform: its ground lit in another colour under
  // the waveform, the waveform outside it dimmed above it.
  const std::string c = r + ".wave";
  auto first = [&](const std::string& tag) { return std::stoi(eval(fmt::format("lindex [{} find withtag {}] 0", c, tag))); };
  EXPECT_NE(eval(c + " itemcget span -fill"), eval(c + " itemcget wave -fill"));
  EXPECT_LT(first("span"), first("wave"));
  EXPECT_GT(first("dim"), first("wave"));
  EXPECT_EQ(eval(fmt::format("llength [{} find withtag dim]", c)), "2") << "both sides of the stretch";

  // Return analyses the stretch; the waveform keeps the whole file.
  eval(fmt::format("focus -force {0}.card.f10.start; update; event generate {0}.card.f10.start <Return>", r));
  ASSERT_TRUE(pump_until([&] { return analysed(); }));
  EXPECT_EQ(widget(r + ".meta", "-text").rfind("0:24 · 分析 0:12–0:21", 0), 0u) << widget(r + ".meta", "-text");
  EXPECT_EQ(dvar("end"), "0:21");

  // A start past the end starts nothing; "整首" empties both fields.
  set("start", "4:00");
  set("end", "");
  eval(r + ".btns.again invoke");
  EXPECT_EQ(dvar("phase"), "片段写得不对，没有开始分析");
  EXPECT_FALSE(app->audio_line().dialog()->is_running());
  EXPECT_FALSE(widget(r + ".warn", "-text").empty());
  eval(r + ".card.f10.whole invoke");
  EXPECT_EQ(dvar("start"), "");
  EXPECT_EQ(var("status_var"), "● 片段已清空：下次分析从头到尾");

  // With a result and an engine, the tooltip invites a draft.
  eval(fmt::format("numbra::ad{}_tip_show {}.btns.draft draft", w.substr(6), r));
  EXPECT_EQ(eval(w + ".tip.l cget -text"), numbra::gui::DRAFT_TOOLTIP_READY);
}

TEST_F(TkAudio, AudioMenuEntriesFollowTheComponents) {
  open();
  const std::string menu = eval(paths::MENUBAR + " entrycget 2 -menu");
  EXPECT_EQ(eval(menu + " entrycget 0 -label"), "分析音频文件…");
  EXPECT_EQ(eval(menu + " entrycget 0 -accelerator"), "Ctrl+U");
  EXPECT_EQ(eval(menu + " entrycget 0 -state"), "normal");
  EXPECT_EQ(eval(menu + " entrycget 1 -state"), "disabled");
  EXPECT_EQ(eval(menu + " entrycget 3 -label"), "清除音频缓存…");
  EXPECT_EQ(eval(menu + " entrycget 5 -label"), "音频依赖：已安装");

  // The picker: cancel does nothing; a chosen file opens the dialog and is remembered.
  eval("set ::open_answers {{}}");
  eval("numbra::analyze_audio_file");
  EXPECT_FALSE(app->audio_line().dialog());
  const std::string path = song("picked.wav");
  app->tk().set_var("::open_answers", numbra::gui::tcl_list({path}));
  eval("event generate " + paths::TEXT + " <Control-u>");
  ASSERT_TRUE(app->audio_line().dialog());
  EXPECT_EQ(app->audio_line().dialog()->path(), path);
  EXPECT_EQ(numbra::audio_last_dir(), dir.path().string());
}

TEST_F(TkAudio, WithoutTheAudioComponentsTheMenuPointsToTheInstallHint) {
  numbra::gui::audio_components_probe() = [] { return false; };
  open();
  const std::string menu = eval(paths::MENUBAR + " entrycget 2 -menu");
  EXPECT_EQ(eval(menu + " entrycget 0 -state"), "disabled");
  EXPECT_EQ(eval(menu + " entrycget 3 -state"), "disabled");
  EXPECT_EQ(eval(menu + " entrycget 5 -label"), "音频依赖未安装（点这里看怎么装）");
  eval(menu + " invoke 5");
  EXPECT_EQ(last_asked("-title"), "安装音频功能");
  EXPECT_NE(last_asked("-message").find(numbra::audio::INSTALL_HINT), std::string::npos);
  EXPECT_NE(last_asked("-message").find("装完重开程序，「音频」菜单就会亮起来。"), std::string::npos);

  const int before = asked_count();
  eval("focus -force " + paths::TEXT + "; update; event generate " + paths::TEXT + " <Control-u>");
  EXPECT_EQ(asked_count(), before + 1);
  EXPECT_EQ(last_asked("-title"), "安装音频功能");

  // A dropped recording reaches the dialog module's warning box; nothing opens.
  drop({song("a.wav")});
  EXPECT_EQ(last_asked("-title"), "音频功能不可用");
  EXPECT_EQ(last_asked("-message").rfind("缺少音频依赖。装一下：\n\n", 0), 0u);
  EXPECT_FALSE(app->audio_line().dialog());
}


// Each menu item and button that runs a command of the table shows the registry's answer
// after every change: the two audio items follow the components found at start-up (their
// key still answering), everything else stays enabled.
TEST_F(TkAudio, MenuItemsAndButtonsShowTheRegistrysAnswersThroughChanges) {
  const std::vector<std::string> buttons = {paths::HEADER_SAVE, paths::HEADER_EXPORT, paths::HEADER_PREVIEW,
                                            paths::ZOOM_FIT, ".ws.pv.zoom.in", ".ws.pv.zoom.out",
                                            paths::INSERT_BAR + ".ops.insert", paths::INSERT_BAR + ".ops.delete",
                                            paths::INSERT_BAR + ".ops.copy"};
  for (const bool ready : {true, false}) {
    numbra::gui::audio_components_probe() = [ready] { return ready; };
    open();
    const struct {
      const char* what;
      std::function<void()> make;
    } changes[] = {
        {"built", [] {}},
        {"a second tab", [&] { probe().new_score(); }},
        {"the registry told of a change", [&] { probe().commands().changed(); }},
        {"Ctrl+U", [&] { eval("focus -force " + paths::TEXT + "; update; event generate " + paths::TEXT + " <Control-u>"); }},
        {"back to the first tab", [&] { probe().switch_tab(0); }},
    };
    for (const auto& change : changes) {
      const int asked = asked_count();
      change.make();
      const std::string where = fmt::format("{} ({})", change.what, ready ? "ready" : "missing");
      if (std::string_view(change.what) == "Ctrl+U") {
        EXPECT_EQ(asked_count(), asked + (ready ? 0 : 1)) << where << ": the key answers with the install hint";
      }
      std::istringstream items(eval(R"TCL(
        set out {}
        foreach m [winfo children .menubar] {
          for {set i 0} {$i <= [$m index end]} {incr i} {
            if {[$m type $i] ne "command"} continue
            set cmd [$m entrycget $i -command]
            if {[lindex $cmd 0] eq "numbra::run_command"} { append out "[lindex $cmd 1] [$m entrycget $i -state]\n" }
          }
        }
        set out)TCL"));
      int count = 0;
      for (std::string id, state; items >> id >> state; ++count) {
        const bool audio_item = id == "analyze_audio" || id == "clear_audio_cache";
        EXPECT_EQ(state, !audio_item || ready ? "normal" : "disabled") << where << ": " << id;
      }
      EXPECT_EQ(count, 18) << where;
      for (const std::string& b : buttons) EXPECT_EQ(eval(b + " instate disabled"), "0") << where << ": " << b;
    }
    app.reset();
  }
}

}  // namespace
