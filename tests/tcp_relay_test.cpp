// The relay under /dockerapi/ over TCP and TLS, seen from outside: the real binary between a
// test client and a scripted fake daemon (plain), or a small OpenSSL server of the test's own
// (TLS), which checks the client certificate and records the requests.

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness/broken_answers.hpp"
#include "harness/fake_daemon.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/tls_certs.hpp"

namespace {

using namespace std::chrono_literals;
using harness::FakeConn;
using harness::FakeDaemon;
using harness::HeaderList;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[]\n";

// Answers every request of a connection with the same bytes until the peer closes.
FakeDaemon::Script keepAnswering(std::string bytes) {
  return [bytes](FakeConn& c) {
    while (c.readRequest()) {
      if (!c.send(bytes)) return;
    }
  };
}

bool hasHeaderLine(const harness::FakeRequest& req, std::string_view name) { return req.hasHeader(name); }

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// A name from /etc/hosts that resolves to 127.0.0.1 without being "localhost", or "".
std::string loopbackAlias() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream in(line);
    std::string addr, name;
    in >> addr;
    if (addr != "127.0.0.1") continue;
    while (in >> name) {
      if (name.find("localhost") != std::string::npos || name.front() == '#') continue;
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      bool ok = getaddrinfo(name.c_str(), "80", &hints, &res) == 0;
      if (res != nullptr) freeaddrinfo(res);
      if (ok) return name;
    }
  }
  return "";
}

std::string gzipped(const std::string& data) {
  harness::TempDir dir;
  dir.write("plain", data);
  std::string cmd = "gzip -c -n '" + dir.path() + "/plain'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

class TcpRelay : public ::testing::Test {
 protected:
  void start(FakeDaemon::Script script, std::string pathAndQuery = "", harness::ServerOptions options = {}) {
    daemon_ = FakeDaemon::tcp(std::move(script));
    startServer(daemon_->endpoint() + pathAndQuery, std::move(options));
  }
  void startServer(const std::string& host, harness::ServerOptions options = {}) {
    server_ = std::make_unique<harness::ServerProcess>(std::vector<std::string>{"--host", host}, std::move(options));
  }
  int port() const { return server_->port(); }
  std::string hostValue() const { return "127.0.0.1:" + std::to_string(port()); }

  // The token cookie and masked token that let an unsafe request through the guard.
  HeaderList csrfHeaders() {
    auto r = harness::get(port(), "/settings");
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    std::string cookie = r->header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    return {{"Cookie", cookie}, {"X-CSRF-Token", r->header("X-CSRF-Token")}};
  }

  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<harness::ServerProcess> server_;
};

TEST_F(TcpRelay, SendsBrowserHostForwardedForAndNoHopByHopHeaders) {
  start(keepAnswering(kOk));
  struct Case {
    std::string name;
    HeaderList sent;
    std::string wantForwarded;
  };
  std::vector<Case> cases = {
      {"hop-by-hop headers from the browser",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "keep-alive"}, {"Proxy-Authorization", "Basic eDp5"}, {"Te", "trailers"},
        {"X-Zeta", "kept"}},
       "127.0.0.1"},
      // Earlier proxies' values come first, joined into one value.
      {"forwarded chain", {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2"}},
       "10.0.0.1, 10.0.0.2, 127.0.0.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto resp = harness::get(port(), "/dockerapi/containers/json?all=1", c.sent);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "[]\n");
    ASSERT_TRUE(daemon_->waitRequests(i + 1));
    auto req = daemon_->requests()[i];
    EXPECT_EQ(req.method + " " + req.target + " " + req.version, "GET /containers/json?all=1 HTTP/1.1");
    EXPECT_EQ(req.header("Host"), hostValue());
    EXPECT_EQ(req.headerValues("X-Forwarded-For"), std::vector<std::string>{c.wantForwarded});
    EXPECT_EQ(req.header("User-Agent"), "kestrane/1.5.0");
    EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
    for (auto name : kHopByHop) EXPECT_FALSE(hasHeaderLine(req, name)) << name << " in\n" << req.head;
  }
  EXPECT_EQ(daemon_->requests()[0].header("X-Zeta"), "kept");
}

TEST_F(TcpRelay, StreamsAPostBodyAndPassesTheStatus) {
  const std::string answer =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 29\r\n\r\n"
      "{\"message\":\"no such object\"}\n";
  start(keepAnswering(answer));
  auto headers = csrfHeaders();
  headers.push_back({"Content-Type", "application/json"});
  auto resp = harness::request(port(), "POST", "/dockerapi/containers/create?name=x", headers, "{\"Image\":\"busybox\"}");
  ASSERT_TRUE(resp.has_value());
  // The daemon's status is passed on, with its headers and body.
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->header("Content-Type"), "application/json");
  EXPECT_EQ(resp->body, "{\"message\":\"no such object\"}\n");
  ASSERT_TRUE(daemon_->waitRequests(1));
  auto req = daemon_->requests()[0];
  EXPECT_EQ(req.method + " " + req.target, "POST /containers/create?name=x");
  EXPECT_EQ(req.header("Content-Length"), "19");
  EXPECT_EQ(req.body, "{\"Image\":\"busybox\"}");
}

