#pragma once
// One driver for the background job of an audio dialog, in either window: it owns the job and
// the order of its states (started, progress, one final message, closed), takes the job's
// messages on the dialog's poll and calls the dialog's view for each. The dialog keeps its
// widgets, its texts and its poll timer; the driver turns that timer on and off.
#include <functional>
#include <memory>
#include <string>

#include "numbra/audio/analysis/job.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/types.h"

namespace numbra::shell {

// How long a closing audio dialog waits for its worker.
inline constexpr double DIALOG_CLOSE_WAIT_SECONDS = 0.5;

using StatusFn = std::function<void(const std::string& message, bool error)>;
// Hands a status text on; a status callback that throws is ignored.
void send_status(const StatusFn& on_status, const std::string& message, bool error = false);

template <class Job, class Result>
class JobDriver {
 public:
  // The dialog's side, all called on its GUI thread. Every member may be empty.
  struct View {
    std::function<void()> poll_on;   // arm the poll timer: every POLL_MS one turn of poll()
    std::function<void()> poll_off;  // disarm it (nothing pending afterwards)
    std::function<void(const audio::Progress&)> progress;  // its fraction clamped to 0..1
    std::function<void(const Result&)> done;
    std::function<void(const audio::Failed&)> failed;
    std::function<void(const audio::Cancelled&)> cancelled;
  };

  explicit JobDriver(View view) : view_(std::move(view)) {}
  // A job still running is asked to stop; its worker ends on its own.
  ~JobDriver();
  JobDriver(const JobDriver&) = delete;
  JobDriver& operator=(const JobDriver&) = delete;

  // From a start until the view has been handed the job's final message.
  bool running() const { return running_; }
  // Set by the first close; a closed driver starts nothing and hands the view nothing.
  bool closed() const { return closed_; }
  // Neither running nor closed.
  bool can_start() const { return !running_ && !closed_; }
  Job* job() const { return job_.get(); }

  // Takes `job` and starts it and the poll; false (the job dropped unstarted) unless
  // can_start(). What the job's start throws passes on, and the driver is then not running.
  bool start(std::unique_ptr<Job> job);
  // One turn of the poll: every queued message in order to the view. The poll goes off
  // before the final message is handed on. True while more will come; false once the final
  // message was handed on, when nothing runs, or once the dialog closed (also by a view call
  // mid-turn, which leaves the rest of the turn's messages unread).
  bool poll();
  // Asks the running job to stop at its next check; its Cancelled (or whatever final
  // message it still sends) arrives through poll(). False when nothing runs.
  bool cancel();
  // The first call: closed, the poll off, a running job cancelled and waited for at most
  // DIALOG_CLOSE_WAIT_SECONDS; true. Later calls do nothing and answer false.
  bool close();

 private:
  View view_;
  std::unique_ptr<Job> job_;
  bool running_ = false;
  bool closed_ = false;
};

using AnalysisJobDriver = JobDriver<audio::AudioJob, audio::Done>;
using DraftJobDriver = JobDriver<audio::DraftJob, audio::DraftDone>;

extern template class JobDriver<audio::AudioJob, audio::Done>;
extern template class JobDriver<audio::DraftJob, audio::DraftDone>;

}  // namespace numbra::shell
