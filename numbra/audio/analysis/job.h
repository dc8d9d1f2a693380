#pragma once
// Background jobs: one piece of audio work on one named worker thread, talking to the GUI
// thread only through a first-in first-out queue of job messages, a cancel event and a
// finished event that is set after the last message.
//
// The worker is a daemon: it is detached, and it shares the queue and the events with the
// job object through a std::shared_ptr, so a job destroyed while its worker still runs
// (a dialog closed mid-analysis) leaves the worker running safely to its end.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numbra/audio/event.h"
#include "numbra/audio/types.h"

namespace numbra::audio {

// The runner common to the analysis and draft jobs.
class BaseJob {
 public:
  // The work: runs on the worker, reports through `progress`, honours `cancel` at its own
  // checks, and returns the job's final message on success (Done or DraftDone; the runner
  // fills in its elapsed time). Failures leave it as exceptions.
  using Work = std::function<JobMessage(const ProgressFn& progress, const Event& cancel)>;

  BaseJob(std::string path, std::string name, Work work);
  virtual ~BaseJob();
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  // Starts the worker; a second call raises RuntimeError and the first worker keeps running.
  BaseJob& start();
  void cancel();
  // Waits for the worker at most `timeout` seconds (forever when absent); true when it has
  // ended. Returns at once for a job never started.
  bool join(std::optional<double> timeout = std::nullopt);
  // Cancels a running job and waits for it at most `timeout` seconds; true when it has
  // ended (at once for a job not running).
  bool stop(double timeout);
  bool is_running() const;
  bool cancel_requested() const;
  // Stage word of the last Progress queued ("" before the first).
  std::string phase() const;
  // Seconds since start (0.0 before it).
  double elapsed() const;
  // Every message queued so far, in queue order, without blocking.
  std::vector<JobMessage> poll();
  // Waits for the finished event without taking messages; true when finished.
  bool wait(std::optional<double> timeout = std::nullopt) const;

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

 public:
  struct State;  // shared by the job and its worker

 private:
  std::string path_;
  std::string name_;
  Work work_;
  std::shared_ptr<State> state_;
};

// The analysis job: the given analyzer, else the cached analysis (use_cache), else the
// plain analysis of the file.
class AudioJob : public BaseJob {
 public:
  using Analyzer = std::function<AudioAnalysis(const std::string& path, const AnalysisOptions& options,
                                               const ProgressFn& progress, const Event& cancel)>;
  struct Params {
    std::optional<AnalysisOptions> options;
    Analyzer analyzer;
    bool use_cache = true;
    std::string name = "audio-job";
  };

  explicit AudioJob(std::string path, Params params);
  explicit AudioJob(std::string path) : AudioJob(std::move(path), Params{}) {}

  const std::optional<AnalysisOptions>& options() const { return options_; }

 private:
  std::optional<AnalysisOptions> options_;
};

// The cached analysis (the default work of an AudioJob): a cache hit reports
// ("读取缓存", 0.9) and returns at once; a miss analyses and saves under the signature
// taken before the analysis started.
AudioAnalysis cached_analysis(const std::string& path, const AnalysisOptions& options,
                              const ProgressFn& progress, const Event& cancel);

}  // namespace numbra::audio
