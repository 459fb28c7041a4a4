// The connection loop: the wait for the next request (with a read buffer of its own while the
// connection is in steady use, without one once it idles), the head read and checked, the
// handler run, the response ended and the rest of the body drained for the next request.

#include "net/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "net/log.hpp"
#include "net/recycled.hpp"
#include "net/request_parser.hpp"
#include "net/response.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Unread request body discarded after the handler so the connection can be kept.
constexpr std::size_t kMaxDiscard = 256 * 1024;

thread_local std::uint64_t requestsBegun = 0;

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

// A connection that has served this many requests in a row reads with a buffer of its own.
constexpr unsigned kBusyAfter = 4;
// How often each context looks for busy connections that have fallen idle: one that has
// waited since before the last look lets its buffer go, so an idle one holds it for one to
// two periods.
constexpr auto kIdleSweep = std::chrono::seconds(1);

class BusyReader;

// The connections of one context that read with a buffer of their own, and the sweep that
// turns those fallen idle back to waiting without one. A service of the context, so that it
// lasts as long as the connections' frames, wherever the context is torn down.
class BusyReaders final : public asio::execution_context::service {
 public:
  using key_type = BusyReaders;
  static inline asio::execution_context::id id;
  explicit BusyReaders(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}

  void add(BusyReader& r, const asio::any_io_executor& ex);
  void remove(BusyReader& r);
  void link(BusyReader& r);
  void unlink(BusyReader& r);

 private:
  asio::awaitable<void> sweep();

  BusyReader* waiting_ = nullptr;  // those waiting for a request now
  std::size_t busy_ = 0;            // those reading with their own buffer
  std::uint64_t period_ = 0;
  bool sweeping_ = false;
};

class BusyReader {
 public:
  explicit BusyReader(tcp::socket& socket) : socket_(socket) {}
  ~BusyReader() { stop(); }
  BusyReader(const BusyReader&) = delete;
  BusyReader& operator=(const BusyReader&) = delete;

  bool reading() const { return readers_ != nullptr; }
  void start() {
    readers_ = &asio::use_service<BusyReaders>(asio::query(socket_.get_executor(), asio::execution::context));
    readers_->add(*this, socket_.get_executor());
  }
  void stop() {
    if (!readers_) return;
    if (linked_) readers_->unlink(*this);
    readers_->remove(*this);
    readers_ = nullptr;
  }
  // Around the wait for the next request: the sweep looks only at connections waiting.
  void waiting() { readers_->link(*this); }
  void woken() {
    if (readers_ && linked_) readers_->unlink(*this);
  }

 private:
  friend class BusyReaders;
  tcp::socket& socket_;
  BusyReaders* readers_ = nullptr;
  bool linked_ = false;
  std::uint64_t since_ = 0;
  BusyReader* prev_ = nullptr;
  BusyReader* next_ = nullptr;
};

void BusyReaders::add(BusyReader&, const asio::any_io_executor& ex) {
  ++busy_;
  if (sweeping_) return;
  sweeping_ = true;
  asio::co_spawn(ex, sweep(), asio::detached);
}

void BusyReaders::remove(BusyReader&) { --busy_; }

void BusyReaders::link(BusyReader& r) {
  r.linked_ = true;
  r.since_ = period_;
  r.prev_ = nullptr;
  r.next_ = waiting_;
  if (waiting_) waiting_->prev_ = &r;
  waiting_ = &r;
}

void BusyReaders::unlink(BusyReader& r) {
  r.linked_ = false;
  if (r.prev_) r.prev_->next_ = r.next_;
  else waiting_ = r.next_;
  if (r.next_) r.next_->prev_ = r.prev_;
  r.prev_ = r.next_ = nullptr;
}

asio::awaitable<void> BusyReaders::sweep() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (busy_ > 0) {
    timer.expires_after(kIdleSweep);
    auto [ec] = co_await timer.async_wait(kUse);
    if (ec) break;
    ++period_;
    for (BusyReader* r = waiting_; r != nullptr;) {
      BusyReader* next = r->next_;
      if (r->since_ + 1 < period_) {
        // Its read ends with operation_aborted; the loop sees it no longer busy.
        unlink(*r);
        remove(*r);
        r->readers_ = nullptr;
        error_code ignored;
        r->socket_.cancel(ignored);
      }
      r = next;
    }
  }
  sweeping_ = false;
}

}  // namespace

std::uint64_t requestsBegunOnThisThread() { return requestsBegun; }

asio::awaitable<void> serveConnection(tcp::socket socket, HandlerPtr handler) {
  setSocketOptions(socket);
  beast::flat_buffer buffer;
  std::string remoteAddr;
  Connection conn(socket, buffer, *handler, remoteAddr);
  // Present while the connection is in steady use: outside the frame, which idle
  // connections hold.
  std::unique_ptr<BusyReader> busy;
  std::uint8_t served = 0;
  for (;;) {
    if (buffer.size() == 0 && busy) {
      // A connection in steady use reads into a buffer of its own: the reactor then tries
      // the receive only once readiness is reported and re-arms nothing between requests.
      busy->waiting();
      auto [rec, n] = co_await socket.async_read_some(buffer.prepare(kIdleBuffer), kUse);
      busy->woken();
      buffer.commit(n);
      if (!busy->reading()) {
        // Found idle for a while (the request may have come just then): from now on it
        // waits without the buffer.
        busy.reset();
        served = 0;
        if (rec == asio::error::operation_aborted) continue;
      }
      if (rec) break;
      if (n == 0) continue;
    } else if (buffer.size() == 0) {
      // Between requests the connection holds this frame and a small buffer only: the
      // parser, the request and the response exist while a request is served. End of stream
      // or a reset between requests is how keep-alive connections end.
      if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
      auto [rec, n] = co_await socket.async_read_some(buffer.prepare(kIdleBuffer), kUse);
      if (rec) break;
      buffer.commit(n);
    }
    bool again = false;
    try {
      again = co_await conn.serveOne();
    } catch (const std::exception& e) {
      log(std::string("http: panic serving ") + e.what());
      again = false;
    }
    if (!again) break;
    if (!busy && ++served >= kBusyAfter) {
      busy = std::make_unique<BusyReader>(socket);
      busy->start();
    }
  }
  busy.reset();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace kestrane::net
