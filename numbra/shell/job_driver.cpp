/*
 * Runs one background job on behalf of a dialog. start takes ownership of the job, starts it and
 * arms the poll timer. Each poll drains the job's queued messages to the view until a final one
 * arrives. cancel only asks the job to stop, while close marks the driver closed and stops the job
 * with a bounded wait. The running_ and closed_ flags gate every entry point, and the explicit
 * instantiations at the end compile the two job and result pairs the header declares extern.
 */
#include "numbra/shell/job_driver.h"

#include <algorithm>
#include <variant>

namespace numbra::shell {

// Any exception from the callback is swallowed here, so a failing status display cannot abort the
// operation that reported it.
void send_status(const StatusFn& on_status, const std::string& message, bool error) {
  if (!on_status) return;
  try {
    on_status(message, error);
  } catch (...) {
  }
}

namespace {

template <class F, class... A>
void call(const F& f, A&&... a) {
  // An empty std::function is skipped, because calling it would throw std::bad_function_call.
  if (f) f(std::forward<A>(a)...);
}

}  // namespace

template <class Job, class Result>
JobDriver<Job, Result>::~JobDriver() {
  // Only asks the job to stop and does not wait.
  if (job_ && job_->is_running()) job_->cancel();
}

template <class Job, class Result>
bool JobDriver<Job, Result>::start(std::unique_ptr<Job> job) {
  if (!can_start() || !job) return false;
  // Disarms any timer still armed before the move below destroys the previous, already finished
  // job.
  call(view_.poll_off);
  job_ = std::move(job);
  job_->start();
  // Set only after start returns, so a start that throws leaves the driver not running.
  running_ = true;
  call(view_.poll_on);
  return true;
}

template <class Job, class Result>
bool JobDriver<Job, Result>::poll() {
  if (closed_ || !running_) {
    call(view_.poll_off);
    return false;
  }
  for (audio::JobMessage& message : job_->poll()) {
    if (auto* p = std::get_if<audio::Progress>(&message)) {
      p->fraction = std::clamp(p->fraction, 0.0, 1.0);
      call(view_.progress, *p);
    } else {
      // running_ is cleared and the poll disarmed before the view hears the result, so a done,
      // failed or cancelled callback may already start a new job.
      running_ = false;
      call(view_.poll_off);
      if (const auto* r = std::get_if<Result>(&message))
        call(view_.done, *r);
      else if (const auto* f = std::get_if<audio::Failed>(&message))
        call(view_.failed, *f);
      else if (const auto* c = std::get_if<audio::Cancelled>(&message))
        call(view_.cancelled, *c);
      // A job sends one final message; anything after it is not read.
      return false;
    }
    // A progress callback may have closed the dialog; stop reading at once.
    if (closed_) return false;
  }
  return !closed_;
}

template <class Job, class Result>
bool JobDriver<Job, Result>::cancel() {
  if (!running_ || closed_ || !job_) return false;
  job_->cancel();
  return true;
}

template <class Job, class Result>
bool JobDriver<Job, Result>::close() {
  // A second close would disarm and stop again; the flag makes it a no-op.
  if (closed_) return false;
  closed_ = true;
  call(view_.poll_off);
  // The worker keeps its own share of the job's state; after the wait it may run on, but
  // nothing reads its messages any more.
  if (job_) job_->stop(DIALOG_CLOSE_WAIT_SECONDS);
  return true;
}

template class JobDriver<audio::AudioJob, audio::Done>;
template class JobDriver<audio::DraftJob, audio::DraftDone>;

}  // namespace numbra::shell
