// The single-host reverse proxy: rewrites each request toward the target, sends it through
// the transport, and streams the answer back while a watcher notices the browser leaving.

#include "net/reverse_proxy.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <functional>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/browser_watch.hpp"
#include "net/copy_buffer.hpp"
#include "net/log.hpp"
#include "net/recycled.hpp"
#include "net/splice.hpp"

namespace kestrane::net {
namespace {

// Another read joins a gathered write only while this much room is left: one TLS record.
constexpr std::size_t kGatherRoom = 16 * 1024;

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// The request body as the transport reads it; reports once when it has been read whole, so
// the watcher may start listening on the browser's connection.
class WatchedBody final : public BodyReader {
 public:
  WatchedBody(BodyReader& inner, std::int64_t length, std::function<void()> onEnd)
      : inner_(inner), left_(length), onEnd_(std::move(onEnd)) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    std::size_t n = co_await inner_.read(buf, ec);
    if (left_ > 0) left_ -= static_cast<std::int64_t>(n);
    if (ec == asio::error::eof || left_ == 0) end();
    co_return n;
  }

 private:
  void end() {
    if (!onEnd_) return;
    auto f = std::move(onEnd_);
    onEnd_ = nullptr;
    f();
  }
  BodyReader& inner_;
  std::int64_t left_;  // -1: chunked, ends at eof
  std::function<void()> onEnd_;
};

// singleJoiningSlash into out, which keeps its room.
void joinSlash(std::string_view a, std::string_view b, std::string& out) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  out.assign(a);
  if (aslash && bslash) b.remove_prefix(1);
  else if (!aslash && !bslash) out += '/';
  out.append(b);
}

class ReverseProxy final : public Handler {
 public:
  ReverseProxy(Url target, std::shared_ptr<Transport> transport)
      : target_(std::move(target)), targetQuery_(target_.rawQuery), transport_(std::move(transport)) {}

  asio::awaitable<void> serveHTTP(ResponseWriter& w, Request& r) override;

 private:
  // Fills out, a cleared request whose strings keep the room of earlier ones.
  void outgoing(const Request& r, ClientRequest& out) const;
  asio::awaitable<void> relay(ResponseWriter& w, ClientRequest& out, const Cancellation& cancel);

  Url target_;
  std::string targetQuery_;
  std::shared_ptr<Transport> transport_;
};

void ReverseProxy::outgoing(const Request& r, ClientRequest& out) const {
  out.method = r.method;
  out.url.scheme = target_.scheme;
  out.url.host = target_.host;
  joinSlash(target_.path, r.url.path, out.url.path);
  out.url.rawQuery = targetQuery_;
  if (!targetQuery_.empty() && !r.url.rawQuery.empty()) out.url.rawQuery += '&';
  out.url.rawQuery += r.url.rawQuery;
  // The upstream sees the Host the browser sent.
  out.host = r.host;
  // A copy: the incoming request keeps its own headers.
  out.headers = r.headers;
  removeHopByHopHeaders(out.headers);
  if (auto hp = splitHostPort(r.remoteAddr)) {
    std::string forwarded;
    for (auto v : out.headers.values("X-Forwarded-For")) forwarded.append(v).append(", ");
    forwarded.append(hp->first);
    out.headers.set("X-Forwarded-For", std::move(forwarded));
  }
  out.contentLength = r.chunked ? -1 : r.contentLength;
}

asio::awaitable<void> ReverseProxy::serveHTTP(ResponseWriter& w, Request& r) {
  Recycled<ClientRequest> kept;
  ClientRequest& out = kept.get();
  outgoing(r, out);

  auto ex = co_await asio::this_coro::executor;
  // A cancelled exchange closes its upstream connection instead of pooling it.
  Cancellation cancel;
  out.cancel = &cancel;
  BrowserWatch watch(w, ex, [&cancel] { cancel.cancel(); }, out.contentLength == 0);
  WatchedBody body(*r.body, out.contentLength, [&watch] { watch.bodyRead(); });
  out.body = &body;

  // The watch uses the writer: it is stopped, and joined when it is winding down, before the
  // request ends, also when the relay throws.
  std::exception_ptr thrown;
  try {
    co_await relay(w, out, cancel);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!watch.stop()) co_await watch.join();
  if (thrown) std::rethrow_exception(thrown);
}

