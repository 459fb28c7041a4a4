// Both relays end to end: a browser's request served by the server, relayed over a Unix
// socket or through the reverse proxy over loopback TCP to a daemon that answers with the
// input, in pieces. Whatever the daemon says, the browser gets an answer head, and the
// exchange ends (a hang shows as libFuzzer's time-out, a leak as LeakSanitizer's report).
//
// The browser's answer is also held to the framing rule for broken daemon answers: a broken
// head gets a 500, a body that breaks off or whose framing is broken never reaches the
// browser as a complete answer, and a whole answer arrives whole.
//
// Input: a piece selector byte, a flags byte (bit 0: the TCP relay, bit 1: a HEAD request),
// then the daemon's answer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <zlib.h>

#include "fuzz_support.hpp"
#include "net/reverse_proxy.hpp"
#include "net/server.hpp"
#include "net/transport.hpp"
#include "unix_handler.hpp"

namespace net = kestrane::net;
namespace asio = boost::asio;
using net::tcp;
using net::unix_stream;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The daemon: takes one connection, reads the request head, answers in pieces, ends its
// sending side and waits for the relay to close.
template <class Acceptor>
asio::awaitable<void> daemon(Acceptor& acceptor, std::string_view answer, std::size_t piece) {
  auto [aec, s] = co_await acceptor.async_accept(kUse);
  if (aec) co_return;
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
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
  net::error_code ignored;
  s.shutdown(Acceptor::protocol_type::socket::shutdown_send, ignored);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) break;
  }
}

// How a stream of answers reads to a client that skips interim ones: whether the final
// answer's head is whole and sound, its status, and whether the answer is whole.
struct Reading {
  bool head = false;
  int status = 0;
  bool whole = false;
  bool gzip = false;  // Content-Encoding: gzip
  std::string body;
};

// Whether a body is one or more whole gzip members and nothing else, as the TCP relay's
// transport inflates it.
bool inflatesWhole(std::string_view body) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fuzz::fail("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  unsigned char out[16384];
  bool ok = body.empty();
  while (z.avail_in > 0) {
    z.next_out = out;
    z.avail_out = sizeof out;
    int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      ok = true;
      if (z.avail_in > 0 && inflateReset(&z) != Z_OK) break;
      continue;
    }
    ok = false;
    if (r != Z_OK) break;
  }
  inflateEnd(&z);
  return ok && z.avail_in == 0;
}

Reading readAnswer(std::string_view in, bool headRequest) {
  namespace http = boost::beast::http;
  for (;;) {
    http::response_parser<http::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(boost::none);
    if (headRequest) p.skip(true);
    p.eager(true);
    net::error_code ec;
    std::size_t used = 0;
    while (!ec && !p.is_done() && used < in.size()) {
      std::size_t n = p.put(asio::buffer(in.data() + used, in.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0) break;
      }
    }
    if (!ec && !p.is_done() && used >= in.size() && p.got_some()) p.put_eof(ec);
    if (!p.is_header_done()) return {};
    int status = static_cast<int>(p.get().result_int());
    // Three digits below 100 are no status: the relays take such a head for a broken one.
    if (status < 100) return {};
    if (status >= 100 && status < 200 && status != 101 && p.is_done()) {
      in.remove_prefix(used);
      continue;
    }
    const auto& m = p.get();
    auto enc = m[http::field::content_encoding];
    bool gzip = enc.size() == 4 && boost::beast::iequals(enc, "gzip");
    return {true, status, !ec && p.is_done(), gzip, m.body()};
  }
}

void checkFraming(std::string_view answer, std::string_view got, bool headRequest, bool tcpRelay) {
  Reading daemon = readAnswer(answer, headRequest);
  // The TCP relay asks for gzip itself and inflates what comes: a body that does not inflate
  // is one that broke off.
  if (tcpRelay && daemon.whole && daemon.gzip && !headRequest && !inflatesWhole(daemon.body)) daemon.whole = false;
  Reading browser = readAnswer(got, headRequest);
  if (daemon.status == 101) return;
  std::string detail = "daemon:\n" + std::string(answer) + "\nbrowser:\n" + std::string(got);
  if (!daemon.head) {
    fuzz::check(browser.head && browser.status == 500 && browser.whole, "a broken daemon head did not get a 500", detail);
  } else if (!daemon.whole) {
    fuzz::check(!browser.whole || (browser.head && browser.status == 500), "a broken daemon body reached the browser as whole", detail);
  } else {
    fuzz::check(browser.whole, "a whole daemon answer did not reach the browser whole", detail);
  }
}

// A directory for the daemon's socket, made once and removed at exit (kept out of the
// statics' destruction, which comes before the exit handler).
const std::string& socketDir() {
  static const std::string* dir = [] {
    auto* d = new std::string("/tmp/kestrane-fuzz-relay-XXXXXX");
    if (::mkdtemp(d->data()) == nullptr) fuzz::fail("mkdtemp");
    std::atexit([] {
      ::unlink((socketDir() + "/docker.sock").c_str());
      ::rmdir(socketDir().c_str());
    });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // A context of its own for each input: the relays leave short timers behind when an
  // exchange is over, which are dropped with it instead of being waited for.
  asio::io_context io(1);
  bool tcpRelay = (data[1] & 1) != 0;
  bool headRequest = (data[1] & 2) != 0;
  std::string_view answer = fuzz::text(data + 2, size - 2);
  std::size_t piece = fuzz::pieceSize(data[0], answer.size());

  net::HandlerPtr relay;
  std::optional<tcp::acceptor> remote;
  std::optional<unix_stream::acceptor> local;
  bool daemonDone = false;
  auto done = [&daemonDone](std::exception_ptr) { daemonDone = true; };
  if (tcpRelay) {
    remote.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto url = net::parseUrl("http://127.0.0.1:" + std::to_string(remote->local_endpoint().port()));
    relay = net::newSingleHostReverseProxy(*url, net::newPlainTransport(net::ProxyConfig(), std::chrono::seconds(5),
                                                                         std::chrono::seconds(0)));
    asio::co_spawn(io, daemon(*remote, answer, piece), done);
  } else {
    std::string path = socketDir() + "/docker.sock";
    ::unlink(path.c_str());
    local.emplace(io, unix_stream::endpoint(path));
    relay = std::make_shared<kestrane::unixHandler>(path);
    asio::co_spawn(io, daemon(*local, answer, piece), done);
  }

  fuzz::StreamPair browser;
  tcp::socket socket(io);
  socket.assign(tcp::v4(), browser.takeNear());
  bool served = false;
  asio::co_spawn(io, net::serveConnection(std::move(socket), relay), [&served](std::exception_ptr) { served = true; });
  std::string request = std::string(headRequest ? "HEAD" : "GET") +
                        " /containers/json?all=1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nConnection: close\r\n\r\n";
  if (::send(browser.far, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    fuzz::fail("cannot send the request");
  }

  // The browser reads until the server has ended the exchange; then the relay goes, and with
  // it any connection its transport keeps, which ends the daemon.
  std::string got;
  char buf[16384];
  while (!(served && daemonDone)) {
    io.run_one_for(std::chrono::milliseconds(1));
    for (;;) {
      ssize_t n = ::recv(browser.far, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (served && relay) relay.reset();
  }
  fuzz::check(got.starts_with("HTTP/1.1 "), "the browser got no answer head", got);
  checkFraming(answer, got, headRequest, tcpRelay);
  return 0;
}