TEST_F(TcpRelay, ReusesOneDaemonConnection) {
  start(keepAnswering(kOk));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each browser request asks to close its own connection; the daemon's stays open.
    auto resp = harness::get(port(), "/dockerapi/info");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
  }
  ASSERT_TRUE(daemon_->waitRequests(3));
  EXPECT_EQ(daemon_->accepted(), 1);
  for (const auto& req : daemon_->requests()) EXPECT_FALSE(req.hasHeader("Connection")) << req.head;
}

TEST_F(TcpRelay, ConcurrentRequestsKeepAtMostTwoIdleConnections) {
  // The daemon holds each answer until all requests have arrived, so they overlap.
  constexpr int kRequests = 8;
  std::atomic<int> arrived{0};
  start([&](FakeConn& c) {
    while (c.readRequest()) {
      ++arrived;
      for (int i = 0; i < 500 && arrived.load() < kRequests; ++i) std::this_thread::sleep_for(10ms);
      if (!c.send(kOk)) return;
    }
  });
  std::vector<std::thread> browsers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kRequests; ++i) {
    browsers.emplace_back([&] {
      auto resp = harness::get(port(), "/dockerapi/containers/json");
      if (resp && resp->status == 200 && resp->body == "[]\n") ++ok;
    });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(daemon_->accepted(), kRequests);
  // Two connections stay in the pool; the server closed the others.
  EXPECT_TRUE(daemon_->waitOpen(2)) << daemon_->open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(harness::get(port(), "/dockerapi/info").has_value());
  EXPECT_EQ(daemon_->accepted(), kRequests);
}

