/*
 * A Tk dialog that analyses one audio file on a job, shows its progress, fills a card of key, BPM
 * and metre suggestions, and draws the file's waveform with a span that can be dragged out. create
 * needs a fixed order: the object must be owned by a shared_ptr before bind_commands can take
 * weak_from_this, the widgets come next, and a cached run starts last. The job's events come back
 * through the callbacks wired into jobs_ in the constructor (progress, done, failed, cancelled);
 * each one resets the bar, phase text and buttons, and refresh_draft_btn keeps the draft button in
 * step. analysis_ holds the latest result, while file_wave_ and file_duration_ keep the whole-file
 * view for drawing and dragging even after a span run. The card's values go out either through
 * apply to on_apply or into a DraftDialog, and the module functions handle file picking and drag
 * and drop.
 */
#include "numbra/gui/analysis_dialog.h"

#include <tcl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "numbra/app/ui_tokens.h"
#include "numbra/audio/audio.h"
#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/io/decode.h"
#include "numbra/audio/span.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/config/config.h"
#include "numbra/gui/audio_internal.h"
#include "numbra/gui/dialog_widgets.h"
#include "numbra/gui/draft_dialog.h"
#include "numbra/gui/tk_prompter.h"
#include "numbra/shell/analysis_card.h"
#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace fs = std::filesystem;
using app::Json;

namespace {

// Cap on the widgets install_drop_target visits, so a very large widget tree cannot stall
// registration; widgets past the cap stay unregistered.
constexpr int MAX_DROP_WIDGETS = 400;

std::string q(std::string_view s) { return tcl_quote(s); }

// Copies any range of string-convertible items into strings, so the audio tables can go through
// tcl_list.
template <typename Table>
std::vector<std::string> texts_of(const Table& table) {
  std::vector<std::string> out;
  for (const auto& t : table) out.emplace_back(t);
  return out;
}

// An unknown or empty key falls back to the first range's label, so a missing "range" preference
// shows RANGES.front().
std::string range_label_of(const std::string& key) {
  for (const audio::PitchRange& r : audio::RANGES)
    if (key == r.key) return r.label;
  return audio::RANGES.front().label;
}

// The reverse lookup: a label not in RANGES gives "auto".
std::string range_key_of(const std::string& label) {
  for (const audio::PitchRange& r : audio::RANGES)
    if (label == r.label) return r.key;
  return "auto";
}

// An unknown label gives 0.5 beats.
double grid_of(const std::string& label) {
  for (const auto& [l, beats] : audio::GRID_CHOICES)
    if (label == l) return beats;
  return 0.5;
}

// The labels and values are parallel tables matched by index; an unknown label gives no shift.
double beat_shift_of(const std::string& label) {
  for (std::size_t i = 0; i < audio::BEAT_SHIFT_LABELS.size(); ++i)
    if (label == audio::BEAT_SHIFT_LABELS[i]) return audio::BEAT_SHIFT_VALUES[i];
  return 0.0;
}

}  // namespace

std::string draft_tooltip_no_engine() {
  return fmt::format("还没装转谱引擎。装一下：\n{}\n\n装完重开程序即可。调性 / BPM / 拍号照样能用「填入曲谱信息」带过去。",
                     audio::ENGINE_HINT);
}

// Returned by reference, so callers can replace the probe; the default asks audio::is_available.
std::function<bool()>& audio_components_probe() {
  static std::function<bool()> probe = [] { return audio::is_available(); };
  return probe;
}

// Any exception from the probe counts as not ready.
bool audio_components_ready() {
  try {
    return audio_components_probe()();
  } catch (...) {
    return false;
  }
}

// Factories for the two job kinds, replaceable through the returned reference. The draft job's
// parse_fn runs parse_draft_text on the text and drops its result.
AudioJobMakers& audio_job_makers() {
  static AudioJobMakers makers{
      [](const std::string& path, const audio::AnalysisOptions& options, bool use_cache) {
        return std::make_unique<audio::AudioJob>(path, audio::AudioJob::Params{.options = options, .use_cache = use_cache});
      },
      [](const std::string& path, const audio::DraftOptions& options) {
        return std::make_unique<audio::DraftJob>(
            path, audio::DraftJob::Params{.options = options,
                                          .parse_fn = [](const std::string& t) { audio::parse_draft_text(t); }});
      }};
  return makers;
}

std::vector<std::string> supported_audio_suffixes() {
  return {audio::SUPPORTED_SUFFIXES.begin(), audio::SUPPORTED_SUFFIXES.end()};
}

