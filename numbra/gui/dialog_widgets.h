#pragma once
// The Tk side both audio dialogs share: a numbered toplevel with its own Tcl namespace and
// variable array, the small calls that fill its widgets, its message boxes and its job poll.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "numbra/gui/tk_bridge.h"
#include "numbra/gui/tk_prompter.h"

namespace numbra::gui {

// The job poll of an audio dialog: every POLL_MS one turn takes the job's messages; the turn
// says whether more will come. Held by shared pointer, so a turn that closes its dialog
// finishes on a live poll; going, it cancels its timer.
class JobPoll : public std::enable_shared_from_this<JobPoll> {
 public:
  explicit JobPoll(Tk& tk) : tk_(tk) {}
  ~JobPoll() { stop(); }
  JobPoll(const JobPoll&) = delete;
  JobPoll& operator=(const JobPoll&) = delete;

  void start(std::function<bool()> turn);
  // Turns the owner's `turn` while the owner lives.
  template <class Owner>
  void start_for(std::weak_ptr<Owner> owner, bool (Owner::*turn)()) {
    start([owner = std::move(owner), turn] {
      const std::shared_ptr<Owner> self = owner.lock();
      return self && ((*self).*turn)();
    });
  }
  void stop();

 private:
  void schedule();

  Tk& tk_;
  std::function<bool()> turn_;
  std::optional<std::uint64_t> id_;
};

class DialogWidgets {
 public:
  const std::string& window() const { return w_; }
  void raise();

 protected:
  // Names the window ".<window_stem>N", its commands "numbra::<tag>N_" and its variables
  // "::numbra_<tag>N", N counting every dialog of the process.
  DialogWidgets(Tk& tk, const char* window_stem, const char* tag);

  std::string var(const std::string& key) const;
  void set_var(const std::string& key, const std::string& value);
  void enable(const std::string& widget, bool on);
  void set_label(const std::string& widget, const std::string& text, const char* colour_token = nullptr);
  void set_bar(double fraction);
  // The toplevel still exists (a toolkit error counts as gone).
  bool window_exists();
  // Message boxes over this dialog.
  shell::Prompter& prompter() { return prompter_; }

  Tk& tk_;
  std::string w_, ns_, v_;

 private:
  DialogWidgets(Tk& tk, const char* window_stem, const char* tag, int n);
  TkPrompter prompter_;
};

}  // namespace numbra::gui
