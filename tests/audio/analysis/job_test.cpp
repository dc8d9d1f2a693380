/*
 * Tests AudioJob, which runs an audio analysis on a worker thread and reports through a queue read
 * by poll(): a series of Progress messages, then one final message (Done, Cancelled or Failed).
 * The fixture points the user directory and the audio cache directory into a temporary directory
 * for each process, so cached results from one test run cannot leak into another. Most tests swap
 * in a stub analyzer and use Event objects to hold the worker at a chosen point, then check the
 * messages, the phase and the running state seen from the test thread.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "numbra/audio/analysis/job.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::audio;
using test_support::error_of;
namespace fs = std::filesystem;

namespace {

// A poller that keeps polling until it has taken a final message (it never misses one).
std::vector<JobMessage> drain(BaseJob& job) {
  // Collects every message in arrival order until the last one collected is final, so callers can
  // inspect the whole stream, including progress queued before the end.
  std::vector<JobMessage> all;
  // At most 6000 rounds, each waiting up to 0.01 s for the job, so a job that never finishes fails
  // the test after roughly a minute instead of hanging it.
  for (int round = 0; round < 6000; ++round) {
    for (auto& m : job.poll()) all.push_back(std::move(m));
    if (!all.empty() && is_final(all.back())) return all;
    job.wait(0.01);
  }
  ADD_FAILURE() << "no final message";
  return all;
}

// Keeps only Progress messages as (phase, fraction) pairs in order, so a test can compare the
// exact sequence of stages a run went through.
std::vector<std::pair<std::string, double>> progress_of(const std::vector<JobMessage>& messages) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& m : messages)
    if (const auto* p = std::get_if<Progress>(&m)) out.emplace_back(p->phase, p->fraction);
  return out;
}

// Counts final messages; tests expect exactly one, which shows a job never ends twice, for example
// with both a result and a cancel.
int finals(const std::vector<JobMessage>& messages) {
  int n = 0;
  for (const auto& m : messages) n += is_final(m) ? 1 : 0;
  return n;
}

// A minimal result for stub analyzers; they never decode, so the path "x.wav" needs no real file.
AudioAnalysis tiny_analysis() {
  AudioAnalysis a;
  a.path = "x.wav";
  a.bpm = 120.0;
  return a;
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id so test processes running in parallel do not share a cache; remove_all
    // clears anything left by an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("numbra_job_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("NUMBRA_USER_DIR", dir_.c_str(), 1);
    ::setenv("NUMBRA_AUDIO_CACHE_DIR", (dir_ / "cache").c_str(), 1);
    ::unsetenv("NUMBRA_AUDIO_CACHE");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string song() {
    const auto p = (dir_ / "song.wav").string();
    // Written once per test and reused, so the second job in a test analyses the very file the
    // first one cached. The chords are rooted on MIDI 60, 65, 67 and 60.
    if (!fs::exists(p)) synth::write_wav(p, synth::song({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 1, 120.0, 4));
    return p;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(JobTest, analyses_then_answers_from_the_cache) {
  const auto path = song();
  AudioJob first(path);
  const auto m1 = drain(first.start());
  // A fresh analysis reports the four stages with these fixed fractions, in this order.
  EXPECT_EQ(progress_of(m1), (std::vector<std::pair<std::string, double>>{
                                 {"解码", 0.05}, {"调音", 0.45}, {"调性", 0.55}, {"节拍", 0.70}}));
  ASSERT_TRUE(std::holds_alternative<Done>(m1.back()));
  EXPECT_EQ(std::get<Done>(m1.back()).analysis.key.label, "C 大调");
  EXPECT_GT(std::get<Done>(m1.back()).elapsed, 0.0);
  // phase() keeps the last reported progress phase after the job has finished.
  EXPECT_EQ(first.phase(), "节拍");
  EXPECT_FALSE(first.is_running());

  AudioJob second(path);
  const auto m2 = drain(second.start());
  // The second job on the same file reports one cache-reading stage instead of the four analysis
  // stages.
  EXPECT_EQ(progress_of(m2), (std::vector<std::pair<std::string, double>>{{"读取缓存", 0.9}}));
  ASSERT_TRUE(std::holds_alternative<Done>(m2.back()));
  // Comparing the dictionaries shows that the cached result holds the same data as the fresh one.
  EXPECT_EQ(std::get<Done>(m2.back()).analysis.to_dict(), std::get<Done>(m1.back()).analysis.to_dict());

  // A plain analysis neither reads nor writes the cache.
  AudioJob plain(path, {.use_cache = false});
  // Four stages here, where a cached run would report one, show that the cache was bypassed even
  // though a cached result exists.
  EXPECT_EQ(progress_of(drain(plain.start())).size(), 4u);
}

TEST_F(JobTest, a_cancel_before_the_first_check_ends_the_job_as_cancelled) {
  const auto path = song();
  AudioJob early(path);
  early.cancel();
  const auto m = drain(early.start());
  ASSERT_EQ(m.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Cancelled>(m[0]));
  // A cancel requested before start is seen before any decoding, so no progress is queued and the
  // phase names that point.
  EXPECT_EQ(std::get<Cancelled>(m[0]).phase, "解码前");
  EXPECT_TRUE(early.cancel_requested());

  AudioJob fill(path);
  // Fills the cache so the next job takes the cached path.
  drain(fill.start());
  // Cached: the work completes from the cache, and the job still ends as cancelled.
  AudioJob cached(path);
  cached.cancel();
  const auto c = drain(cached.start());
  ASSERT_TRUE(std::holds_alternative<Cancelled>(c.back()));
  // The phase shows the cancel was noticed after the cache read, not before decoding.
  EXPECT_EQ(std::get<Cancelled>(c.back()).phase, "读取缓存");
}

TEST_F(JobTest, a_cancel_after_the_last_check_drops_the_result) {
  auto go = std::make_shared<Event>();
  AudioJob job("x.wav", {.analyzer = [go](const std::string&, const AnalysisOptions&, const ProgressFn& progress,
                                          const Event&) {
                          progress("调性", 0.55);
                          // Holds the worker after its last progress call until the test has
                          // cancelled, so the cancel lands after the analyzer's last chance to
                          // check it.
                          go->wait();
                          return tiny_analysis();
                        }});
  job.start();
  while (job.phase() != "调性") std::this_thread::yield();
  job.cancel();
  go->set();
  const auto m = drain(job);
  // The analyzer still returns a result, but the job drops it: exactly one final message,
  // Cancelled, carrying the last phase.
  EXPECT_EQ(finals(m), 1);
  ASSERT_TRUE(std::holds_alternative<Cancelled>(m.back()));
  EXPECT_EQ(std::get<Cancelled>(m.back()).phase, "调性");
}

TEST_F(JobTest, failures_reach_the_queue_with_their_message_and_phase) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
    std::string phase;
    bool detail;
  };
  // An AudioError keeps its own message and phase, a decode error has no phase and no detail, and
  // any other exception, including a ValueError, is wrapped in a generic prefix with a detail.
  const Case cases[] = {
      {"audio error", [] { throw AudioError("解不开", "解码", "细节"); }, "解不开", "解码", true},
      {"decode error", [] { throw AudioDecodeError("坏文件"); }, "坏文件", "", false},
      {"anything else", [] { throw std::runtime_error("boom"); }, "处理时出现意外错误（已记入日志）：boom", "", true},
      {"a rejected parse check", [] { throw ValueError("第 3 行：括号没有配对"); },
       "处理时出现意外错误（已记入日志）：第 3 行：括号没有配对", "", true},
  };
  for (const auto& c : cases) {
    // The analyzer throws before returning, so the return {} after raise() is never reached.
    AudioJob job("x.wav", {.analyzer = [raise = c.raise](const std::string&, const AnalysisOptions&, const ProgressFn&,
                                                         const Event&) -> AudioAnalysis {
                            raise();
                            return {};
                          }});
    const auto m = drain(job.start());
    ASSERT_EQ(m.size(), 1u) << c.name;
    ASSERT_TRUE(std::holds_alternative<Failed>(m[0])) << c.name;
    const auto& f = std::get<Failed>(m[0]);
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_EQ(f.phase, c.phase) << c.name;
    EXPECT_EQ(!f.detail.empty(), c.detail) << c.name;
  }
  // A missing file through the real analysis: the decoder's message and phase-less failure.
  AudioJob missing((dir_ / "none.wav").string());
  const auto m = drain(missing.start());
  ASSERT_TRUE(std::holds_alternative<Failed>(m.back()));
  EXPECT_EQ(std::get<Failed>(m.back()).message, "找不到音频文件：" + (dir_ / "none.wav").string());
}

TEST_F(JobTest, start_runs_once_on_a_named_worker) {
  auto name = std::make_shared<std::string>();
  AudioJob job("x.wav", {.analyzer = [name](const std::string&, const AnalysisOptions&, const ProgressFn&,
                                            const Event&) {
                          // Zeroed so the buffer holds a terminated string even if the name read
                          // fails.
                          char buf[32] = {};
                          pthread_getname_np(pthread_self(), buf, sizeof buf);
                          *name = buf;
                          return tiny_analysis();
                        }});
  EXPECT_FALSE(job.is_running());
  EXPECT_EQ(job.elapsed(), 0.0);
  // join on a job that was never started returns true at once, as there is nothing to wait for.
  EXPECT_TRUE(job.join(0.0));  // never started
  job.start();
  // A job runs once; a second start throws this RuntimeError instead of launching another worker.
  EXPECT_EQ(error_of<RuntimeError>([&] { job.start(); }), "一个 Job 只能 start 一次，重跑请新建实例") << "second start accepted";
  const auto m = drain(job);
  EXPECT_EQ(finals(m), 1);
  EXPECT_TRUE(job.join(5.0));
  EXPECT_EQ(*name, "audio-job");
  EXPECT_FALSE(job.is_running());
  // Once the final message has been taken, nothing more is queued.
  EXPECT_TRUE(job.poll().empty());
}

TEST_F(JobTest, the_final_message_is_queued_before_the_finished_event) {
  AudioJob job("x.wav", {.analyzer = [](const std::string&, const AnalysisOptions&, const ProgressFn& progress,
                                        const Event&) {
                          progress("调音", 0.45);
                          return tiny_analysis();
                        },
                         .name = "a-much-longer-worker-name"});
  job.start();
  ASSERT_TRUE(job.wait(5.0));
  EXPECT_FALSE(job.is_running());
  // wait() returned true, and a single poll still finds both messages, so the final message is
  // queued before the job signals that it has finished.
  const auto m = job.poll();  // one more poll after seeing it finished
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Done>(m[1]));
}

TEST_F(JobTest, a_worker_outlives_its_job) {
  auto go = std::make_shared<Event>();
  auto ended = std::make_shared<Event>();
  {
    // The analyzer is held on go until after the job object is destroyed, then still reports
    // progress and reads the cancel flag.
    AudioJob job("x.wav", {.analyzer = [go, ended](const std::string&, const AnalysisOptions&,
                                                   const ProgressFn& progress, const Event& cancel) {
                            go->wait();
                            progress("调音", 0.45);  // the queue is still alive
                            const bool stop = cancel.is_set();
                            ended->set();
                            return stop ? AudioAnalysis{} : tiny_analysis();
                          }});
    job.start();
    job.cancel();
    EXPECT_FALSE(job.join(0.05));  // a dialog waits at most a moment, then forgets the job
  }
  go->set();
  // ended being set shows the worker ran to its end after its job was gone, calling progress and
  // reading cancel without failing.
  EXPECT_TRUE(ended->wait(5.0));
}

TEST_F(JobTest, stop_cancels_a_running_job_and_waits_a_bounded_time) {
  AudioJob idle("x.wav");
  // stop() on a job never started succeeds without requesting a cancel.
  EXPECT_TRUE(idle.stop(0.05)) << "a job never started has nothing to wait for";
  EXPECT_FALSE(idle.cancel_requested());

  auto release = std::make_shared<Event>();
  auto analyzer = [release](bool honours_cancel) {
    // Loops in 5 ms waits until released or, when honours_cancel is set, until a cancel is seen.
    return [release, honours_cancel](const std::string&, const AnalysisOptions&, const ProgressFn&,
                                     const Event& cancel) {
      while (!release->is_set() && !(honours_cancel && cancel.is_set())) release->wait(0.005);
      return tiny_analysis();
    };
  };
  AudioJob polite("x.wav", {.analyzer = analyzer(true)});
  polite.start();
  // The cooperative worker sees the cancel from stop() and ends well within the timeout.
  EXPECT_TRUE(polite.stop(5.0));
  EXPECT_TRUE(polite.cancel_requested());
  EXPECT_FALSE(polite.is_running());

  AudioJob stubborn("x.wav", {.analyzer = analyzer(false)});
  stubborn.start();
  EXPECT_FALSE(stubborn.stop(0.05)) << "a worker that ignores the cancel is left to run on";
  EXPECT_TRUE(stubborn.cancel_requested());
  release->set();
  // Once released, the worker that ignored the cancel finishes and can be joined.
  EXPECT_TRUE(stubborn.join(5.0));
}
