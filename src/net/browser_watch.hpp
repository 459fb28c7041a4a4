#pragma once
// Noticing that the browser has gone while a relay waits on its upstream, so that an
// abandoned stream does not hold an upstream connection open.

#include <chrono>
#include <functional>
#include <memory>

#include "net/asio.hpp"
#include "net/delayed_call.hpp"
#include "net/http.hpp"

namespace kestrane::net {

// Most exchanges are over long before this; only one that lasts has the browser's connection
// watched, as starting a watch costs more than a whole short exchange.
inline constexpr auto kWatchAfter = std::chrono::milliseconds(20);

// Watches the browser's connection of one relayed request once the exchange has lasted
// kWatchAfter and the request body has been read to its end (listening on the connection
// before that would take the body's bytes for the browser's end). When the browser closes,
// onGone runs, once, on the request's executor; it ends the exchange (closes or cancels the
// upstream side). Not thread-safe: everything runs on that executor.
class BrowserWatch final : private DelayedCall {
 public:
  BrowserWatch(ResponseWriter& w, const asio::any_io_executor& ex, std::function<void()> onGone, bool bodyRead);
  BrowserWatch(const BrowserWatch&) = delete;
  BrowserWatch& operator=(const BrowserWatch&) = delete;
  ~BrowserWatch() override { detach(); }

  // The request body has been read to its end.
  void bodyRead();
  // Set once the browser has gone; the relay then stays silent about its failures.
  const bool& gone() const { return gone_; }

  // Stops watching: onGone no longer runs. False when a watch is still winding down and
  // must be joined before the writer may go, as it uses the writer.
  bool stop();
  // Waits for the watch that stop() found winding down to end.
  asio::awaitable<void> join();

 private:
  struct State;

  void fire() override;
  void start();
  void detach();

  ResponseWriter& w_;
  asio::any_io_executor executor_;
  std::function<void()> onGone_;
  bool bodyRead_;
  bool due_ = false;
  bool gone_ = false;
  std::shared_ptr<State> state_;  // from the start of the watch
};

}  // namespace kestrane::net
