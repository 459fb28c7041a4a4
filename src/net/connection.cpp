// The connection loop: the wait for the next request (parked outside the loop once it has
// idled for a while), the head read and checked, the handler run, the response ended and the
// rest of the body drained for the next request.

#include "net/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "net/asio_private.hpp"
#include "net/log.hpp"
#include "net/parking.hpp"
#include "net/recycled.hpp"
#include "net/request_parser.hpp"
#include "net/response.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Unread request body discarded after the handler so the connection can be kept.
constexpr std::size_t kMaxDiscard = 256 * 1024;

thread_local std::uint64_t requestsBegun = 0;

// A read for the next request that tells the reactor when it has emptied the socket. Asio's
// own read does so only at the end of the stream, so the read that follows a short one tries
// the socket first, and right after an answer, before the client can have sent again, that
// try finds nothing: one failed receive per request. Here the receive and the note that the
// socket is empty happen under the reactor's lock on the socket, as does the note of
// anything that comes later, so the next read waits without trying only when nothing has
// come meanwhile. Cancelled and closed like Asio's read. With it, the Unix relay served 1.02x
// and 1.03x the requests per second at 64 and 512 browsers, 0.9 and 1.1 µs less CPU per
// request, and the static file 1.04x (paired runs, median of 3).
template <class Handler, class IoExecutor>
class DrainingRead : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingRead);

  DrainingRead(int fd, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& ex)
      : reactor_op(error_code(), &DrainingRead::perform, &DrainingRead::complete),
        fd_(fd),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  static status perform(reactor_op* base) {
    auto* o = static_cast<DrainingRead*>(base);
    ssize_t n;
    do {
      n = ::recv(o->fd_, o->buffer_.data(), o->buffer_.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = error_code(errno, asio::error::get_system_category());
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) o->ec_ = asio::error::eof;
    // Fewer bytes than there was room for: the socket held no more.
    return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

  static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<DrainingRead*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  int fd_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

template <class Token>
auto readDraining(tcp::socket& socket, asio::mutable_buffer buffer, Token&& token) {
  return asio::async_initiate<Token, void(error_code, std::size_t)>(
      [&socket](auto handler, asio::mutable_buffer buf) {
        using Handler = std::decay_t<decltype(handler)>;
        using Op = DrainingRead<Handler, tcp::socket::executor_type>;
        auto& impl = asio_private::implementation(socket);
        // As Asio's own first operation does: the socket goes non-blocking once, for every
        // operation after this one (splice(2) and sends on the descriptor included).
        error_code ec;
        if (!(impl.state_ & asio::detail::socket_ops::non_blocking) &&
            !asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, ec)) {
          asio::post(socket.get_executor(), [handler = std::move(handler), ec]() mutable { std::move(handler)(ec, 0); });
          return;
        }
        auto& reactor = asio::use_service<asio::detail::epoll_reactor>(
            asio::query(socket.get_executor(), asio::execution::context));
        bool continuation = ::boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, buf, handler, socket.get_executor());
        reactor.start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation,
                         true);
        p.v = p.p = nullptr;
      },
      token, buffer);
}

void setSocketOptions(tcp::socket& s) {
  error_code ec;
  // Small writes of interactive streams must not wait for Nagle.
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int period = 180;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Writes a canned answer for a request that never reached a handler.
asio::awaitable<void> writeRaw(tcp::socket& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text), kUse);
}

// What serving one request needs of its connection. The state itself lives in the frame of
// serveConnection, the one frame an idle connection holds.
class Connection {
 public:
  Connection(tcp::socket& socket, beast::flat_buffer& buffer, Handler& handler, std::string& remoteAddr)
      : socket_(socket), buffer_(buffer), handler_(handler), remoteAddr_(remoteAddr) {}
  // Serves one request; false when the connection must end.
  asio::awaitable<bool> serveOne();

 private:
  asio::awaitable<bool> drainBody(RequestBody& body);
  void noteRemoteAddr();

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Handler& handler_;
  std::string& remoteAddr_;
};

