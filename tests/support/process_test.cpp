#include "numbra/support/process.h"

#include <gtest/gtest.h>

#include <chrono>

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

TEST(ProcessRun, MissingExecutableRaisesStartError) {
  try {
    run({"/nonexistent/prog"});
    FAIL();
  } catch (const StartError& e) {
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST(ProcessWhich, FindsOnPathOrNothing) {
  EXPECT_EQ(which("sh").value_or("").front(), '/');
  EXPECT_FALSE(which("no-such-program-numbra"));
}
