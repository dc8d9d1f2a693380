/*
 * Turns a preview refresh, playback errors and autosave results into the text, error flag and hint
 * of one window's status line. `compose_preview_status` builds a report from a summary;
 * `fold_hint_into_status` reshapes it for a window without a hint field. `StatusLine` keeps the
 * shown text next to an unbulleted baseline, which key help and autosave notices fall back to. A
 * failed autosave holds the line until `note_autosaved` reports a write that worked. At that
 * point, the error the failure covered, or the newest one kept with `keep_under_failure`, is shown
 * again.
 */
#include "numbra/shell/status.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "numbra/engrave/layout.h"
#include "numbra/support/text.h"

namespace numbra::shell {

namespace {

// Falls back to the raw id when the table gives an empty label, so an unknown page mode or density
// still shows.
std::string label_or_id(std::span<const NamedText> table, std::string_view id) {
  std::string_view label = label_of(table, id);
  return std::string(label.empty() ? id : label);
}

}  // namespace

// Header errors come first and already make the report an error. Parse errors then replace the
// whole summary with their count and the first message, e.g. 3 errors whose first says "x" add "3
// 处错误 · x".
StatusReport compose_preview_status(const PreviewSummary& s) {
  StatusReport report;
  std::vector<std::string> parts = s.header_errors;
  report.error = !parts.empty();
  const std::size_t n_errors = s.parse ? s.parse->errors.size() : 0;
  if (n_errors > 0) {
    parts.push_back(fmt::format("{} 处错误 · {}", n_errors, s.parse->errors.front().message));
    report.error = true;
  } else {
    std::vector<std::string> items;
    items.push_back(fmt::format("{} 行", s.parse ? s.parse->parsed->lines.size() : 0));
    items.push_back(fmt::format("约 {} 音", s.parse ? s.parse->note_count : 0));
    if (s.bpm) items.push_back(fmt::format("BPM {}", *s.bpm));
    items.push_back(label_or_id(PAGE_MODE_LABELS, s.page_mode) + " " + s.page);
    items.push_back(label_or_id(DENSITY_LABELS, s.density));
    items.push_back(s.zoom_text);
    // A single page is not named; only two or more add "共 k 页".
    if (s.page_count > 1) items.push_back(fmt::format("共 {} 页", s.page_count));
    parts.push_back(text::join(items, " · "));
  }
  report.text = text::join(parts, " · ");

  // The beat hint is used only for a clean parse with a time signature; otherwise the hint stays
  // the default from StatusReport.
  if (n_errors == 0 && s.time_signature_set) {
    report.hint = beat_status_messages(s.beat_issues, DEFAULT_STATUS_HINT).second;
  }
  // Lyric warnings win over the beat hint, e.g. three warnings give "⚠ first 等 3 处".
  if (s.parse && !s.parse->lyric_warnings.empty()) {
    const auto& warnings = s.parse->lyric_warnings;
    report.hint = "⚠ " + warnings.front();
    if (warnings.size() > 1) report.hint += fmt::format(" 等 {} 处", warnings.size());
  }
  return report;
}

// An error, or a hint that is still the default, keeps the text. Any other hint is shown in place
// of the text as a non-error. Either way the returned hint is reset to the default.
StatusReport fold_hint_into_status(const StatusReport& report) {
  if (report.error || report.hint == DEFAULT_STATUS_HINT) {
    return StatusReport{report.text, report.error, std::string(DEFAULT_STATUS_HINT)};
  }
  return StatusReport{report.hint, false, std::string(DEFAULT_STATUS_HINT)};
}

StatusReport empty_body_status(const std::vector<std::string>& header_errors) {
  if (!header_errors.empty()) return StatusReport{header_errors.front(), true};
  return StatusReport{std::string(WAITING_STATUS), false};
}

// The detail stays empty when the first error carries no suggestion.
UnparsedPage unparsed_page(const std::vector<app::PreviewError>& errors) {
  if (errors.empty()) return UnparsedPage{"暂无法解析", ""};
  const auto& first = errors.front();
  return UnparsedPage{first.message, first.suggestion.empty() ? "" : "建议：" + first.suggestion};
}

std::string render_failure_text(std::string_view what) { return "渲染失败：" + std::string(what); }

// Only texts with the "播放失败：" prefix are rewritten. Matching runs on a lowercased copy, so it
// ignores case. E.g. "播放失败：RuntimeError: SDL audio: device busy" contains "busy" and becomes the
// "正被占用" text before the "audio" branch is reached.
std::string play_failure_text(std::string_view error) {
  static constexpr std::string_view PREFIX = "播放失败：";
  if (!text::starts_with(error, PREFIX)) return std::string(error);
  std::string_view rest = error.substr(PREFIX.size());
  // Any byte outside ASCII: the text is already the program's own.
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::string(error);
  std::string lower(rest);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  std::string_view what;
  // A missing file or low memory named by its error's type comes first, though its path may
  // say "audio"; a device's own failure may say "No such file or directory" (ALSA).
  if (has("already open") || has("busy"))
    what = "音频输出设备正被占用，请先停下别的声音";
  else if (has("filenotfound"))
    what = "找不到音频文件";
  else if (has("memory"))
    what = "内存不足";
  else if (has("device") || has("sdl audio") || has("audio"))
    what = "打不开音频输出设备";
  else if (has("no such file"))
    what = "找不到音频文件";
  else
    what = "音频出错";
  return std::string(PREFIX) + std::string(what);
}

// Surrounding whitespace is stripped first; an empty result gets no bullet.
std::string bulleted(std::string_view message) {
  std::string t = text::strip(message);
  if (!t.empty() && !text::starts_with(t, "●")) t = "● " + t;
  return t;
}

// The text is cut at an earlier notice, current or older wording, so repeated ticks do not grow
// the suffix. E.g. "3 行 · ✓ 草稿已自动保存" gives base "3 行" and the same text again.
std::string autosave_status_text(std::string_view current_text, bool keep_base) {
  const std::string notice(AUTOSAVED_STATUS);
  if (!keep_base) return notice;
  std::string base(current_text);
  if (auto at = base.find(" · " + notice); at != std::string::npos) {
    base.erase(at);
  } else if (auto old = base.find(" · 已自动保存"); old != std::string::npos) {
    base.erase(old);
  }
  // The notice alone is no base: it would otherwise be repeated once after itself.
  const std::string bare = text::strip(text::starts_with(base, "●") ? base.substr(3) : base);
  if (bare.empty() || bare == notice) return notice;
  return base + " · " + notice;
}

StatusLine::StatusLine(StatusLineOptions options)
    : options_(std::move(options)), text_(options_.initial_text) {}

// text_ may carry a bullet, while baseline_ keeps the plain message for key help and autosave to
// return to. The time is stored for the error hold.
void StatusLine::set(std::string_view message, bool error, const std::optional<std::string>& hint,
                     double now) {
  text_ = options_.bullet ? bulleted(message) : std::string(message);
  error_ = error;
  error_at_ = now;
  baseline_ = std::string(message);
  baseline_error_ = error;
  showing_key_help_ = false;
  if (hint) hint_ = *hint;
}

// Only a clean result is held back, and the hold stays armed for it; an error gets through and
// ends the hold.
bool StatusHold::refresh_may_replace(bool error) {
  if (armed_ && !error) return false;
  armed_ = false;
  return true;
}

// With no line break, find_first_of gives npos and the whole message is kept.
std::string log_hint_text(std::string_view label, std::string_view message) {
  const std::size_t end = message.find_first_of("\r\n");
  return std::string(label) + "：" + std::string(message.substr(0, end));
}

// A shown autosave failure holds against every report. Otherwise only a non-error report is held
// off by a young error. E.g. with a 3.0 s hold, an error at 10.0 holds at 12.5 but not at 13.0.
bool StatusLine::holds_against(const StatusReport& report, double now) const {
  if (shows_autosave_failure()) return true;
  return !report.error && error_ && options_.error_hold_s > 0 && now - error_at_ < options_.error_hold_s;
}

bool StatusLine::set_preview_result(const StatusReport& report, double now) {
  if (holds_against(report, now)) return false;
  set(report.text, report.error, report.hint, now);
  return true;
}

// The failing flag and the covered report are both taken and cleared at once. When the failure is
// still on the line, a covered error comes back, or else the notice replaces it. Any other error
// is left alone.
bool StatusLine::note_autosaved(double now) {
  const bool was_failing = std::exchange(autosave_failing_, false);
  const std::optional<StatusReport> under = std::exchange(under_failure_, std::nullopt);
  if (was_failing && error_ && baseline_ == AUTOSAVE_FAILED_STATUS) {  // the failure shown
    if (under && under->error)
      set(under->text, true, under->hint, now);
    else
      set(AUTOSAVED_STATUS, false, std::nullopt, now);
    return true;
  }
  if (error_) return false;
  // Key help is no base: the notice follows the status it covers.
  const std::string base = showing_key_help_ ? (options_.bullet ? bulleted(baseline_) : baseline_) : text_;
  set(autosave_status_text(base, options_.autosave_keeps_base), false, std::nullopt, now);
  return true;
}

// Only the first failure of a run changes the line. An error already shown is saved with its hint
// so a later successful write can bring it back.
bool StatusLine::note_autosave_failed(double now) {
  if (std::exchange(autosave_failing_, true)) return false;
  under_failure_.reset();
  if (error_) under_failure_ = StatusReport{baseline_, true, hint_};
  set(AUTOSAVE_FAILED_STATUS, true, std::nullopt, now);
  return true;
}

// Once another report has replaced the failure, nothing is kept.
void StatusLine::keep_under_failure(const StatusReport& report) {
  if (shows_autosave_failure()) under_failure_ = report;
}

// The baseline is untouched, so `hide_key_help` can restore it.
bool StatusLine::show_key_help(std::string_view help) {
  if (error_) return false;
  text_ = std::string(help);
  showing_key_help_ = true;
  return true;
}

// The baseline's own error flag is reused, and the hint stays as it was because none is passed.
bool StatusLine::hide_key_help(double now) {
  if (!showing_key_help_) return false;
  showing_key_help_ = false;
  const std::string back = baseline_.empty() ? std::string(DEFAULT_STATUS_HINT) : baseline_;
  set(back, baseline_error_, std::nullopt, now);
  return true;
}

// The fields are passed straight through, with the saved flag from the caller.
std::vector<app::StatusChip> chips_for(const ChipContext& c, bool saved) {
  return app::build_status_chips(app::StatusChipsOptions{
      .measure_count = c.measure_count,
      .time_signature = c.time_signature,
      .beat_issue_count = c.beat_issue_count,
      .key = c.key,
      .harmonica = c.harmonica,
      .saved = saved});
}

}  // namespace numbra::shell
