/*
 * Tests AnalysisJobDriver and DraftJobDriver, each of which runs one background audio job at a
 * time and relays its queued messages to a view. After start, each poll hands queued progress to
 * the view and returns false once the final done, failed or cancelled message has been passed on.
 * Cancel asks the work to stop, and close waits for the worker and makes the driver refuse every
 * later call. Script drives the worker side step by step, and Harness turns every view call into a
 * log line, so each test compares the exact sequence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "numbra/shell/job_driver.h"
#include "numbra/support/errors.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// How a scripted analysis ends once the test lets it go.
enum class End { done, fail, honour_cancel, ignore_cancel };

// A job whose work reports its progress, waits for the test's go (or a cancel, when it
// honours one) and ends as scripted.
struct Script {
  // Chosen before the job starts; the analyzer reads it after the wait for go.
  End end = End::done;
  // The worker waits on it in 0.005 slices until the test sets it.
  audio::Event go;
  // Counts analyzer calls; it is atomic because the worker thread increments it while the test
  // reads it.
  std::atomic<int> runs{0};

  std::unique_ptr<audio::AudioJob> job() {
    return std::make_unique<audio::AudioJob>(
        "song.wav", audio::AudioJob::Params{
                        .analyzer = [this](const std::string&, const audio::AnalysisOptions&,
                                           const audio::ProgressFn& progress, const audio::Event& cancel) {
                          ++runs;
                          // Both fractions fall outside 0 to 1, and the expected log shows them as
                          // 0 and 1, so the driver clamps them before the view sees them.
                          progress(audio::PHASE_DECODE, -0.2);
                          progress(audio::PHASE_KEY, 1.7);
                          // Only honour_cancel checks the cancel event while waiting;
                          // ignore_cancel keeps waiting for go.
                          while (!go.wait(0.005))
                            if (end == End::honour_cancel && cancel.is_set())
                              throw audio::AudioCancelled(audio::PHASE_KEY);
                          // The failure carries the decode phase, which the view's failed line
                          // shows.
                          if (end == End::fail) throw audio::AudioError("读不出来", audio::PHASE_DECODE);
                          audio::AudioAnalysis a;
                          a.bpm_int = 96;
                          return a;
                        }});
  }
};

// The driver over a view that writes down every call; a view call may act on the driver.
struct Harness {
  std::vector<std::string> log;
  std::function<void()> on_progress;  // runs inside the view's progress call
  // Each view callback writes one log line; progress fractions are formatted with {:g}, so 1.0
  // prints as 1.
  AnalysisJobDriver driver{{
      .poll_on = [this] { log.emplace_back("on"); },
      .poll_off = [this] { log.emplace_back("off"); },
      .progress = [this](const audio::Progress& p) {
        log.push_back(fmt::format("progress {} {:g}", p.phase, p.fraction));
        if (on_progress) on_progress();
      },
      .done = [this](const audio::Done& d) { log.push_back(fmt::format("done {}", d.analysis.bpm_int)); },
      .failed = [this](const audio::Failed& f) { log.push_back(fmt::format("failed {} {}", f.phase, f.message)); },
      .cancelled = [this](const audio::Cancelled& c) { log.push_back("cancelled " + c.phase); },
  }};

  // Lets the work end and waits until its final message is queued.
  void finish(Script& s) {
    s.go.set();
    ASSERT_TRUE(driver.job()->wait(5.0));
  }
};

// Log lines for the two scripted progress reports after clamping.
const std::vector<std::string> PROGRESS = {"progress 解码 0", "progress 调性 1"};

// Joins two expected log sequences.
std::vector<std::string> then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

TEST(job_driver, each_path_hands_the_view_progress_then_one_final_message) {
  struct Case {
    const char* name;
    End end;
    std::function<void(Harness&, Script&)> act;  // after the start
    std::vector<std::string> want;               // the view's calls after the start's "off", "on"
    bool running_after = false;
  };
  const Case cases[] = {
      {"done", End::done, [](Harness& h, Script& s) { h.finish(s); }, then(PROGRESS, {"off", "done 96"})},
      {"failed", End::fail, [](Harness& h, Script& s) { h.finish(s); },
       then(PROGRESS, {"off", "failed 解码 读不出来"})},
      {"cancelled by the user", End::honour_cancel,
       [](Harness& h, Script&) {
         EXPECT_TRUE(h.driver.cancel());
         EXPECT_TRUE(h.driver.running()) << "running until the Cancelled message is taken";
         ASSERT_TRUE(h.driver.job()->wait(5.0));
       },
       then(PROGRESS, {"off", "cancelled 调性"})},
      {"a cancel the work ignores still ends as cancelled", End::ignore_cancel,
       [](Harness& h, Script& s) {
         // The work ignores the cancel and returns a result, yet the view is told the job was
         // cancelled, because the cancel came before the work ended.
         EXPECT_TRUE(h.driver.cancel());
         h.finish(s);
       },
       then(PROGRESS, {"off", "cancelled 调性"})},
      {"a cancel after the job finished, before its message is taken, shows the result", End::done,
       [](Harness& h, Script& s) {
         // Here the work has already ended, so the late cancel still returns true, but the view
         // gets the result.
         h.finish(s);
         EXPECT_TRUE(h.driver.cancel());
       },
       then(PROGRESS, {"off", "done 96"})},
      {"a view call that closes the dialog leaves the rest unread", End::done,
       [](Harness& h, Script& s) {
         // Closing from inside the first progress call stops that poll: the second progress report
         // and the final message are never handed over, only off is logged, and running() stays
         // true.
         h.on_progress = [&h] { h.driver.close(); };
         h.finish(s);
       },
       {"progress 解码 0", "off"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.end = c.end;
    Harness h;
    // Start itself logs off and then on, before any job message arrives.
    ASSERT_TRUE(h.driver.start(script.job()));
    EXPECT_TRUE(h.driver.running());
    EXPECT_EQ(h.log, (std::vector<std::string>{"off", "on"}));
    h.log.clear();
    c.act(h, script);
    // One poll passes on every queued message up to and including the final one, then returns
    // false.
    EXPECT_FALSE(h.driver.poll());
    EXPECT_EQ(h.log, c.want);
    EXPECT_EQ(h.driver.running(), c.running_after);
    // Nothing comes after the final message.
    h.log.clear();
    // A further poll only switches polling off again and hands over nothing.
    EXPECT_FALSE(h.driver.poll());
    EXPECT_EQ(h.log, (std::vector<std::string>{"off"}));
    // Releases the worker in the cases that never set go, so it can end.
    script.go.set();
  }
}

TEST(job_driver, polls_keep_coming_until_the_final_message) {
  Script script;
  Harness h;
  ASSERT_TRUE(h.driver.start(script.job()));
  // Polls return true while the job runs, including polls that find no message.
  while (h.log.size() < 4) {  // "off", "on" and both progress reports
    EXPECT_TRUE(h.driver.poll());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(h.driver.poll()) << "no message is no end";
  h.finish(script);
  EXPECT_FALSE(h.driver.poll());
  EXPECT_EQ(h.log.back(), "done 96");
  // The next run starts afresh.
  Script again;
  ASSERT_TRUE(h.driver.start(again.job()));
  h.finish(again);
  EXPECT_FALSE(h.driver.poll());
  EXPECT_EQ(h.log.back(), "done 96");
  // Each job's analyzer ran exactly once.
  EXPECT_EQ(script.runs + again.runs, 2);
}

TEST(job_driver, a_second_start_while_one_runs_is_ignored_and_its_job_never_runs) {
  Script first, second;
  Harness h;
  ASSERT_TRUE(h.driver.start(first.job()));
  audio::AudioJob* running = h.driver.job();
  EXPECT_FALSE(h.driver.can_start());
  // The refused start leaves the running job in place, and the refused job is never run.
  EXPECT_FALSE(h.driver.start(second.job()));
  EXPECT_EQ(h.driver.job(), running);
  h.finish(first);
  EXPECT_FALSE(h.driver.poll());
  EXPECT_EQ(second.runs, 0);
  EXPECT_TRUE(h.driver.can_start());
}

TEST(job_driver, closing_mid_job_stops_the_worker_and_hands_the_view_nothing_more) {
  Script script;
  script.end = End::honour_cancel;
  Harness h;
  ASSERT_TRUE(h.driver.start(script.job()));
  audio::AudioJob* job = h.driver.job();
  h.log.clear();
  // The close hands the view no cancelled message; it only logs off.
  EXPECT_TRUE(h.driver.close());
  EXPECT_FALSE(job->is_running()) << "the close waited for the worker";
  EXPECT_EQ(h.log, (std::vector<std::string>{"off"}));
  EXPECT_TRUE(h.driver.closed());
  // After the close, a second close, poll, cancel and start all return false, and together they
  // add a single off to the log.
  EXPECT_FALSE(h.driver.close());
  EXPECT_FALSE(h.driver.poll());
  EXPECT_FALSE(h.driver.cancel());
  Script later;
  EXPECT_FALSE(h.driver.start(later.job()));
  EXPECT_EQ(later.runs, 0);
  EXPECT_EQ(h.log, (std::vector<std::string>{"off", "off"})) << "no progress or final message after the close";
}

TEST(job_driver, a_job_that_cannot_start_leaves_the_driver_idle) {
  Script script;
  Harness h;
  auto job = script.job();
  job->start();  // a job starts once: the driver's start throws
  EXPECT_THROW(h.driver.start(std::move(job)), RuntimeError);
  // The throw leaves the driver idle and ready for another start, yet job() still reaches the job
  // that was handed in, which the test then releases and waits on.
  EXPECT_FALSE(h.driver.running());
  EXPECT_TRUE(h.driver.can_start());
  script.go.set();
  h.driver.job()->wait(5.0);
}

TEST(job_driver, the_draft_driver_hands_on_the_draft) {
  std::vector<std::string> log;
  // Only a done callback is given; the draft's title reaches it after one poll.
  DraftJobDriver driver{{.done = [&](const audio::DraftDone& d) { log.push_back(d.draft.title); }}};
  ASSERT_TRUE(driver.start(std::make_unique<audio::DraftJob>(
      "song.wav", audio::DraftJob::Params{.analyzer = [](const std::string&, const std::optional<audio::DraftOptions>&,
                                                         const audio::ProgressFn&, const audio::Event&) {
        audio::NumbraDraft d;
        d.title = "月亮（音频初稿）";
        return d;
      }})));
  ASSERT_TRUE(driver.job()->wait(5.0));
  EXPECT_FALSE(driver.poll());
  EXPECT_EQ(log, (std::vector<std::string>{"月亮（音频初稿）"}));
}

TEST(job_driver, a_status_callback_that_throws_is_ignored) {
  std::string seen;
  // The text and the error flag reach the callback, and the flag is false when it is not given.
  send_status([&](const std::string& m, bool error) { seen = m + (error ? "!" : ""); }, "已取消分析");
  EXPECT_EQ(seen, "已取消分析");
  // Neither a throwing callback nor an empty one lets anything escape; the test passes only if no
  // exception comes out.
  send_status([](const std::string&, bool) { throw std::runtime_error("gone"); }, "x", true);
  send_status({}, "x");
}
