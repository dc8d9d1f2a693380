#include "numbra/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

using namespace numbra::process;

TEST(ProcessRun, CapturesBothStreamsAndTheExitCode) {
  auto sh = which("sh");
  ASSERT_TRUE(sh);
  // More than a pipe buffer on each stream: both must be drained at once.
  auto r = run({*sh, "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
}

TEST(ProcessRun, PassesArgumentsWithoutAShell) {
  auto echo = which("printf");
  ASSERT_TRUE(echo);
  auto r = run({*echo, "%s|", "a b", "$HOME", "; rm -rf x"});
  EXPECT_EQ(r.out, "a b|$HOME|; rm -rf x|");
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
  auto sh = which("sh");
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipes open; only a group kill ends the wait.
  auto r = run({*sh, "-c", "sleep 30 & sleep 30"}, {.timeout_seconds = 0.3});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(took, 10.0);
}

TEST(ProcessRun, CancelEndsTheWholeGroup) {
  auto sh = which("sh");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  // Without the hook the grandchild would hold the pipes open until the time-out.
  auto r = run({*sh, "-c", "echo started; sleep 30 & sleep 30"},
               {.timeout_seconds = 20.0, .cancel = [&] { return cancel.load(); }});
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(ProcessRun, ExitGraceEndsTheRunWhenTheChildExits) {
  auto sh = which("sh");
  auto setsid = which("setsid");
  ASSERT_TRUE(setsid);
  // Leftovers in the child's group are killed at its exit; a detached one only waits out the grace.
  const std::string leftovers[] = {"sleep 30 &", *setsid + " sleep 30 &"};
  for (const std::string& leftover : leftovers) {
    auto r = run({*sh, "-c", leftover + " echo done; exit 4"}, {.timeout_seconds = 20.0, .exit_grace_seconds = 0.2});
    EXPECT_FALSE(r.timed_out) << leftover;
    EXPECT_FALSE(r.cancelled) << leftover;
    EXPECT_EQ(r.exit_code, 4) << leftover;
    EXPECT_EQ(r.out, "done\n") << leftover;
  }
}

// A hook takes the output as it comes, all of it in order and none in the result; what it
// throws ends the child's group and the run, the child reaped.
TEST(ProcessRun, OutputHookTakesTheStreamAndItsThrowEndsTheChild) {
  auto sh = which("sh");
  std::string seen;
  auto r = run({*sh, "-c", "seq 1 100000; echo tail >&2"},
               {.on_output = [&](const char* data, std::size_t n) { seen.append(data, n); }});
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tail\n");

  std::string pid_text;
  auto stop = [&](const char* data, std::size_t n) {
    pid_text.append(data, n);
    if (pid_text.find('\n') != std::string::npos) throw std::runtime_error("enough");
  };
  EXPECT_THROW(run({*sh, "-c", "echo $$; exec sleep 30"}, {.timeout_seconds = 20.0, .on_output = stop}),
               std::runtime_error);
  const pid_t child = std::stoi(pid_text);
  EXPECT_EQ(::kill(child, 0), -1) << "the child is gone and reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessRun, MissingExecutableRaisesStartError) {
  try {
    run({"/nonexistent/prog"});
    FAIL();
  } catch (const StartError& e) {
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_STREQ(e.what(), "文件或文件夹不存在");
  }
}

TEST(ProcessWhich, FindsOnPathOrNothing) {
  EXPECT_EQ(which("sh").value_or("").front(), '/');
  EXPECT_FALSE(which("no-such-program-numbra"));
}