// Copies the body to the browser until it ends (ec eof) or breaks off (ec the reason). False
// when the browser cannot take more: there is nobody left to tell.
asio::awaitable<bool> copyBody(ResponseWriter& w, ClientResponse& resp, error_code& ec) {
  if (!resp.trailerNames.empty()) {
    // Declared trailers need chunked coding toward the browser: send the head now.
    co_await w.flush(ec);
    if (ec) co_return false;
  } else if (!resp.readable()) {
    // A stream whose first bytes are not there yet (events): the browser gets the head now.
    co_await w.flush(ec);
    if (ec) co_return false;
  }
  CopyBuffer buf;
  for (;;) {
    // What the daemon has ready is gathered into one write (over TLS a read yields one
    // record, 16 KiB at most), so that a large body takes few system calls per MiB.
    std::size_t n = 0;
    do {
      std::size_t got = 0;
      if (!resp.readNow(buf.buffer() + n, got, ec)) got = co_await resp.body().read(buf.buffer() + n, ec);
      n += got;
    } while (!ec && kCopyBufferSize - n >= kGatherRoom && resp.readable());
    if (n > 0) {
      error_code wec;
      if (!w.writeNow(asio::buffer(buf.data(), n), wec)) co_await w.write(asio::buffer(buf.data(), n), wec);
      if (wec) co_return false;
    }
    if (ec) co_return true;
    // Events and followed logs trickle: whatever has arrived goes out as soon as the daemon
    // has nothing more ready, instead of waiting for a full output buffer.
    if (!resp.readable()) {
      error_code fec;
      co_await w.flush(fec);
      if (fec) co_return false;
    }
  }
}

asio::awaitable<void> ReverseProxy::relay(ResponseWriter& w, ClientRequest& out, const Cancellation& cancel) {
  auto answered = co_await transport_->roundTrip(out);
  if (!answered) {
    // The browser is gone: nobody is left to answer or to care.
    if (cancel.cancelled()) co_return;
    log("http: proxy error: " + answered.error().text);
    w.writeHeader(500);
    co_return;
  }
  ClientResponse& resp = **answered;
  removeHopByHopHeaders(resp.headers);
  Headers& h = w.header();
  const std::size_t outerFields = h.size();
  // The daemon's fields are canonical already: their strings change sets, nothing is copied.
  h.append(std::move(resp.headers));
  if (!resp.trailerNames.empty()) {
    std::string names;
    for (const auto& n : resp.trailerNames) names.append(names.empty() ? "" : ", ").append(n);
    h.add("Trailer", std::move(names));
  }
  // Unlike the Unix-socket relay, the daemon's status is passed on.
  w.writeHeader(resp.status);
  error_code ec;
  asio::const_buffer buffered;
  std::int64_t rest = 0;
  SpliceEnd* from = resp.trailerNames.empty() ? resp.restOfBody(buffered, rest) : nullptr;
  SpliceResult moved;
  if (from != nullptr && rest >= kSpliceFrom && co_await w.writeSpliced(buffered, *from, rest, moved)) {
    resp.restMoved(moved.ok());
    // A browser that cannot take more ends the relay; there is nobody to tell.
    if (moved.writeError) co_return;
    ec = !moved.readError                           ? error_code(asio::error::eof)
         : moved.readError == asio::error::eof ? error_code(http::error::partial_message)
                                                : moved.readError;
  } else if (!co_await copyBody(w, resp, ec)) {
    co_return;
  }
  bool complete = ec == asio::error::eof;
  resp.close();
  if (complete) {
    for (const auto& f : resp.trailers().fields()) h.add(f.name, f.value);
    co_return;
  }
  // The browser is gone: nobody is left to tell.
  if (cancel.cancelled()) co_return;
  // The daemon's answer broke off (it ended early, its framing was broken, or its body
  // cannot be inflated): the browser must not take what it got for the whole answer. While
  // nothing has gone out, it gets the failure answer without the daemon's fields; otherwise
  // its connection is cut without the body's end.
  log("http: proxy error: " + answerErrorText(ec));
  if (w.abort()) co_return;
  h.truncate(outerFields);
  w.writeHeader(500);
}

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  std::string out;
  joinSlash(a, b, out);
  return out;
}

void removeHopByHopHeaders(Headers& h) { h.del(kHopByHop); }

HandlerPtr newSingleHostReverseProxy(Url target, std::shared_ptr<Transport> transport) {
  return std::make_shared<ReverseProxy>(std::move(target), std::move(transport));
}

}  // namespace kestrane::net
