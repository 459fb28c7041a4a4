// The relay under /dockerapi/ over a Unix socket, seen from outside: the real binary between
// a test client and a scripted fake daemon.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "harness/broken_answers.hpp"
#include "harness/fake_daemon.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using harness::FakeConn;
using harness::FakeDaemon;
using harness::HeaderList;
using Clock = std::chrono::steady_clock;

// A daemon on a socket in a temp dir and the server pointed at it.
class UnixRelay : public ::testing::Test {
 protected:
  void start(FakeDaemon::Script script) {
    daemon_ = FakeDaemon::unixSocket(socketPath(), std::move(script));
    server_ = std::make_unique<harness::ServerProcess>(std::vector<std::string>{"--host", daemon_->endpoint()});
  }
  std::string socketPath() const { return dir_.path() + "/docker.sock"; }
  int port() const { return server_->port(); }
  std::string hostValue() const { return "127.0.0.1:" + std::to_string(port()); }

  // GET "/" for a token cookie and a masked token, then the headers that let an unsafe
  // request through the guard.
  HeaderList csrfHeaders() {
    auto r = harness::get(port(), "/");
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    std::string cookie = r->header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    EXPECT_TRUE(cookie.starts_with("kestrane_csrf=")) << cookie;
    EXPECT_FALSE(r->header("X-CSRF-Token").empty());
    return {{"Cookie", cookie}, {"X-CSRF-Token", r->header("X-CSRF-Token")}};
  }

  harness::TempDir dir_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<harness::ServerProcess> server_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[]\n";

TEST_F(UnixRelay, SendsTheRequestAsTheBrowserMadeIt) {
  start(FakeDaemon::respond(kOk));
  struct Case {
    std::string name, target, wantLine;
  };
  std::vector<Case> cases = {
      {"path and query", "/dockerapi/containers/json?all=1", "GET /containers/json?all=1 HTTP/1.1"},
      {"prefix alone", "/dockerapi/", "GET / HTTP/1.1"},
      // The browser's escaping is not kept: the decoded path is escaped afresh.
      {"escaped slash", "/dockerapi/images/library%2Fubuntu/json", "GET /images/library/ubuntu/json HTTP/1.1"},
      {"escaped blank stays escaped", "/dockerapi/x%20y?a=%2F", "GET /x%20y?a=%2F HTTP/1.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    harness::HttpConnection conn(port());
    ASSERT_TRUE(conn.send(harness::buildRequest("GET", c.target, port(), {{"X-Zeta", "last"}, {"Accept", "*/*"}})));
    auto resp = conn.read();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "[]\n");
    ASSERT_TRUE(daemon_->waitRequests(i + 1));
    auto req = daemon_->requests()[i];
    EXPECT_EQ(req.head, c.wantLine + "\r\nHost: " + hostValue() +
                            "\r\nUser-Agent: kestrane/1.5.0\r\nAccept: */*\r\nX-Zeta: last\r\n\r\n");
  }
}

TEST_F(UnixRelay, StreamsRequestBodies) {
  start([](FakeConn& c) {
    auto req = c.readRequest();
    if (!req) return;
    c.send("HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(req->body.size()) + "\r\n\r\n" + req->body);
  });
  HeaderList csrf = csrfHeaders();
  std::string big(300 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);

  {
    SCOPED_TRACE("length");
    auto resp = harness::request(port(), "POST", "/dockerapi/build?t=x", csrf, big);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 201);
    EXPECT_TRUE(resp->body == big);
    ASSERT_TRUE(daemon_->waitRequests(1));
    auto req = daemon_->requests().back();
    EXPECT_EQ(req.header("Content-Length"), std::to_string(big.size()));
    EXPECT_FALSE(req.chunked);
  }
  {
    SCOPED_TRACE("chunked");
    HeaderList h = csrf;
    h.emplace_back("Transfer-Encoding", "chunked");
    h.emplace_back("Connection", "close");
    std::string raw = harness::buildRequest("POST", "/dockerapi/images/load", port(), h);
    raw += "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n";
    harness::HttpConnection conn(port());
    ASSERT_TRUE(conn.send(raw));
    auto resp = conn.read();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "hello world");
    ASSERT_TRUE(daemon_->waitRequests(2));
    auto req = daemon_->requests().back();
    EXPECT_TRUE(req.chunked);
    EXPECT_EQ(req.body, "hello world");
    EXPECT_FALSE(req.hasHeader("Content-Length"));
  }
  {
    SCOPED_TRACE("bodiless post");
    auto resp = harness::request(port(), "POST", "/dockerapi/containers/x/start", csrf);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 201);
    ASSERT_TRUE(daemon_->waitRequests(3));
    EXPECT_EQ(daemon_->requests().back().header("Content-Length"), "0");
  }
}

