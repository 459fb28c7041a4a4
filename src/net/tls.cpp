// Client-side TCP and TLS connections: resolve and connect with an optional limit, then the
// TLS handshake with the name or address check on a per-connection SSL object.

#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <system_error>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/url.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) out.append("[").append(host).append("]");
  else out.append(host);
  return out.append(":").append(port);
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// A connect started on the spot, without the reactor: a listener on loopback or nearby
// usually takes it at once, and only a pending one is waited for.
struct Started {
  tcp::socket socket;
  error_code ec;
  bool pending = false;
};

Started startConnect(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  Started s{tcp::socket(ex), {}, false};
  s.socket.open(ep.protocol(), s.ec);
  if (!s.ec) s.socket.native_non_blocking(true, s.ec);
  if (s.ec) return s;
  int rc = ::connect(s.socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  // An interrupted non-blocking connect goes on in the background, like a pending one.
  if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) s.pending = true;
  else if (rc < 0) s.ec = error_code(errno, asio::error::get_system_category());
  if (!s.pending) return s;
  // On loopback the handshake is over by the time connect returns: look before waiting.
  pollfd p{s.socket.native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) {
    s.pending = false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) s.ec = error_code(err, asio::error::get_system_category());
  }
  return s;
}

asio::awaitable<Result<tcp::socket>> finishConnect(Started s, tcp::endpoint ep) {
  error_code ec = s.ec;
  if (!ec && s.pending) {
    std::tie(ec) = co_await s.socket.async_wait(tcp::socket::wait_write, kUse);
    if (!ec) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
      if (err != 0) ec = error_code(err, asio::error::get_system_category());
    }
  }
  if (ec == asio::error::operation_aborted) co_return Error{"dial tcp " + endpointText(ep) + ": operation was canceled"};
  if (ec) co_return Error{"dial tcp " + endpointText(ep) + ": connect: " + errorText(ec)};
  error_code ignored;
  // Small request heads and interactive streams must not wait for Nagle.
  s.socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(s.socket);
}

asio::awaitable<Result<tcp::socket>> connectOne(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  co_return co_await finishConnect(startConnect(ex, ep), ep);
}

// The key exchange groups offered, the first of them with its key share. X25519 leads: every
// TLS 1.3 server takes it, and it costs a fraction of the NIST curves, whose key share a
// resumed handshake pays for as much as a full one. A machine-wide OpenSSL configuration
// that puts P-384 first made each handshake spend about 1 ms of CPU on that curve alone; at
// the start of a load run, when a relay dials a connection per waiting browser, that made
// its first requests wait 100 ms and more (p99 of a 5 s TLS run at 512 connections after a
// rest: 30 to 107 ms, with X25519 first 9 to 12 ms).
constexpr int kKeyShareGroups[] = {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};

// An IP address with a numeric port: the endpoint itself, with no resolver call.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  unsigned portNumber = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (perr != std::errc() || end != port.data() + port.size() || portNumber > 65535) return std::nullopt;
  error_code aec;
  auto address = asio::ip::make_address(host, aec);
  if (aec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(portNumber));
}

asio::awaitable<Result<tcp::socket>> connectAll(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  if (auto ep = literalEndpoint(host, port)) co_return co_await connectOne(ex, *ep);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kUse);
  if (rec || results.empty()) {
    std::string why = (!rec || rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again)
                          ? "no such host"
                          : errorText(rec);
    co_return Error{"dial tcp: lookup " + host + ": " + why};
  }
  std::string last;
  for (const auto& entry : results) {
    auto connected = co_await connectOne(ex, entry.endpoint());
    if (connected || connected.error().text.ends_with(": operation was canceled")) co_return connected;
    last = std::move(connected.error().text);
  }
  co_return Error{last};
}

}  // namespace

int TlsSessionCache::bindingIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &TlsSessionCache::freeBinding);
  return index;
}

void TlsSessionCache::freeBinding(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Binding*>(ptr);
}

TlsSessionCache::TlsSessionCache(asio::ssl::context& ctx) : store_(std::make_shared<Store>()) {
  SSL_CTX* c = ctx.native_handle();
  // The client keeps no list of its own: sessions live here, one per dialled server.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, &TlsSessionCache::onNewSession);
  bindingIndex();
}

void TlsSessionCache::attach(SSL* ssl, const std::string& key) {
  {
    std::lock_guard lock(store_->mu);
    auto it = store_->sessions.find(key);
    if (it != store_->sessions.end()) {
      // Each connection resumes from a copy of its own: a resumed connection that ends
      // without a TLS shutdown marks the session it used unresumable, which would spoil the
      // stored one for every later dial.
      SessionPtr copy(SSL_SESSION_dup(it->second.get()));
      if (copy) SSL_set_session(ssl, copy.get());
    }
  }
  SSL_set_ex_data(ssl, bindingIndex(), new Binding{store_, key});
}