TEST_F(TcpRelay, BurstsOfUiCallsReuseIdleConnections) {
  // A UI page makes its calls one after another and in small parallel bursts. Calls in
  // sequence share one daemon connection; a burst dials what the idle connections do not
  // cover, and at most two of its connections stay idle for the next burst. While `hold`
  // is set, the daemon answers only once that many calls have arrived, so a burst's calls
  // are all in flight at once.
  struct State {
    std::atomic<int> arrived{0};
    std::atomic<int> hold{0};
    std::atomic<int> heldTooLong{0};
  };
  auto st = std::make_shared<State>();
  start([st](FakeConn& c) {
    while (c.readRequest()) {
      ++st->arrived;
      int i = 0;
      for (; i < 1000 && st->arrived.load() < st->hold.load(); ++i) std::this_thread::sleep_for(10ms);
      if (i == 1000) ++st->heldTooLong;
      if (!c.send(kOk)) return;
    }
  });
  auto atMostOpen = [&](int n) {
    for (int i = 0; i < 1000 && daemon_->open() > n; ++i) std::this_thread::sleep_for(10ms);
    return daemon_->open() <= n;
  };

  {
    SCOPED_TRACE("calls in sequence on one browser connection");
    harness::HttpConnection conn(port());
    std::string req = harness::buildRequest("GET", "/dockerapi/containers/json", port());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(conn.send(req));
      auto resp = conn.read();
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, 200);
    }
    EXPECT_EQ(daemon_->accepted(), 1);
  }

  constexpr int kBurst = 5;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("parallel burst " + std::to_string(round));
    st->arrived = 0;
    st->hold = kBurst;
    int before = daemon_->accepted();
    std::atomic<int> ok{0};
    std::vector<std::thread> browsers;
    for (int i = 0; i < kBurst; ++i) {
      browsers.emplace_back([&] {
        auto resp = harness::get(port(), "/dockerapi/containers/json");
        if (resp && resp->status == 200 && resp->body == "[]\n") ++ok;
      });
    }
    for (auto& t : browsers) t.join();
    st->hold = 0;
    EXPECT_EQ(ok.load(), kBurst);
    ASSERT_EQ(st->heldTooLong.load(), 0) << "the burst's calls never were in flight together";
    // The idle connections left before the burst (one after the calls in sequence, two
    // after a burst) were taken; the rest were dialled.
    int idleBefore = round == 0 ? 1 : 2;
    EXPECT_EQ(daemon_->accepted() - before, kBurst - idleBefore);
    // The server closes what is over the idle bound; nothing else stays open.
    EXPECT_TRUE(daemon_->waitOpen(2, 10s)) << daemon_->open();
  }

  {
    SCOPED_TRACE("busy browsers");
    std::atomic<int> ok{0};
    std::vector<std::thread> browsers;
    for (int b = 0; b < 4; ++b) {
      browsers.emplace_back([&] {
        harness::HttpConnection conn(port());
        std::string req = harness::buildRequest("GET", "/dockerapi/containers/json", port());
        for (int i = 0; i < 50 && conn.send(req); ++i) {
          auto resp = conn.read();
          if (resp && resp->status == 200 && resp->body == "[]\n") ++ok;
        }
      });
    }
    for (auto& t : browsers) t.join();
    EXPECT_EQ(ok.load(), 4 * 50);
    EXPECT_TRUE(atMostOpen(2)) << daemon_->open();
    // What stayed idle serves the next call.
    int before = daemon_->accepted();
    auto resp = harness::get(port(), "/dockerapi/info");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(daemon_->accepted(), before);
  }
}

TEST_F(TcpRelay, RedialsWhenTheDaemonClosedAKeptConnection) {
  // One answer per connection, then the daemon closes it: the idle connection in the pool
  // is dead and must not be used for the next request.
  start([](FakeConn& c) {
    if (c.readRequest()) c.send(kOk);
    c.close();
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto resp = harness::get(port(), "/dockerapi/info");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "[]\n");
  }
  EXPECT_EQ(daemon_->accepted(), 3);
}

TEST_F(TcpRelay, EndpointPathAndQueryComeFirst) {
  start(keepAnswering(kOk), "/p?v=1");
  struct Case {
    std::string name, target, want;
  };
  std::vector<Case> cases = {
      {"both queries", "/dockerapi/containers/json?all=1", "/p/containers/json?v=1&all=1"},
      {"endpoint query alone", "/dockerapi/info", "/p/info?v=1"},
      {"prefix alone", "/dockerapi/", "/p/?v=1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto resp = harness::get(port(), cases[i].target);
    ASSERT_TRUE(resp.has_value());
    ASSERT_TRUE(daemon_->waitRequests(i + 1));
    EXPECT_EQ(daemon_->requests()[i].target, cases[i].want);
  }
}

TEST_F(TcpRelay, UnreachableDaemonGives500AndALogLine) {
  int dead = harness::freePort();
  startServer("tcp://127.0.0.1:" + std::to_string(dead));
  auto resp = harness::get(port(), "/dockerapi/info");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "");
  EXPECT_TRUE(server_->waitForLog("http: proxy error: dial tcp 127.0.0.1:" + std::to_string(dead) +
                                  ": connect: connection refused"))
      << server_->stderrText();
}

TEST_F(TcpRelay, DaemonClosingBeforeAnsweringGives500) {
  start([](FakeConn& c) {
    c.readRequest();
    c.close();
  });
  auto resp = harness::get(port(), "/dockerapi/info");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  EXPECT_TRUE(server_->waitForLog("http: proxy error: EOF")) << server_->stderrText();
}

