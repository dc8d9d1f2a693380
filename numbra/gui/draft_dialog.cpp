/*
 * Implements the draft dialog, a Tk toplevel that runs one transcription job on an audio file with
 * the options the user picks, shows progress and the resulting text, and lets the user copy it or
 * insert it as a new tab. create makes a shared_ptr own the dialog before it binds the Tcl
 * commands, builds the widgets and starts the first run, because the commands and the poll reach
 * the dialog through weak pointers. jobs_ routes the job's progress, result, failure and cancel to
 * the matching handlers and turns the poll on and off. base_ holds the last options used; the
 * widgets start from them and each run saves them.
 */
#include "numbra/gui/draft_dialog.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "numbra/app/json_values.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/config/config.h"
#include "numbra/gui/audio_internal.h"
#include "numbra/gui/dialog_widgets.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace fs = std::filesystem;
using app::Json;

namespace {

// Shown in the engine box when no engine is available; start then refuses to run.
const char* const NO_ENGINE_LABEL = "（未安装）";

std::string q(std::string_view s) { return tcl_quote(s); }

}  // namespace

std::shared_ptr<DraftDialog> DraftDialog::create(Tk& tk, const std::string& master, const std::string& path,
                                                 const audio::AudioAnalysis& analysis, const audio::DraftOptions& options,
                                                 InsertFn on_insert, StatusFn on_status, std::function<void()> on_close) {
  // weak_from_this needs a shared owner, so ownership is taken before bind_commands, build and
  // start.
  std::shared_ptr<DraftDialog> d(new DraftDialog(tk, master, path, analysis, options, std::move(on_insert),
                                                 std::move(on_status), std::move(on_close)));
  d->bind_commands();
  d->build();
  d->start();
  return d;
}

DraftDialog::DraftDialog(Tk& tk, std::string master, std::string path, audio::AudioAnalysis analysis,
                         audio::DraftOptions options, InsertFn on_insert, StatusFn on_status,
                         std::function<void()> on_close)
    : DialogWidgets(tk, "draft", "dd"),
      master_(std::move(master)),
      path_(std::move(path)),
      analysis_(std::move(analysis)),
      base_(std::make_unique<audio::DraftOptions>(std::move(options))),
      on_insert_(std::move(on_insert)),
      on_status_(std::move(on_status)),
      on_close_(std::move(on_close)),
      jobs_({.poll_on = [this] { poll_->start_for(weak_from_this(), &DraftDialog::poll); },
             .poll_off = [this] { poll_->stop(); },
             .progress = [this](const audio::Progress& p) { on_progress(p); },
             .done = [this](const audio::DraftDone& d) { on_done(d); },
             .failed = [this](const audio::Failed& f) { fail(f.message); },
             .cancelled = [this](const audio::Cancelled&) { on_cancelled(); }}) {
  name_ = fs::path(path_).filename().string();
  // Label and id pairs, read once; an empty list means no engine is installed.
  engines_ = audio::available_engine_choices();
}

DraftDialog::~DraftDialog() = default;

void DraftDialog::bind_commands() {
  std::weak_ptr<DraftDialog> weak = weak_from_this();
  // Each Tcl command ns_+name calls a member through a weak pointer and returns an empty result,
  // so after the dialog is freed the commands do nothing.
  auto on = [&](const std::string& name, void (DraftDialog::*fn)()) {
    tk_.command(ns_ + name, [weak, fn](const Args&) {
      if (auto self = weak.lock()) ((*self).*fn)();
      return std::string();
    });
  };
  on("close", &DraftDialog::close);
  on("escape", &DraftDialog::on_escape);
  on("start", &DraftDialog::start);
  on("cancel", &DraftDialog::cancel);
  on("copy", &DraftDialog::copy);
  on("insert", &DraftDialog::insert);
}

void DraftDialog::build() {
  std::vector<std::string> engine_labels, grids, ranges, measures;
  for (const auto& [label, id] : engines_) engine_labels.push_back(label);
  // With no engine, the box still offers the placeholder label.
  if (engine_labels.empty()) engine_labels.push_back(NO_ENGINE_LABEL);
  for (const char* g : audio::GRID_LABELS) grids.emplace_back(g);
  for (const audio::PitchRange& r : audio::RANGES) ranges.emplace_back(r.label);
  for (const char* m : audio::MEASURE_CHOICES) measures.emplace_back(m);
  tk_.call({"numbra::build_draft_dialog", w_, master_, ns_, v_, name_, tcl_list(engine_labels), tcl_list(grids),
            tcl_list(ranges), tcl_list(measures)});
  set_var("phase", "准备中…");
  for (const char* k : {"stats", "meta"}) set_var(k, "");

  std::string engine;
  // Picks the label of base_'s engine, else the first available, else an empty string when none
  // exist.
  for (const auto& [label, id] : engines_)
    if (id == base_->engine()) engine = label;
  if (engine.empty() && !engines_.empty()) engine = engines_.front().first;
  set_var("engine", engine);
  // A grid of 0.25 shows as "1/16"; every other value shows as "1/8".
  set_var("grid", base_->grid() == 0.25 ? "1/16" : "1/8");
  // If base_'s range key matches no entry, the first range is shown.
  std::string range = audio::RANGES.front().label;
  for (const audio::PitchRange& r : audio::RANGES)
    if (base_->range() == r.key) range = r.label;
  set_var("range", range);
  set_var("measures", std::to_string(base_->measures_per_line()));
}

