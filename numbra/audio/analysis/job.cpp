/*
 * Runs an analysis work function on a detached background thread and lets the owning thread follow
 * it through queued messages. BaseJob::start marks the shared State as started and launches
 * run_worker, which holds its own reference to the state so the job object may be destroyed first.
 * The worker queues Progress messages through its progress callback, then one final message (the
 * work's result, Cancelled or Failed), and sets finished and exited. The owner drains messages
 * with poll and controls the run with cancel, join, stop or wait. AudioJob picks the work: a
 * custom analyzer, the cached analysis or a plain analyze_file call.
 */
#include "numbra/audio/analysis/job.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "numbra/audio/analysis/cache.h"
#include "numbra/audio/analysis/service.h"
#include "numbra/config/config.h"

namespace numbra::audio {

using Clock = std::chrono::steady_clock;

// Everything the worker and the owner share. The worker holds its own reference, so the
// job object may go away while the worker still runs.
struct BaseJob::State {
  // Guards queue, phase, started and start_time; the Events are called without it.
  mutable std::mutex mutex;
  std::deque<JobMessage> queue;
  std::string phase;
  bool started = false;
  Clock::time_point start_time{};
  Event cancel;
  Event finished;
  Event exited;

  void put(JobMessage m) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(m));
  }
  // Counts from the moment start() was called, not from when the worker thread began; before start
  // it is 0.
  double since_start() const {
    std::lock_guard lock(mutex);
    if (!started) return 0.0;
    return std::chrono::duration<double>(Clock::now() - start_time).count();
  }
};

namespace {

std::string phase_or_unknown(const std::string& phase) { return phase.empty() ? "未知" : phase; }

// Every exit path, including unexpected exceptions, queues exactly one final message before the
// finished and exited events are set.
void run_worker(const std::shared_ptr<BaseJob::State>& state, const BaseJob::Work& work, const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  const auto log = audio_logger();
  const auto t0 = Clock::now();
  // elapsed is read before taking the lock because since_start locks the same non-recursive mutex.
  // The stored phase is what a later Cancelled message reports.
  const ProgressFn progress = [state](const std::string& phase, double fraction) {
    const double elapsed = state->since_start();
    std::lock_guard lock(state->mutex);
    state->phase = phase;
    state->queue.push_back(Progress{phase, fraction, elapsed});
  };
  try {
    JobMessage result = work(progress, state->cancel);
    // A work that returns normally after cancel was requested still ends as Cancelled with the
    // last reported phase, and its result is dropped.
    if (state->cancel.is_set()) {
      std::string last;
      {
        std::lock_guard lock(state->mutex);
        last = state->phase;
      }
      state->put(Cancelled{last});
    } else {
      // Measured from t0 inside the worker, so it can differ slightly from elapsed().
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      if (auto* d = std::get_if<Done>(&result)) d->elapsed = elapsed;
      if (auto* d = std::get_if<DraftDone>(&result)) d->elapsed = elapsed;
      state->put(std::move(result));
    }
  } catch (const AudioCancelled& e) {
    log->info("音频任务已取消（阶段：{}）", phase_or_unknown(e.phase()));
    state->put(Cancelled{e.phase()});
  } catch (const AudioError& e) {
    log->warn("音频任务失败（阶段：{}）：{}", phase_or_unknown(e.phase()), e.message());
    if (!e.detail().empty()) log->debug("失败详情：{}", e.detail());
    state->put(Failed{e.message(), e.phase(), e.detail()});
  } catch (...) {
    const auto error = std::current_exception();
    const std::string text = exception_message(error);
    const std::string detail = format_exception(error);
    log_with_stack(*log, spdlog::level::err, "音频任务出现未预期异常：" + text, detail);
    state->put(Failed{"处理时出现意外错误（已记入日志）：" + text, "", detail});
  }
  // Both events are set only after the final message is queued, so a poll after wait() returns
  // true sees that message.
  state->finished.set();
  state->exited.set();
}

}  // namespace

BaseJob::BaseJob(std::string path, std::string name, Work work)
    : path_(std::move(path)), name_(std::move(name)), work_(std::move(work)), state_(std::make_shared<State>()) {}

BaseJob::~BaseJob() = default;

BaseJob& BaseJob::start() {
  {
    std::lock_guard lock(state_->mutex);
    // A second start throws; the flag is set under the lock, so two concurrent starts cannot both
    // launch a thread.
    if (state_->started) throw RuntimeError("一个 Job 只能 start 一次，重跑请新建实例");
    state_->started = true;
    state_->start_time = Clock::now();
  }
  // A daemon: detached, owning copies of the work and the shared state.
  std::thread([state = state_, work = work_, name = name_] { run_worker(state, work, name); }).detach();
  return *this;
}

void BaseJob::cancel() { state_->cancel.set(); }

// A job that never started counts as joined at once.
bool BaseJob::join(std::optional<double> timeout) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) return true;
  }
  return state_->exited.wait(timeout);
}

bool BaseJob::stop(double timeout) {
  // On a job that is not running, stop sets no cancel flag and returns true.
  if (!is_running()) return true;
  cancel();
  return join(timeout);
}

bool BaseJob::is_running() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->finished.is_set();
}

bool BaseJob::cancel_requested() const { return state_->cancel.is_set(); }

std::string BaseJob::phase() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase;
}

double BaseJob::elapsed() const { return state_->since_start(); }

// Drains the queue in arrival order; each message is handed out once.
std::vector<JobMessage> BaseJob::poll() {
  std::lock_guard lock(state_->mutex);
  std::vector<JobMessage> out(std::make_move_iterator(state_->queue.begin()),
                              std::make_move_iterator(state_->queue.end()));
  state_->queue.clear();
  return out;
}

bool BaseJob::wait(std::optional<double> timeout) const { return state_->finished.wait(timeout); }

AudioAnalysis cached_analysis(const std::string& path, const AnalysisOptions& options, const ProgressFn& progress,
                              const Event& cancel) {
  // The signature is taken before the analysis: a recording replaced while it is being
  // analysed must not get the old result under its new size and time.
  std::optional<Json> sig;
  // If the signature cannot be taken, sig stays empty and the cache is neither read nor written.
  try {
    sig = cache::signature(path, options);
  } catch (const std::exception&) {
    // Cannot be examined: no cache; the analysis reports the file problem itself.
  }
  if (sig) {
    if (auto hit = cache::load_signed(*sig, path)) {
      // A cache hit reports only this one progress step and never looks at the cancel event.
      if (progress) progress(PHASE_CACHE, 0.9);
      return *hit;
    }
  }
  auto result = analyze_file(path, options, progress, &cancel);
  // If analyze_file throws, nothing is saved.
  if (sig) cache::save_signed(*sig, result);
  return result;
}

AudioJob::AudioJob(std::string path, Params params)
    : BaseJob(path, params.name,
              [path, options = params.options.value_or(AnalysisOptions{}), analyzer = params.analyzer,
               use_cache = params.use_cache](const ProgressFn& progress, const Event& cancel) -> JobMessage {
                // A custom analyzer wins over the cache, and the cache wins over a direct
                // analysis.
                if (analyzer) return Done{analyzer(path, options, progress, cancel)};
                if (use_cache) return Done{cached_analysis(path, options, progress, cancel)};
                return Done{analyze_file(path, options, progress, &cancel)};
              }),
      options_(params.options) {}

}  // namespace numbra::audio
