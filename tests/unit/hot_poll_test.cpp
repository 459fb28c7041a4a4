// A context kept polling for a window: it ends, it never holds a context that has nothing
// else to do or that is stopped, and overlapping windows share one poller.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/hot_poll.hpp"

namespace net = kestrane::net;
namespace asio = net::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the context to its end and says how long that took since `t0`, taken before the
// windows were asked for.
Clock::duration runToEnd(asio::io_context& ctx, Clock::time_point t0) {
  ctx.run();
  ctx.restart();
  return Clock::now() - t0;
}

TEST(HotPoll, WindowEndsAndTheContextReturns) {
  asio::io_context ctx(1);
  auto& hot = net::HotPoll::of(ctx.get_executor());
  auto t0 = Clock::now();
  hot.stayHot(20ms);
  EXPECT_TRUE(hot.hot());
  auto took = runToEnd(ctx, t0);
  EXPECT_GE(took, 20ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(hot.hot());
  EXPECT_GT(hot.polls(), 1u);

  // A window after the last one ended opens again.
  std::uint64_t before = hot.polls();
  t0 = Clock::now();
  hot.stayHot(5ms);
  EXPECT_GE(runToEnd(ctx, t0), 5ms);
  EXPECT_GT(hot.polls(), before);
  EXPECT_FALSE(hot.hot());
}

TEST(HotPoll, OverlappingWindowsShareOnePollerAndTheLaterEndHolds) {
  asio::io_context ctx(1);
  auto& hot = net::HotPoll::of(ctx.get_executor());
  // Windows that are over at once: one poller's single round, however many asked.
  for (int i = 0; i < 100; ++i) hot.stayHot(0ms);
  runToEnd(ctx, Clock::now());
  EXPECT_EQ(hot.polls(), 1u);

  // A shorter window inside a longer one does not cut it.
  auto t0 = Clock::now();
  hot.stayHot(40ms);
  hot.stayHot(1ms);
  EXPECT_GE(runToEnd(ctx, t0), 40ms);

  // One asked for while a window is open extends it.
  t0 = Clock::now();
  hot.stayHot(10ms);
  asio::steady_timer later(ctx, 5ms);
  later.async_wait([&](net::error_code) { hot.stayHot(30ms); });
  EXPECT_GE(runToEnd(ctx, t0), 35ms);
}

TEST(HotPoll, OtherWorkRunsWhileHotAndStopEndsRun) {
  asio::io_context ctx(1);
  auto& hot = net::HotPoll::of(ctx.get_executor());
  // Bytes between two sockets arrive while the context polls, and a timer fires.
  asio::local::stream_protocol::socket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  char got = 0;
  bool fired = false;
  b.async_read_some(asio::buffer(&got, 1), [&](net::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    EXPECT_TRUE(hot.hot());
  });
  asio::steady_timer timer(ctx, 5ms);
  timer.async_wait([&](net::error_code) {
    fired = true;
    a.write_some(asio::buffer("k", 1));
  });
  hot.stayHot(1h);
  // An hour-long window still lets stop() end run() at once, from another thread.
  std::thread runner([&] { ctx.run(); });
  std::this_thread::sleep_for(30ms);
  auto t0 = Clock::now();
  ctx.stop();
  runner.join();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(fired);
  EXPECT_EQ(got, 'k');
}

}  // namespace
