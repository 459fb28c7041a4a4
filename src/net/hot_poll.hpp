#pragma once
// Keeps a thread that carries interactive traffic polling its reactor for a short while
// instead of sleeping in it, so that an answer that comes back within microseconds is taken
// without the cost of waking a sleeping thread.

#include <chrono>
#include <cstdint>

#include "net/asio.hpp"

namespace kestrane::net {

// How long a context stays hot after the last bytes that asked for it. It covers a fake
// daemon's echo of a keystroke and the next keystroke sent at once (exec_bench, 3 runs: 29
// to 16 µs added to a round trip at p50); a typed keystroke, which opens two windows, then
// costs about 120 µs of CPU instead of 54, and its echo, which takes longer to come from a
// daemon that slept, is still caught (one wake-up of the thread per keystroke, not two).
// Windows of 15 to 300 µs gave the same back-to-back latency within the noise, their CPU
// growing with them (100 µs: 170). A real daemon's echo through a container's tty takes
// about 100 µs, longer than the window: a 200 µs window after each keystroke caught it back
// to back (exec_bench --dockerd, 3 runs: 27 to 14 µs added at p50, 93 to 128 µs of CPU per
// round trip) but doubled the CPU of a typed keystroke (151 to 308 µs) without bringing its
// echo, slower still from a daemon that slept, back any sooner. Trying the terminal's two
// sockets directly each round (recv with MSG_DONTWAIT) instead of through the reactor gained
// 1.6 µs at p50 against the fake daemon (5 paired runs) but lost 2 to 10 µs against a real
// one (6 paired runs), so the reactor does the reads. Waiting for the echo of a keystroke on
// the daemon's socket alone, in a tight loop of reads for up to 20 µs right after the
// keystroke went out, and sending it on from there while the output's copy waited (its reads
// then its own, after a wait on the reactor), did not pay: against the fake daemon 5.0, 1.4,
// 0.1 µs less added at p50 and 3.6 more (4 paired runs; a 10 µs loop after every keystroke:
// 6.5 and 2.7 less, 5.8 more), against a real one, whose echo it rarely catches and which it
// therefore tried only now and then, 3.5 less (3 runs), but ASCII output fell from 1860 to
// 1676 MiB/s (one run); a 10 µs loop after every keystroke cost a real daemon's round trip
// 12 µs more CPU (88 to 100).
// Back to back the bridge's thread never sleeps, so its CPU per round trip is the round trip
// itself. Per keystroke it makes two reads that find nothing (Asio tries a socket again before
// waiting on it, after a short read too), one after the keystroke went to the daemon and one
// after the echo went to the browser: both fall while the peer is still waking, off the round
// trip's path. A short echo sent with its head as one piece (send(2), not a gather write) took a
// median 1.1 µs off the added p50 (12 paired runs, 11 of them lower; the same build paired with
// itself differs by up to 4 µs). What is left is mostly the kernel's: the TCP send to the browser
// (loopback delivery into the client's socket and its wake-up), the Unix send that wakes the
// daemon, and about a microsecond per epoll_wait round in which an arriving byte waits.
inline constexpr std::chrono::microseconds kHotWindow{50};

// One per io_context, for a context run by one thread and used only from that thread. While
// hot, a handler of its own stays queued, so the scheduler polls the reactor without
// blocking between handlers; every other handler, timer and operation on the context runs
// as usual. Once the window has passed the handler is gone and the context sleeps in the
// reactor again; run() returns as usual when the context is stopped, and when the window
// was its only work, once the window is over.
class HotPoll final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit HotPoll(asio::execution_context& ctx);

  // The HotPoll of the executor's context, made at first use. It polls once an io_context's
  // own executor has reached it; on any other context stayHot does nothing.
  static HotPoll& of(const asio::any_io_executor& ex);

  // Keeps the context hot until at least `window` from now; a window already open that ends
  // later stays as it is.
  void stayHot(std::chrono::steady_clock::duration window = kHotWindow);
  bool hot() const { return polling_; }
  // Rounds of the polling handler so far.
  std::uint64_t polls() const { return polls_; }

 private:
  void shutdown() override { shutDown_ = true; }
  void post();
  void poll();

  asio::io_context* io_ = nullptr;
  std::chrono::steady_clock::time_point until_{};
  bool polling_ = false;
  bool shutDown_ = false;
  std::uint64_t polls_ = 0;
};

}  // namespace kestrane::net
