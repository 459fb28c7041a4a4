// The connection loop: a small idle read between requests, the head read and checked, the
// handler run, the response ended and the rest of the body drained for the next request.

#include "net/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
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

// Receives what has arrived of the next request into buffer without waiting: 0 with ec clear
// when nothing has; ec set when the connection has ended.
std::size_t receiveNow(tcp::socket& socket, beast::flat_buffer& buffer, error_code& ec) {
  // Read into this thread's scratch first, so that a connection waiting for its next request
  // holds no buffer of its own.
  thread_local char scratch[kIdleBuffer];
  ec = {};
  ssize_t n;
  do {
    n = ::recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    auto size = static_cast<std::size_t>(n);
    std::memcpy(buffer.prepare(size).data(), scratch, size);
    buffer.commit(size);
    return size;
  }
  if (n == 0) ec = asio::error::eof;
  else if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, asio::error::get_system_category());
  return 0;
}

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

}  // namespace

std::uint64_t requestsBegunOnThisThread() { return requestsBegun; }

asio::awaitable<void> serveConnection(tcp::socket socket, HandlerPtr handler) {
  setSocketOptions(socket);
  beast::flat_buffer buffer;
  std::string remoteAddr;
  Connection conn(socket, buffer, *handler, remoteAddr);
  // A new connection's first request has usually come with it; a next one seldom has when
  // the answer to the last has only just gone, so there the wait comes first. (The wait
  // re-arms the socket's readiness, one system call, where a failed receive would be one too.)
  bool waitFirst = false;
  for (;;) {
    if (buffer.size() == 0) {
      // Between requests the connection holds this frame only, no buffer: the parser, the
      // request and the response exist while a request is served. End of stream or a reset
      // between requests is how keep-alive connections end.
      buffer.shrink_to_fit();
      error_code ec;
      for (;;) {
        if (waitFirst) {
          auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, kUse);
          if (wec) {
            ec = wec;
            break;
          }
        }
        waitFirst = true;
        if (receiveNow(socket, buffer, ec) > 0 || ec) break;
      }
      if (ec) break;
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

}  // namespace kestrane::net
