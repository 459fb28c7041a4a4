// The watch on the browser's connection of a relayed request: a delay first, then a task that
// waits for the browser to close, joined before the request ends.

#include "net/browser_watch.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrane::net {

// Shared with the watch task, whose end may come after the relay is over.
struct BrowserWatch::State {
  BrowserWatch* owner = nullptr;  // null once the relay stopped watching
  asio::any_io_executor executor;
  bool watching = false;
  asio::cancellation_signal cancel;
  std::optional<asio::any_completion_handler<void()>> joiner;
};

BrowserWatch::BrowserWatch(ResponseWriter& w, const asio::any_io_executor& ex, std::function<void()> onGone,
                           bool bodyRead)
    : w_(w), executor_(ex), onGone_(std::move(onGone)), bodyRead_(bodyRead) {
  arm(ex, kWatchAfter);
}

void BrowserWatch::bodyRead() {
  bodyRead_ = true;
  start();
}

void BrowserWatch::fire() {
  due_ = true;
  start();
}

void BrowserWatch::start() {
  if (!due_ || !bodyRead_ || state_) return;
  state_ = std::make_shared<State>();
  state_->owner = this;
  state_->executor = executor_;
  state_->watching = true;
  asio::co_spawn(executor_, w_.waitClientGone(),
                 asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr) {
                   state->watching = false;
                   if (BrowserWatch* owner = state->owner) {
                     state->owner = nullptr;
                     owner->gone_ = true;
                     owner->onGone_();
                   }
                   if (state->joiner) {
                     auto joiner = std::move(*state->joiner);
                     state->joiner.reset();
                     asio::post(state->executor, [joiner = std::move(joiner)]() mutable { std::move(joiner)(); });
                   }
                 }));
}

bool BrowserWatch::stop() {
  detach();
  return !state_ || !state_->watching;
}

asio::awaitable<void> BrowserWatch::join() {
  if (!state_ || !state_->watching) co_return;
  // A plain pointer: this object outlives the wait, and the initiation owns nothing.
  State* state = state_.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state](auto handler) { state->joiner.emplace(std::move(handler)); }, asio::use_awaitable);
}

void BrowserWatch::detach() {
  disarm();
  if (!state_ || state_->owner == nullptr) return;
  state_->owner = nullptr;
  if (state_->watching) state_->cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace kestrane::net