TEST_F(UnixRelay, PassesDaemonStatus) {
  struct Case {
    std::string name, method, answer;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"not found with json", "GET",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 39\r\n\r\n"
       "{\"message\":\"No such container: nope\"}\n\n",
       404, "{\"message\":\"No such container: nope\"}\n\n"},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"server error chunked", "GET",
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n4\r\noops\r\n0\r\n\r\n", 500, "oops"},
      // A HEAD answer has no body whatever its length says; the relay must not wait for one.
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, ""},
  };
  start(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->setScript(FakeDaemon::respond(c.answer));
    auto resp = harness::request(port(), c.method, "/dockerapi/containers/nope/json");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    if (c.status == 404) EXPECT_EQ(resp->header("Content-Type"), "application/json");
    if (c.method == "HEAD") EXPECT_EQ(resp->header("Content-Length"), "1234");
  }
}

TEST_F(UnixRelay, OuterHeadersComeFirst) {
  start(FakeDaemon::respond("HTTP/1.1 200 OK\r\nVary: Accept\r\nApi-Version: 1.43\r\nContent-Length: 2\r\n\r\nok"));
  auto resp = harness::get(port(), "/dockerapi/version");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->headerValues("Vary"), (std::vector<std::string>{"Cookie", "Accept"}));
  EXPECT_EQ(resp->header("Api-Version"), "1.43");
  EXPECT_FALSE(resp->header("X-CSRF-Token").empty());
  EXPECT_FALSE(resp->hasHeader("Transfer-Encoding"));
}

TEST_F(UnixRelay, AnswersThatEndTheConnectionAreRelayedWhole) {
  std::string big(100 * 1024, 'z');
  struct Case {
    std::string name, answer, body;
  };
  std::vector<Case> cases = {
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"body until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + big, big},
      {"http/1.0 answer", "HTTP/1.0 200 OK\r\n\r\nold", "old"},
  };
  start(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->setScript(FakeDaemon::respond(c.answer));
    auto resp = harness::request(port(), "GET", "/dockerapi/containers/x/export");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->body == c.body) << resp->body.size() << " bytes";
  }
  EXPECT_EQ(server_->stderrText().find("persistent connection closed"), std::string::npos);
}

TEST_F(UnixRelay, Http10BrowserIsServed) {
  start([](FakeConn& c) {
    auto req = c.readRequest();
    if (!req) return;
    // A daemon that honours the close it was asked for.
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n{\"Version\":\"24\"}");
  });
  std::string raw = harness::sendRaw(port(), "GET /dockerapi/version HTTP/1.0\r\nHost: " + hostValue() + "\r\n\r\n");
  auto resp = harness::parseResponse(raw);
  ASSERT_TRUE(resp.has_value()) << raw;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"Version\":\"24\"}");
  ASSERT_TRUE(daemon_->waitRequests(1));
  auto req = daemon_->requests()[0];
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.header("Connection"), "close");
}

