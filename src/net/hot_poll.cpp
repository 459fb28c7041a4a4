// A context kept polling its reactor through a handler that queues itself again until its
// window has passed.

#include "net/hot_poll.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kestrane::net {

HotPoll::HotPoll(asio::execution_context& ctx) : service(ctx) {}

HotPoll& HotPoll::of(const asio::any_io_executor& ex) {
  auto& hot = asio::use_service<HotPoll>(asio::query(ex, asio::execution::context));
  if (hot.io_ == nullptr) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) hot.io_ = &io->context();
  }
  return hot;
}

void HotPoll::stayHot(std::chrono::steady_clock::duration window) {
  auto until = std::chrono::steady_clock::now() + window;
  if (until > until_) until_ = until;
  if (polling_ || shutDown_ || io_ == nullptr) return;
  polling_ = true;
  post();
}

void HotPoll::post() {
  // Posted from the context's own thread, the handler goes to that thread's private queue:
  // no lock and no wake-up. The scheduler runs its reactor with a zero timeout whenever a
  // handler is queued (boost/asio/detail/impl/scheduler.ipp, do_run_one), which is what
  // keeps the thread out of the blocking wait.
  asio::post(io_->get_executor(), [this] { poll(); });
}

void HotPoll::poll() {
  ++polls_;
  if (shutDown_ || std::chrono::steady_clock::now() >= until_) {
    polling_ = false;
    return;
  }
  post();
}

}  // namespace kestrane::net
