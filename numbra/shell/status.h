#pragma once
// The one status line of a window: composing the texts of a preview refresh, the status
// and hint state both windows keep, and the chip context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/app/preview.h"
#include "numbra/app/status_chips.h"
#include "numbra/score/validate.h"

namespace numbra::shell {

inline constexpr std::string_view DEFAULT_STATUS_HINT = "Ctrl+S 保存 · 自动保存已开启";
inline constexpr std::string_view WAITING_STATUS = "等待输入…";
inline constexpr std::string_view AUTOSAVED_STATUS = "✓ 草稿已自动保存";
inline constexpr std::string_view AUTOSAVE_FAILED_STATUS = "自动保存草稿失败：未保存的修改没有备份，请尽快保存曲谱";
inline constexpr std::string_view PICK_NOTE_FIRST = "先在谱面上点选一个音符";
inline constexpr double STATUS_ERROR_HOLD_S = 3.0;

struct StatusReport {
  std::string text;
  bool error = false;
  std::string hint = std::string(DEFAULT_STATUS_HINT);

  bool operator==(const StatusReport&) const = default;
};

// What the summary of a successful refresh names.
struct PreviewSummary {
  std::vector<std::string> header_errors;  // key, time signature, BPM order
  const app::PreviewParseResult* parse = nullptr;
  std::optional<int> bpm;                  // the valid header BPM
  std::string page_mode;                   // "long" / "paged" (unknown ids shown as they are)
  std::string page;
  std::string density;
  std::string zoom_text;
  int page_count = 1;
  bool time_signature_set = false;
  std::vector<BeatIssue> beat_issues;
};

// Parts joined by " · ": header errors, then "n 处错误 · first" or the summary
// "n 行 · 约 m 音 · BPM b · 长图 9:16 · 标准 · 适应宽度 · 共 k 页"; the hint is the beat
// hint or "⚠ first warning 等 n 处".
StatusReport compose_preview_status(const PreviewSummary& summary);

// The Qt window has no hint field: an error or an unchanged hint shows the text, any other
// hint shows alone as a normal status. The hint of the result is the default one.
StatusReport fold_hint_into_status(const StatusReport& report);

// An empty body: the first header error as an error, else "等待输入…".
StatusReport empty_body_status(const std::vector<std::string>& header_errors);

// The error page of a body whose score lines all failed: the first error's message (or
// "暂无法解析") and "建议：" with its suggestion.
struct UnparsedPage {
  std::string message;
  std::string detail;
};
UnparsedPage unparsed_page(const std::vector<app::PreviewError>& errors);

// "渲染失败：" with the error text.
std::string render_failure_text(std::string_view what);

// A playback failure as the status line shows it. The players name a failure by its kind
// and the library's own words ("播放失败：RuntimeError: SDL audio: ..."); the line says what
// happened in the window's language instead. Texts without such words stay as they are.
std::string play_failure_text(std::string_view error);

// Tk puts "● " before every non-empty text that does not already start with "●".
std::string bulleted(std::string_view message);

// The autosave notice. Keeping the base (Tk) puts it after the current text, cut before an
// earlier notice, so the suffix never grows.
std::string autosave_status_text(std::string_view current_text, bool keep_base);

struct StatusLineOptions {
  bool bullet = false;            // Tk
  double error_hold_s = 0.0;      // Tk: a young error survives a non-error preview result
  // The autosave notice follows the current text, so a warning or an outcome stays readable.
  bool autosave_keeps_base = true;
  std::string initial_text;
};
inline const StatusLineOptions QT_STATUS_LINE{
    .bullet = false, .error_hold_s = 0.0, .autosave_keeps_base = true,
    .initial_text = std::string(DEFAULT_STATUS_HINT)};
inline const StatusLineOptions TK_STATUS_LINE{
    .bullet = true, .error_hold_s = STATUS_ERROR_HOLD_S, .autosave_keeps_base = true,
    .initial_text = {}};

// The status text, its error flag, the hint and the baseline a key help gives back. Times
// are monotonic seconds supplied by the caller.
class StatusLine {
 public:
  explicit StatusLine(StatusLineOptions options);