void DraftDialog::status(const std::string& message, bool error) {
  shell::send_status(on_status_, message, error);
}

bool DraftDialog::exists() { return !jobs_.closed() && window_exists(); }

// ---- runs ---------------------------------------------------------------------------------

audio::DraftOptions DraftDialog::current_options() {
  const std::string engine_label = var("engine"), grid_label = var("grid"), range_label = var("range");
  const std::string measures = text::strip(var("measures"));
  std::string engine = base_->engine();
  // Maps the engine label back to its id, keeping base_'s id when no label matches.
  for (const auto& [label, id] : engines_)
    if (label == engine_label) engine = id;
  bool usable = false;
  for (const auto& [label, id] : engines_) usable = usable || id == engine;
  // An engine id that is not available falls back to the first one available.
  if (!usable && !engines_.empty()) engine = engines_.front().second;
  // An unknown grid label gives 0.5.
  double grid = 0.5;
  for (const auto& [label, beats] : audio::GRID_CHOICES)
    if (grid_label == label) grid = beats;
  std::string range = "auto";
  for (const audio::PitchRange& r : audio::RANGES)
    if (range_label == r.label) range = r.key;
  // Only 1 to 5 digits are read: "12" gives 12, while "", "abc" or "1234567" give 4; the length
  // cap keeps stoi within int.
  int per_line = 4;
  if (!measures.empty() && std::all_of(measures.begin(), measures.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      measures.size() < 6)
    per_line = std::stoi(measures);
  return base_->with_changes([&](audio::DraftFields& f) {
    f.engine = engine;
    f.grid = grid;
    f.range = range;
    f.measures_per_line = per_line;
  });
}

void DraftDialog::start() {
  // can_start gates every start; jobs_ decides when a run may begin.
  if (!jobs_.can_start()) return;
  if (engines_.empty()) {
    fail(fmt::format("没装转谱引擎，无法生成。\n{}", audio::ENGINE_HINT));
    return;
  }
  std::optional<audio::DraftOptions> options;
  try {
    options = current_options();
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  // The chosen options become the base for the next run and are passed to update_audio_prefs
  // before the job starts.
  base_ = std::make_unique<audio::DraftOptions>(*options);
  update_audio_prefs(Json{{"grid", base_->grid()},
                          {"engine", base_->engine()},
                          {"range", base_->range()},
                          {"measures_per_line", base_->measures_per_line()}});
  // The old draft and its widgets are cleared, so copy and insert cannot act on an earlier result
  // during a new run.
  draft_.reset();
  set_text("");
  set_var("stats", "");
  set_label(".root.warn", "");
  set_bar(0);
  set_var("phase", "正在转谱…");
  set_busy(true);
  try {
    // The job maker may throw; fail then puts the widgets back to idle.
    jobs_.start(audio_job_makers().draft(path_, *base_));
  } catch (const std::exception& e) {
    fail(fmt::format("无法启动生成任务：{}", e.what()));
    return;
  }
  status(fmt::format("正在生成简谱初稿：{}", name_));
}

void DraftDialog::on_progress(const audio::Progress& p) {
  // If the bar cannot be configured, for example because the window is gone, the phase text is
  // left as it is.
  if (!tk_.try_eval(fmt::format("{}.root.bar configure -value {}", w_, p.fraction))) return;
  set_var("phase", fmt::format("正在{}…  {:.1f} s", p.phase, p.elapsed));
}

void DraftDialog::on_done(const audio::DraftDone& done) {
  // copy and insert read the result from draft_.
  draft_ = done.draft;
  const audio::NumbraDraft& d = *draft_;
  set_bar(1);
  set_var("phase", "生成完成");
  enable(".root.ph.cancel", false);
  set_busy(false);
  set_text(d.text);
  set_var("stats", audio::draft_summary_text(d, done.elapsed));
  // The meta line names the engine box's label, with a default wording when it is empty.
  std::string engine = text::strip(var("engine"));
  if (engine.empty()) engine = "默认引擎";
  std::string meta = fmt::format("曲调 {} · {} · {} BPM · {}", d.key, d.time_signature, d.bpm, engine);
  // For an analysed span, the end falls back to the source's duration when no end was set.
  if (audio::uses_span(analysis_))
    meta += fmt::format(" · 片段 {}–{}", audio::format_duration(analysis_.start_seconds),
                        audio::format_duration(analysis_.end_seconds.value_or(analysis_.source_duration)));
  set_var("meta", meta);
  show_warnings();
  // Insert is enabled only when an insert callback was given.
  enable(".root.btns.insert", static_cast<bool>(on_insert_));
  enable(".root.btns.copy", true);
  status("初稿已生成：" + d.summary());
}

void DraftDialog::cancel() {
  // cancel answers false when there is nothing to cancel; the job stops only after its current
  // chunk, as the phase text says.
  if (!jobs_.cancel()) return;
  set_var("phase", "正在取消…（等当前这一块算完）");
  enable(".root.ph.cancel", false);
}

void DraftDialog::on_cancelled() {
  set_bar(0);
  set_var("phase", "已取消");
  enable(".root.ph.cancel", false);
  set_busy(false);
  status("已取消生成");
}

// Used both for refusals before a run and for job failures; the message appears in the warning
// label with the danger colour and as an error status.
void DraftDialog::fail(const std::string& message) {
  set_bar(0);
  set_var("phase", "生成失败");
  enable(".root.ph.cancel", false);
  set_busy(false);
  set_label(".root.warn", message, "danger");
  status(message, true);
}

void DraftDialog::show_warnings() {
  if (!draft_) return;
  if (draft_->warnings.empty()) {
    set_label(".root.warn", "没有需要特别注意的地方，插入后仍建议按原曲校对一遍。", "success");
    return;
  }
  std::vector<std::string> lines;
  // At most three warnings are shown, each as a bulleted line.
  for (std::size_t i = 0; i < draft_->warnings.size() && i < 3; ++i) lines.push_back("· " + draft_->warnings[i]);
  set_label(".root.warn", text::join(lines, "\n"), "warning");
}

void DraftDialog::set_busy(bool busy) {
  // Idle option boxes are readonly (choose only, no typing); busy ones are disabled.
  for (const char* box : {"engine", "grid", "range", "measures"})
    tk_.try_eval(fmt::format("{}.root.opts.{} configure -state {}", w_, box, busy ? "disabled" : "readonly"));
  if (busy) {
    for (const char* w : {".root.btns.again", ".root.btns.insert", ".root.btns.copy"}) enable(w, false);
    enable(".root.ph.cancel", true);
  } else {
    // Leaving busy re-enables only "again"; insert and copy are enabled by on_done.
    enable(".root.btns.again", true);
  }
}

void DraftDialog::set_text(const std::string& text) {
  const std::string t = w_ + ".root.pv.text";
  // The preview is writable only while its text is replaced.
  tk_.try_eval(fmt::format("{0} configure -state normal; {0} delete 1.0 end", t));
  if (!text.empty()) tk_.try_eval(fmt::format("{} insert 1.0 {}", t, q(text)));
  tk_.try_eval(t + " configure -state disabled");
}

void DraftDialog::copy() {
  if (!draft_) return;
  std::string error;
  // The clipboard of the dialog's display; a Tk error's text is shown in a critical message box.
  if (!tk_.try_eval(fmt::format("clipboard clear -displayof {0}; clipboard append -displayof {0} -- {1}", w_,
                                q(draft_->text)),
                    &error)) {
    prompter().message({shell::PromptKind::critical, "复制失败", error});
    return;
  }
  status("初稿文本已复制到剪贴板");
}

void DraftDialog::insert() {
  if (!draft_ || !on_insert_) return;
  const audio::NumbraDraft d = *draft_;
  bool opened = false;
  try {
    // Exceptions from the callback, such as a draft without score lines, show a critical message
    // box and leave insert enabled.
    opened = on_insert_(d);
  } catch (const std::exception& e) {
    prompter().message({shell::PromptKind::critical, "插入失败", e.what()});
    return;
  }
  // False means declined or refused; insert stays enabled so the user can try again.
  if (!opened) return;
  enable(".root.btns.insert", false);
  status("已插入新标签页：" + d.title);
}

void DraftDialog::on_escape() {
  // Escape cancels a running job and closes an idle dialog.
  if (jobs_.running())
    cancel();
  else
    close();
}

void DraftDialog::close() {
  // jobs_.close answers false once closed, so the callback and the destroy run only once; errors
  // from on_close_ are swallowed so the window is still destroyed.
  if (!jobs_.close()) return;
  if (on_close_) {
    try {
      on_close_();
    } catch (...) {
    }
  }
  tk_.try_eval("destroy " + w_);
}

}  // namespace numbra::gui
