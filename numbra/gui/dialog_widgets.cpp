/*
 * Implements the plumbing both audio dialogs share. JobPoll runs a turn every audio::POLL_MS on Tk
 * timers until the turn answers false. DialogWidgets gives each dialog a numbered window, command
 * prefix and variable array, and its setters use try_eval, so a destroyed widget makes a call fail
 * without raising.
 */
#include "numbra/gui/dialog_widgets.h"

#include <algorithm>

#include <fmt/format.h>

#include "numbra/app/ui_tokens.h"

#include "numbra/audio/front/uihelpers.h"

namespace numbra::gui {

void JobPoll::start(std::function<bool()> turn) {
  // Stopping first keeps at most one timer pending per poll.
  stop();
  turn_ = std::move(turn);
  schedule();
}

void JobPoll::stop() {
  if (id_) tk_.cancel(*id_);
  id_.reset();
}

void JobPoll::schedule() {
  // A weak pointer means a timer that fires after the poll is freed does nothing; this needs the
  // poll to be owned by a shared_ptr.
  std::weak_ptr<JobPoll> weak = weak_from_this();
  id_ = tk_.after(audio::POLL_MS, [weak] {
    const std::shared_ptr<JobPoll> self = weak.lock();
    if (!self) return;
    // id_ is cleared before the turn, so a turn that restarts the poll sets it again and the
    // reschedule below is skipped.
    self->id_.reset();
    const std::function<bool()> turn = self->turn_;  // a turn may start the poll afresh
    if (turn() && !self->id_) self->schedule();
  });
}

namespace {

// Numbers 1, 2, 3 across the process, giving names such as ".draft1", "numbra::dd1_" and
// "::numbra_dd1".
int next_dialog_number() {
  static int count = 0;
  return ++count;
}

}  // namespace

DialogWidgets::DialogWidgets(Tk& tk, const char* window_stem, const char* tag)
    : DialogWidgets(tk, window_stem, tag, next_dialog_number()) {}

DialogWidgets::DialogWidgets(Tk& tk, const char* window_stem, const char* tag, int n)
    : tk_(tk),
      w_(fmt::format(".{}{}", window_stem, n)),
      ns_(fmt::format("numbra::{}{}_", tag, n)),
      v_(fmt::format("::numbra_{}{}", tag, n)),
      prompter_(tk, w_) {}

// Reads one element of the dialog's array, e.g. "::numbra_dd1(phase)".
std::string DialogWidgets::var(const std::string& key) const { return tk_.get_var(v_ + "(" + key + ")"); }

void DialogWidgets::set_var(const std::string& key, const std::string& value) {
  tk_.set_var(v_ + "(" + key + ")", value);
}

void DialogWidgets::enable(const std::string& widget, bool on) {
  tk_.try_eval(fmt::format("{}{} configure -state {}", w_, widget, on ? "normal" : "disabled"));
}

void DialogWidgets::set_label(const std::string& widget, const std::string& text, const char* colour_token) {
  std::string script = fmt::format("{}{} configure -text {}", w_, widget, tcl_quote(text));
  if (colour_token) script += " -foreground " + tcl_quote(UI[colour_token]);
  tk_.try_eval(script);
}

void DialogWidgets::set_bar(double fraction) {
  // The fraction is clamped, so 1.3 shows as a full bar and -0.2 as empty.
  tk_.try_eval(fmt::format("{}.root.bar configure -value {}", w_, std::clamp(fraction, 0.0, 1.0)));
}

bool DialogWidgets::window_exists() {
  std::string r;
  return tk_.try_eval("winfo exists " + w_, &r) && r == "1";
}

void DialogWidgets::raise() { tk_.try_eval(fmt::format("wm deiconify {0}; raise {0}; focus -force {0}", w_)); }

}  // namespace numbra::gui
