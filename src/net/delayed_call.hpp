#pragma once
// Work that must react only if it lasts: fire() is called once a delay has passed since
// arm(), unless disarm() or the object's end comes first. One timer per execution context
// serves every armed call, so a call that is disarmed in time (nearly every one) costs no
// timer of its own and no system call.
#include <chrono>

#include "net/asio.hpp"

namespace kestrane::net {

class DelayQueue;

class DelayedCall {
 public:
  DelayedCall() = default;
  DelayedCall(const DelayedCall&) = delete;
  DelayedCall& operator=(const DelayedCall&) = delete;
  virtual ~DelayedCall() { disarm(); }

  // Arms the call on the context of ex; a call already armed is disarmed first. fire() runs
  // there, once, unless disarmed before.
  void arm(const asio::any_io_executor& ex, std::chrono::steady_clock::duration delay);
  void disarm();
  bool armed() const { return queue_ != nullptr; }

 protected:
  // The call is no longer armed when this runs; it may arm itself again.
  virtual void fire() = 0;

 private:
  friend class DelayQueue;
  DelayQueue* queue_ = nullptr;
  DelayedCall* prev_ = nullptr;
  DelayedCall* next_ = nullptr;
  std::chrono::steady_clock::time_point due_;
};

}  // namespace kestrane::net
