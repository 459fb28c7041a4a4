// TLS toward the daemon: which chains the CA pool of the client configuration accepts, the
// group its key share is for, and what an idle TLS connection's pending bytes say about
// whether it can carry a request.
// The daemon is the harness's scripted TLS server; the certificates are made by the test.

#include "net/tls.hpp"
#include "ssl.hpp"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <thread>

#include "harness/fake_daemon.hpp"
#include "harness/tls_certs.hpp"

namespace kestrane::net {
namespace {

using namespace std::chrono_literals;
using harness::FakeConn;
using harness::FakeDaemon;

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    certs_ = harness::TlsCerts::shared(&why);
    if (certs_ == nullptr) GTEST_SKIP() << why;
  }
  // The client configuration as start-up makes it, with the given CA file.
  std::shared_ptr<TLSConfig> config(const std::string& ca) const {
    return newTLSConfig(ca, certs_->clientCert, certs_->clientKey);
  }
  // Dials the daemon's loopback port on `io`, which the stream then belongs to.
  static auto dial(asio::io_context& io, TLSConfig& tls, int port) {
    // dialTls keeps a view of the address until it is done.
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto fut = asio::co_spawn(io, dialTls(tls, address), asio::use_future);
    io.run();
    return fut.get();
  }

  const harness::TlsCerts* certs_ = nullptr;
};

