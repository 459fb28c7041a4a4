#pragma once
// The HTTP client transport toward upstream servers: a pool of kept-alive connections,
// proxy selection from the environment, connect limits, TLS and cancellation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "net/asio.hpp"
#include "net/error.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace kestrane::net {

// Idle connections kept per upstream address.
inline constexpr std::size_t kMaxIdlePerHost = 2;

// Which requests go through an HTTP proxy: the HTTP_PROXY / NO_PROXY rules. NO_PROXY is a
// comma list of "*", host names (matching the host and its subdomains; ".x" or "*.x" the
// subdomains only), IP addresses, CIDR ranges, each optionally with ":port". "localhost"
// and loopback addresses never use the proxy.
class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(std::string_view httpProxy, std::string_view noProxy);
  // HTTP_PROXY or http_proxy, NO_PROXY or no_proxy.
  static ProxyConfig fromEnvironment();

  // True when no request goes to a proxy, and no proxy setting is in error.
  bool direct() const { return !proxy_ && proxyError_.empty(); }
  // True when a request to hostport ("host:port", "[v6]:port") is sent to the proxy.
  bool useProxy(std::string_view hostport) const;
  // The proxy for a request to hostport, or nullptr for a direct connection. An HTTP_PROXY
  // value that is no usable URL yields an error.
  Result<const Url*> proxyFor(std::string_view hostport) const;

 private:
  struct Rule {
    enum class Kind { Any, Ip, Cidr, Domain } kind = Kind::Any;
    std::string host;  // Ip: the address text; Cidr: the network; Domain: ".suffix"
    std::string port;  // "" matches every port
    bool matchHost = false;  // Domain: the suffix without its dot matches too
  };
  std::optional<Url> proxy_;
  std::string proxyError_;
  std::vector<Rule> rules_;
};

// Ends one exchange from outside at any time, on the request's own executor: the connection
// it uses is closed, or the dial it waits for abandoned, so that whatever the exchange waits
// on ends at once with an error, and that connection is never pooled. Cancelling before the
// exchange starts makes it fail at once; cancelling twice is harmless.
class Cancellation {
 public:
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (abort_ != nullptr) abort_(target_);
  }
  bool cancelled() const { return cancelled_; }
  // The transport's side: what cancel() ends while the exchange uses it; null lets go.
  void hold(void (*abort)(void*), void* target) {
    abort_ = abort;
    target_ = target;
  }

 private:
  bool cancelled_ = false;
  void (*abort_)(void*) = nullptr;
  void* target_ = nullptr;
};

// One request as the transport writes it.
struct ClientRequest {
  std::string method;        // "" means GET
  Url url;                   // scheme "http" or "https", host with optional port, path, rawQuery
  std::string host;          // Host header value; "" sends url.host
  Headers headers;           // sent as they are (sorted), less Host, User-Agent and framing
  std::int64_t contentLength = 0;  // -1: length unknown, the body goes chunked
  BodyReader* body = nullptr;      // read when contentLength != 0
  Cancellation* cancel = nullptr;  // when set, ends the exchange (roundTrip and the body)
};

// Back to an empty request for its next user (see net/recycled.hpp), the strings' room kept.
void clearForReuse(ClientRequest& r);

// A response whose head has been read; the body is read through body(). The connection goes
// back to the pool when the body was read to its end and may carry another request; in
// every other case it is closed. Either happens in close() or at destruction, which must come
// before the end of the transport that made it.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  Headers headers;  // hop-by-hop ones included; Transfer-Encoding removed
  // Names declared in the response's Trailer header, canonical, in order.
  std::vector<std::string> trailerNames;

  virtual BodyReader& body() = 0;
  // Trailer fields; filled once the body has been read to its end.
  virtual const Headers& trailers() const = 0;
  // True when a read of the body can be served without waiting for the upstream.
  virtual bool readable() = 0;
  // A read of the body served from what has arrived already, without a coroutine: true with
  // n and ec set as body().read would set them; false when that read must be awaited.
  virtual bool readNow(asio::mutable_buffer buf, std::size_t& n, error_code& ec) {
    (void)buf;
    (void)n;
    (void)ec;
    return false;
  }
  virtual void close() = 0;
  // The rest of a body of known length in identity coding on a plain connection, as it lies,
  // for a caller that moves it from the socket itself (net/splice.hpp): `buffered` gets the
  // bytes of it already read past the head, which go first, `inSocket` the count still to
  // come. Null, with nothing changed, for any other body (chunked, inflated, running to the
  // end of the connection, over TLS) and once the body has been read from.
  virtual SpliceEnd* restOfBody(asio::const_buffer& buffered, std::int64_t& inSocket) {
    (void)buffered;
    (void)inSocket;
    return nullptr;
  }
  // After restOfBody, once the caller has moved the rest: whether it went whole, so that the
  // connection may carry another request.
  virtual void restMoved(bool whole) { (void)whole; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects (or takes a pooled connection that is still open), writes the request with its
  // body, and reads the response head. A pooled connection found dead before any byte of
  // the answer came back costs nothing when no body was read: the request goes once more
  // on a new connection. req.cancel ends the exchange and closes its connection. Errors
  // carry the text for the log ("dial tcp 127.0.0.1:1: connect: connection refused").
  virtual asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTrip(ClientRequest& req) = 0;
};

// The process-wide plain transport: proxy from HTTP_PROXY/NO_PROXY, 30 s connect limit,
// 30 s TCP keep-alive, at most 2 idle connections per address.
std::shared_ptr<Transport> defaultTransport();

// A transport of its own whose only setting is the TLS client configuration: no proxy, no
// connect limit, no keep-alive settings.
std::shared_ptr<Transport> newTLSTransport(std::shared_ptr<boost::asio::ssl::context> tls);

// A plain transport with explicit settings (the default one uses the environment's proxy).
std::shared_ptr<Transport> newPlainTransport(ProxyConfig proxy, std::chrono::milliseconds connectLimit,
                                             std::chrono::seconds keepAlive);

// The words for an answer that could not be read, head or body: "EOF" when the upstream
// closed before it began, "unexpected EOF" when it broke off, "gzip: invalid compressed
// data" for a body that does not inflate, otherwise "read: " and the reason.
std::string answerErrorText(const error_code& ec);

}  // namespace kestrane::net