std::optional<std::string> first_dropped_audio(const std::vector<std::string>& paths) {
  return audio::first_audio_path(paths);
}

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<AudioAnalysisDialog> AudioAnalysisDialog::create(Tk& tk, const std::string& path,
                                                                 AudioCallbacks callbacks,
                                                                 std::optional<audio::AnalysisOptions> options) {
  // bind_commands needs weak_from_this, which only works once this shared_ptr owns the object, so
  // it cannot run inside the constructor.
  std::shared_ptr<AudioAnalysisDialog> d(new AudioAnalysisDialog(tk, path, std::move(callbacks), std::move(options)));
  d->bind_commands();
  d->build();
  d->start(true);
  return d;
}

// The jobs_ callbacks capture the raw this; jobs_ is a member, and close() calls jobs_.close()
// before the window goes.
AudioAnalysisDialog::AudioAnalysisDialog(Tk& tk, std::string path, AudioCallbacks callbacks,
                                         std::optional<audio::AnalysisOptions> options)
    : DialogWidgets(tk, "audio", "ad"),
      path_(std::move(path)),
      callbacks_(std::move(callbacks)),
      options_(options.value_or(audio::AnalysisOptions{})),
      jobs_({.poll_on = [this] { poll_->start_for(weak_from_this(), &AudioAnalysisDialog::poll); },
             .poll_off = [this] { poll_->stop(); },
             .progress = [this](const audio::Progress& p) { on_progress(p); },
             .done = [this](const audio::Done& d) { on_done(d.analysis); },
             .failed = [this](const audio::Failed& f) { fail(f.message); },
             .cancelled = [this](const audio::Cancelled&) { on_cancelled(); }}) {
  name_ = fs::path(path_).filename().string();
  stem_ = fs::path(path_).stem().string();
  // A snapshot of the saved preferences at opening; build reads the card's starting choices from
  // it.
  prefs_ = audio_prefs();
  engines_ = audio::available_engine_choices();
}

AudioAnalysisDialog::~AudioAnalysisDialog() = default;

void AudioAnalysisDialog::bind_commands() {
  // Each Tcl command holds only a weak pointer: one that fires after the dialog is gone does
  // nothing, and the commands never keep the dialog alive. Every command returns an empty result
  // to Tcl.
  std::weak_ptr<AudioAnalysisDialog> weak = weak_from_this();
  auto on = [&](const std::string& name, std::function<void(AudioAnalysisDialog&, const Args&)> fn) {
    tk_.command(ns_ + name, [weak, fn = std::move(fn)](const Args& a) {
      if (auto self = weak.lock()) fn(*self, a);
      return std::string();
    });
  };
  // The first argument as a number, e.g. "123.5" gives 123.5; no argument or non-numeric text
  // gives 0.
  auto arg_number = [](const Args& a) { return a.empty() ? 0.0 : std::strtod(a[0].c_str(), nullptr); };
  on("close", [](AudioAnalysisDialog& d, const Args&) { d.close(); });
  on("escape", [](AudioAnalysisDialog& d, const Args&) { d.on_escape(); });
  on("redraw", [](AudioAnalysisDialog& d, const Args&) { d.draw_waveform(); });
  on("wave_press", [arg_number](AudioAnalysisDialog& d, const Args& a) { d.on_wave_press(arg_number(a)); });
  on("wave_drag", [arg_number](AudioAnalysisDialog& d, const Args& a) { d.on_wave_drag(arg_number(a)); });
  on("wave_release", [](AudioAnalysisDialog& d, const Args&) { d.on_wave_release(); });
  on("relative", [](AudioAnalysisDialog& d, const Args&) { d.on_toggle_relative(); });
  on("key_selected", [](AudioAnalysisDialog& d, const Args&) { d.refresh_key_note(); });
  on("scale_bpm", [arg_number](AudioAnalysisDialog& d, const Args& a) { d.scale_bpm(arg_number(a)); });
  on("grid_selected", [](AudioAnalysisDialog& d, const Args&) { d.save_choice("grid"); });
  on("range_selected", [](AudioAnalysisDialog& d, const Args&) { d.save_choice("range"); });
  on("shift_selected", [](AudioAnalysisDialog& d, const Args&) { d.save_choice("beat_shift"); });
  on("trim_toggled", [](AudioAnalysisDialog& d, const Args&) { d.save_choice("trim_intro"); });
  on("start_cached", [](AudioAnalysisDialog& d, const Args&) { d.start(true); });
  on("reanalyse", [](AudioAnalysisDialog& d, const Args&) { d.start(false); });
  on("reset_span", [](AudioAnalysisDialog& d, const Args&) { d.reset_span(); });
  on("cancel", [](AudioAnalysisDialog& d, const Args&) { d.cancel(); });
  on("open_draft", [](AudioAnalysisDialog& d, const Args&) { d.open_draft_dialog(); });
  on("apply", [](AudioAnalysisDialog& d, const Args&) { d.apply(); });
  // Needs both the widget and the tip id; a call with fewer arguments is ignored.
  on("tip_show", [](AudioAnalysisDialog& d, const Args& a) {
    if (a.size() >= 2) d.show_tip(a[0], a[1]);
  });
  on("tip_hide", [](AudioAnalysisDialog& d, const Args&) { d.hide_tip(); });
}

