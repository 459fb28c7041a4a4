#include "net/delayed_call.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrane::net {

// The armed calls of one execution context, in the order they fall due, and the timer that
// wakes for the first of them. Used only from the context's own thread.
class DelayQueue final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DelayQueue(asio::execution_context& ctx) : service(ctx) {}
  ~DelayQueue() override {
    // Calls still armed when the context goes will never fire; they must not reach back here.
    for (DelayedCall* c = head_; c != nullptr; c = c->next_) c->queue_ = nullptr;
    // A context made later at the same address is not taken for this one.
    gone_.fetch_add(1, std::memory_order_release);
  }

  // The queue of the executor's context. The last one found is remembered per thread, as
  // use_service takes the context's lock on every call, and a relay arms a call per request.
  static DelayQueue& of(const asio::any_io_executor& ex) {
    struct Last {
      const void* context = nullptr;
      DelayQueue* queue = nullptr;
      std::uint64_t gone = 0;
    };
    thread_local Last last;
    auto& ctx = asio::query(ex, asio::execution::context);
    std::uint64_t gone = gone_.load(std::memory_order_acquire);
    if (last.context == &ctx && last.gone == gone) return *last.queue;
    DelayQueue& q = asio::use_service<DelayQueue>(ctx);
    last = Last{&ctx, &q, gone};
    return q;
  }

  void add(DelayedCall& call, const asio::any_io_executor& ex, std::chrono::steady_clock::time_point due) {
    call.queue_ = this;
    call.due_ = due;
    // Calls mostly share one delay, so the new one nearly always goes last.
    DelayedCall* after = tail_;
    while (after != nullptr && after->due_ > due) after = after->prev_;
    call.prev_ = after;
    call.next_ = after != nullptr ? after->next_ : head_;
    (call.next_ != nullptr ? call.next_->prev_ : tail_) = &call;
    (after != nullptr ? after->next_ : head_) = &call;
    // A context that is shutting down starts no timer: the call stays armed and never fires.
    if (shutDown_) return;
    if (!timer_) timer_.emplace(ex);
    if (!waiting_ || head_->due_ < waitingFor_) wait(head_->due_);
  }

  void remove(DelayedCall& call) {
    (call.prev_ != nullptr ? call.prev_->next_ : head_) = call.next_;
    (call.next_ != nullptr ? call.next_->prev_ : tail_) = call.prev_;
    call.prev_ = call.next_ = nullptr;
    call.queue_ = nullptr;
    // The timer stays set: when it goes off with nothing due it just waits for the next call.
  }

 private:
  void shutdown() override {
    // The timer belongs to a service that goes away before this one.
    timer_.reset();
    waiting_ = false;
    shutDown_ = true;
  }

  void wait(std::chrono::steady_clock::time_point due) {
    // Setting the time cancels a wait in progress, whose handler then sees a later round.
    timer_->expires_at(due);
    waitingFor_ = due;
    waiting_ = true;
    std::uint64_t round = ++round_;
    timer_->async_wait([this, round](error_code ec) {
      if (round != round_) return;
      waiting_ = false;
      if (ec) return;
      fireDue();
    });
  }

  void fireDue() {
    auto now = std::chrono::steady_clock::now();
    while (head_ != nullptr && head_->due_ <= now) {
      DelayedCall* call = head_;
      remove(*call);
      call->fire();
    }
    if (head_ != nullptr && timer_ && !waiting_) wait(head_->due_);
  }

  // Queues ended so far, process-wide.
  static inline std::atomic<std::uint64_t> gone_{0};

  DelayedCall* head_ = nullptr;
  DelayedCall* tail_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  bool waiting_ = false;
  bool shutDown_ = false;
  std::chrono::steady_clock::time_point waitingFor_;
  std::uint64_t round_ = 0;
};

void DelayedCall::arm(const asio::any_io_executor& ex, std::chrono::steady_clock::duration delay) {
  disarm();
  DelayQueue::of(ex).add(*this, ex, std::chrono::steady_clock::now() + delay);
}

void DelayedCall::disarm() {
  if (queue_ != nullptr) queue_->remove(*this);
}

}  // namespace kestrane::net