TEST_F(TcpRelay, EnvironmentProxy) {
  auto proxy = FakeDaemon::tcp(keepAnswering(kOk));
  auto daemon = FakeDaemon::tcp(keepAnswering(kOk));
  std::string proxyUrl = "http://user:secret@127.0.0.1:" + std::to_string(proxy->port());
  std::string alias = loopbackAlias();
  std::string dport = std::to_string(daemon->port());
  struct Case {
    std::string name, endpoint;
    std::map<std::string, std::string> env;
    bool viaProxy;
    std::string wantTarget;
  };
  std::vector<Case> cases = {
      // The name is never resolved: the proxy gets the request in absolute form.
      {"unresolvable daemon through the proxy", "tcp://daemon.invalid:2375", {{"HTTP_PROXY", proxyUrl}}, true,
       "http://daemon.invalid:2375/containers/json?all=1"},
      {"lower-case variable", "tcp://daemon.invalid:2375", {{"http_proxy", proxyUrl}}, true,
       "http://daemon.invalid:2375/containers/json?all=1"},
      {"loopback address never proxied", "tcp://127.0.0.1:" + dport, {{"HTTP_PROXY", proxyUrl}}, false,
       "/containers/json?all=1"},
      {"localhost never proxied", "tcp://localhost:" + dport, {{"HTTP_PROXY", proxyUrl}}, false,
       "/containers/json?all=1"},
  };
  if (!alias.empty()) {
    cases.push_back({"alias through the proxy", "tcp://" + alias + ":" + dport, {{"HTTP_PROXY", proxyUrl}}, true,
                     "http://" + alias + ":" + dport + "/containers/json?all=1"});
    cases.push_back({"alias excluded by NO_PROXY", "tcp://" + alias + ":" + dport,
                     {{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "example.com, " + alias}}, false,
                     "/containers/json?all=1"});
    cases.push_back({"alias excluded by no_proxy *", "tcp://" + alias + ":" + dport,
                     {{"HTTP_PROXY", proxyUrl}, {"no_proxy", "*"}}, false, "/containers/json?all=1"});
  }
  std::size_t proxied = 0, direct = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::ServerOptions options;
    options.env = c.env;
    startServer(c.endpoint, options);
    auto resp = harness::get(port(), "/dockerapi/containers/json?all=1");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200) << server_->stderrText();
    auto& got = c.viaProxy ? *proxy : *daemon;
    std::size_t& seen = c.viaProxy ? proxied : direct;
    ASSERT_TRUE(got.waitRequests(++seen));
    auto req = got.requests()[seen - 1];
    EXPECT_EQ(req.target, c.wantTarget);
    EXPECT_EQ(req.header("Host"), hostValue());
    if (c.viaProxy) EXPECT_EQ(req.header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    else EXPECT_FALSE(req.hasHeader("Proxy-Authorization"));
    EXPECT_EQ(proxy->requests().size(), proxied);
    EXPECT_EQ(daemon->requests().size(), direct);
  }
  if (alias.empty()) GTEST_SKIP() << "no alias of 127.0.0.1 in /etc/hosts for the NO_PROXY cases";
}

TEST_F(TcpRelay, InflatesGzipTheTransportAskedFor) {
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "{\"status\":\"pulling\",\"id\":" + std::to_string(i) + "}\n";
  std::string packed = gzipped(plain);
  ASSERT_FALSE(packed.empty());
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(packed.size()) + "\r\n\r\n" + packed;
  start(keepAnswering(answer));

  auto resp = harness::get(port(), "/dockerapi/images/json");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_FALSE(resp->hasHeader("Content-Encoding"));
  EXPECT_TRUE(resp->body == plain) << resp->body.size() << " bytes instead of " << plain.size();

  // A browser that asks for gzip itself gets the daemon's bytes untouched.
  resp = harness::get(port(), "/dockerapi/images/json", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->header("Content-Encoding"), "gzip");
  EXPECT_TRUE(resp->body == packed);
  ASSERT_TRUE(daemon_->waitRequests(2));
  EXPECT_EQ(daemon_->requests()[0].header("Accept-Encoding"), "gzip");
}

// A daemon answer that breaks off or has broken framing never reaches the browser as a
// whole one, and its connection is closed rather than kept in the pool.
TEST_F(TcpRelay, BrokenAnswersNeverLookComplete) {
  auto play = std::make_shared<harness::BrokenPlay>();
  start(harness::brokenAnswerScript(play));
  for (const auto& answer : harness::brokenAnswers()) harness::playBrokenAnswer(*server_, *play, answer);
}

