// Kestrane relaying to a real, private Docker daemon over TCP and TLS: listings and errors
// checked against the daemon's own answer, name and certificate checks, followed logs, the
// docker CLI, and several exec terminals at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/dockerd.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/tls_certs.hpp"
#include "harness/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using harness::idsOf;
using harness::PrivateDockerd;
using harness::readUntil;
using harness::sortedLines;
using harness::ServerProcess;

std::string jsonString(const std::string& body, const std::string& key) {
  auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return body.substr(at, body.find('"', at) - at);
}

// The relayed listing of all containers holds the same ids as the daemon's own, `want` among them.
void expectSameListing(int port, const PrivateDockerd& d, const std::vector<std::string>& want) {
  auto relayed = harness::get(port, "/dockerapi/containers/json?all=1");
  auto direct = d.request("GET", "/containers/json?all=1");
  ASSERT_TRUE(relayed && direct);
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->header("Content-Type"), "application/json");
  auto ids = idsOf(relayed->body);
  EXPECT_EQ(ids, idsOf(direct->body));
  for (const auto& id : want) EXPECT_EQ(ids.count(id), 1u) << id << " missing from " << relayed->body;
}

// Unlike the Unix-socket relay, the TCP relay passes the daemon's 404 on, body and all.
void expectMissingContainer404(int port, const PrivateDockerd& d) {
  auto relayed = harness::get(port, "/dockerapi/containers/kestrane-missing/json");
  auto direct = d.request("GET", "/containers/kestrane-missing/json");
  ASSERT_TRUE(relayed && direct);
  EXPECT_EQ(direct->status, 404);
  EXPECT_EQ(relayed->status, 404);
  EXPECT_EQ(relayed->body, direct->body);
  EXPECT_NE(relayed->body.find("No such container: kestrane-missing"), std::string::npos) << relayed->body;
}

// Each relayed request fails before reaching the daemon: 500, empty body, and the proxy's log
// line, followed by `reason` when given.
void expectProxyError(ServerProcess& server, std::string_view reason = {}) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto resp = harness::get(server.port(), "/dockerapi/containers/json");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "");
  }
  EXPECT_TRUE(server.waitForLog("http: proxy error: " + std::string(reason))) << server.stderrText();
}

// The shared private daemon and a server relaying to its plain TCP host.
class DockerTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = &PrivateDockerd::shared();
    KESTRANE_CHECK_DOCKERD(*d_);
    ASSERT_GT(d_->tcpPort(), 0);
    ASSERT_FALSE(d_->image().empty());
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--host", "tcp://127.0.0.1:" + std::to_string(d_->tcpPort())});
  }
  void TearDown() override {
    if (d_ != nullptr && d_->ok()) d_->removeContainers();
  }
  int port() const { return server_->port(); }

  // The token cookie and masked token that let an unsafe request through the guard.
  harness::HeaderList csrfHeaders() {
    auto r = harness::get(port(), "/settings");
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    std::string cookie = r->header("Set-Cookie");
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"X-CSRF-Token", r->header("X-CSRF-Token")}};
  }

  PrivateDockerd* d_ = nullptr;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(DockerTcp, ListsTheSameContainersAsTheDaemon) {
  std::string stopped = d_->createContainer({"true"});
  std::string running = d_->createContainer({"sleep", "30"});
  ASSERT_FALSE(stopped.empty() || running.empty());
  ASSERT_EQ(d_->cli({"start", running}).status, 0);
  expectSameListing(port(), *d_, {stopped, running});
}

TEST_F(DockerTcp, MissingContainerIs404WithTheDaemonsMessage) { expectMissingContainer404(port(), *d_); }