void TlsSessionCache::forget(const std::string& key) {
  std::lock_guard lock(store_->mu);
  store_->sessions.erase(key);
}

int TlsSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
  // Connections made without a cache (the exec bridge's) keep nothing.
  auto* binding = static_cast<Binding*>(SSL_get_ex_data(ssl, bindingIndex()));
  if (binding == nullptr) return 0;
  // Only sessions of a verified peer are worth offering again.
  if (SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  // A copy: the connection's own session is marked unusable when the connection is closed
  // without a TLS shutdown, which is how pooled connections usually end.
  SessionPtr copy(SSL_SESSION_dup(session));
  if (!copy) return 0;
  std::lock_guard lock(binding->store->mu);
  binding->store->sessions[binding->key] = std::move(copy);
  return 0;
}

bool isIpLiteral(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

asio::awaitable<Result<tcp::socket>> connectTcp(std::string host, std::string port, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (limit.count() <= 0) co_return co_await connectAll(host, port);
  auto ex = co_await asio::this_coro::executor;
  std::optional<Started> started;
  std::optional<tcp::endpoint> literal = literalEndpoint(host, port);
  if (literal) {
    // Connected or refused at once: no limit to keep.
    started.emplace(startConnect(ex, *literal));
    if (!started->pending) co_return co_await finishConnect(std::move(*started), *literal);
  }
  asio::steady_timer timer(ex, limit);
  auto attempt = literal ? finishConnect(std::move(*started), *literal) : connectAll(host, port);
  auto won = co_await (std::move(attempt) || timer.async_wait(kUse));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  // The limit ran out first; the pending attempt was cancelled with it.
  std::string where = isIpLiteral(host) ? joinHostPort(host, port) : "";
  co_return Error{where.empty() ? "dial tcp: lookup " + host + ": i/o timeout" : "dial tcp " + where + ": i/o timeout"};
}

asio::awaitable<Result<void>> handshakeTls(TlsStream& stream, std::string_view serverName, TlsSessionCache* cache,
                                           const std::string& cacheKey) {
  if (serverName.empty()) co_return Error{"tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"};
  SSL* ssl = stream.native_handle();
  std::string name(serverName);
  // Settings go on this connection's SSL object only; the shared context is never written.
  if (isIpLiteral(name)) {
    // An address is checked against the certificate's IP SANs; SNI carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      co_return Error{"tls: cannot check address " + name};
    }
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (SSL_set1_host(ssl, name.c_str()) != 1) co_return Error{"tls: cannot check host name " + name};
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Should the library refuse the list, the configured groups stay: slower, still sound.
  if (SSL_set1_groups(ssl, kKeyShareGroups, static_cast<long>(std::size(kKeyShareGroups))) != 1) ERR_clear_error();
  if (cache != nullptr) cache->attach(ssl, cacheKey);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUse);
  if (!ec) co_return Result<void>();
  if (cache != nullptr) cache->forget(cacheKey);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    co_return Error{std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(verify)};
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Error{"remote error: tls: EOF"};
  co_return Error{"tls: " + errorText(ec)};
}

bool idleTlsUsable(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  tcp::socket& socket = stream.next_layer();
  // Most idle connections have nothing pending: a peek at the socket and at what TLS holds
  // already tells, without a read through TLS.
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  bool held = SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  if (n < 0 && !held) return true;
  // A read on a socket in the non-blocking mode ends with would_block instead of waiting
  // once TLS has taken in every whole record there is.
  error_code ec;
  bool wasNonBlocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  if (ec) return false;
  std::size_t got = stream.read_some(asio::buffer(&byte, 1), ec);
  error_code ignored;
  socket.non_blocking(wasNonBlocking, ignored);
  return got == 0 && (ec == asio::error::would_block || ec == asio::error::try_again);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> dialTls(asio::ssl::context& ctx, std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) co_return Error{"dial tcp " + std::string(address) + ": address " + std::string(address) + ": missing port in address"};
  std::string serverName(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  std::string host = serverName;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto socket = co_await connectTcp(host, port);
  if (!socket) co_return socket.error();
  auto stream = std::make_unique<TlsStream>(std::move(*socket), ctx);
  if (auto ok = co_await handshakeTls(*stream, host); !ok) co_return ok.error();
  co_return std::move(stream);
}

}  // namespace kestrane::net