// A body long enough to be spliced from socket to socket arrives byte for byte, and exactly
// it is taken from the daemon's connection, which then carries the next request.
TEST_F(TcpRelay, LargeBodyArrivesIntactOnAReusableConnection) {
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: " +
                           std::to_string(big.size()) + "\r\n\r\n";
  start([&](FakeConn& c) {
    while (auto req = c.readRequest()) {
      if (!c.send(req->target.starts_with("/images") ? head + big : kOk)) return;
    }
  });
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto resp = harness::get(port(), "/dockerapi/images/x/get");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), big.size());
    EXPECT_TRUE(resp->body == big);
    auto next = harness::get(port(), "/dockerapi/info");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "[]\n");
  }
  EXPECT_EQ(daemon_->accepted(), 1);
}

// A daemon that ends such a body early has the browser's connection cut, with one log line.
TEST_F(TcpRelay, LargeBodyCutByTheDaemonIsCut) {
  auto play = std::make_shared<harness::BrokenPlay>();
  start(harness::brokenAnswerScript(play));
  harness::BrokenAnswer cut = harness::largeBodyCutByTheDaemon();
  harness::playBrokenAnswer(*server_, *play, cut);
}

// A compressed body that does not inflate is a body that broke off, though its framing is
// whole: the browser's connection is cut and the daemon's is closed, not pooled.
TEST_F(TcpRelay, CorruptGzipBodyIsCutAndItsConnectionClosed) {
  std::string plain;
  for (int i = 0; i < 4000; ++i) plain += "{\"status\":\"pulling\",\"id\":" + std::to_string(i) + "}\n";
  std::string packed = gzipped(plain);
  ASSERT_GT(packed.size(), 2000u);
  struct Case {
    std::string name, body;
  };
  std::vector<Case> cases = {
      // The damage sits past what the browser gets at first, so the head is out before it.
      {"damaged inside", packed.substr(0, packed.size() / 2) + std::string(64, '\xff') + packed.substr(packed.size() / 2 + 64)},
      {"cut short", packed.substr(0, packed.size() - 20)},
      {"garbage after the member", packed + "garbage"},
  };
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto body = std::make_shared<std::string>();
  start([closed, body](FakeConn& c) {
    while (auto req = c.readRequest()) {
      if (req->target.starts_with("/ok")) {
        if (!c.send(kOk)) return;
        continue;
      }
      c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(body->size()) + "\r\n\r\n" + *body);
      if (c.waitPeerClosed(5s)) ++*closed;
      return;
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    *body = c.body;
    std::string before = server_->stderrText();
    auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    int fd = harness::connectTcp(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::sendAll(fd, harness::buildRequest("GET", "/dockerapi/images/json", port())));
    std::string raw = harness::readUntilClose(fd, 8s);
    ::close(fd);
    // Cut: what came is not a whole answer; or, when nothing had gone out, the failure answer.
    auto resp = harness::parseResponse(raw);
    EXPECT_TRUE(!resp || (resp->status == 500 && resp->body.empty())) << raw.substr(0, 300);
    EXPECT_TRUE(server_->waitForLog("http: proxy error: "));
    std::this_thread::sleep_for(100ms);
    std::string log = server_->stderrText();
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), lines + 1) << log;
    for (int k = 0; k < 100 && closed->load() < static_cast<int>(i + 1); ++k) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closed->load(), static_cast<int>(i + 1));
    auto next = harness::get(port(), "/dockerapi/ok");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
  EXPECT_NE(server_->stderrText().find("gzip: invalid compressed data"), std::string::npos);
  EXPECT_NE(server_->stderrText().find("http: proxy error: unexpected EOF"), std::string::npos);
}

TEST_F(TcpRelay, PassesTrailers) {
  start(keepAnswering("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                      "Trailer: X-Checksum\r\n\r\n" +
                      chunk("hello ") + chunk("world") + "0\r\nX-Checksum: abc123\r\n\r\n"));
  auto resp = harness::get(port(), "/dockerapi/x");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->chunked);
  EXPECT_EQ(resp->header("Trailer"), "X-Checksum");
  EXPECT_EQ(resp->body, "hello world");
  ASSERT_EQ(resp->trailers.size(), 1u);
  EXPECT_EQ(resp->trailers[0].first, "X-Checksum");
  EXPECT_EQ(resp->trailers[0].second, "abc123");
}