TEST_F(DockerTcp, FollowedLogsArriveAsTheyArePrinted) {
  std::string id = d_->createContainer({"sh", "-c", "for i in 1 2 3; do echo line$i; sleep 1; done"});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(d_->cli({"start", id}).status, 0);

  harness::HttpConnection conn(port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send(harness::buildRequest("GET", "/dockerapi/containers/" + id + "/logs?follow=1&stdout=1", port())));
  auto head = conn.readHead(10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string seen;
  ASSERT_TRUE(readUntil(conn, seen, "line1", 10s)) << seen;
  // line3 is printed two seconds after line1: a relay that buffers would hand both at once.
  EXPECT_EQ(seen.find("line3"), std::string::npos) << "the log came in one piece";
  EXPECT_TRUE(readUntil(conn, seen, "line3", 15s)) << seen;
  EXPECT_NE(seen.find("line2"), std::string::npos);
}

TEST_F(DockerTcp, DockerCliPsMatchesTheDaemon) {
  std::string exited = d_->createContainer({"true"}, {"--name", "kestrane-tcp-exited"});
  std::string running = d_->createContainer({"sleep", "30"}, {"--name", "kestrane-tcp-running"});
  ASSERT_FALSE(exited.empty() || running.empty());
  ASSERT_EQ(d_->cli({"start", "-a", exited}).status, 0);
  ASSERT_EQ(d_->cli({"start", running}).status, 0);

  // The CLI pings with HEAD first, then lists: both go through the relay.
  const std::vector<std::string> ps = {"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.Image}} {{.Names}} {{.State}}"};
  auto relayed = harness::runDockerCli(ps, {{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(port()) + "/dockerapi"}});
  auto direct = d_->cli(ps);
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_EQ(relayed.status, 0) << relayed.err;
  EXPECT_EQ(sortedLines(relayed.out), sortedLines(direct.out));
  EXPECT_NE(relayed.out.find(running + " "), std::string::npos) << relayed.out;
  EXPECT_NE(relayed.out.find(exited + " "), std::string::npos) << relayed.out;
}

TEST_F(DockerTcp, SeveralTerminalsAtOnceKeepTheirOutputApart) {
  constexpr int kTerminals = 3;
  std::string container = d_->createContainer({"sleep", "300"});
  ASSERT_FALSE(container.empty());
  ASSERT_EQ(d_->cli({"start", container}).status, 0);

  // The exec instances are made through the relay, with the token of an earlier answer.
  auto auth = csrfHeaders();
  auth.emplace_back("Content-Type", "application/json");
  std::vector<std::string> execs;
  for (int i = 0; i < kTerminals; ++i) {
    auto created = harness::request(port(), "POST", "/dockerapi/containers/" + container + "/exec", auth,
                                    "{\"AttachStdin\":true,\"AttachStdout\":true,\"AttachStderr\":true,"
                                    "\"Tty\":true,\"Cmd\":[\"sh\"]}");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    execs.push_back(jsonString(created->body, "Id"));
    ASSERT_FALSE(execs.back().empty()) << created->body;
  }
  int baselineFds = server_->openFds();

  std::vector<std::unique_ptr<harness::WsClient>> terms;
  for (const auto& exec : execs) {
    terms.push_back(std::make_unique<harness::WsClient>(port()));
    auto answer = terms.back()->handshake("/ws/exec?id=" + exec);
    ASSERT_TRUE(answer && answer->status == 101) << terms.back()->rawHead();
  }
  // Every shell gets its command before any output is read, so all three are live together.
  // The quotes keep the echoed command line from matching: only the shell's output does.
  for (int i = 0; i < kTerminals; ++i) ASSERT_TRUE(terms[i]->sendText("echo te''rm-" + std::to_string(i) + "\n"));

  std::vector<std::string> seen(kTerminals);
  for (int i = 0; i < kTerminals; ++i) {
    SCOPED_TRACE("terminal " + std::to_string(i));
    std::string mine = "term-" + std::to_string(i);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (seen[i].find(mine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto f = terms[i]->readFrame(1s);
      if (f && f->opcode == 0x1) seen[i] += f->payload;
    }
    EXPECT_NE(seen[i].find(mine), std::string::npos) << seen[i];
  }

  // Each shell's end ends its terminal; everything it printed until then is its own.
  for (auto& t : terms) ASSERT_TRUE(t->sendText("exit\n"));
  for (int i = 0; i < kTerminals; ++i) {
    SCOPED_TRACE("terminal " + std::to_string(i));
    while (auto f = terms[i]->readFrame(15s)) seen[i] += f->payload;
    EXPECT_TRUE(terms[i]->closedByPeer(1s));
    for (int other = 0; other < kTerminals; ++other) {
      if (other == i) continue;
      EXPECT_EQ(seen[i].find("term-" + std::to_string(other)), std::string::npos) << seen[i];
    }
    auto inspected = d_->request("GET", "/exec/" + execs[i] + "/json");
    ASSERT_TRUE(inspected);
    EXPECT_NE(inspected->body.find("\"Running\":false"), std::string::npos) << inspected->body;
    EXPECT_NE(inspected->body.find("\"ExitCode\":0"), std::string::npos) << inspected->body;
  }

  // No browser or daemon connection of the terminals stays open in the server.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_->openFds() > baselineFds && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(server_->openFds(), baselineFds);
  EXPECT_TRUE(server_->running());
}

// A private dockerd whose TCP host wants TLS with a client certificate signed by the test CA,
// one per suite. With kIpSan its certificate names 127.0.0.1 and localhost, otherwise only
// localhost.
template <bool kIpSan>
class TlsDockerd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    certs_ = harness::TlsCerts::make(&why).release();
    if (certs_ == nullptr) {
      skipWhy_ = why;
      return;
    }
    PrivateDockerd::Options o;
    o.tlsCaCert = certs_->caCert;
    o.tlsCert = kIpSan ? certs_->serverCert : certs_->dnsOnlyCert;
    o.tlsKey = kIpSan ? certs_->serverKey : certs_->dnsOnlyKey;
    d_ = new PrivateDockerd(o);
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (certs_ == nullptr) GTEST_SKIP() << skipWhy_;
    KESTRANE_CHECK_DOCKERD(*d_);
    ASSERT_TRUE(d_->tls());
    ASSERT_FALSE(d_->image().empty());
  }
  void TearDown() override {
    if (d_ != nullptr && d_->ok()) d_->removeContainers();
  }

  // The server relaying to the daemon's TLS host, named by `host` ("127.0.0.1" or "localhost").
  void startServer(const std::string& host, const std::string& cert, const std::string& key) {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--host", "tcp://" + host + ":" + std::to_string(d_->tcpPort()), "--tlsverify", "--tlscacert",
        certs_->caCert, "--tlscert", cert, "--tlskey", key});
  }
  void startServer(const std::string& host) { startServer(host, certs_->clientCert, certs_->clientKey); }
  int port() const { return server_->port(); }

  static inline harness::TlsCerts* certs_ = nullptr;
  static inline PrivateDockerd* d_ = nullptr;
  static inline std::string skipWhy_;
  std::unique_ptr<ServerProcess> server_;
};