asio::awaitable<bool> Connection::serveOne() {
  ++requestsBegun;
  Recycled<Request> heldRequest;
  Request& req = heldRequest.get();
  // Outside the frame, which then stays small enough for the allocator's per-thread cache.
  Recycled<std::optional<RequestParser>> heldParser;
  RequestParser& parser = heldParser.get().emplace(req);

  // The head is parsed from the buffer, reading more while it is incomplete. The one-pass
  // scan of the plain form is tried again after every read, but only until the parser has
  // taken a part of the head: it takes the request line and whole fields as they come, and
  // what is left in the buffer then is no head of its own.
  error_code ec;
  std::optional<ScannedHead> scanned;
  bool parsing = false;
  for (;;) {
    if (!parsing && (scanned = takeScannedHead(buffer_, req))) break;
    std::size_t taken = 0;
    std::size_t used = parser.parse(buffer_.data(), asio::mutable_buffer(), taken, ec);
    buffer_.consume(used);
    if (used > 0) parsing = true;
    if (parser.is_header_done() || ec != http::error::need_more) break;
    std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), kIdleBuffer, kMaxRead);
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kUse);
    buffer_.commit(n);
    ec = rec;
    if (ec == asio::error::eof) {
      ec = {};
      // A head cut off by the end of the stream.
      if (parser.got_some()) parser.put_eof(ec);
      else ec = http::error::end_of_stream;
    }
    if (ec) break;
  }
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      co_return false;
    }
    if (ec == http::error::header_limit) {
      co_await writeRaw(socket_,
                        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      co_return false;
    }
    if (ec.category() == error_code(http::error::end_of_stream).category()) {
      co_await writeRaw(socket_,
                        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n400 Bad Request");
    }
    co_return false;
  }

  if (req.versionMajor != 1) {
    co_await writeRaw(socket_, "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\n\r\nunsupported protocol version");
    co_return false;
  }
  auto badRequest = [&](std::string_view why) -> asio::awaitable<bool> {
    std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: ";
    text.append(why);
    co_await writeRaw(socket_, text);
    co_return false;
  };
  int hostCount = scanned ? scanned->hostCount : parser.hostCount();
  if (hostCount > 1) co_return co_await badRequest("too many Host headers");
  if (req.protoAtLeast(1, 1) && hostCount == 0) co_return co_await badRequest("missing required Host header");
  if (!parseTarget(req)) co_return co_await badRequest("invalid request URI");
  if (!req.url.host.empty()) req.host = req.url.host;

  req.close = scanned ? !scanned->keepAlive : !parser.keep_alive();
  req.chunked = !scanned && parser.chunked();
  if (req.chunked) req.contentLength = -1;
  else if (auto len = scanned ? boost::none : parser.content_length()) req.contentLength = static_cast<std::int64_t>(*len);
  else req.contentLength = 0;

  if (remoteAddr_.empty()) noteRemoteAddr();
  req.remoteAddr = remoteAddr_;

  RequestBody body(socket_, buffer_, parser, scanned.has_value());
  body.expectContinue = equalsFold(req.headers.get("Expect"), "100-continue") && !body.done() && req.protoAtLeast(1, 1);
  req.body = &body;

  Response resp(socket_, buffer_, req);
  bool threw = false;
  try {
    co_await handler_.serveHTTP(resp, req);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log(std::string("http: panic serving ") + req.remoteAddr + ": " + e.what());
    threw = true;
  }
  if (resp.hijacked()) co_return false;
  if (threw) {
    if (!resp.headSent()) {
      co_await writeRaw(socket_,
                        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    co_return false;
  }
  error_code fec;
  if (!resp.finishNow()) co_await resp.finish(fec);
  if (fec || resp.closeAfter()) co_return false;
  if (body.failed()) co_return false;

  if (body.done()) co_return true;
  if (body.expectContinue) co_return false;  // the client waits for a 100 that never came
  co_return co_await drainBody(body);
}

void Connection::noteRemoteAddr() {
  error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return;
  auto addr = endpoint.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  remoteAddr_ = addr.is_v6() ? "[" + host + "]:" : host + ":";
  remoteAddr_ += std::to_string(endpoint.port());
}

// Discards what the handler left of the body so the next request starts at its head; false
// when too much is left or the body fails. A frame of its own keeps the sink out of the
// frame that every request allocates.
asio::awaitable<bool> Connection::drainBody(RequestBody& body) {
  std::array<char, 8192> sink;
  std::size_t discarded = 0;
  while (!body.done()) {
    error_code rec;
    std::size_t got = co_await body.read(asio::buffer(sink), rec);
    if (rec == asio::error::eof) break;
    if (rec) co_return false;
    discarded += got;
    if (discarded > kMaxDiscard) co_return false;
  }
  co_return true;
}

// How often each context looks for connections waiting for their next request: one that
// has waited since before the last look is parked, so an idle connection keeps its frame and
// buffer for one to two periods. Connections in steady use send their next request at once
// and never wait that long.
std::atomic<std::int64_t> sweepPeriodNs{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

class Waiter;

// The connections of one context waiting for their next request, and the sweep that parks
// those that have waited through a whole period. A service of the context, so that it lasts
// as long as the connections' frames, wherever the context is torn down.
class Waiters final : public asio::execution_context::service {
 public:
  using key_type = Waiters;
  static inline asio::execution_context::id id;
  explicit Waiters(asio::execution_context& ctx) : service(ctx) {}
  // Before the context destroys the frames still pending (the sweep's among them), whose
  // connections then leave with no timer to cancel.
  void shutdown() override { down_ = true; }

  void link(Waiter& w, const asio::any_io_executor& ex);
  void unlink(Waiter& w);
  // Around the life of a connection's coroutine.
  void enter(const asio::any_io_executor& ex);
  // The last connection gone, the sweep has nothing to look for: its timer would otherwise
  // keep the context running for up to a period.
  void leave() {
    if (--live_ == 0 && sweepTimer_ != nullptr && !down_) sweepTimer_->cancel();
  }

 private:
  asio::awaitable<void> sweep();

  std::size_t live_ = 0;      // connections of this context now
  std::size_t reserved_ = 0;  // descriptor states reserved for them so far

  Waiter* waiting_ = nullptr;  // the oldest first
  Waiter* waitingLast_ = nullptr;
  std::uint64_t period_ = 0;
  bool sweeping_ = false;
  asio::steady_timer* sweepTimer_ = nullptr;  // while the sweep runs
  bool down_ = false;
};

// A connection's place among the waiting ones, in its frame.
class Waiter {
 public:
  explicit Waiter(tcp::socket& socket)
      : socket_(socket),
        waiters_(asio::use_service<Waiters>(asio::query(socket.get_executor(), asio::execution::context))) {
    waiters_.enter(socket.get_executor());
  }
  ~Waiter() {
    woken();
    waiters_.leave();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Around the wait for the next request; woken() tells whether the sweep found the
  // connection idle and cancelled its read so that it parks.
  void waiting() {
    park_ = false;
    waiters_.link(*this, socket_.get_executor());
  }
  bool woken() {
    if (linked_) waiters_.unlink(*this);
    return park_;
  }

 private:
  friend class Waiters;
  tcp::socket& socket_;
  Waiters& waiters_;
  bool linked_ = false;
  bool park_ = false;
  std::uint64_t since_ = 0;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

// A context that serves more connections at once than ever before has Asio's pool of
// descriptor states grow by a run made apart from its frames (see reserveDescriptorStates).
constexpr std::size_t kReserveRun = 64;

// Ahead of need: other threads' listeners take states from this pool for the connections they
// hand to this context before these connections have come here.
constexpr std::size_t kReserveAhead = kReserveRun / 2;

void Waiters::enter(const asio::any_io_executor& ex) {
  if (++live_ + kReserveAhead <= reserved_) return;
  reserved_ += kReserveRun;
  // Held beside the live ones, so that the pool's free states are taken up too and the run
  // adds what the pool lacks.
  reserveDescriptorStates(ex, reserved_ - live_);
}

void Waiters::link(Waiter& w, const asio::any_io_executor& ex) {
  w.linked_ = true;
  w.since_ = period_;
  // Oldest first, so that the sweep parks connections in the order they began to wait and
  // their frames are freed in that order. The allocator's per-thread cache keeps blocks freed
  // while it has room: then those of the oldest, in pages that were there before, rather than
  // those of the newest, on the pages a burst of connections grew the heap by, which they
  // would keep from going back to the system (0.53 against 0.64 KiB of anonymous memory per
  // parked connection, medians of 6 side-by-side runs of 1000).
  w.next_ = nullptr;
  w.prev_ = waitingLast_;
  if (waitingLast_) waitingLast_->next_ = &w;
  else waiting_ = &w;
  waitingLast_ = &w;
  if (sweeping_) return;
  sweeping_ = true;
  asio::co_spawn(ex, sweep(), asio::detached);
}

void Waiters::unlink(Waiter& w) {
  w.linked_ = false;
  if (w.prev_) w.prev_->next_ = w.next_;
  else waiting_ = w.next_;
  if (w.next_) w.next_->prev_ = w.prev_;
  else waitingLast_ = w.prev_;
  w.prev_ = w.next_ = nullptr;
}

asio::awaitable<void> Waiters::sweep() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  sweepTimer_ = &timer;
  // Also when the context destroys this frame without resuming it.
  struct Ended {
    Waiters& w;
    ~Ended() {
      w.sweepTimer_ = nullptr;
      w.sweeping_ = false;
    }
  } ended{*this};
  while (waiting_ != nullptr) {
    timer.expires_after(std::chrono::nanoseconds(sweepPeriodNs.load(std::memory_order_relaxed)));
    auto [ec] = co_await timer.async_wait(kUse);
    // Cancelled by leave(): a connection that came since waits for a whole period again.
    if (ec) continue;
    ++period_;
    for (Waiter* w = waiting_; w != nullptr;) {
      Waiter* next = w->next_;
      if (w->since_ + 1 < period_) {
        // Its read ends with operation_aborted, unless the request came just then.
        unlink(*w);
        w->park_ = true;
        error_code ignored;
        w->socket_.cancel(ignored);
      }
      w = next;
    }
  }
}

void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log(std::string("http: connection ended by ") + x.what());
  }
}

asio::awaitable<void> runConnection(tcp::socket socket, HandlerPtr handler, bool fresh);

// A parked connection whose peer has sent again (or closed) comes back here.
void resumeConnection(tcp::socket socket, HandlerPtr handler) {
  auto ex = socket.get_executor();
  asio::co_spawn(ex, runConnection(std::move(socket), std::move(handler), false), logEscaped);
}

asio::awaitable<void> runConnection(tcp::socket socket, HandlerPtr handler, bool fresh) {
  if (fresh) setSocketOptions(socket);
  beast::flat_buffer buffer;
  std::string remoteAddr;
  Connection conn(socket, buffer, *handler, remoteAddr);
  Waiter waiter(socket);
  for (;;) {
    if (buffer.size() == 0) {
      // Between requests the connection holds this frame and a small buffer only: the
      // parser, the request and the response exist while a request is served. End of stream
      // or a reset between requests is how keep-alive connections end. The read is tried at
      // once, so a request that came while the last answer went out is taken now.
      if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
      waiter.waiting();
      auto [rec, n] = co_await readDraining(socket, buffer.prepare(kIdleBuffer), kUse);
      bool park = waiter.woken();
      buffer.commit(n);
      if (park && rec == asio::error::operation_aborted) {
        // Idle through a sweep period: the frame and the buffer go, the descriptor waits in
        // the lot, level-triggered, so what has come meanwhile wakes it at once.
        if (ParkingLot::of(socket).park(socket, handler, resumeConnection)) co_return;
        continue;
      }
      if (rec) break;
      if (n == 0) continue;
    }
    bool again = false;
    try {
      again = co_await conn.serveOne();
    } catch (const std::exception& e) {
      log(std::string("http: panic serving ") + e.what());
      again = false;
    }
    if (!again) break;
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

std::uint64_t requestsBegunOnThisThread() { return requestsBegun; }

void setIdleSweepPeriod(std::chrono::steady_clock::duration period) {
  sweepPeriodNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(period).count(), std::memory_order_relaxed);
}

asio::awaitable<void> serveConnection(tcp::socket socket, HandlerPtr handler) {
  return runConnection(std::move(socket), std::move(handler), true);
}

}  // namespace kestrane::net
