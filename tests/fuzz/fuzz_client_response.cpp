// The client connection's reading of a daemon's answer, as the Unix relay and the exec
// bridge read it: the head (interim answers, the fast scan or the full parser), a body by
// length, chunked with trailers, or to the end of the stream, and the raw stream after a
// 101. The same bytes arriving whole and in small pieces must read the same; a body that
// ends regularly must have the length its head announced; after a 101 the raw stream must
// be exactly what followed the head.
//
// Input: a piece selector byte, a flags byte (bit 0: the request was HEAD), then the answer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fuzz_support.hpp"
#include "net/client_conn.hpp"
#include "net/dial.hpp"

namespace net = kestrane::net;
namespace asio = boost::asio;

namespace {

template <class Stream>
asio::awaitable<void> exchange(net::ClientConn<Stream>& conn, std::string_view input, bool headRequest,
                               std::string& out) {
  net::OutgoingRequest req;
  req.method = headRequest ? "HEAD" : "GET";
  req.target = "/containers/json";
  req.host = "docker";
  auto written = co_await conn.writeRequest(req);
  if (!written) {
    out = "write failed: " + written.error().text;
    co_return;
  }
  net::Headers fields;
  auto read = co_await conn.readResponse(headRequest, fields);
  if (!read) {
    // Beast may name the fault of a broken head differently as its bytes arrive; only the
    // failure is compared.
    out = "read failed";
    co_return;
  }
  const net::ResponseHead& h = conn.head();
  out = std::to_string(h.status) + " " + h.reason + " v" + std::to_string(h.version) + " length=" +
        std::to_string(h.contentLength) + (h.chunked ? " chunked" : "") + (h.untilClose ? " untilClose" : "") +
        (h.noBody ? " noBody" : "") + (h.keepAlive ? " keepAlive" : "") + "\n";
  for (const auto& f : fields.fields()) out += f.name + ": " + f.value + "\n";

  if (h.status == 101) {
    // The exec bridge takes the stream over here.
    auto raw = std::move(conn).release();
    std::string bytes(static_cast<const char*>(raw.buffer.data().data()), raw.buffer.size());
    if constexpr (std::is_same_v<Stream, net::LocalSocket>) {
      if (auto ec = raw.stream.watch()) co_return;
    }
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await raw.stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      bytes.append(buf, n);
      if (ec) break;
    }
    fuzz::check(input.ends_with(bytes), "the raw stream after 101 is not what followed the head", out);
    out += "raw(" + std::to_string(bytes.size()) + ")=" + bytes + "\n";
    co_return;
  }

  std::string body;
  net::error_code ec;
  char buf[512];
  for (int round = 0;; ++round) {
    std::size_t n = 0;
    // What the relay asks before a read: it looks into a chunked body's framing.
    (void)conn.readyBytes();
    // Every other read is the non-waiting one where it can serve.
    bool now = round % 2 == 1 && conn.readBodyNow(asio::buffer(buf), n, ec);
    if (!now) n = co_await conn.body().read(asio::buffer(buf), ec);
    body.append(buf, n);
    if (ec) break;
    fuzz::check(n > 0, "a body read returned nothing without an error");
  }
  if (ec == asio::error::eof && !h.chunked && !h.untilClose && !h.noBody) {
    fuzz::check(body.size() == static_cast<std::size_t>(h.contentLength), "body length differs from Content-Length", out);
  }
  if (h.noBody) fuzz::check(body.empty(), "a bodiless answer gave body bytes", out);
  // A body that fails may have handed over some of its bytes or none, depending on how they
  // arrived; only the failure is compared.
  if (ec != asio::error::eof) out += "body failed\n";
  else out += "body(" + std::to_string(body.size()) + ")=" + body + "\n";
}

// The summary of the exchange and what followed the head, for the far end's input.
template <class Stream>
std::string read(std::string_view input, std::size_t piece, bool headRequest) {
  asio::io_context io(1);
  fuzz::StreamPair pair;
  std::string out;
  std::optional<net::ClientConn<Stream>> conn;
  if constexpr (std::is_same_v<Stream, net::LocalSocket>) {
    conn.emplace(net::LocalSocket(io.get_executor(), pair.takeNear()));
  } else {
    net::unix_stream::socket s(io);
    s.assign(net::unix_stream(), pair.takeNear());
    conn.emplace(std::move(s));
  }
  asio::co_spawn(io, exchange(*conn, input, headRequest, out), asio::detached);
  fuzz::FarEnd far(io, pair.far);
  far.play(input, piece);
  conn.reset();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  bool headRequest = (data[1] & 1) != 0;
  std::string_view input = fuzz::text(data + 2, size - 2);
  // The Unix relay's socket, answer whole; the exec bridge's, answer in pieces.
  std::string whole = read<net::LocalSocket>(input, input.size() + 1, headRequest);
  std::size_t piece = fuzz::pieceSize(data[0], input.size());
  std::string pieces = read<net::unix_stream::socket>(input, piece, headRequest);
  fuzz::check(whole == pieces, "answers read differently whole and piecewise", "whole:\n" + whole + "\npieces:\n" + pieces);
  return 0;
}