TEST_F(UnixRelay, SlowStreamArrivesAsProduced) {
  std::atomic<Clock::rep> secondWritten{0};
  start([&](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.send("d\r\n{\"status\":1}\n\r\n");
    std::this_thread::sleep_for(500ms);
    secondWritten = Clock::now().time_since_epoch().count();
    c.send("d\r\n{\"status\":2}\n\r\n0\r\n\r\n");
  });
  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/events", port())));
  auto head = conn.readHead(3s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  std::string got;
  while (got.find("{\"status\":1}") == std::string::npos) {
    std::string more = conn.readSome(3s);
    if (more.empty()) break;
    got += more;
  }
  auto firstSeen = Clock::now().time_since_epoch().count();
  ASSERT_NE(got.find("{\"status\":1}"), std::string::npos);
  EXPECT_EQ(got.find("{\"status\":2}"), std::string::npos);
  // The first line was with the browser before the daemon wrote the second.
  EXPECT_TRUE(secondWritten.load() == 0 || firstSeen < secondWritten.load());
  while (got.find("{\"status\":2}") == std::string::npos) {
    std::string more = conn.readSome(3s);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_NE(got.find("{\"status\":2}"), std::string::npos);
}

TEST_F(UnixRelay, HeadOfAQuietStreamArrivesBeforeItsFirstEvent) {
  auto seen = std::make_shared<harness::Gate>();
  harness::GateOpener opener{seen};
  start([seen](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The first event waits until the browser has the head (or the test gives up).
    seen->wait(10s);
    c.send("d\r\n{\"status\":1}\n\r\n0\r\n\r\n");
  });
  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/events", port())));
  auto head = conn.readHead(3s);
  seen->open();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
}

TEST_F(UnixRelay, BrowserLeavingClosesTheDaemonConnection) {
  struct Case {
    std::string name;
    std::string first;  // what the daemon sends before the browser leaves
    bool answers;       // the daemon starts its answer before the browser leaves
  };
  std::vector<Case> cases = {
      // A stream that never ends on its own, like following logs.
      {"stream under way", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nline1\n\r\n", true},
      // A daemon that holds its answer back, like a wait for a container to stop.
      {"answer not begun", "", false},
      // A long body of known length, moved from socket to socket, of which the rest is slow.
      {"large body under way",
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: 1073741824\r\n\r\n" +
           std::string(1 << 20, 'x'),
       true},
  };
  start(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sawClose = std::make_shared<std::atomic<int>>(-1);
    daemon_->setScript([sawClose, first = c.first](FakeConn& fc) {
      if (!fc.readRequest()) return;
      if (!first.empty()) fc.send(first);
      *sawClose = fc.waitPeerClosed(5s) ? 1 : 0;
    });
    std::size_t before = daemon_->requests().size();
    {
      harness::HttpConnection conn(port());
      ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/containers/x/logs?follow=1", port())));
      if (c.answers) {
        ASSERT_TRUE(conn.readHead(3s).has_value());
      } else {
        ASSERT_TRUE(daemon_->waitRequests(before + 1));
        // Long enough for the relay to be waiting on the daemon rather than just started.
        std::this_thread::sleep_for(100ms);
      }
      conn.close();
    }
    ASSERT_TRUE(daemon_->waitOpen(0, 8s));
    EXPECT_EQ(sawClose->load(), 1);
  }
}

TEST_F(UnixRelay, DaemonDownThenBack) {
  start(FakeDaemon::respond(kOk));
  ASSERT_EQ(harness::get(port(), "/dockerapi/_ping")->status, 200);

  daemon_->stop();
  auto down = harness::get(port(), "/dockerapi/_ping");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->status, 500);
  EXPECT_EQ(down->body, "");
  // The outer handlers' headers stay on the failure answer.
  EXPECT_FALSE(down->header("X-CSRF-Token").empty());
  EXPECT_TRUE(server_->waitForLog("dial unix " + socketPath() + ": connect: no such file or directory"));

  daemon_ = FakeDaemon::unixSocket(socketPath(), FakeDaemon::respond(kOk));
  auto back = harness::get(port(), "/dockerapi/_ping");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->body, "[]\n");
}

TEST_F(UnixRelay, DaemonThatAnswersNothing) {
  start([](FakeConn& c) { c.readRequest(); });
  auto resp = harness::get(port(), "/dockerapi/info");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "");
  EXPECT_TRUE(server_->waitForLog("unexpected EOF"));
}