// The daemon sends one event and then holds back until the test has seen it (or a long
// time has passed): an event stuck in a buffer makes the read time out.
TEST_F(TcpRelay, SlowStreamArrivesAsProduced) {
  auto seen = std::make_shared<harness::Gate>();
  harness::GateOpener opener{seen};
  start([seen](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk("{\"event\":1}\n"));
    seen->wait(20s);
    c.send(chunk("{\"event\":2}\n") + "0\r\n\r\n");
  });
  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/events", port())));
  auto head = conn.readHead(5s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.find("{\"event\":1}") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    got += conn.readSome(1s);
  }
  EXPECT_NE(got.find("{\"event\":1}"), std::string::npos) << got;
}

TEST_F(TcpRelay, HeadOfAQuietStreamArrivesBeforeItsFirstEvent) {
  auto seen = std::make_shared<harness::Gate>();
  harness::GateOpener opener{seen};
  start([seen](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The first event waits until the browser has the head (or the test gives up).
    seen->wait(20s);
    c.send(chunk("{\"event\":1}\n") + "0\r\n\r\n");
  });
  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/events", port())));
  auto head = conn.readHead(5s);
  seen->open();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
}

TEST_F(TcpRelay, BrowserLeavingMidStreamClosesTheDaemonConnection) {
  struct Case {
    std::string name, first;
  };
  const std::vector<Case> cases = {
      {"followed log", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunk("line 1\n")},
      // A long body of known length, moved from socket to socket, of which the rest is slow.
      {"large body", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1073741824\r\n\r\nline 1\n" +
                         std::string(1 << 20, 'x')},
  };
  start(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> closed{false};
    daemon_->setScript([&](FakeConn& fc) {
      if (!fc.readRequest()) return;
      fc.send(c.first);
      // Nothing more is sent: only the watcher can notice the browser going.
      closed = fc.waitPeerClosed(10s);
    });
    {
      harness::HttpConnection conn(port());
      ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/containers/x/logs?follow=1", port())));
      ASSERT_TRUE(conn.readHead(5s).has_value());
      std::string got;
      while (got.find("line 1") == std::string::npos) {
        std::string more = conn.readSome(5s);
        if (more.empty()) break;
        got += more;
      }
      EXPECT_NE(got.find("line 1"), std::string::npos);
      conn.close();
    }
    ASSERT_TRUE(daemon_->waitOpen(0, 10s));
    EXPECT_TRUE(closed.load());
  }
  // The server keeps serving, and the closed connections were not pooled.
  daemon_->setScript(keepAnswering(kOk));
  auto resp = harness::get(port(), "/dockerapi/info");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
}

// ---- TLS ------------------------------------------------------------------------------------

// A TLS daemon written with OpenSSL directly: requires a client certificate from the CA,
// records each request head and the client's CN, answers every request with the same bytes.
class TlsDaemon {
 public:
  // maxVersion 0 leaves every version OpenSSL has on.
  TlsDaemon(const std::string& cert, const std::string& key, const std::string& clientCa, std::string answer,
            bool closeAfterAnswer = false, int maxVersion = 0)
      : answer_(std::move(answer)), closeAfterAnswer_(closeAfterAnswer) {
    // A peer that goes away must fail the write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, clientCa.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Sessions of verified clients may only be resumed within a named context.
    static const unsigned char kContext[] = "tls-daemon";
    SSL_CTX_set_session_id_context(ctx_, kContext, sizeof kContext - 1);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TlsDaemon() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int handshakes() const { return handshakes_; }
  int resumed() const { return resumed_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::vector<std::string> clientNames() const {
    std::lock_guard lock(mu_);
    return clientNames_;
  }
  // The protocol version of each handshake, as OpenSSL names it.
  std::vector<std::string> versions() const {
    std::lock_guard lock(mu_);
    return versions_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mu_);
      live_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
      {
        std::lock_guard lock(mu_);
        versions_.push_back(SSL_get_version(ssl));
      }
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        std::lock_guard lock(mu_);
        clientNames_.push_back(cn);
        X509_free(peer);
      }
      std::string buf;
      char tmp[4096];
      for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
          int n = SSL_read(ssl, tmp, sizeof tmp);
          if (n <= 0) break;
          buf.append(tmp, static_cast<std::size_t>(n));
          continue;
        }
        {
          std::lock_guard lock(mu_);
          heads_.push_back(buf.substr(0, end + 4));
        }
        buf.erase(0, end + 4);
        if (SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size())) <= 0) break;
        if (closeAfterAnswer_) {
          SSL_shutdown(ssl);
          break;
        }
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    live_.erase(std::remove(live_.begin(), live_.end(), fd), live_.end());
    ::close(fd);
  }

  std::string answer_;
  bool closeAfterAnswer_ = false;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> live_;
  std::vector<std::string> heads_;
  std::vector<std::string> clientNames_;
  std::vector<std::string> versions_;
};

class TlsRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    certs_ = harness::TlsCerts::make(&why).release();
    if (certs_ == nullptr) skipWhy_ = why;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (certs_ == nullptr) GTEST_SKIP() << skipWhy_;
  }
  std::vector<std::string> tlsArgs(const std::string& host, const std::string& ca, const std::string& cert,
                                   const std::string& key) const {
    return {"--host", host, "--tlsverify", "--tlscacert", ca, "--tlscert", cert, "--tlskey", key};
  }
  void startServer(const std::string& host, const std::string& ca) {
    server_ = std::make_unique<harness::ServerProcess>(tlsArgs(host, ca, certs_->clientCert, certs_->clientKey));
  }

  static harness::TlsCerts* certs_;
  static std::string skipWhy_;
  std::unique_ptr<harness::ServerProcess> server_;
};
harness::TlsCerts* TlsRelay::certs_ = nullptr;
std::string TlsRelay::skipWhy_;

TEST_F(TlsRelay, PresentsTheClientCertificateAndReusesTheConnection) {
  TlsDaemon daemon(certs_->serverCert, certs_->serverKey, certs_->caCert, kOk);
  startServer("tcp://127.0.0.1:" + std::to_string(daemon.port()), certs_->caCert);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto resp = harness::get(server_->port(), "/dockerapi/version");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200) << server_->stderrText();
    EXPECT_EQ(resp->body, "[]\n");
  }
  EXPECT_EQ(daemon.accepted(), 1);
  EXPECT_EQ(daemon.clientNames(), std::vector<std::string>{"kestrane-client"});
  auto heads = daemon.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"))
      << heads[0];
}

TEST_F(TlsRelay, NewConnectionsResumeTheDaemonsLastSession) {
  // TLS 1.3 sessions come as tickets after the handshake, TLS 1.2 ones within it.
  struct Case {
    std::string name;
    int maxVersion;
    std::string version;  // on every handshake
  };
  std::vector<Case> cases = {
      {"TLS 1.3", 0, "TLSv1.3"},
      {"TLS 1.2", TLS1_2_VERSION, "TLSv1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon closes after every answer, so each request needs a handshake of its own.
    TlsDaemon daemon(certs_->serverCert, certs_->serverKey, certs_->caCert, kOk, true, c.maxVersion);
    startServer("tcp://127.0.0.1:" + std::to_string(daemon.port()), certs_->caCert);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      auto resp = harness::get(server_->port(), "/dockerapi/version");
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, 200) << server_->stderrText();
    }
    EXPECT_EQ(daemon.handshakes(), 4);
    EXPECT_EQ(daemon.resumed(), 3);
    // The resumed sessions still carry the verified client certificate.
    EXPECT_EQ(daemon.clientNames(), std::vector<std::string>(4, "kestrane-client"));
    EXPECT_EQ(daemon.versions(), std::vector<std::string>(4, c.version));
  }
}

