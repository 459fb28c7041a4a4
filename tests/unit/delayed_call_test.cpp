// Calls that fire once they have lasted, all served by one timer per context.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/delayed_call.hpp"

namespace net = kestrane::net;
using namespace std::chrono_literals;

namespace {

class Recorder final : public net::DelayedCall {
 public:
  Recorder(std::vector<int>& log, int name) : log_(log), name_(name) {}
  std::function<void()> onFire;

 private:
  void fire() override {
    log_.push_back(name_);
    if (onFire) onFire();
  }
  std::vector<int>& log_;
  int name_;
};

// Runs the context until `until` has passed, or until a handler stops it.
void runFor(net::asio::io_context& ctx, std::chrono::steady_clock::duration until) {
  net::asio::steady_timer stop(ctx, until);
  stop.async_wait([&](net::error_code ec) {
    if (!ec) ctx.stop();
  });
  ctx.run();
  ctx.restart();
}

TEST(DelayedCall, FiresInTurnOnlyWhatIsStillArmed) {
  net::asio::io_context ctx;
  std::vector<int> log;
  Recorder a(log, 1), b(log, 2), c(log, 3), late(log, 4);
  auto ex = ctx.get_executor();
  late.arm(ex, 10s);
  a.arm(ex, 20ms);
  b.arm(ex, 20ms);
  c.arm(ex, 5ms);  // shorter than the ones before it: goes first
  b.disarm();
  a.onFire = [&] { ctx.stop(); };
  runFor(ctx, 5s);
  EXPECT_EQ(log, (std::vector<int>{3, 1}));
  EXPECT_FALSE(a.armed());
  EXPECT_FALSE(b.armed());
  EXPECT_TRUE(late.armed());
  late.disarm();
  runFor(ctx, 30ms);
  EXPECT_EQ(log, (std::vector<int>{3, 1}));
}

TEST(DelayedCall, FiresNotBeforeItsDelayAndMayArmAgain) {
  net::asio::io_context ctx;
  std::vector<int> log;
  Recorder a(log, 1);
  auto ex = ctx.get_executor();
  auto armed = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fired[2];
  int n = 0;
  a.onFire = [&] {
    fired[n++] = std::chrono::steady_clock::now();
    if (n == 1) a.arm(ex, 10ms);
    else ctx.stop();
  };
  a.arm(ex, 15ms);
  runFor(ctx, 5s);
  ASSERT_EQ(n, 2);
  EXPECT_GE(fired[0] - armed, 15ms);
  EXPECT_GE(fired[1] - fired[0], 10ms);
}

TEST(DelayedCall, EndsQuietlyWithTheObjectOrTheContext) {
  std::vector<int> log;
  net::asio::io_context ctx;
  auto gone = std::make_unique<Recorder>(log, 1);
  gone->arm(ctx.get_executor(), 5ms);
  gone.reset();  // its end disarms it
  runFor(ctx, 20ms);

  // Armed when its context goes: it never fires, and its own end afterwards is harmless.
  std::optional<net::asio::io_context> shortLived(std::in_place);
  auto left = std::make_unique<Recorder>(log, 2);
  left->arm(shortLived->get_executor(), 1h);
  shortLived.reset();
  left.reset();
  EXPECT_TRUE(log.empty());
}

// A context made where an ended one was (same storage, same address) has a queue of its own:
// a call armed on it fires there.
TEST(DelayedCall, FiresOnAContextMadeWhereAnEndedOneWas) {
  std::vector<int> log;
  std::optional<net::asio::io_context> ctx;
  for (int round = 1; round <= 3; ++round) {
    ctx.emplace();
    Recorder call(log, round);
    call.arm(ctx->get_executor(), 1ms);
    runFor(*ctx, 20ms);
    ctx.reset();
  }
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

}  // namespace
