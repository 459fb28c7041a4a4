// Proxy choice from HTTP_PROXY/NO_PROXY, the path join of the reverse proxy, the
// hop-by-hop header removal, the pooling of connections whose answer broke off, and the
// cancellation of an exchange.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>

#include "harness/fake_daemon.hpp"
#include "net/client_conn.hpp"
#include "net/reverse_proxy.hpp"
#include "net/transport.hpp"

namespace kestrane::net {
namespace {

TEST(ProxyConfig, NoProxyMatching) {
  struct Case {
    std::string_view noProxy, hostport;
    bool want;  // true: through the proxy
  };
  const Case cases[] = {
      {"", "daemon.example:2375", true},
      // Local destinations never use the proxy, whatever NO_PROXY says.
      {"", "localhost:2375", false},
      {"", "LocalHost:2375", false},
      {"", "127.0.0.1:2375", false},
      {"", "127.9.8.7:2375", false},
      {"", "[::1]:2375", false},
      {"*", "daemon.example:2375", false},
      {" * ", "10.0.0.1:2375", false},
      // A host name matches itself and its subdomains, at a label boundary only.
      {"example", "daemon.example:2375", false},
      {"daemon.example", "daemon.example:2375", false},
      {"daemon.example", "a.daemon.example:2375", false},
      {"daemon.example", "otherdaemon.example:2375", true},
      // ".x" and "*.x" leave x itself to the proxy.
      {".daemon.example", "daemon.example:2375", true},
      {".daemon.example", "a.daemon.example:2375", false},
      {"*.daemon.example", "daemon.example:2375", true},
      {"*.daemon.example", "a.daemon.example:2375", false},
      {"Daemon.Example", "daemon.example:2375", false},
      // Lists: blanks and empty items are ignored.
      {"foo.test, ,daemon.example", "daemon.example:2375", false},
      {"foo.test,bar.test", "daemon.example:2375", true},
      // Ports narrow a rule.
      {"daemon.example:2375", "daemon.example:2375", false},
      {"daemon.example:2376", "daemon.example:2375", true},
      // Addresses, with or without port, and ranges.
      {"10.0.0.1", "10.0.0.1:2375", false},
      {"10.0.0.1", "10.0.0.2:2375", true},
      {"10.0.0.1:2375", "10.0.0.1:2375", false},
      {"10.0.0.1:80", "10.0.0.1:2375", true},
      {"10.0.0.0/8", "10.20.30.40:2375", false},
      {"10.0.0.0/8", "11.0.0.1:2375", true},
      {"192.168.1.0/25", "192.168.1.200:2375", true},
      {"fd00::/8", "[fd12::1]:2375", false},
      {"[fd12::1]:2375", "[fd12::1]:2375", false},
      {"fd12::1", "[fd12::2]:2375", true},
      // A range says nothing about names.
      {"10.0.0.0/8", "daemon.example:2375", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + std::string(c.hostport));
    ProxyConfig config("http://proxy.test:3128", c.noProxy);
    EXPECT_EQ(config.useProxy(c.hostport), c.want);
    auto chosen = config.proxyFor(c.hostport);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen != nullptr, c.want);
  }
}

TEST(ProxyConfig, ProxyValues) {
  struct Case {
    std::string_view value;
    std::string wantHost;  // "" : no proxy
    bool wantError;
  };
  const Case cases[] = {
      {"", "", false},
      {"http://proxy.test:3128", "proxy.test:3128", false},
      {"http://user:pw@proxy.test", "proxy.test", false},
      // Without a scheme the value is taken as an http proxy's address.
      {"proxy.test:3128", "proxy.test:3128", false},
      {"socks5://proxy.test:1080", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyConfig config(c.value, "");
    auto chosen = config.proxyFor("daemon.example:2375");
    ASSERT_EQ(chosen.has_error(), c.wantError);
    if (c.wantError) continue;
    if (c.wantHost.empty()) {
      EXPECT_EQ(*chosen, nullptr);
    } else {
      ASSERT_NE(*chosen, nullptr);
      EXPECT_EQ((*chosen)->host, c.wantHost);
    }
  }
}

TEST(ReverseProxy, SingleJoiningSlash) {
  struct Case {
    std::string_view a, b, want;
  };
  const Case cases[] = {
      {"", "/containers/json", "/containers/json"},
      {"/p", "/containers/json", "/p/containers/json"},
      {"/p/", "/containers/json", "/p/containers/json"},
      {"/p", "containers/json", "/p/containers/json"},
      {"/p/", "containers/json", "/p/containers/json"},
      {"/p/", "/", "/p/"},
      {"", "", "/"},
      // Only the seam is touched.
      {"/p//", "//x", "/p///x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want);
  }
}

TEST(ReverseProxy, RemovesExactlyTheHopByHopHeaders) {
  Headers h;
  for (auto name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
                    "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.add(name, "x");
    h.add(name, "y");
  }
  h.add("connection", "X-Listed");
  h.add("X-Listed", "stays");  // named inside Connection, yet kept
  h.add("Content-Type", "application/json");
  h.add("X-Forwarded-For", "10.0.0.1");
  removeHopByHopHeaders(h);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.get("X-Listed"), "stays");
  EXPECT_EQ(h.get("Content-Type"), "application/json");
  EXPECT_EQ(h.get("X-Forwarded-For"), "10.0.0.1");
}


std::string gzipOf(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A body read to its regular end leaves its connection to the next request; one that broke
// off (framing, a line past its bound, a compressed body that does not inflate) has it
// closed, even when the framing itself came whole, and so does one on which the daemon sent
// more after the answer, which must never be taken for the next request's answer.
TEST(Transport, ConnectionOfABrokenBodyIsNotReused) {
  std::string plain;
  for (int i = 0; i < 500; ++i) plain += "{\"id\":" + std::to_string(i) + "}\n";
  std::string packed = gzipOf(plain);
  std::string corrupt = packed;
  for (std::size_t i = 20; i < 60; ++i) corrupt[i] = '\xff';
  auto gz = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  struct Case {
    std::string name, answer;
    error_code want;  // of the body read that ends the body
    bool reused;
    std::string late = {};  // sent unasked a moment after the answer
  };
  std::vector<Case> cases = {
      {"whole body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", asio::error::eof, true},
      {"whole gzip body", gz(packed), asio::error::eof, true},
      {"bad chunk size", chunked + "zz\r\nabc\r\n", http::error::bad_chunk, false},
      {"endless chunk-size line", chunked + std::string(2 * kMaxChunkLine, '1'), http::error::bad_chunk, false},
      {"corrupt gzip body", gz(corrupt), boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence),
       false},
      {"gzip body cut short", gz(packed.substr(0, packed.size() - 10)), http::error::partial_message, false},
      {"an answer sent unasked after the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       asio::error::eof, false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad"},
  };
  const Case* current = nullptr;
  auto daemon = harness::FakeDaemon::tcp([&](harness::FakeConn& c) {
    while (auto req = c.readRequest()) {
      if (req->target == "/ok") {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        continue;
      }
      if (!c.send(current->answer)) return;
      if (!current->late.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!c.send(current->late)) return;
      }
    }
  });
  // The context outlives the transport, whose pool holds sockets of it.
  asio::io_context ioc;
  auto transport = newPlainTransport(ProxyConfig(), std::chrono::seconds(5), std::chrono::seconds(0));
  auto exchange = [&](std::string path, error_code& ended) -> asio::awaitable<std::string> {
    ClientRequest req;
    req.url.scheme = "http";
    req.url.host = "127.0.0.1:" + std::to_string(daemon->port());
    req.url.path = path;
    auto resp = co_await transport->roundTrip(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().text);
    if (!resp) co_return "";
    std::string body;
    std::array<char, 1024> buf;
    for (;;) {
      std::size_t n = co_await (*resp)->body().read(asio::buffer(buf), ended);
      body.append(buf.data(), n);
      if (ended) break;
    }
    (*resp)->close();
    co_return body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    bool done = false;
    int dialled = -1;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          error_code ended;
          std::string body = co_await exchange("/x", ended);
          EXPECT_EQ(ended, c.want) << ended.message();
          if (c.want == asio::error::eof) {
            EXPECT_TRUE(body == "hello" || body == plain);
          }
          if (!c.late.empty()) {
            asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
            co_await settle.async_wait(asio::use_awaitable);
          }
          int before = daemon->accepted();
          EXPECT_EQ(co_await exchange("/ok", ended), "ok");
          dialled = daemon->accepted() - before;
          done = true;
        },
        asio::detached);
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(dialled, c.reused ? 0 : 1);
  }
}

