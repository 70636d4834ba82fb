/*
 * Runs real commands, mostly sh one-liners, through the process runner and compares exact output
 * and error texts. The cases cover success, a non-zero exit, a program that does not exist, the
 * runner's own time-out and a caller's context that ends earlier.
 */
#include "cmd/tavik/exec.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavik::cmd {
namespace {

TEST(ProcessRunner, CollectsBothStreamsAndReportsFailures) {
  auto run = NewProcessRunner(5s);
  auto ok = run->Run(Context::Background(), {"sh", "-c", "echo out; echo err >&2; echo \"$LC_ALL\""});
  ASSERT_TRUE(ok) << ok.error().Message();
  // The last line is C because the runner sets LC_ALL for the tool.
  EXPECT_EQ(*ok, "out\nerr\nC\n");

  // Arguments reach the tool as they are: no shell sees them.
  auto literal = run->Run(Context::Background(), {"printf", "%s|", "a b", "$(id)", "'\"; rm -rf /"});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "a b|$(id)|'\"; rm -rf /|");

  auto bad = run->Run(Context::Background(), {"sh", "-c", "echo nope; exit 3"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "sh: exit status 3: nope");
  ASSERT_NE(bad.error().As<CommandFailure>(), nullptr);
  EXPECT_EQ(bad.error().As<CommandFailure>()->exitCode, 3);
  // The newline is cut from the message but kept in the detail.
  EXPECT_EQ(bad.error().As<CommandFailure>()->output, "nope\n");

  auto missing = run->Run(Context::Background(), {"tavik-no-such-tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "tavik-no-such-tool: exec: \"tavik-no-such-tool\": executable file not found in $PATH: ");
}

TEST(ProcessRunner, KillsAToolThatOverrunsItsTime) {
  auto run = NewProcessRunner(300ms);
  auto start = std::chrono::steady_clock::now();
  // The child of the tool holds the output open too; it must not keep us waiting.
  auto r = run->Run(Context::Background(), {"sh", "-c", "echo started; sleep 30 & sleep 30"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sh: signal: killed: started");
  EXPECT_LT(took, 5s);
}

TEST(ProcessRunner, StopsWhenTheContextEnds) {
  auto run = NewProcessRunner(30s);
  // 200 ms here against the runner's 30 s, so it is the caller's context that ends the sleep.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = run->Run(ctx, {"sleep", "30"});
  ASSERT_FALSE(r);
  // No output was collected, so the message ends in the bare separator.
  EXPECT_EQ(r.error().Message(), "sleep: signal: killed: ");
  cancel();
}

}  // namespace
}  // namespace tavik::cmd
