#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"

namespace kpz::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, DeadlineAndCancel) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  Context c = bg.WithCancel();
  Context child = c.WithTimeout(1h);
  c.Cancel();
  EXPECT_TRUE(IsCanceled(child.Err()));
  EXPECT_FALSE(bg.Err());

  Context short_ctx = bg.WithTimeout(1ms);
  std::this_thread::sleep_for(3ms);
  EXPECT_TRUE(IsDeadlineExceeded(short_ctx.Err()));
  EXPECT_EQ(short_ctx.Remaining(), Duration(0));
  // A passed deadline wins over a cancellation.
  Context both = c.WithTimeout(1ms);
  std::this_thread::sleep_for(3ms);
  EXPECT_TRUE(IsDeadlineExceeded(both.Err()));
}

TEST(ContextTest, DetachedIgnoresParent) {
  Context c = Context::Background().WithCancel();
  Context t = c.WithTimeout(1ms);
  c.Cancel();
  std::this_thread::sleep_for(2ms);
  Context d = t.Detached(8s);
  EXPECT_FALSE(d.Err());
  EXPECT_LE(d.Remaining(), 8s);
  EXPECT_GT(d.Remaining(), 7s);
}

TEST(ContextTest, ChildDeadlineIsEarlierOfBoth) {
  Context p = Context::Background().WithTimeout(1s);
  Context c = p.WithTimeout(1h);
  EXPECT_LE(c.Remaining(), 1s);
  EXPECT_LE(c.PollTimeoutMs(100), 100);
}

TEST(ContextTest, SignalCancelsWatchingContexts) {
  InstallSignalHandlers();
  Context plain = Context::Background();
  Context run = plain.WithSignals().WithTimeout(1h);
  EXPECT_GE(run.WakeFd(), 0);
  EXPECT_EQ(plain.WakeFd(), -1);
  raise(SIGTERM);
  EXPECT_TRUE(IsCanceled(run.Err()));
  EXPECT_FALSE(plain.Err());
  SetSignalReceivedForTest(false);
}

}  // namespace
}  // namespace kpz::base
