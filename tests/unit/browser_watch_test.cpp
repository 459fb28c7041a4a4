// The watch that notices a browser leaving a relayed request: only exchanges that last, and
// only once the request body is read, are watched; the browser's end ends the exchange once.

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/browser_watch.hpp"

namespace net = kestrane::net;
namespace asio = net::asio;
using namespace std::chrono_literals;

namespace {

// A writer whose client leaves when the test says so.
class LeavingWriter final : public net::ResponseWriter {
 public:
  explicit LeavingWriter(asio::io_context& ctx) : leave_(ctx, asio::steady_timer::time_point::max()) {}
  net::Headers& header() override { return h_; }
  void writeHeader(int) override {}
  asio::awaitable<void> write(asio::const_buffer, net::error_code&) override { co_return; }
  asio::awaitable<void> flush(net::error_code&) override { co_return; }
  bool wroteHeader() const override { return false; }
  int status() const override { return 200; }
  net::HijackedConn hijack() override { return {}; }
  asio::awaitable<void> waitClientGone() override {
    ++waits;
    co_await leave_.async_wait(asio::as_tuple(asio::use_awaitable));
    --waits;
  }
  void leave() { leave_.cancel(); }
  int waits = 0;  // watches waiting now

 private:
  net::Headers h_;
  asio::steady_timer leave_;
};

void runFor(asio::io_context& ctx, std::chrono::steady_clock::duration d) {
  ctx.restart();
  ctx.run_for(d);
}

TEST(BrowserWatch, OnlyALastingExchangeWithItsBodyReadIsWatched) {
  asio::io_context ctx;
  LeavingWriter w(ctx);
  int gone = 0;
  {
    // Over before the delay: never watched.
    net::BrowserWatch quick(w, ctx.get_executor(), [&] { ++gone; }, true);
    runFor(ctx, 5ms);
    EXPECT_TRUE(quick.stop());
  }
  runFor(ctx, 2 * net::kWatchAfter);
  EXPECT_EQ(w.waits, 0);

  // The body still being read holds the watch back past the delay.
  net::BrowserWatch slow(w, ctx.get_executor(), [&] { ++gone; }, false);
  runFor(ctx, 2 * net::kWatchAfter);
  EXPECT_EQ(w.waits, 0);
  slow.bodyRead();
  runFor(ctx, 5ms);
  EXPECT_EQ(w.waits, 1);
  EXPECT_FALSE(slow.gone());

  w.leave();
  runFor(ctx, 5ms);
  EXPECT_EQ(gone, 1);
  EXPECT_TRUE(slow.gone());
  EXPECT_TRUE(slow.stop());
  EXPECT_EQ(gone, 1);
}

TEST(BrowserWatch, AnExchangeEndingWhileWatchedJoinsTheWatchQuietly) {
  asio::io_context ctx;
  LeavingWriter w(ctx);
  int gone = 0;
  bool joined = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        net::BrowserWatch watch(w, ctx.get_executor(), [&] { ++gone; }, true);
        asio::steady_timer exchange(ctx, 2 * net::kWatchAfter);
        co_await exchange.async_wait(asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(w.waits, 1);
        if (!watch.stop()) co_await watch.join();
        // The watch is over before the writer may go.
        EXPECT_EQ(w.waits, 0);
        joined = true;
      },
      asio::detached);
  runFor(ctx, 1s);
  EXPECT_TRUE(joined);
  EXPECT_EQ(gone, 0);
}

}  // namespace