// The exec bridge's dial and the relay's handshake both end in handshakeTls with this
// context, so one dial per chain shows what both accept.
TEST_F(TlsTest, EveryCertificateOfThePoolIsATrustAnchor) {
  struct Case {
    std::string name, ca, chain, key;
    std::string wantError;  // the start of the error; "" for a verified connection
  };
  std::vector<Case> cases = {
      {"intermediate in the pool, daemon sends it too", certs_->intermediateCert, certs_->chainLeafWithIntermediate,
       certs_->chainLeafKey, ""},
      {"intermediate in the pool, daemon sends its leaf alone", certs_->intermediateCert, certs_->chainLeafCert,
       certs_->chainLeafKey, ""},
      {"root in the pool, daemon sends the intermediate", certs_->rootCaCert, certs_->chainLeafWithIntermediate,
       certs_->chainLeafKey, ""},
      // Nothing links the leaf to the root when the intermediate is nowhere.
      {"root in the pool, daemon sends its leaf alone", certs_->rootCaCert, certs_->chainLeafCert,
       certs_->chainLeafKey, "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
      // The daemon sends its own root with it.
      {"leaf of an unrelated CA", certs_->intermediateCert, certs_->serverCert, certs_->serverKey,
       "tls: failed to verify certificate: x509: self-signed certificate in certificate chain"},
      {"intermediate's leaf against an unrelated CA", certs_->caCert, certs_->chainLeafWithIntermediate,
       certs_->chainLeafKey, "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::tls({c.chain, c.key, certs_->caCert}, [](FakeConn& conn) {
      if (conn.readRequest()) conn.send(kAnswer);
    });
    auto tls = config(c.ca);
    asio::io_context io;
    auto dialled = dial(io, *tls, daemon->port());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(dialled);
      EXPECT_EQ(dialled.error().text, c.wantError);
      continue;
    }
    ASSERT_TRUE(dialled) << dialled.error().text;
    // The name check still applies on top of the chain: 127.0.0.1 is in the leaf's SANs.
    TlsStream& s = **dialled;
    error_code ec;
    asio::write(s, asio::buffer(std::string("GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::streambuf in;
    asio::read_until(s, in, "ok", ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

// A machine-wide OpenSSL configuration may list the slow NIST curves first; the client's key
// share still goes out for X25519, so a handshake, resumed or full, never pays for P-384
// where the daemon takes X25519. A daemon that does not still gets a curve it takes.
TEST_F(TlsTest, KeyShareIsX25519WhateverTheConfiguredOrder) {
  struct Case {
    std::string name;
    bool tls12;
    std::string daemonGroups;
    int want;
  };
  std::vector<Case> cases = {
      {"TLS 1.3", false, "", NID_X25519},
      {"TLS 1.2", true, "", NID_X25519},
      // Asked again for a share of the one curve it takes (a HelloRetryRequest).
      {"daemon takes P-384 alone", false, "P-384", NID_secp384r1},
      {"daemon takes P-256 alone, TLS 1.2", true, "P-256", NID_X9_62_prime256v1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::FakeTls daemonTls{certs_->serverCert, certs_->serverKey, "", c.tls12, c.daemonGroups};
    auto daemon = FakeDaemon::tls(daemonTls, [](FakeConn& conn) {
      if (conn.readRequest()) conn.send(kAnswer);
    });
    auto tls = config(certs_->caCert);
    ASSERT_EQ(SSL_CTX_set1_groups_list(tls->native_handle(), "P-384:P-521:P-256:X25519"), 1);
    asio::io_context io;
    auto dialled = dial(io, *tls, daemon->port());
    ASSERT_TRUE(dialled) << dialled.error().text;
    EXPECT_EQ(SSL_get_negotiated_group((*dialled)->native_handle()), c.want);
  }
}

// Waits until the socket under the stream has bytes to read.
bool waitReadable(TlsStream& s, std::chrono::milliseconds limit = 5s) {
  pollfd p{s.next_layer().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST_F(TlsTest, IdleConnectionsPendingBytesAreReadThroughTls) {
  enum class Then { Nothing, Ticket, CloseNotify, CloseNotifyAndClose, CloseNotifyBehindAnswer, Close, Data };
  struct Case {
    std::string name;
    bool tls12;
    Then then;
    bool want;
  };
  std::vector<Case> cases = {
      {"nothing pending", false, Then::Nothing, true},
      // Taken in by the check; the connection carries the next exchange as before.
      {"session ticket", false, Then::Ticket, true},
      {"close_notify, TCP still open", false, Then::CloseNotify, false},
      {"close_notify and close", false, Then::CloseNotifyAndClose, false},
      {"close_notify and close, TLS 1.2", true, Then::CloseNotifyAndClose, false},
      // Read from the socket with the answer: TLS holds it, the socket has nothing.
      {"close_notify right behind the answer", false, Then::CloseNotifyBehindAnswer, false},
      {"close without close_notify", false, Then::Close, false},
      {"bytes nobody asked for", false, Then::Data, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = std::make_shared<harness::Gate>();
    auto acted = std::make_shared<harness::Gate>();
    auto daemon = FakeDaemon::tls(
        {certs_->serverCert, certs_->serverKey, "", c.tls12}, [&c, read, acted](FakeConn& conn) {
          if (!conn.readRequest()) return;
          conn.send(kAnswer);
          if (c.then == Then::CloseNotifyBehindAnswer) conn.sendCloseNotify();
          // The client has read the answer: the connection is idle.
          read->wait(10s);
          switch (c.then) {
            case Then::Ticket:
              conn.sendSessionTicket();
              break;
            case Then::CloseNotify:
              conn.sendCloseNotify();
              break;
            case Then::CloseNotifyAndClose:
              conn.sendCloseNotify();
              conn.close();
              break;
            case Then::Close:
              conn.close();
              break;
            case Then::Data:
              conn.send(kAnswer);
              break;
            default:
              break;
          }
          acted->open();
          // A connection still in use carries one more exchange.
          if (conn.readRequest()) conn.send(kAnswer);
          conn.waitPeerClosed(10s);
        });
    // Opened before the daemon stops, however the case ends.
    harness::GateOpener openOnExit{read};
    auto tls = config(certs_->caCert);
    asio::io_context io;
    auto dialled = dial(io, *tls, daemon->port());
    ASSERT_TRUE(dialled) << dialled.error().text;
    TlsStream& s = **dialled;
    const std::string request = "GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n";
    error_code ec;
    asio::write(s, asio::buffer(request), ec);
    ASSERT_FALSE(ec);
    // Both records of the answer and the close_notify behind it are in when the read starts.
    if (c.then == Then::CloseNotifyBehindAnswer) std::this_thread::sleep_for(100ms);
    asio::streambuf in;
    asio::read_until(s, in, "\r\n\r\nok", ec);
    ASSERT_FALSE(ec) << ec.message();
    in.consume(in.size());
    read->open();
    ASSERT_TRUE(acted->wait(5s));
    bool sendsMore = c.then != Then::Nothing && c.then != Then::CloseNotifyBehindAnswer;
    if (sendsMore) {
      ASSERT_TRUE(waitReadable(s));
    }
    EXPECT_EQ(idleTlsUsable(s), c.want);
    if (!c.want) continue;
    // Nothing is left over, and the stream is intact for the next exchange.
    EXPECT_TRUE(idleTlsUsable(s));
    asio::write(s, asio::buffer(request), ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::read_until(s, in, "\r\n\r\nok", ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace
}  // namespace kestrane::net
