// The yield that lets the handlers ready on a thread run first.

#include "net/yield.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kestrane::net {
namespace {

// What was ready when the coroutine yielded runs before it carries on, and so does what the
// coroutine itself posted before the yield; its locals stay intact across the yield.
TEST(YieldToReady, ReadyHandlersRunFirst) {
  asio::io_context ioc(1);
  std::string order;
  asio::post(ioc, [&] { order += "a"; });
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::string kept = "kept";
        order += "1";
        asio::post(co_await asio::this_coro::executor, [&] { order += "b"; });
        co_await yieldToReady();
        order += "2" + kept;
        co_await yieldToReady();
        order += "3";
      },
      asio::detached);
  asio::post(ioc, [&] { order += "c"; });
  ioc.run();
  EXPECT_EQ(order, "a1cb2kept3");
}

// A context torn down while a coroutine waits in a yield destroys the coroutine's frames
// without resuming it (the sanitizers see any frame left behind), and a context made later on
// the same thread yields as the first did.
TEST(YieldToReady, TeardownUnwindsWithoutResuming) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool resumed = false;
  {
    asio::io_context ioc(1);
    asio::co_spawn(
        ioc,
        [&resumed, held = std::move(alive)]() -> asio::awaitable<void> {
          co_await yieldToReady();
          resumed = true;
          (void)held;
        },
        asio::detached);
    // The coroutine starts and yields; the yield is left queued.
    ioc.run_one();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(watch.expired());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    asio::io_context again(1);
    bool done = false;
    asio::co_spawn(
        again,
        [&]() -> asio::awaitable<void> {
          co_await yieldToReady();
          done = true;
        },
        asio::detached);
    again.run();
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace kestrane::net
