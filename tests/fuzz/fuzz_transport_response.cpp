// The TCP relay's transport reading a daemon's answer over loopback TCP: the head, a body
// by length, chunked with trailers, to the end of the stream, or gzip-coded (the transport
// asks for gzip and inflates), arriving in pieces. Every answer ends in an error or a body
// whose length is the one announced, and no read returns nothing without saying why.
//
// Input: a piece selector byte, a flags byte (bit 0: the request is HEAD), then the answer.

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_support.hpp"
#include "net/transport.hpp"

namespace net = kestrane::net;
namespace asio = boost::asio;
using net::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The daemon's side: takes one connection, reads the request head, sends the answer in
// pieces, ends its sending side and waits for the transport to close.
asio::awaitable<void> daemon(tcp::acceptor& acceptor, std::string_view answer, std::size_t piece) {
  auto [aec, s] = co_await acceptor.async_accept(kUse);
  if (aec) co_return;
  net::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
    request.append(buf, n);
  }
  auto ex = co_await asio::this_coro::executor;
  while (!answer.empty()) {
    std::string_view part = answer.substr(0, piece);
    answer.remove_prefix(part.size());
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(part.data(), part.size()), kUse);
    if (ec) co_return;
    // The transport gets to read each piece on its own.
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
  s.shutdown(tcp::socket::shutdown_send, ignored);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) break;
  }
}

std::optional<std::int64_t> soleLength(const net::Headers& h) {
  auto values = h.values("Content-Length");
  if (values.size() != 1) return std::nullopt;
  std::int64_t n = 0;
  auto v = values[0];
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

asio::awaitable<void> relay(std::shared_ptr<net::Transport> transport, unsigned short port, bool headRequest) {
  net::ClientRequest req;
  req.method = headRequest ? "HEAD" : "GET";
  req.url = *net::parseUrl("http://127.0.0.1:" + std::to_string(port) + "/containers/json");
  auto got = co_await transport->roundTrip(req);
  if (!got) co_return;
  net::ClientResponse& resp = **got;
  std::string body;
  net::error_code ec;
  char buf[700];
  for (;;) {
    (void)resp.readable();
    std::size_t n = co_await resp.body().read(asio::buffer(buf), ec);
    body.append(buf, n);
    if (ec) break;
    fuzz::check(n > 0, "a body read returned nothing without an error");
  }
  int status = resp.status;
  bool bodyless = headRequest || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (ec == asio::error::eof && !bodyless) {
    if (auto length = soleLength(resp.headers)) {
      fuzz::check(body.size() == static_cast<std::size_t>(*length), "body length differs from Content-Length");
    }
  }
  if (bodyless) fuzz::check(body.empty(), "a bodiless answer gave body bytes");
  resp.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static asio::io_context io(1);
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string_view answer = fuzz::text(data + 2, size - 2);
  io.restart();
  {
    auto transport = net::newPlainTransport(net::ProxyConfig(), std::chrono::seconds(5), std::chrono::seconds(0));
    asio::co_spawn(io, daemon(acceptor, answer, fuzz::pieceSize(data[0], answer.size())), asio::detached);
    asio::co_spawn(io, relay(std::move(transport), acceptor.local_endpoint().port(), (data[1] & 1) != 0), asio::detached);
  }
  io.run();
  return 0;
}
