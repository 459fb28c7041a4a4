#pragma once
// Client-side TCP and TLS connections toward upstream servers: dialling with an optional time
// limit, and the TLS handshake that checks the peer for the dialled name or address.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/asio.hpp"
#include "net/error.hpp"

namespace kestrane::net {

using TlsStream = asio::ssl::stream<tcp::socket>;

// Opens a TCP connection to host and port, trying each resolved address in turn, on the
// calling coroutine's executor, with TCP_NODELAY set. A zero limit waits as long as the
// system does. Errors read like "dial tcp 127.0.0.1:2375: connect: connection refused",
// "dial tcp: lookup nohost: no such host" or "dial tcp 10.1.1.1:2375: i/o timeout".
asio::awaitable<Result<tcp::socket>> connectTcp(std::string host, std::string port,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

// True when the text is an IPv4 or IPv6 literal (brackets not included).
bool isIpLiteral(std::string_view host);

// The latest TLS session of each dialled server, offered again on the next connection to the
// same name and port so that the handshake is resumed instead of run in full. A session is
// only ever offered to the exact name and port whose certificate it verified. The ticket of
// TLS 1.3 comes after the handshake, while the connection is read: OpenSSL hands it to the
// context's new-session callback, which stores it here. Shared by the requests of all
// threads; every access takes the lock.
class TlsSessionCache {
 public:
  // Sets the client cache mode and the new-session callback on the context: call it before
  // the context makes any connection (at start-up), as the context is shared read-only later.
  explicit TlsSessionCache(asio::ssl::context& ctx);
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Binds a new connection's SSL to key ("host:port" as dialled): it offers the stored
  // session, and sessions the server issues on it are stored under key.
  void attach(SSL* ssl, const std::string& key);
  // Drops key's session (after a failed handshake).
  void forget(const std::string& key);

 private:
  struct SessionFree {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
  };
  using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;
  // The sessions; connections hold it too, so a ticket that arrives late still has a home.
  struct Store {
    std::mutex mu;
    std::unordered_map<std::string, SessionPtr> sessions;
  };
  struct Binding {
    std::shared_ptr<Store> store;
    std::string key;
  };
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  static void freeBinding(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl, void* argp);
  static int bindingIndex();

  std::shared_ptr<Store> store_;
};

// Runs the client handshake on a connected stream. The peer's certificate must chain to the
// context's trusted roots and be valid for serverName: for its IP address when serverName is
// an IP literal, else for the DNS name, which is also sent as SNI. The error text reads like
// "tls: failed to verify certificate: x509: certificate has expired". With a cache, the
// session stored under cacheKey is offered and the server's new sessions are kept there. The
// key share is for X25519 whatever order the system's OpenSSL configuration gives the groups;
// the NIST curves follow it, for a server that does not take X25519.
asio::awaitable<Result<void>> handshakeTls(TlsStream& stream, std::string_view serverName,
                                           TlsSessionCache* cache = nullptr, const std::string& cacheKey = {});

// True while an idle TLS connection can still carry a request. Whatever the peer sent since
// the last exchange is read through TLS without waiting: post-handshake messages (a TLS 1.3
// session ticket) are taken in and leave it usable; a close_notify, any other alert, the end
// of the stream or application data that nobody asked for mean it is not. Only for a stream
// on which no other operation is under way; it may be called from any thread.
bool idleTlsUsable(TlsStream& stream);

// A TLS connection to address ("host:port", "[v6]:port"), verified for the address up to its
// last ":", with no time limit. The context is only read; the caller keeps it alive for as
// long as the stream lives.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> dialTls(asio::ssl::context& ctx, std::string_view address);

}  // namespace kestrane::net