void AudioAnalysisDialog::build() {
  std::vector<std::string> ranges;
  for (const audio::PitchRange& r : audio::RANGES) ranges.emplace_back(r.label);
  tk_.call({"numbra::build_analysis_dialog", w_, ns_, v_, name_, tcl_list(audio::key_choices()),
            tcl_list(texts_of(audio::GRID_LABELS)), tcl_list(ranges), tcl_list(texts_of(audio::BEAT_SHIFT_LABELS)),
            tcl_list(texts_of(audio::TIME_SIGNATURE_CHOICES))});
  // The card's fields start empty and the title box starts unticked, until an analysis fills them.
  for (const char* k : {"key", "bpm", "metre", "start", "end"}) set_var(k, "");
  set_var("title", "0");
  set_var("phase", "准备中…");
  // The card starts on the saved draft choices.
  auto pref = [this](const char* key) -> const Json* {
    auto it = prefs_.find(key);
    return it == prefs_.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* grid = pref("grid");
  // Only a saved grid of exactly 0.25 selects "1/16"; anything else, or nothing saved, selects
  // "1/8".
  set_var("grid", grid && grid->is_number() && grid->get<double>() == 0.25 ? "1/16" : "1/8");
  const Json* range = pref("range");
  set_var("range", range_label_of(range && range->is_string() ? range->get<std::string>() : ""));
  std::string shift = "0 拍";
  // A saved shift picks the label whose value lies within 1e-6 of it; with no match the label
  // stays "0 拍".
  if (const Json* s = pref("beat_shift"); s && s->is_number())
    for (std::size_t i = 0; i < audio::BEAT_SHIFT_VALUES.size(); ++i)
      if (std::abs(audio::BEAT_SHIFT_VALUES[i] - s->get<double>()) < 1e-6) shift = audio::BEAT_SHIFT_LABELS[i];
  set_var("shift", shift);
  const Json* trim = pref("trim_intro");
  // Trimming is on unless a saved boolean says false: a missing or non-boolean value gives "1".
  set_var("trim", !trim || !trim->is_boolean() || trim->get<bool>() ? "1" : "0");
}

// ---- small helpers ----------------------------------------------------------------------

void AudioAnalysisDialog::status(const std::string& message, bool error) {
  shell::send_status(callbacks_.on_status, message, error);
}

// False once the jobs are closed, even while the Tk window still stands.
bool AudioAnalysisDialog::exists() { return !jobs_.closed() && window_exists(); }

// ---- analysis runs ----------------------------------------------------------------------

void AudioAnalysisDialog::start(bool use_cache) {
  // A run already in progress blocks a new one.
  if (!jobs_.can_start()) return;
  // The span fields are checked before anything is reset: a bad span shows its error and keeps the
  // previous result and buttons.
  auto [options, error] = audio::analysis_span_options(options_, text::strip(var("start")), text::strip(var("end")),
                                                       file_duration_);
  if (!options) {
    set_label(".root.warn", error, "danger");
    set_var("phase", "片段写得不对，没有开始分析");
    return;
  }
  options_ = *options;
  // The old result is dropped so apply and the draft cannot use it during the run. Cancel stays
  // disabled while decoding; on_progress enables it once decoding ends.
  analysis_.reset();
  set_bar(0);
  decoding_ = true;
  set_var("phase", "正在解码…（解码完成后可取消）");
  for (const char* w : {".root.btns.apply", ".root.btns.again", ".root.ph.cancel"}) enable(w, false);
  refresh_draft_btn();
  set_label(".root.warn", "");
  set_label(".root.meta", "读取文件…");
  try {
    // A failure to make or start the job goes through fail, which re-enables "again".
    jobs_.start(audio_job_makers().analysis(path_, options_, use_cache));
  } catch (const std::exception& e) {
    fail(fmt::format("无法启动分析：{}", e.what()));
    return;
  }
  // Called again now that the job is running, so the draft button reflects the running state.
  refresh_draft_btn();
  status(fmt::format("正在分析：{}", name_));
}

void AudioAnalysisDialog::on_progress(const audio::Progress& p) {
  // If the bar can no longer be configured, e.g. the window is gone, nothing else is touched.
  if (!tk_.try_eval(fmt::format("{}.root.bar configure -value {}", w_, p.fraction))) return;
  if (p.phase == audio::PHASE_DECODE) {
    set_var("phase", "正在解码…（解码完成后可取消）");
    return;
  }
  set_var("phase", fmt::format("正在{}…  {:.1f} s", p.phase, p.elapsed));
  // The first progress report after decoding enables cancel, unless a cancel was already
  // requested.
  if (decoding_) {
    decoding_ = false;
    if (!jobs_.job()->cancel_requested()) enable(".root.ph.cancel", true);
  }
}

void AudioAnalysisDialog::on_done(const audio::AudioAnalysis& a) {
  analysis_.reset();
  analysis_.emplace(a);  // the record holds maps that copy but do not assign
  set_bar(1);
  set_var("phase", "分析完成");
  enable(".root.ph.cancel", false);
  enable(".root.btns.again", true);
  enable(".root.btns.apply", true);
  refresh_draft_btn();
  // A whole-file result becomes the waveform and duration that spans are drawn and dragged
  // against.
  remember_file_view();

  std::string meta = audio::format_duration(a.source_duration);
  // The analysed span is added only for span runs; an open end shows the file's duration.
  if (audio::uses_span(a))
    meta += fmt::format(" · 分析 {}–{}", audio::format_duration(a.start_seconds),
                        audio::format_duration(a.end_seconds.value_or(a.source_duration)));
  if (a.truncated) meta += fmt::format(" · 只分析了前 {}", audio::format_duration(a.duration));
  // Total time is shown only when recorded and nonzero.
  if (auto it = a.timings.find("total"); it != a.timings.end() && it->second != 0)
    meta += fmt::format(" · 用时 {:.1f} s", it->second);
  set_label(".root.meta", meta);

  // Detected candidates missing from the standard key list are appended, so the combobox can hold
  // them.
  std::vector<std::string> keys = audio::key_choices();
  for (const audio::KeyCandidate& c : a.key_candidates)
    if (std::find(keys.begin(), keys.end(), c.label) == keys.end()) keys.push_back(c.label);
  tk_.try_eval(fmt::format("{}.root.card.key configure -values {}", w_, q(tcl_list(keys))));
  set_var("key", a.key.label);
  refresh_key_note();

  set_var("bpm", std::to_string(a.bpm_int));
  set_label(".root.card.f3.conf", "置信度 " + audio::confidence_label(a.bpm_confidence));
  set_var("metre", a.time_signature);
  set_label(".root.card.f4.hint", fmt::format("建议（{}）", audio::confidence_label(a.time_signature_confidence)),
            "muted");
  set_label(".root.card.tuning", audio::format_cents(a.tuning_cents));
  refresh_candidates();
  refresh_warnings();
  draw_waveform();
  status("分析完成：" + a.summary());
}

void AudioAnalysisDialog::cancel() {
  // When jobs_.cancel() reports false nothing changes; otherwise the button is disabled so one
  // request is sent, and on_cancelled finishes the update.
  if (!jobs_.cancel()) return;
  set_var("phase", "正在取消…（解码阶段要等它完成）");
  enable(".root.ph.cancel", false);
}

void AudioAnalysisDialog::on_cancelled() {
  set_bar(0);
  set_var("phase", "已取消");
  clear_pending_meta();
  enable(".root.ph.cancel", false);
  enable(".root.btns.again", true);
  refresh_draft_btn();
  status("已取消分析");
}

// The meta line says "读取文件…" until an analysis lands; a run that ends without one
// leaves nothing being read.
void AudioAnalysisDialog::clear_pending_meta() {
  if (!analysis_) set_label(".root.meta", "");
}

// Apply is disabled because analysis_ may still hold an older result, while "again" lets the user
// retry.
void AudioAnalysisDialog::fail(const std::string& message) {
  set_bar(0);
  set_var("phase", "分析失败");
  clear_pending_meta();
  enable(".root.ph.cancel", false);
  enable(".root.btns.apply", false);
  enable(".root.btns.again", true);
  refresh_draft_btn();
  set_label(".root.warn", message, "danger");
  status(message, true);
}

// Escape first cancels a running job, and a second Escape closes the dialog.
void AudioAnalysisDialog::on_escape() {
  if (jobs_.running())
    cancel();
  else
    close();
}

// Safe to call twice: the second call finds the jobs closed.
void AudioAnalysisDialog::close() {
  if (jobs_.closed()) return;
  hide_tip();
  // draft_ is moved out first, so the draft's own on-close callback, which resets draft_, finds it
  // already empty; an exception from closing the draft is swallowed so the rest of close still
  // runs.
  if (std::shared_ptr<DraftDialog> d = std::move(draft_)) {
    try {
      d->close();
    } catch (const std::exception&) {
    }
  }
  jobs_.close();
  tk_.try_eval("destroy " + w_);
}

// ---- key, BPM, warnings ------------------------------------------------------------------

std::optional<std::pair<int, std::string>> AudioAnalysisDialog::selected_key() {
  // Built lazily on the first call; on_toggle_relative relies on selected_key having filled it.
  if (key_map_.empty()) key_map_ = audio::key_choice_map();
  const std::string label = text::strip(var("key"));
  // The standard choices are searched first, then the analysis's candidates; text matching neither
  // gives nullopt.
  for (const auto& [l, pair] : key_map_)
    if (l == label) return pair;
  if (analysis_)
    for (const audio::KeyCandidate& c : analysis_->key_candidates)
      if (c.label == label) return std::pair<int, std::string>{c.tonic, c.mode};
  return std::nullopt;
}

void AudioAnalysisDialog::refresh_key_note() {
  const auto key = selected_key();
  std::string note = "—";
  if (key) {
    note = "1=" + audio::key_field_of(key->first, key->second);
    if (analysis_) note += " · 整体置信度 " + audio::confidence_label(analysis_->key_confidence);
  }
  set_label(".root.card.keynote", note);
}

void AudioAnalysisDialog::refresh_candidates() {
  if (!analysis_) return;
  std::vector<std::string> parts;
  // As many places as the warning's gap, so the two read alike.
  for (const audio::KeyCandidate& c : analysis_->key_candidates) parts.push_back(fmt::format("{} {:.3f}", c.label, c.score));
  set_label(".root.card.cands", "检测候选（可在上方改成任意调）：" + text::join(parts, " · "));
}

// Every map entry whose pair equals the relative key sets the field, so with several labels the
// last one wins; with none the key stays as it was.
void AudioAnalysisDialog::on_toggle_relative() {
  const auto key = selected_key();
  if (!key) return;
  const shell::KeyPair target = shell::relative_key(*key);
  for (const auto& [label, pair] : key_map_)
    if (pair == target) set_var("key", label);
  refresh_key_note();
}

void AudioAnalysisDialog::scale_bpm(double factor) {
  const std::optional<int> scaled = shell::scaled_bpm(var("bpm"), factor);
  // When scaled_bpm gives nothing, the field and the hint stay as they were.
  if (!scaled) return;
  set_var("bpm", std::to_string(*scaled));
  // The hint reminds that the metre suggestion was made at the original tempo.
  if (analysis_)
    set_label(".root.card.f4.hint", fmt::format("建议按原速 {} BPM 估计，改速后请复核", analysis_->bpm_int), "warning");
}

void AudioAnalysisDialog::refresh_warnings() {
  if (!analysis_) return;
  if (analysis_->warnings.empty()) {
    set_label(".root.warn", "调性、BPM、拍号都没有明显歧义，可直接填入。", "success");
    return;
  }
  std::vector<std::string> lines;
  // At most the first four warnings are shown.
  for (std::size_t i = 0; i < analysis_->warnings.size() && i < 4; ++i) lines.push_back("· " + analysis_->warnings[i]);
  set_label(".root.warn", text::join(lines, "\n"), "warning");
}

// Only the named preference goes into the change; an unknown name sends an empty object.
void AudioAnalysisDialog::save_choice(const std::string& which) {
  Json change = Json::object();
  if (which == "grid") change["grid"] = grid_of(var("grid"));
  if (which == "range") change["range"] = range_key_of(var("range"));
  if (which == "beat_shift") change["beat_shift"] = beat_shift_of(var("shift"));
  if (which == "trim_intro") change["trim_intro"] = var("trim") == "1";
  update_audio_prefs(change);
}

// ---- span and waveform ----------------------------------------------------------------------

std::optional<std::pair<double, double>> AudioAnalysisDialog::current_span() {
  return shell::span_of_fields(var("start"), var("end"), file_duration_);
}

void AudioAnalysisDialog::remember_file_view() {
  // Span runs leave the whole-file view alone. The end field is filled only when empty, so a typed
  // end survives.
  if (!analysis_ || analysis_->waveform.empty() || audio::uses_span(*analysis_)) return;
  file_wave_ = analysis_->waveform;
  file_duration_ = analysis_->source_duration;
  if (text::strip(var("end")).empty()) set_var("end", audio::format_duration(file_duration_));
}

void AudioAnalysisDialog::reset_span() {
  set_var("start", "");
  set_var("end", "");
  drag_moved_ = false;
  draw_waveform();
  status("片段已清空：下次分析从头到尾");
}

// Maps a canvas x to seconds: x over the width, clamped to [0, 1], times the file's duration, e.g.
// x = 150 on a 600 px canvas of a 200 s file gives 50 s. The width is at least 1, and stays "1"
// when winfo fails.
double AudioAnalysisDialog::time_at_x(double x) {
  std::string w = "1";
  tk_.try_eval(fmt::format("winfo width {}.root.wave", w_), &w);
  const double width = std::max(std::atof(w.c_str()), 1.0);
  return std::clamp(x / width, 0.0, 1.0) * file_duration_;
}

void AudioAnalysisDialog::on_wave_press(double x) {
  // No dragging before a whole-file duration is known.
  if (file_duration_ <= 0) return;
  drag_anchor_ = time_at_x(x);
  drag_moved_ = false;
}

void AudioAnalysisDialog::on_wave_drag(double x) {
  if (!drag_anchor_ || file_duration_ <= 0) return;
  const auto span = shell::snapped_drag_span(*drag_anchor_, time_at_x(x), file_duration_);
  if (!span) return;
  const std::string s = audio::format_duration(span->first), e = audio::format_duration(span->second);
  // A drag that leaves the fields' text unchanged skips the redraw.
  if (var("start") == s && var("end") == e) return;
  drag_moved_ = true;
  set_var("start", s);
  set_var("end", e);
  draw_waveform();
}

void AudioAnalysisDialog::on_wave_release() {
  drag_anchor_.reset();
  // Only a press that actually dragged reports a new span.
  if (drag_moved_) status("片段选好了，点「重新分析」只分析这一段");
}

void AudioAnalysisDialog::draw_waveform() {
  const std::string c = w_ + ".root.wave";
  std::string ws, hs;
  // Without a known canvas size nothing is drawn; each side is at least 2 px.
  if (!tk_.try_eval("winfo width " + c, &ws) || !tk_.try_eval("winfo height " + c, &hs)) return;
  const double width = std::max(std::atof(ws.c_str()), 2.0), height = std::max(std::atof(hs.c_str()), 2.0);
  tk_.try_eval(c + " delete all");
  // The whole-file waveform comes first, then the latest analysis's, else a placeholder text.
  const std::vector<std::pair<double, double>>* buckets =
      !file_wave_.empty() ? &file_wave_ : (analysis_ && !analysis_->waveform.empty() ? &analysis_->waveform : nullptr);
  if (!buckets) {
    tk_.try_eval(fmt::format("{} create text {} {} -text {} -fill {} -font NumbraDlg8", c, width / 2, height / 2,
                             q(analysis_ ? "没有波形数据" : "分析完成后显示波形"), q(UI["muted2"])));
    return;
  }
  const double mid = height / 2;
  // A stretch of the file: its ground lit under the waveform, the rest of the waveform
  // dimmed over it, so the choice shows against a waveform of the accent colour.
  std::optional<std::pair<double, double>> stretch;
  if (const auto span = current_span()) {
    // A span covering the whole width, within half a pixel at each end, draws as no stretch: 0 to
    // the full duration gives none.
    const double x1 = span->first / file_duration_ * width, x2 = span->second / file_duration_ * width;
    if (x1 > 0.5 || x2 < width - 0.5) stretch = {x1, x2};
  }
  if (stretch)
    tk_.try_eval(fmt::format("{} create rectangle {} 1 {} {} -fill {} -outline {{}} -tags span", c, stretch->first,
                             stretch->second, height - 1, q(UI["accent_bg"])));
  std::vector<std::string> coords;
  for (const auto& [x, y] : shell::waveform_outline(*buckets, width, height)) {
    coords.push_back(fmt::format("{:.2f}", x));
    coords.push_back(fmt::format("{:.2f}", y));
  }
  // A polygon needs at least three points, six coordinates.
  if (coords.size() >= 6)
    tk_.try_eval(fmt::format("{} create polygon {} -fill {} -outline {{}} -tags wave", c, text::join(coords, " "),
                             q(UI["accent"])));
  tk_.try_eval(fmt::format("{} create line 0 {} {} {} -fill {}", c, mid, width, mid, q(UI["line"])));
  if (stretch) {
    const auto [x1, x2] = *stretch;
    // Two stippled rectangles dim the waveform outside the span, and two lines mark its edges.
    tk_.try_eval(fmt::format("{0} create rectangle 0 0 {1} {3} -fill {4} -stipple gray75 -outline {{}} -tags dim\n"
                             "{0} create rectangle {2} 0 {5} {3} -fill {4} -stipple gray75 -outline {{}} -tags dim\n"
                             "{0} create line {1} 0 {1} {3} -fill {6} -width 2\n"
                             "{0} create line {2} 0 {2} {3} -fill {6} -width 2",
                             c, x1, x2, height, q(UI["line_soft"]), width, q(UI["ink"])));
  }
}

// ---- fill and draft --------------------------------------------------------------------------

Json AudioAnalysisDialog::payload() {
  // With no analysis the payload gets a null analysis pointer.
  return shell::card_payload({.analysis = analysis_ ? &*analysis_ : nullptr,
                              .key = selected_key(),
                              .bpm_text = var("bpm"),
                              .time_signature_text = var("metre"),
                              .fill_title = var("title") == "1",
                              .path = path_});
}

void AudioAnalysisDialog::apply() {
  // Nothing happens without a result or an apply callback.
  if (!analysis_ || !callbacks_.on_apply) return;
  const Json p = payload();
  bool filled = false;
  try {
    // on_apply reports whether it filled anything; its exception becomes a critical message and no
    // status.
    filled = callbacks_.on_apply(p);
  } catch (const std::exception& e) {
    prompter().message({shell::PromptKind::critical, "填入失败", e.what()});
    return;
  }
  // The payload's summary is reported only after a fill.
  const std::string summary = p.value("summary", std::string());
  if (filled && !summary.empty()) status("已填入：" + summary);
}

audio::DraftOptions AudioAnalysisDialog::draft_options() {
  audio::DraftDialogInput in;
  if (analysis_) in.analysis.emplace(*analysis_);
  in.path = path_;
  in.engines = engines_;
  in.key = selected_key();
  // A BPM is rounded half to even and clamped to 30..300: "25" gives 30 and "120.5" gives 120.
  if (const auto v = shell::bpm_field_number(var("bpm"))) in.bpm = std::clamp(fmtx::round_half_even(*v), 30.0, 300.0);
  in.time_signature = var("metre");
  in.beat_shift = beat_shift_of(var("shift"));
  // The grid, range and trimming come from the card; the rest as saved.
  Json prefs = audio_prefs();
  if (!prefs.is_object()) prefs = Json::object();
  prefs.erase("grid_label");
  prefs["grid"] = grid_of(var("grid"));
  prefs["range"] = range_key_of(var("range"));
  prefs["trim_intro"] = var("trim") == "1";
  in.preferences = prefs;
  return audio::draft_options(in);
}

void AudioAnalysisDialog::refresh_draft_btn() {
  // Drafting needs a result, an engine and no running job.
  enable(".root.btns.draft", analysis_ && !engines_.empty() && !jobs_.running());
}

std::string AudioAnalysisDialog::draft_tip_text() {
  if (!analysis_) return DRAFT_TOOLTIP_BEFORE_ANALYSIS;
  if (engines_.empty()) return draft_tooltip_no_engine();
  return DRAFT_TOOLTIP_READY;
}

void AudioAnalysisDialog::open_draft_dialog() {
  if (!analysis_) return;
  if (engines_.empty()) {
    prompter().message({shell::PromptKind::warning, "转谱引擎不可用",
                        fmt::format("还没装转谱引擎，无法生成简谱初稿。\n\n{}", audio::ENGINE_HINT)});
    return;
  }
  // A draft window that still exists is raised instead of opening another; one whose window is
  // gone is dropped.
  if (draft_) {
    if (draft_->exists()) {
      draft_->raise();
      return;
    }
    draft_.reset();
  }
  std::optional<audio::DraftOptions> options;
  try {
    // A failure to build the options goes through fail, which also disables apply.
    options = draft_options();
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  std::weak_ptr<AudioAnalysisDialog> weak = weak_from_this();
  // The on-close callback holds a weak pointer and clears draft_ only if the dialog still lives.
  draft_ = DraftDialog::create(tk_, w_, path_, *analysis_, *options, callbacks_.on_insert, callbacks_.on_status,
                               [weak] {
                                 if (auto self = weak.lock()) self->draft_.reset();
                               });
}

void AudioAnalysisDialog::show_tip(const std::string& widget, const std::string& id) {
  // Any earlier tip is removed first, so one tip shows at a time.
  hide_tip();
  if (jobs_.closed()) return;
  std::string text;
  try {
    text = id == "draft" ? draft_tip_text()
                         : std::string("在「X 大调」和它的关系小调之间切换（C 大调 ↔ a 小调）。\n"
                                       "简谱只写 1=X：小调会折成关系大调记谱，主音写成 6。");
  } catch (...) {
    return;
  }
  if (text.empty()) return;
  // If showing fails, any half-made tip window is destroyed.
  tip_open_ = tk_.try_eval(fmt::format("numbra::show_tip {}.tip {} {}", w_, widget, q(text)));
  if (!tip_open_) tk_.try_eval(fmt::format("destroy {}.tip", w_));
}

void AudioAnalysisDialog::hide_tip() {
  if (!tip_open_) return;
  tip_open_ = false;
  tk_.try_eval(fmt::format("destroy {}.tip", w_));
}

// ---- module functions ----------------------------------------------------------------------

std::vector<std::string> drop_paths(Tk& tk, const std::string& data) {
  // The drop data is split as a Tcl list, e.g. "{C:/a b.wav} c.mp3" gives two paths. Data that is
  // not a valid list becomes one path, with the interpreter's error cleared. Blank items are
  // dropped.
  std::vector<std::string> items;
  int n = 0;
  const char** argv = nullptr;
  if (Tcl_SplitList(tk.interp(), data.c_str(), &n, &argv) == TCL_OK) {
    for (int i = 0; i < n; ++i) items.emplace_back(argv[i]);
    Tcl_Free(reinterpret_cast<char*>(argv));
  } else {
    Tcl_ResetResult(tk.interp());
    items.push_back(data);
  }
  std::vector<std::string> out;
  for (std::string& s : items)
    if (!text::strip(s).empty()) out.push_back(std::move(s));
  return out;
}

bool install_drop_target(Tk& tk, const std::string& root, std::function<void(const std::vector<std::string>&)> on_paths,
                         std::function<void(bool)> on_hover, std::function<void()> on_unreadable) {
  // Without tkdnd nothing is registered and the result is false.
  if (!tk.try_eval("package require tkdnd")) return false;
  tk.try_eval("numbra::keep_drag_data");
  // The command captures tk by reference, so tk must outlive it. When the Tcl side has flagged the
  // drag as unreadable, the flag is reset and on_unreadable runs instead of on_paths. "copy" is
  // the drop action returned either way.
  tk.command("numbra::on_drop", [&tk, on_paths, on_unreadable](const Args& a) {
    std::string unreadable;
    if (tk.try_eval("set ::numbra::drag_unreadable", &unreadable) && unreadable == "1") {
      tk.try_eval("set ::numbra::drag_unreadable 0");
      if (on_unreadable) on_unreadable();
      return std::string("copy");
    }
    if (on_paths) on_paths(drop_paths(tk, a.empty() ? std::string() : a[0]));
    return std::string("copy");
  });
  // "1" means the drag entered; the action is "copy" on entering and empty on leaving.
  tk.command("numbra::on_drop_hover", [on_hover](const Args& a) {
    const bool entering = !a.empty() && a[0] == "1";
    if (on_hover) on_hover(entering);
    return std::string(entering ? "copy" : "");
  });
  // A depth-first walk from root that visits each widget once, up to MAX_DROP_WIDGETS. It returns
  // true when at least one widget registered.
  std::vector<std::string> stack{root};
  int visited = 0, registered = 0;
  while (!stack.empty() && visited < MAX_DROP_WIDGETS) {
    const std::string w = std::move(stack.back());
    stack.pop_back();
    ++visited;
    // Registering a menu maps it: the menus would cover the window at its top-left corner.
    std::string cls;
    // The continue comes before the children are pushed, so a menu's children are skipped too.
    if (tk.try_eval("winfo class " + q(w), &cls) && cls == "Menu") continue;
    std::string children;
    if (tk.try_eval("winfo children " + w, &children)) {
      int n = 0;
      const char** argv = nullptr;
      if (Tcl_SplitList(nullptr, children.c_str(), &n, &argv) == TCL_OK) {
        for (int i = 0; i < n; ++i) stack.emplace_back(argv[i]);
        Tcl_Free(reinterpret_cast<char*>(argv));
      }
    }
    if (tk.try_eval("numbra::register_drop " + q(w))) ++registered;
  }
  return registered > 0;
}

std::optional<std::string> analyze_audio_file(Tk& tk, const std::string& parent) {
  std::vector<std::string> patterns;
  // Each suffix becomes a pattern, e.g. ".wav" gives "*.wav".
  for (const std::string& s : supported_audio_suffixes()) patterns.push_back("*" + s);
  // As the score dialogs: keys typed at once after Ctrl+U reach the dialog.
  std::vector<std::string> words{"numbra::with_type_ahead", "tk_getOpenFile", "-parent", parent, "-title",
                                 "选择要分析的音频", "-filetypes",
                                 tcl_list({tcl_list({"音频文件", text::join(patterns, " ")}), tcl_list({"全部文件", "*.*"})})};
  const std::string dir = audio_last_dir();
  if (!dir.empty()) words.insert(words.end(), {"-initialdir", dir});
  const std::string chosen = tk.call(words);
  // An empty answer means the picker was cancelled, and the folder is then not remembered.
  if (chosen.empty()) return std::nullopt;
  remember_audio_dir(chosen);
  return chosen;
}

std::shared_ptr<AudioAnalysisDialog> open_audio_dialog(Tk& tk, const std::string& path, AudioCallbacks callbacks,
                                                       std::optional<audio::AnalysisOptions> options) {
  // Missing audio components give a warning, no dialog and nullptr.
  if (!audio_components_ready()) {
    TkPrompter(tk).message({shell::PromptKind::warning, "音频功能不可用",
                            fmt::format("缺少音频依赖。装一下：\n\n{}\n\n装完重开程序即可。", audio::INSTALL_HINT)});
    return nullptr;
  }
  remember_audio_dir(path);
  return AudioAnalysisDialog::create(tk, path, std::move(callbacks), std::move(options));
}

}  // namespace numbra::gui
