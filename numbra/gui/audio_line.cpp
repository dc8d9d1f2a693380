/*
 * Implements the window's audio line: it registers the audio commands and Tcl procedures, builds
 * the audio menu, reports and clears the analysis cache, sends dropped files and the menu's file
 * choice to a single analysis dialog, and turns that dialog's results into header fills or a new
 * tab. At most one dialog is held in dialog_, and opening another while one runs only raises the
 * running one. Every effect on the window goes through the Host callbacks. register_commands runs
 * before build_menu, so the menu items can find their commands.
 */
#include "numbra/gui/audio_line.h"

#include <filesystem>

#include <fmt/format.h>

#include "numbra/audio/analysis/cache.h"
#include "numbra/audio/audio.h"
#include "numbra/config/config.h"
#include "numbra/gui/analysis_dialog.h"
#include "numbra/gui/audio_internal.h"
#include "numbra/gui/audio_script.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/shell/audio_results.h"
#include "numbra/shell/texts.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace fs = std::filesystem;
using app::Json;

namespace {

// The editor's text widget path, which insert_draft uses to move the cursor of the new tab.
const std::string& EDITOR_TEXT = paths::TEXT;

// The last path component, also of a folder given with a trailing separator.
std::string shown_name(const std::string& path) {
  fs::path p(path);
  if (p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

// An exception from the components probe counts as not ready.
bool audio_ready() { return audio_components_ready(); }

// Binary megabytes: 1572864 bytes give 1.5.
double megabytes(long long bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

// Callers go on only on yes, so closing the box counts as no.
shell::MessagePrompt yes_no(std::string title, std::string question) {
  return {shell::PromptKind::question, std::move(title), std::move(question),
          {shell::PromptButton::yes, shell::PromptButton::no}};
}

}  // namespace

AudioLine::AudioLine(Tk& tk, Host host) : tk_(tk), host_(std::move(host)) {}

AudioLine::~AudioLine() = default;

void AudioLine::register_commands(shell::CommandRegistry& commands) {
  // Asked once: components installed later count after a restart.
  commands.add_test("audio_ready", [ready = audio_ready()] { return ready; });
  commands.add("analyze_audio", [this] { analyze_file(); });
  commands.add("clear_audio_cache", [this] { clear_cache(); });
  // The audio script's procedures, such as numbra::build_draft_dialog, exist only after this eval.
  tk_.eval(AUDIO_SCRIPT);
  // Binds a Tcl command under "numbra::" that ignores its arguments and runs fn.
  auto simple = [this](const std::string& name, std::function<void()> fn) {
    tk_.command("numbra::" + name, std::move(fn));
  };
  // The commands' names of the window's other scripts; they run the same handlers.
  simple("analyze_audio_file", [&commands] { commands.run("analyze_audio"); });
  simple("clear_audio_cache", [&commands] { commands.run("clear_audio_cache"); });
  // The menu's "not installed" item calls this command, so it must exist before build_menu.
  simple("show_audio_install_hint", [this] { show_install_hint(); });
}

// ---- menu ---------------------------------------------------------------------------------

void AudioLine::build_menu(const std::string& menu) {
  // Readiness is read again on each build; the last item is either a disabled notice or a
  // clickable item that opens the install hint.
  const bool ready = audio_ready();
  host_.menu_item(menu, "analyze_audio");
  tk_.call({menu, "add", "command", "-label", "也可以把音频文件直接拖进窗口", "-state", "disabled"});
  tk_.call({menu, "add", "separator"});
  host_.menu_item(menu, "clear_audio_cache");
  tk_.call({menu, "add", "separator"});
  if (ready)
    tk_.call({menu, "add", "command", "-label", "音频依赖：已安装", "-state", "disabled"});
  else
    tk_.call({menu, "add", "command", "-label", "音频依赖未安装（点这里看怎么装）", "-command",
              "numbra::show_audio_install_hint"});
}

void AudioLine::show_install_hint() {
  // An information box; the button pressed is ignored.
  host_.ask({shell::PromptKind::information, "安装音频功能",
            fmt::format("音频分析需要两个组件：数值数组库和音频解码库，请先安装：\n\n{}\n\n装完重开程序，「音频」菜单就会亮起来。",
                        audio::INSTALL_HINT)});
}

void AudioLine::clear_cache() {
  Json info;
  try {
    // stats throws when the audio module cannot load; that becomes an error status and nothing is
    // asked.
    info = audio::cache::stats();
  } catch (const std::exception& e) {
    host_.status(fmt::format("音频模块不可用：{}", e.what()), true);
    return;
  }
  // Missing keys fall back to 0 or an empty string, so an answer without "count" counts as an
  // empty cache.
  const long long count = info.value("count", 0LL);
  const long long bytes = info.value("bytes", 0LL);
  const std::string dir = info.value("dir", std::string());
  if (count == 0) {
    host_.ask({shell::PromptKind::information, "清除音频缓存", fmt::format("现在没有缓存。\n\n缓存目录：{}", dir)});
    return;
  }
  const std::string question = fmt::format(
      "缓存里有 {} 份分析结果，共 {:.1f} MB。\n\n清掉之后，下次分析同一首歌要重新算一遍（每次一两秒）。\n目录：{}\n\n要清掉吗？",
      count, megabytes(bytes), dir);
  if (host_.ask(yes_no("清除音频缓存", question)) != shell::PromptButton::yes) return;
  // clear reports how many entries it removed and how many bytes it freed, which may differ from
  // the counts shown in the question.
  const auto [removed, freed] = audio::cache::clear();
  host_.status(fmt::format("已清除 {} 份音频缓存（{:.1f} MB）", removed, megabytes(freed)), false);
}

// ---- drops and the one dialog ------------------------------------------------------------------

void AudioLine::install_drop() {
  // The drop target is the whole root window "."; if installing it throws, the failure is only
  // logged and the window works without drops.
  try {
    install_drop_target(
        tk_, ".", [this](const std::vector<std::string>& paths) { on_drop(paths); },
        [this](bool over) { on_drop_hover(over); },
        [this] { host_.status(std::string(shell::DROP_UNREADABLE), true); });
  } catch (const std::exception& e) {
    logger()->info("拖放不可用：{}", e.what());
  }
}

// The hint shows while files hover over the window and is cleared with an empty string when they
// leave.
void AudioLine::on_drop_hover(bool over) { host_.status_hint(over ? "松开鼠标即可分析这段音频" : ""); }

void AudioLine::on_drop(const std::vector<std::string>& paths) {
  // If no dropped path is supported audio, the error names the first path (or an empty marker) and
  // lists the suffixes without their leading dot, e.g. ".wav" becomes "wav".
  const std::optional<std::string> first = first_dropped_audio(paths);
  if (!first) {
    std::vector<std::string> suffixes;
    for (const std::string& s : supported_audio_suffixes()) suffixes.push_back(s.substr(1));
    host_.status(fmt::format("拖进来的不是支持的音频：{}（支持 {}）", paths.empty() ? std::string("（空）") : shown_name(paths[0]),
                             text::join(suffixes, "、")),
                 true);
    return;
  }
  // The chosen path need not be paths[0]; it is the first supported audio among them.
  if (paths.size() > 1) host_.status("一次分析一个音频，已取第一个：" + shown_name(*first), false);
  open_dialog(*first);
}

void AudioLine::analyze_file() {
  if (!audio_ready()) {
    show_install_hint();
    return;
  }
  // No path means the chooser was cancelled.
  const std::optional<std::string> path = analyze_audio_file(tk_, ".");
  if (!path) return;
  open_dialog(*path);
}

void AudioLine::open_dialog(const std::string& path) {
  // A running dialog is raised and the new path is dropped; an idle or closed one is closed and
  // replaced.
  if (dialog_ && dialog_->exists()) {
    if (dialog_->is_running()) {
      dialog_->raise();
      host_.status("正在分析，请稍候…", false);
      return;
    }
    dialog_->close();
  }
  dialog_.reset();
  // The dialog reports back through these callbacks, which capture this, so the line must outlive
  // the dialog or close it first.
  dialog_ = open_audio_dialog(
      tk_, path,
      AudioCallbacks{.on_apply = [this](const Json& p) { return apply_payload(p); },
                     .on_status = [this](const std::string& m, bool e) { on_status(m, e); },
                     .on_insert = [this](const audio::NumbraDraft& d) { return insert_draft(d); }});
  // open_audio_dialog may return no dialog; the status is only set when one was made.
  if (dialog_) host_.status("正在分析：" + shown_name(path), false);
}

void AudioLine::close_dialog() {
  if (!dialog_) return;
  // Errors while closing are swallowed, so the window can always go; the pointer is reset either
  // way.
  try {
    dialog_->close();
  } catch (const std::exception&) {
  }
  dialog_.reset();
}

void AudioLine::on_status(const std::string& message, bool error) { host_.status(message, error); }

// ---- results -----------------------------------------------------------------------------------

bool AudioLine::apply_payload(const Json& payload) {
  // The question is asked only with unsaved edits; declining leaves the header untouched.
  if (host_.is_dirty() && host_.ask(yes_no(std::string(shell::FILL_DIRTY_TITLE), std::string(shell::FILL_DIRTY_QUESTION))) !=
                                shell::PromptButton::yes) {
    host_.status(std::string(shell::FILL_DECLINED), false);
    return false;
  }
  // A refusal from plan_fill is shown as an error and nothing is filled.
  const shell::FillPlan plan = shell::plan_fill(payload);
  if (plan.refusal) {
    host_.status(*plan.refusal, true);
    return false;
  }
  std::optional<std::string> title = plan.title;
  const std::string current_title = host_.title();
  // Declining the title question clears title, and an empty field is left as it is by fill_header.
  if (title && shell::fill_title_needs_question(current_title, plan) &&
      host_.ask(yes_no(std::string(shell::FILL_TITLE_TITLE), shell::fill_title_question(current_title, *title))) !=
          shell::PromptButton::yes)
    title.reset();
  // A missing bpm becomes an empty field, which fill_header also leaves alone.
  host_.fill_header({title.value_or(""), plan.key, plan.time_signature, plan.bpm ? std::to_string(*plan.bpm) : ""});
  host_.schedule_preview();
  host_.status(plan.status, false);
  return true;
}

bool AudioLine::insert_draft(const audio::NumbraDraft& draft) {
  // When the tab limit is reached, a warning citing MAX_OPEN_SCORES is shown and no document is
  // made.
  if (!host_.can_open_more()) {
    host_.ask({shell::PromptKind::warning, std::string(shell::DRAFT_INSERT_REFUSED_TITLE),
               shell::too_many_for_draft_text(app::MAX_OPEN_SCORES)});
    return false;
  }
  // The exception reaches DraftDialog::insert, which shows it in a message box.
  app::DocumentPtr doc = shell::document_from_audio_draft(draft);  // a draft without score lines raises
  host_.append_document(std::move(doc), shell::DRAFT_INSERTED);
  // Puts the cursor at the start of the new tab and scrolls there; a Tk error is ignored.
  tk_.try_eval(EDITOR_TEXT + " mark set insert 1.0; " + EDITOR_TEXT + " see 1.0");
  if (const auto hint = shell::low_confidence_hint(draft)) host_.status_hint(*hint);
  host_.schedule_autosave();
  return true;
}

}  // namespace numbra::gui