TEST_F(TlsRelay, VerifiesTheDaemonForTheDialledNameOrAddress) {
  struct Case {
    std::string name, cert, key, host, ca;
    int want;
    std::string wantLog;
  };
  std::vector<Case> cases = {
      {"DNS name in a DNS-only certificate", certs_->dnsOnlyCert, certs_->dnsOnlyKey, "localhost", certs_->caCert, 200,
       ""},
      // An address is checked against IP SANs only.
      {"IP endpoint, DNS-only certificate", certs_->dnsOnlyCert, certs_->dnsOnlyKey, "127.0.0.1", certs_->caCert, 500,
       "http: proxy error: tls: failed to verify certificate: x509: IP address mismatch"},
      {"daemon signed by a CA outside the pool", certs_->serverCert, certs_->serverKey, "127.0.0.1",
       certs_->otherCaCert, 500, "http: proxy error: tls: failed to verify certificate"},
      // The CA file exists but holds no certificate: start-up goes on, every request fails.
      {"CA file without certificates", certs_->serverCert, certs_->serverKey, "127.0.0.1", certs_->noCertCa, 500,
       "http: proxy error: tls: failed to verify certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsDaemon daemon(c.cert, c.key, certs_->caCert, kOk);
    startServer("tcp://" + c.host + ":" + std::to_string(daemon.port()), c.ca);
    for (int i = 0; i < 2; ++i) {
      auto resp = harness::get(server_->port(), "/dockerapi/info");
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, c.want) << server_->stderrText();
      if (c.want == 500) EXPECT_EQ(resp->body, "");
    }
    if (!c.wantLog.empty()) EXPECT_TRUE(server_->waitForLog(c.wantLog)) << server_->stderrText();
    if (c.want == 500) EXPECT_TRUE(daemon.heads().empty());
  }
}

TEST_F(TlsRelay, DaemonRefusingTheClientCertificateGives500) {
  TlsDaemon daemon(certs_->serverCert, certs_->serverKey, certs_->caCert, kOk);
  server_ = std::make_unique<harness::ServerProcess>(tlsArgs("tcp://127.0.0.1:" + std::to_string(daemon.port()),
                                                             certs_->caCert, certs_->strangerCert,
                                                             certs_->strangerKey));
  auto resp = harness::get(server_->port(), "/dockerapi/info");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  EXPECT_TRUE(server_->waitForLog("http: proxy error: ")) << server_->stderrText();
  EXPECT_TRUE(daemon.heads().empty());
}

TEST_F(TlsRelay, StartUpStopsWhenTheKeyPairCannotBeLoaded) {
  harness::TempDir dir;
  dir.write("junk.pem", "no pem here\n");
  std::string missing = dir.path() + "/missing.pem";
  std::string junk = dir.path() + "/junk.pem";
  struct Case {
    std::string name, host, ca, cert, key, want;
  };
  std::vector<Case> cases = {
      {"missing certificate file", "tcp://127.0.0.1:2376", certs_->caCert, missing, certs_->clientKey,
       "open " + missing + ": no such file or directory"},
      // With both missing, the certificate file is the one named.
      {"certificate and CA missing", "tcp://127.0.0.1:2376", dir.path() + "/ca-missing.pem", missing,
       certs_->clientKey, "open " + missing + ": no such file or directory"},
      {"unix endpoint still loads the files", "unix:///var/run/docker.sock", certs_->caCert, missing,
       certs_->clientKey, "open " + missing + ": no such file or directory"},
      {"certificate file without PEM data", "tcp://127.0.0.1:2376", certs_->caCert, junk, certs_->clientKey,
       "tls: failed to find any PEM data in certificate input"},
      {"missing key file", "tcp://127.0.0.1:2376", certs_->caCert, certs_->clientCert, missing,
       "open " + missing + ": no such file or directory"},
      {"key of another certificate", "tcp://127.0.0.1:2376", certs_->caCert, certs_->clientCert, certs_->serverKey,
       "tls: private key does not match public key"},
      {"missing CA file", "tcp://127.0.0.1:2376", dir.path() + "/ca-missing.pem", certs_->clientCert,
       certs_->clientKey, "open " + dir.path() + "/ca-missing.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = tlsArgs(c.host, c.ca, c.cert, c.key);
    args.insert(args.end(), {"--bind", "127.0.0.1:" + std::to_string(harness::freePort()), "--data", dir.path()});
    auto run = harness::runBinary(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
    // One log line: the error's text alone after the date and time.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
