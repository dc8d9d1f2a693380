// NumbraApp's audio line: the audio menu, the cache clear, file drops, the one analysis
// dialog, filling the header from a payload, inserting a draft as a tab, and the segment
// play bar's commands.
#include <filesystem>

#include <fmt/format.h>

#include "numbra/app/settings.h"
#include "numbra/audio/analysis/cache.h"
#include "numbra/audio/audio.h"
#include "numbra/config/config.h"
#include "numbra/gui/analysis_dialog.h"
#include "numbra/gui/app.h"
#include "numbra/gui/audio_internal.h"
#include "numbra/gui/audio_script.h"
#include "numbra/gui/segment_bar.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/shell/audio_results.h"
#include "numbra/shell/texts.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace fs = std::filesystem;
using app::Json;

namespace {

// The editor's text widget path, used below to build the Tcl commands that move its insert mark.
const std::string& EDITOR_TEXT = paths::TEXT;

// The last path component, also of a folder given with a trailing separator.
std::string shown_name(const std::string& path) {
  // For "/music/album/" the filename is empty, so the parent path "/music/album" is taken and
  // "album" is shown; "/music/a.mp3" gives "a.mp3".
  fs::path p(path);
  if (p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

bool audio_ready() { return audio_components_ready(); }

// Binary megabytes: 1,572,864 bytes gives 1.5, shown as "1.5 MB" by the {:.1f} formats below.
double megabytes(long long bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

}  // namespace

void NumbraApp::register_audio_commands() {
  tk_.eval(AUDIO_SCRIPT);
  // The segment bar reaches the window only through these Host callbacks: the active play context,
  // the editor body, and the status line and hint. play_svc_ is dereferenced here, so it must
  // already exist.
  segment_bar_ = std::make_unique<SegmentBar>(
      tk_, *play_svc_,
      SegmentBar::Host{.active_context = [this] { return play_active_ctx(); },
                       .body = [this] { return body_text(); },
                       .status = [this](const std::string& m, bool e) { set_status(m, e); },
                       .status_hint = [this](const std::string& h) { set_status_hint(h); }});
  // The playhead follows the preview: its slot map after each render, its page and scale.
  segment_bar_->set_view(PlayheadView{
      .page_shown = [this] { return preview_.current_page_no(); },
      .to_canvas = [this](const imaging::Box& b) {
        const std::optional<imaging::Box> c = preview_.img_to_canvas(b);
        // A box the preview cannot map onto the canvas is drawn with its image coordinates as they
        // stand.
        const imaging::Box& r = c ? *c : b;
        return std::array<double, 4>{r.left, r.top, r.right, r.bottom};
      }});
  // After each render the bar gets the render's slot map; forgetting the playhead hands it an
  // empty map instead.
  preview_.after_render = [this] { set_play_slots(preview_.render().slots); };
  preview_.redraw_playhead = [this] { redraw_playhead_from_key(); };
  preview_.forget_playhead = [this] { set_play_slots({}); };
  // Wraps a no-argument action as the Tcl command numbra::<name>, which ignores its arguments and
  // returns an empty result.
  auto simple = [this](const std::string& name, std::function<void()> fn) {
    tk_.command("numbra::" + name, [fn = std::move(fn)](const Args&) {
      fn();
      return std::string();
    });
  };
  simple("analyze_audio_file", [this] { analyze_audio_file(); });
  simple("clear_audio_cache", [this] { clear_audio_cache(); });
  simple("show_audio_install_hint", [this] { show_audio_install_hint(); });
  simple("on_play_toggle", [this] { segment_bar_->on_toggle(); });
  simple("on_play_stop", [this] { segment_bar_->on_stop(); });
  simple("on_play_scale_press", [this] { segment_bar_->on_scale_press(); });
  simple("on_play_scale_motion", [this] { segment_bar_->on_scale_motion(); });
  simple("on_play_scale_release", [this] { segment_bar_->on_scale_release(); });
}

// Called once the widgets exist.
void NumbraApp::bind_audio_widgets() {
  tk_.try_eval("numbra::bind_play_scale " + SegmentBar::BAR + ".scale");
  // The menu's accelerator Ctrl+U is bound with the other shortcuts (on_ctrl_u).
}

// ---- menu ---------------------------------------------------------------------------------

void NumbraApp::build_audio_menu(const std::string& menu) {
  // Readiness is read once, while the menu is built, so the items keep the state they had then.
  const bool ready = audio_ready();
  const char* state = ready ? "normal" : "disabled";
  menu_item(menu, "analyze_audio", "analyze_audio_file", state);
  tk_.call({menu, "add", "command", "-label", "也可以把音频文件直接拖进窗口", "-state", "disabled"});
  tk_.call({menu, "add", "separator"});
  menu_item(menu, "clear_audio_cache", "clear_audio_cache", state);
  tk_.call({menu, "add", "separator"});
  // The menu's last line is either a disabled note or, without the components, a live item that
  // opens the install hint.
  if (ready)
    tk_.call({menu, "add", "command", "-label", "音频依赖：已安装", "-state", "disabled"});
  else
    tk_.call({menu, "add", "command", "-label", "音频依赖未安装（点这里看怎么装）", "-command",
              "numbra::show_audio_install_hint"});
}

void NumbraApp::show_audio_install_hint() {
  ask("ok", "info", "安装音频功能",
      fmt::format("音频分析需要两个组件：数值数组库和音频解码库，请先安装：\n\n{}\n\n装完重开程序，「音频」菜单就会亮起来。",
                  audio::INSTALL_HINT));
}

void NumbraApp::clear_audio_cache() {
  Json info;
  // stats throws when the audio module cannot be used; that is reported as an error status and
  // nothing is asked.
  try {
    info = audio::cache::stats();
  } catch (const std::exception& e) {
    set_status(fmt::format("音频模块不可用：{}", e.what()), true);
    return;
  }
  const long long count = info.value("count", 0LL);
  const long long bytes = info.value("bytes", 0LL);
  const std::string dir = info.value("dir", std::string());
  // With an empty cache only an information box with the folder appears, and nothing is removed.
  if (count == 0) {
    ask("ok", "info", "清除音频缓存", fmt::format("现在没有缓存。\n\n缓存目录：{}", dir));
    return;
  }
  const std::string question = fmt::format(
      "缓存里有 {} 份分析结果，共 {:.1f} MB。\n\n清掉之后，下次分析同一首歌要重新算一遍（每次一两秒）。\n目录：{}\n\n要清掉吗？",
      count, megabytes(bytes), dir);
  // Any answer but "yes" leaves the cache untouched.
  if (ask("yesno", "question", "清除音频缓存", question) != "yes") return;
  // The status reports what clear itself removed and freed, not the figures from stats shown in
  // the question.
  const auto [removed, freed] = audio::cache::clear();
  set_status(fmt::format("已清除 {} 份音频缓存（{:.1f} MB）", removed, megabytes(freed)));
}

// ---- drops and the one dialog ------------------------------------------------------------------

void NumbraApp::install_audio_drop() {
  // A drop target that cannot be installed is only logged; the window works on without drops.
  try {
    install_drop_target(
        tk_, ".", [this](const std::vector<std::string>& paths) { on_audio_drop(paths); },
        [this](bool over) { on_audio_drop_hover(over); });
  } catch (const std::exception& e) {
    logger()->info("拖放不可用：{}", e.what());
  }
}

// Entering with a drag shows the hint; leaving sets it back to an empty text.
void NumbraApp::on_audio_drop_hover(bool over) { set_status_hint(over ? "松开鼠标即可分析这段音频" : ""); }

void NumbraApp::on_audio_drop(const std::vector<std::string>& paths) {
  // When no dropped path is a supported audio file, the error lists the suffixes without their
  // leading dot (".wav" becomes "wav") and names the first dropped item, or a placeholder for an
  // empty list.
  const std::optional<std::string> first = first_dropped_audio(paths);
  if (!first) {
    std::vector<std::string> suffixes;
    for (const std::string& s : supported_audio_suffixes()) suffixes.push_back(s.substr(1));
    set_status(fmt::format("拖进来的不是支持的音频：{}（支持 {}）", paths.empty() ? std::string("（空）") : shown_name(paths[0]),
                           text::join(suffixes, "、")),
               true);
    return;
  }
  // Only one file is analysed: the first supported one, which need not be paths[0].
  if (paths.size() > 1) set_status("一次分析一个音频，已取第一个：" + shown_name(*first));
  open_audio_dialog(*first);
}

void NumbraApp::analyze_audio_file() {
  // Without the components the file chooser never opens; the install hint is shown instead.
  if (!audio_ready()) {
    show_audio_install_hint();
    return;
  }
  const std::optional<std::string> path = gui::analyze_audio_file(tk_, ".");
  if (!path) return;
  open_audio_dialog(*path);
}

void NumbraApp::open_audio_dialog(const std::string& path) {
  // One analysis dialog at a time: a running one is raised and the new path is dropped; a finished
  // one still open is closed and replaced.
  if (audio_dialog_ && audio_dialog_->exists()) {
    if (audio_dialog_->is_running()) {
      audio_dialog_->raise();
      set_status("正在分析，请稍候…");
      return;
    }
    audio_dialog_->close();
  }
  // Released before the new dialog opens; when open returns nothing, the pointer stays empty and
  // no status is set.
  audio_dialog_.reset();
  audio_dialog_ = gui::open_audio_dialog(
      tk_, path,
      AudioCallbacks{.on_apply = [this](const Json& p) { return apply_audio_payload(p); },
                     .on_status = [this](const std::string& m, bool e) { on_audio_status(m, e); },
                     .on_insert = [this](const audio::NumbraDraft& d) { return insert_audio_draft(d); }});
  if (audio_dialog_) set_status("正在分析：" + shown_name(path));
}

void NumbraApp::close_audio_dialog() {
  if (!audio_dialog_) return;
  // Errors from closing are swallowed so the pointer is reset in every case.
  try {
    audio_dialog_->close();
  } catch (const std::exception&) {
  }
  audio_dialog_.reset();
}

void NumbraApp::on_audio_status(const std::string& message, bool error) { set_status(message, error); }

// ---- results -----------------------------------------------------------------------------------

bool NumbraApp::apply_audio_payload(const Json& payload) {
  // With unsaved changes the user is asked first; declining changes no field and returns false.
  if (is_dirty() && ask("yesno", "question", std::string(shell::FILL_DIRTY_TITLE),
                        std::string(shell::FILL_DIRTY_QUESTION)) != "yes") {
    set_status(shell::FILL_DECLINED);
    return false;
  }
  const shell::FillPlan plan = shell::plan_fill(payload);
  if (plan.refusal) {
    set_status(*plan.refusal, true);
    return false;
  }
  // Declining the title question drops only the title; key, time signature and tempo are still
  // filled.
  std::optional<std::string> title = plan.title;
  const std::string current_title = tk_.get_var("title_var");
  if (title && shell::fill_title_needs_question(current_title, plan) &&
      ask("yesno", "question", std::string(shell::FILL_TITLE_TITLE), shell::fill_title_question(current_title, *title)) !=
          "yes")
    title.reset();
  {
    // The flag marks these variable writes as the window's own, not user edits; FlagScope clears
    // it even if a set_var throws.
    FlagScope guard(suppress_modified_);  // the window's own writes
    // An empty key or time signature and an absent tempo leave the current values in place.
    if (!plan.key.empty()) tk_.set_var("key_var", plan.key);
    if (!plan.time_signature.empty()) tk_.set_var("time_var", plan.time_signature);
    if (plan.bpm) tk_.set_var("bpm_var", std::to_string(*plan.bpm));
    if (title) tk_.set_var("title_var", *title);
  }
  // One preview refresh is scheduled after all the fields have changed.
  schedule_preview();
  set_status(plan.status);
  return true;
}

bool NumbraApp::insert_audio_draft(const audio::NumbraDraft& draft) {
  // At the open-scores limit the draft is refused before any document is built.
  if (!store_.can_open_more()) {
    ask("ok", "warning", std::string(shell::DRAFT_INSERT_REFUSED_TITLE), shell::too_many_for_draft_text(app::MAX_OPEN_SCORES));
    return false;
  }
  app::DocumentPtr doc = shell::document_from_audio_draft(draft);  // a draft without score lines raises
  append_document(std::move(doc), shell::DRAFT_INSERTED);
  // Once the new tab is loaded, the cursor moves to the start of the text and it is scrolled into
  // view.
  tk_.try_eval(EDITOR_TEXT + " mark set insert 1.0; " + EDITOR_TEXT + " see 1.0");
  // A low-confidence hint, when the draft has one, stands beside the inserted status.
  if (const auto hint = shell::low_confidence_hint(draft)) set_status_hint(*hint);
  schedule_autosave();
  return true;
}

// ---- segment playback ----------------------------------------------------------------------------

const app::PlayContext* NumbraApp::play_active_ctx() {
  // Null when no document is open, the active one has no play context, or that context's index is
  // empty.
  if (store_.size() == 0) return nullptr;
  const app::DocumentPtr doc = store_.active();
  if (!doc || !doc->play_ctx || doc->play_ctx->index.empty()) return nullptr;
  return doc->play_ctx.get();
}

void NumbraApp::update_play_bar() {
  // These forwarders do nothing before register_audio_commands has built the segment bar.
  if (segment_bar_) segment_bar_->update_bar();
}

void NumbraApp::set_play_slots(app::SlotMap slots) {
  if (segment_bar_) segment_bar_->set_slots(std::move(slots));
}

void NumbraApp::redraw_playhead_from_key() {
  if (segment_bar_) segment_bar_->redraw_playhead_from_key();
}

}  // namespace numbra::gui
