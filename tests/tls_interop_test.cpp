// TLS toward daemons as users run them, seen from outside: a CA file that names an
// intermediate CA, for the relay and the exec bridge alike, and kept-alive TLS connections
// that the daemon ends while idle or that die under a request. The daemon is the harness's
// scripted TLS server; every certificate is made by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "harness/fake_daemon.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/tls_certs.hpp"
#include "harness/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using harness::FakeConn;
using harness::FakeDaemon;
using harness::HeaderList;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[]\n";
const std::string kUpgraded = "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                              "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

// Answers every request of a connection, and an exec start with a raw stream that says "hello".
void serve(FakeConn& c) {
  while (auto req = c.readRequest()) {
    if (req->target.ends_with("/start") && req->header("Upgrade") == "tcp") {
      c.send(kUpgraded + "hello");
      c.readUntilClose(10s);
      return;
    }
    if (!c.send(kOk)) return;
  }
}

class TlsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    certs_ = harness::TlsCerts::shared(&why);
    if (certs_ == nullptr) GTEST_SKIP() << why;
  }
  // The server toward daemon_, trusting the certificates of the file `ca`.
  void startServer(const std::string& ca) {
    server_ = std::make_unique<harness::ServerProcess>(std::vector<std::string>{
        "--host", daemon_->endpoint(), "--tlsverify", "--tlscacert", ca, "--tlscert", certs_->clientCert,
        "--tlskey", certs_->clientKey});
  }
  // The token cookie and masked token that let an unsafe request through the guard.
  HeaderList csrfHeaders() {
    auto r = harness::get(server_->port(), "/settings");
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    std::string cookie = r->header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    return {{"Cookie", cookie}, {"X-CSRF-Token", r->header("X-CSRF-Token")}};
  }
  int get(const std::string& path) {
    auto r = harness::get(server_->port(), path);
    return r ? r->status : -1;
  }
  int post(const std::string& path, const std::string& body = "") {
    auto headers = csrfHeaders();
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    auto r = harness::request(server_->port(), "POST", path, headers, body);
    return r ? r->status : -1;
  }

  const harness::TlsCerts* certs_ = nullptr;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<harness::ServerProcess> server_;
};

TEST_F(TlsInterop, IntermediateCaInThePoolIsTrustedByTheRelayAndTheExecBridge) {
  struct Case {
    std::string name, chain, key;
    bool trusted;
  };
  // The CA file holds the intermediate alone.
  std::vector<Case> cases = {
      {"daemon sends the intermediate too", certs_->chainLeafWithIntermediate, certs_->chainLeafKey, true},
      {"daemon sends its leaf alone", certs_->chainLeafCert, certs_->chainLeafKey, true},
      {"leaf of an unrelated CA", certs_->serverCert, certs_->serverKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_ = FakeDaemon::tls({c.chain, c.key, certs_->caCert}, serve);
    startServer(certs_->intermediateCert);
    const std::string verifyError = "tls: failed to verify certificate: x509: ";

    EXPECT_EQ(get("/dockerapi/version"), c.trusted ? 200 : 500) << server_->stderrText();
    harness::WsClient ws(server_->port());
    ASSERT_TRUE(ws.handshake("/ws/exec?id=x"));
    if (c.trusted) {
      EXPECT_EQ(ws.readText(5), "hello") << server_->stderrText();
      EXPECT_EQ(server_->stderrText().find("error"), std::string::npos) << server_->stderrText();
      continue;
    }
    auto f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.rfind(verifyError, 0), 0u) << f->payload;
    EXPECT_TRUE(server_->waitForLog("http: proxy error: " + verifyError)) << server_->stderrText();
    EXPECT_TRUE(server_->waitForLog("error during hijack: " + verifyError)) << server_->stderrText();
    EXPECT_TRUE(daemon_->requests().empty());
  }
}

