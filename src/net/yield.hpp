#pragma once
// Letting the handlers that are ready on this thread run before a coroutine carries on,
// without an allocation: the coroutine's own frame holds the queued operation.

#include <new>
#include <utility>

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "net/asio.hpp"

namespace kestrane::net {
namespace detail {

using AwaitableThread = asio::detail::awaitable_thread<asio::any_io_executor>;
using AwaitableFrame = asio::detail::awaitable_frame_base<asio::any_io_executor>;

// The coroutine stack taken from the frame at the yield, handed back to it to resume.
class ResumedThread final : public AwaitableThread {
 public:
  explicit ResumedThread(AwaitableThread&& t) : AwaitableThread(std::move(t)) {}
  void resume(AwaitableFrame* frame) {
    frame->attach_thread(this);
    this->pump();
  }
};

// The scheduler of the context that runs ex, looked up once per thread and context: the
// lookup takes the context's lock. The one remembered is used only while it is running on
// this thread, so a context made where a destroyed one was is never taken for it.
inline asio::detail::scheduler& schedulerOf(const asio::any_io_executor& ex) {
  thread_local asio::execution_context* context = nullptr;
  thread_local asio::detail::scheduler* scheduler = nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (&ctx != context || !asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::contains(scheduler)) {
    scheduler = &asio::use_service<asio::detail::scheduler>(ctx);
    context = &ctx;
  }
  return *scheduler;
}

// The queued resumption. It lives in the awaiting coroutine's frame, as part of the
// awaited object, so it is moved out before the coroutine runs again.
class YieldOp final : public asio::detail::scheduler_operation {
 public:
  YieldOp() : scheduler_operation(&YieldOp::complete) {}
  YieldOp(const YieldOp&) = delete;
  YieldOp& operator=(const YieldOp&) = delete;
  YieldOp(YieldOp&&) noexcept : YieldOp() {}

  AwaitableThread* operator()(AwaitableFrame* frame) {
    frame_ = frame;
    AwaitableThread* t = frame->detach_thread();
    auto& sched = schedulerOf(t->get_executor());
    new (&thread_) AwaitableThread(std::move(*t));
    // A continuation of the running handler: it joins this thread's own queue, behind
    // what is ready already, without the scheduler's lock.
    sched.post_immediate_completion(this, true);
    return nullptr;
  }

 private:
  static void complete(void* owner, asio::detail::scheduler_operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<YieldOp*>(base);
    AwaitableFrame* frame = o->frame_;
    ResumedThread t(std::move(*o->thread()));
    o->thread()->~AwaitableThread();
    // Without an owner the context is being torn down: the stack is unwound, not resumed.
    if (owner) t.resume(frame);
  }

  AwaitableThread* thread() { return std::launder(reinterpret_cast<AwaitableThread*>(&thread_)); }

  AwaitableFrame* frame_ = nullptr;
  alignas(AwaitableThread) unsigned char thread_[sizeof(AwaitableThread)];
};

}  // namespace detail

// Lets the handlers that are ready on this thread run first, then carries on; awaited in a
// coroutine on an io_context. Before a read whose data is seldom there yet (the answer to a
// request just sent), this gives the peer time to write, so the read more often finds data
// instead of costing a failed receive and a wait. Asio's post(use_awaitable) did the same
// with four allocations and two type-erased executor calls; this one and the guard's frame
// saved together gave the Unix relay 1.04x and 1.03x the requests per second at 64 and 512
// browsers, 1.6 and 0.9 µs less CPU per request (paired runs, median of 3).
inline detail::YieldOp yieldToReady() { return {}; }

}  // namespace kestrane::net