using DockerTls = TlsDockerd<true>;
using DockerTlsNameOnly = TlsDockerd<false>;

TEST_F(DockerTls, ListsTheSameContainersAsTheDaemon) {
  std::string stopped = d_->createContainer({"true"});
  std::string running = d_->createContainer({"sleep", "30"});
  ASSERT_FALSE(stopped.empty() || running.empty());
  ASSERT_EQ(d_->cli({"start", running}).status, 0);
  startServer("127.0.0.1");
  expectSameListing(port(), *d_, {stopped, running});
}

TEST_F(DockerTls, MissingContainerIs404WithTheDaemonsMessage) {
  startServer("127.0.0.1");
  expectMissingContainer404(port(), *d_);
}

TEST_F(DockerTls, ClientCertificateOfAnotherCaIsRefusedByTheDaemon) {
  startServer("127.0.0.1", certs_->strangerCert, certs_->strangerKey);
  // The daemon checks the certificate after the client's side of the handshake is done, so
  // the refusal shows either as its alert or, when it has already closed, as a reset.
  expectProxyError(*server_);
}

// An address is checked against the certificate's IP names only; the DNS name it does list
// works.
TEST_F(DockerTlsNameOnly, AddressFailsAndNameWorks) {
  std::string id = d_->createContainer({"true"});
  ASSERT_FALSE(id.empty());
  {
    SCOPED_TRACE("by address");
    startServer("127.0.0.1");
    expectProxyError(*server_, "tls: failed to verify certificate");
  }
  {
    SCOPED_TRACE("by name");
    startServer("localhost");
    expectSameListing(port(), *d_, {id});
  }
}

}  // namespace