  const std::string& text() const { return text_; }
  bool is_error() const { return error_; }
  const std::string& hint() const { return hint_; }
  bool showing_key_help() const { return showing_key_help_; }
  const std::string& baseline() const { return baseline_; }
  bool baseline_error() const { return baseline_error_; }

  // Any report replaces the status at once and becomes the baseline; a given hint (an
  // empty one too) replaces the hint.
  void set(std::string_view message, bool error = false,
           const std::optional<std::string>& hint = std::nullopt, double now = 0.0);
  // Whether the line keeps what it shows against a preview refresh's report: a young error
  // (Tk), or a failed autosave until a write works again.
  bool holds_against(const StatusReport& report, double now = 0.0) const;
  // A preview refresh's report; false when the line held instead.
  bool set_preview_result(const StatusReport& report, double now = 0.0);
  void set_hint(std::string_view hint) { hint_ = std::string(hint); }
  // A draft write that worked: true when the notice was shown (nothing is shown over an
  // error, apart from the failure it ends, which the notice replaces).
  bool note_autosaved(double now = 0.0);
  // A draft write that failed: the first failed tick shows the error, which holds against
  // refresh reports until a write works again; true when the line changed.
  bool note_autosave_failed(double now = 0.0);
  bool autosave_failing() const { return autosave_failing_; }
  // A refresh's report that the shown failure held back; the newest one comes back, when it
  // is an error, once a write works again, as does an error the failure covered.
  void keep_under_failure(const StatusReport& report);
  // The line shows that failure (no other report replaced it yet).
  bool shows_autosave_failure() const { return autosave_failing_ && error_ && baseline_ == AUTOSAVE_FAILED_STATUS; }

  // Key help takes the line without becoming the baseline; never over an error.
  bool show_key_help(std::string_view help);
  // Gives the line back to the baseline ("Ctrl+S …" when it is empty).
  bool hide_key_help(double now = 0.0);

 private:
  StatusLineOptions options_;
  std::string text_;
  bool error_ = false;
  std::string hint_ = std::string(DEFAULT_STATUS_HINT);
  double error_at_ = 0.0;
  std::string baseline_ = std::string(DEFAULT_STATUS_HINT);
  bool baseline_error_ = false;
  bool showing_key_help_ = false;
  bool autosave_failing_ = false;
  std::optional<StatusReport> under_failure_;
};

// Whether the status line still reports what the window just did. An action's status arms
// it; the user's next change (typing, a header or page setting, a tab switch, asking for a
// refresh) clears it. While armed, a refresh that finds no error leaves the line alone, so an
// outcome outlives the refreshes its own changes scheduled. The window tells its own changes
// from the user's; notices (autosave, key help given back) leave the hold as it is.
class StatusHold {
 public:
  void arm() { armed_ = true; }
  void user_changed() { armed_ = false; }
  bool armed() const { return armed_; }
  // True when a refresh's result may replace the status; a result that does also ends the
  // hold, so the line reports on the score from then on.
  bool refresh_may_replace(bool error);

 private:
  bool armed_ = false;
};

// A log record's text for a one-line status hint: the label and the record's first line
// (an exception's stack follows on the next lines, which only the log file keeps).
std::string log_hint_text(std::string_view label, std::string_view message);

// The chip inputs of the last preview.
struct ChipContext {
  std::optional<int> measure_count;
  std::string time_signature;
  std::optional<int> beat_issue_count;  // absent: no beat check was made
  std::string key;
  bool harmonica = false;

  bool operator==(const ChipContext&) const = default;
};

std::vector<app::StatusChip> chips_for(const ChipContext& context, bool saved);

}  // namespace numbra::shell