TEST_F(TlsInterop, DaemonEndingAnIdleConnectionCostsNoRequest) {
  struct Case {
    std::string name;
    bool tls12;
    bool closeNotify;
  };
  std::vector<Case> cases = {
      {"close_notify, then close", false, true},
      {"close_notify, then close, TLS 1.2", true, true},
      {"close alone", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto idle = std::make_shared<harness::Gate>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The first connection answers once, then is ended while idle; later ones stay.
    daemon_ = FakeDaemon::tls({certs_->serverCert, certs_->serverKey, certs_->caCert, c.tls12},
                              [c, idle, first](FakeConn& conn) {
                                if (!first->exchange(false)) return serve(conn);
                                if (!conn.readRequest() || !conn.send(kOk)) return;
                                idle->wait(10s);
                                if (c.closeNotify) conn.sendCloseNotify();
                                conn.close();
                              });
    harness::GateOpener openOnExit{idle};
    startServer(certs_->caCert);
    EXPECT_EQ(get("/dockerapi/containers/json"), 200);
    // CSRF token first: its request never reaches the daemon.
    auto headers = csrfHeaders();
    idle->open();
    ASSERT_TRUE(daemon_->waitOpen(0));
    std::this_thread::sleep_for(50ms);

    // A body is read as it is sent, so only a connection known dead beforehand spares it.
    headers.push_back({"Content-Type", "application/json"});
    auto created = harness::request(server_->port(), "POST", "/dockerapi/containers/create", headers,
                                    "{\"Image\":\"busybox\"}");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 200) << server_->stderrText();
    EXPECT_EQ(post("/dockerapi/containers/abc/start"), 200);
    EXPECT_EQ(get("/dockerapi/containers/json"), 200);
    // One new connection carried all three, and nothing was sent on the dead one.
    EXPECT_EQ(daemon_->accepted(), 2);
    ASSERT_TRUE(daemon_->waitRequests(4));
    auto reqs = daemon_->requests();
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target + " " + reqs[1].body,
              "POST /containers/create {\"Image\":\"busybox\"}");
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /containers/abc/start");
    EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "GET /containers/json");
    EXPECT_EQ(server_->stderrText().find("proxy error"), std::string::npos) << server_->stderrText();
  }
}

TEST_F(TlsInterop, SessionTicketOnAnIdleConnectionKeepsItInUse) {
  auto idle = std::make_shared<harness::Gate>();
  auto sent = std::make_shared<harness::Gate>();
  daemon_ = FakeDaemon::tls({certs_->serverCert, certs_->serverKey, certs_->caCert}, [idle, sent](FakeConn& conn) {
    if (!conn.readRequest() || !conn.send(kOk)) return;
    idle->wait(10s);
    if (conn.sendSessionTicket()) sent->open();
    serve(conn);
  });
  harness::GateOpener openOnExit{idle};
  startServer(certs_->caCert);
  EXPECT_EQ(get("/dockerapi/info"), 200);
  idle->open();
  ASSERT_TRUE(sent->wait(5s));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/dockerapi/info"), 200);
  EXPECT_EQ(daemon_->accepted(), 1);
  EXPECT_EQ(daemon_->requests().size(), 3u);
}

TEST_F(TlsInterop, RequestOnAConnectionThatDiesUnansweredIsSentOnceMore) {
  struct Case {
    std::string name, method, body;
    int want;
    int connections;
  };
  std::vector<Case> cases = {
      {"POST without a body", "POST", "", 200, 2},
      {"GET", "GET", "", 200, 2},
      // The body has been read and sent: there is nothing left to send it again with.
      {"POST with a body", "POST", "{\"Image\":\"busybox\"}", 500, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The first connection answers one request; the second one it reads is met with
    // close_notify and a close, as when the daemon's idle limit ran out as it arrived.
    daemon_ = FakeDaemon::tls({certs_->serverCert, certs_->serverKey, certs_->caCert}, [first](FakeConn& conn) {
      if (!first->exchange(false)) return serve(conn);
      if (!conn.readRequest() || !conn.send(kOk)) return;
      if (!conn.readRequest()) return;
      conn.sendCloseNotify();
      conn.close();
    });
    startServer(certs_->caCert);
    EXPECT_EQ(get("/dockerapi/info"), 200);
    int status = c.method == "GET" ? get("/dockerapi/containers/json") : post("/dockerapi/containers/abc/start", c.body);
    EXPECT_EQ(status, c.want) << server_->stderrText();
    EXPECT_EQ(daemon_->accepted(), c.connections);
    if (c.want == 500) {
      EXPECT_TRUE(server_->waitForLog("http: proxy error: EOF")) << server_->stderrText();
      continue;
    }
    ASSERT_TRUE(daemon_->waitRequests(3));
    auto reqs = daemon_->requests();
    // The same request on both connections, body and all.
    EXPECT_EQ(reqs[1].raw, reqs[2].raw);
  }
}

}  // namespace
