#pragma once
// Keeps a thread that carries interactive traffic polling its reactor for a short while
// instead of sleeping in it, so that an answer that comes back within microseconds is taken
// without the cost of waking a sleeping thread.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/asio.hpp"
#include "net/error.hpp"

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
// echo, slower still from a daemon that slept, back any sooner.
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

// One read from a socket for a reader on a hot context. While the window is open the socket
// is tried directly (recv with MSG_DONTWAIT) once per round of the scheduler, between the
// reactor's zero-timeout polls and every other handler, so bytes that come are taken without
// the reactor performing the read and the scheduler handing over its completion. Returns the
// bytes read, or 0 with ec set at the end of the stream or on an error; nullopt when the
// window is shut (or was never open), after which the caller reads through the reactor as
// usual: its first try, made before it waits, takes whatever came in between. No read of the
// socket may be queued in the reactor meanwhile, so bytes go only to this reader, in order.
// With the bridge's sends also made without the reactor (a completion would otherwise wait
// behind the readers' rounds), a back-to-back keystroke gained 1.6 µs at p50 and 2 at p99
// (exec_bench, 5 paired runs: 19.6 to 18.0 µs added at p50, 24.7 to 22.7 at p99).
template <class Socket>
asio::awaitable<std::optional<std::size_t>> readWhileHot(Socket& s, HotPoll& hot, asio::mutable_buffer buf,
                                                          error_code& ec) {
  ec = {};
  while (hot.hot()) {
    // Read again each round: the socket may have been closed meanwhile, which shows as an
    // error here as it would through the reactor.
    ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) co_return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = error_code(errno, asio::error::get_system_category());
      co_return 0;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return std::nullopt;
}

}  // namespace kestrane::net
