// The relay over the daemon's Unix socket: each request gets a connection of its own, the
// daemon's answer is streamed back, and the connection is closed when the request ends.

#include "unix_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include "net/browser_watch.hpp"
#include "net/client_conn.hpp"
#include "net/copy_buffer.hpp"
#include "net/dial.hpp"
#include "net/log.hpp"
#include "net/splice.hpp"
#include "net/url.hpp"
#include "net/yield.hpp"

namespace kestrane {
namespace {

using DaemonConn = net::ClientConn<net::LocalSocket>;

using net::CopyBuffer;

// Before the answer has begun, a failure is told to the browser as 500 with an empty body;
// the headers the outer handlers set stay.
void failRelay(net::ResponseWriter& w, const std::string& text) {
  w.writeHeader(500);
  net::log(text);
}

// A failure once the answer has begun is logged, unless the browser has gone: then it is
// the relay ending as it should.
void logFailure(const net::error_code& ec, const bool& browserGone) {
  if (!browserGone) net::log(net::errorText(ec));
}

// The daemon's answer broke off (it ended early, or its framing was broken): the browser
// must not take what it got for the whole answer. While nothing has gone out, it gets the
// failure answer, without the daemon's fields (those from `outerFields` on); otherwise its
// connection is cut without the body's end.
void breakOff(net::ResponseWriter& w, std::size_t outerFields, const net::error_code& ec, const bool& browserGone) {
  if (browserGone) {
    // Nobody is left to tell: the relay ends as it should.
    w.abort();
    return;
  }
  std::string text = net::detail::readErrorText(ec);
  if (w.abort()) {
    net::log(text);
    return;
  }
  w.header().truncate(outerFields);
  failRelay(w, text);
}

// Relays the body of the daemon's answer as far as it can without waiting; a short answer
// that came whole is over here. Returns true when the relay is over; false when relayBody
// must carry on, with the first `unsent` bytes of buf read but not yet written. A read that
// failed is left in `broken`. Without it, relayBody alone served 3% fewer requests per
// second at 64 browsers and took up to 3.5 µs more CPU per request (two sets of paired
// runs, median of 5).
bool relayNow(net::ResponseWriter& w, DaemonConn& conn, CopyBuffer& buf, std::size_t& unsent, bool& headFlush,
              const bool& browserGone, net::error_code& broken) {
  unsent = 0;
  headFlush = true;
  for (;;) {
    // A stream whose next bytes are not there yet: relayBody sends what it has.
    if (!conn.bodyEnded() && conn.readyBytes() == 0) return false;
    net::error_code ec;
    std::size_t n = 0;
    if (!conn.readBodyNow(buf.buffer(), n, ec)) {
      headFlush = false;
      return false;
    }
    if (ec == net::asio::error::eof) return true;
    if (ec) {
      broken = ec;
      return true;
    }
    headFlush = false;
    if (!w.writeNow(net::asio::const_buffer(buf.data(), n), ec)) {
      unsent = n;
      return false;
    }
    if (ec) {
      logFailure(ec, browserGone);
      return true;
    }
  }
}

// The rest of the relay, for bodies that are streamed or have to wait: reads and writes
// until the daemon's answer ends. A read that failed is left in `broken`.
net::asio::awaitable<void> relayBody(net::ResponseWriter& w, DaemonConn& conn, CopyBuffer& buf, std::size_t unsent,
                                     bool headFlush, const bool& browserGone, net::error_code& broken) {
  net::error_code ec;
  if (unsent > 0) {
    co_await w.write(net::asio::const_buffer(buf.data(), unsent), ec);
    if (ec) {
      logFailure(ec, browserGone);
      co_return;
    }
  }
  for (;;) {
    // Streams (events, logs that follow, pull progress) must reach the browser as they are
    // produced: when the daemon has nothing more ready, send what has been read. Before any
    // body byte, that is the head alone.
    if (!conn.bodyEnded() && conn.readyBytes() == 0) {
      co_await w.flush(ec);
      if (ec) {
        if (!headFlush) logFailure(ec, browserGone);
        co_return;
      }
    }
    headFlush = false;
    std::size_t n = 0;
    if (!conn.readBodyNow(buf.buffer(), n, ec)) n = co_await conn.body().read(buf.buffer(), ec);
    if (ec == net::asio::error::eof) co_return;
    if (ec) {
      broken = ec;
      co_return;
    }
    net::asio::const_buffer piece(buf.data(), n);
    if (!w.writeNow(piece, ec)) co_await w.write(piece, ec);
    if (ec) {
      logFailure(ec, browserGone);
      co_return;
    }
  }
}

// A long body of known length goes from the daemon's socket to the browser's without being
// copied through the process. False when the writer cannot take it that way: the ordinary
// copy then runs. A failure on the browser's side is logged; one on the daemon's side is left
// in `broken`.
net::asio::awaitable<bool> relaySpliced(net::ResponseWriter& w, DaemonConn& conn, net::asio::const_buffer buffered,
                                        std::int64_t rest, const bool& browserGone, net::error_code& broken) {
  net::SocketEnd<net::LocalSocket> from(conn.stream());
  net::SpliceResult moved;
  if (!co_await w.writeSpliced(buffered, from, rest, moved)) co_return false;
  conn.restMoved();
  if (moved.writeError) {
    logFailure(moved.writeError, browserGone);
  } else if (moved.readError) {
    broken = moved.readError == net::asio::error::eof ? net::error_code(net::http::error::partial_message) : moved.readError;
  }
  co_return true;
}

}  // namespace

net::asio::awaitable<void> unixHandler::serveHTTP(net::ResponseWriter& w, net::Request& r) {
  auto ex = co_await net::asio::this_coro::executor;
  // The connect split in two, so that the usual one, which the daemon takes at once, costs
  // no coroutine: dialLocal instead gave 2% and 4% fewer requests per second at 64 and 512
  // browsers, about 1 µs more CPU per request (paired runs, median of 3).
  bool pending = false;
  auto socket = net::startLocalDial(ex, address_, pending);
  if (socket && pending) socket = co_await net::finishLocalDial(std::move(*socket), address_);
  if (!socket) {
    failRelay(w, socket.error().text);
    co_return;
  }
  DaemonConn conn(std::move(*socket));

  // A path that escaping leaves as it is goes out from where it is.
  std::string escaped;
  if (!net::pathEscapesUnchanged(r.url.path)) escaped = net::escapePath(r.url.path);
  net::OutgoingRequest out;
  out.method = r.method;
  out.target = escaped.empty() ? std::string_view(r.url.path) : std::string_view(escaped);
  out.rawQuery = r.url.rawQuery;
  out.host = r.host;
  out.close = r.close;
  out.chunked = r.chunked;
  out.contentLength = r.chunked ? 0 : r.contentLength;
  out.headers = &r.headers;
  out.trailers = &r.trailers;
  out.body = r.body;
  auto written = conn.writeRequestNow(out);
  if (!written) written = co_await conn.writeRequest(out);
  if (!*written) {
    failRelay(w, written->error().text);
    co_return;
  }

  // The request body has been read to its end, so the browser's side of the connection can
  // be watched from here on: when the browser goes, closing the daemon connection ends the
  // relay's pending read.
  net::BrowserWatch watch(w, ex, [&conn] { conn.close(); }, true);
  // The daemon's fields go straight after those the outer handlers set, as copyHeader would
  // append them.
  std::size_t outerFields = w.header().size();
  // The daemon runs while the handlers that are ready here do; its answer is then mostly
  // there, and taken without the reader's coroutine.
  const bool headRequest = r.method == "HEAD";
  co_await net::yieldToReady();
  auto readNow = conn.readResponseNow(headRequest, w.header());
  if (!readNow) readNow = co_await conn.readResponse(headRequest, w.header());
  const auto& read = *readNow;
  if (!read) {
    if (!watch.gone()) failRelay(w, read.error().text);
  } else {
    // The browser sees the daemon's own status, so a 404 from the API stays a 404.
    w.writeHeader(conn.head().status);
    net::error_code broken;
    net::asio::const_buffer buffered;
    std::int64_t rest = conn.restOfBody(buffered);
    if (rest < net::kSpliceFrom || !co_await relaySpliced(w, conn, buffered, rest, watch.gone(), broken)) {
      CopyBuffer buf;
      std::size_t unsent = 0;
      bool headFlush = true;
      if (!relayNow(w, conn, buf, unsent, headFlush, watch.gone(), broken)) {
        co_await relayBody(w, conn, buf, unsent, headFlush, watch.gone(), broken);
      }
    }
    if (broken) breakOff(w, outerFields, broken, watch.gone());
  }
  if (!watch.stop()) co_await watch.join();
}

void copyHeader(net::Headers& dst, const net::Headers& src) {
  for (const auto& f : src.fields()) dst.add(f.name, f.value);
}

void copyHeader(net::Headers& dst, net::Headers&& src) { dst.append(std::move(src)); }

}  // namespace kestrane