// A cancellation ends the exchange it was given while that runs, and only that one: once
// the body has been read whole, its connection serves the next request whatever the first
// one's cancellation does afterwards.
TEST(Transport, CancellationEndsOnlyItsOwnExchange) {
  auto daemon = harness::FakeDaemon::tcp([&](harness::FakeConn& c) {
    while (auto req = c.readRequest()) {
      if (req->target == "/stream") {
        // The head and a first piece, then nothing until the client goes.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        c.waitPeerClosed(std::chrono::seconds(10));
        return;
      }
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  });
  asio::io_context ioc;
  auto transport = newPlainTransport(ProxyConfig(), std::chrono::seconds(5), std::chrono::seconds(0));
  auto request = [&](std::string path, Cancellation* cancel) {
    ClientRequest req;
    req.url.scheme = "http";
    req.url.host = "127.0.0.1:" + std::to_string(daemon->port());
    req.url.path = std::move(path);
    req.cancel = cancel;
    return req;
  };
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::array<char, 64> buf;
        error_code ec;
        {
          SCOPED_TRACE("cancelled after its body ended");
          Cancellation cancel;
          auto req = request("/ok", &cancel);
          auto resp = co_await transport->roundTrip(req);
          EXPECT_TRUE(resp) << (resp ? "" : resp.error().text);
          if (!resp) co_return;
          std::size_t n = co_await (*resp)->body().read(asio::buffer(buf), ec);
          EXPECT_EQ(std::string(buf.data(), n), "ok");
          cancel.cancel();
          (*resp)->close();
          auto again = request("/ok", nullptr);
          auto next = co_await transport->roundTrip(again);
          EXPECT_TRUE(next) << (next ? "" : next.error().text);
          if (!next) co_return;
          co_await (*next)->body().read(asio::buffer(buf), ec);
          (*next)->close();
          EXPECT_EQ(daemon->accepted(), 1);
        }
        {
          SCOPED_TRACE("cancelled while its body streams");
          Cancellation cancel;
          auto req = request("/stream", &cancel);
          auto resp = co_await transport->roundTrip(req);
          EXPECT_TRUE(resp) << (resp ? "" : resp.error().text);
          if (!resp) co_return;
          std::size_t n = co_await (*resp)->body().read(asio::buffer(buf), ec);
          EXPECT_EQ(std::string(buf.data(), n), "first");
          // The next read waits on the daemon, which sends nothing more: only the
          // cancellation can end it.
          asio::steady_timer later(ioc, std::chrono::milliseconds(50));
          later.async_wait([&](error_code) { cancel.cancel(); });
          n = co_await (*resp)->body().read(asio::buffer(buf), ec);
          EXPECT_EQ(n, 0u);
          EXPECT_TRUE(ec) << "the read ended without an error";
          EXPECT_NE(ec, asio::error::eof);
          (*resp)->close();
        }
        {
          SCOPED_TRACE("cancelled before it began");
          Cancellation cancel;
          cancel.cancel();
          auto req = request("/ok", &cancel);
          auto resp = co_await transport->roundTrip(req);
          EXPECT_FALSE(resp);
        }
        // The streamed request took the pooled connection, and closed it: the next one dials.
        auto last = request("/ok", nullptr);
        auto resp = co_await transport->roundTrip(last);
        EXPECT_TRUE(resp) << (resp ? "" : resp.error().text);
        EXPECT_EQ(daemon->accepted(), 2);
        done = true;
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace kestrane::net