// A daemon answer that breaks off or has broken framing never reaches the browser as a
// whole one: before the head has gone out the browser gets the failure answer, after it the
// connection is cut without the body's end.
TEST_F(UnixRelay, BrokenAnswersNeverLookComplete) {
  auto play = std::make_shared<harness::BrokenPlay>();
  start(harness::brokenAnswerScript(play));
  for (const auto& answer : harness::brokenAnswers()) harness::playBrokenAnswer(*server_, *play, answer);
}

// The same rule for a body long enough to be spliced from socket to socket: a daemon that
// ends it early has the browser's connection cut, with one log line.
TEST_F(UnixRelay, LargeBodyCutByTheDaemonIsCut) {
  auto play = std::make_shared<harness::BrokenPlay>();
  start(harness::brokenAnswerScript(play));
  harness::BrokenAnswer cut = harness::largeBodyCutByTheDaemon();
  harness::playBrokenAnswer(*server_, *play, cut);
}

// An HTTP/1.0 browser gets a long answer delimited by the end of the connection: a cut is a
// reset there, as an orderly end would read as the whole body.
TEST_F(UnixRelay, BrokenAnswerToAnHttp10BrowserEndsInAReset) {
  auto seen = std::make_shared<harness::Gate>();
  harness::GateOpener opener{seen};
  start([seen](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'x') + "\r\n");
    seen->wait(10s);
    c.send("zz\r\n");
    c.waitPeerClosed(5s);
  });
  int fd = harness::connectTcp(port());
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};  // a server that never ends the answer fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_TRUE(harness::sendAll(fd, "GET /dockerapi/containers/x/export HTTP/1.0\r\nHost: " + hostValue() + "\r\n\r\n"));
  std::string raw;
  int lastErrno = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      lastErrno = n < 0 ? errno : 0;
      break;
    }
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.size() >= 4096) seen->open();
  }
  ::close(fd);
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw.substr(0, 200);
  EXPECT_EQ(lastErrno, ECONNRESET);
  EXPECT_TRUE(server_->waitForLog("read: bad chunk"));
}

TEST(UnixRelayStartup, RegularFileAtSocketPath) {
  harness::TempDir dir;
  std::string path = dir.path() + "/docker.sock";
  dir.write("docker.sock", "not a socket");
  harness::ServerProcess server({"--host", "unix://" + path});
  for (int i = 0; i < 2; ++i) {
    auto resp = harness::get(server.port(), "/dockerapi/_ping");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "");
  }
  EXPECT_TRUE(server.waitForLog("dial unix " + path + ": connect: connection refused"));
  EXPECT_TRUE(server.running());
}

TEST_F(UnixRelay, LargeBodiesArriveIntact) {
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  const std::string length = "Content-Length: " + std::to_string(big.size()) + "\r\n";
  struct Case {
    std::string name, head;
    bool pause = false;  // the daemon sends its head alone, then the body a little later
    std::string type;    // the Content-Type the browser gets
  };
  std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\n" + length + "\r\n", false, "application/x-tar"},
      {"length, head alone first", "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\n" + length + "\r\n", true,
       "application/x-tar"},
      // No type: the browser's is sniffed from the first bytes.
      {"length, no type", "HTTP/1.1 200 OK\r\n" + length + "\r\n", false, "application/octet-stream"},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\n\r\n", false, "application/x-tar"},
  };
  start(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->setScript([&c, &big](FakeConn& fc) {
      if (!fc.readRequest()) return;
      if (c.pause) {
        fc.send(c.head);
        std::this_thread::sleep_for(50ms);
        fc.send(big);
      } else {
        fc.send(c.head + big);
      }
    });
    auto resp = harness::request(port(), "GET", "/dockerapi/images/x/get");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header("Content-Type"), c.type);
    EXPECT_EQ(resp->body.size(), big.size());
    EXPECT_TRUE(resp->body == big);
  }
}

}  // namespace
