// The HTTP client transport: client connections to upstream servers kept alive in a shared
// pool, requests sent through an HTTP proxy when the environment names one, and gzip bodies
// inflated on the way. The exchange itself is the client connection's.

#include "net/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "net/base64.hpp"
#include "net/client_conn.hpp"
#include "net/splice.hpp"
#include "net/tls.hpp"

namespace kestrane::net {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Request bodies move toward the upstream in pieces of this size: uploads (images, build
// contexts) are bulk, unlike the Unix relay's small calls.
constexpr std::size_t kBodyWriteBuffer = 32 * 1024;
// Compressed bytes taken from the upstream per inflate round.
constexpr std::size_t kGzipInput = 64 * 1024;

// "host:port" or "[v6]:port" into its parts; a host holding a ":" outside brackets fails.
std::optional<std::pair<std::string, std::string>> splitAddress(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) out.append("[").append(host).append("]");
  else out.append(host);
  return out.append(":").append(port);
}

// The address with an IPv4-mapped IPv6 form brought back to IPv4, so both compare equal.
std::optional<asio::ip::address> parseIp(std::string_view s) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool cidrContains(std::string_view cidr, const asio::ip::address& ip) {
  auto slash = cidr.find('/');
  auto base = parseIp(cidr.substr(0, slash));
  if (!base || base->is_v4() != ip.is_v4()) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  std::vector<unsigned char> x, y;
  if (ip.is_v4()) {
    auto b1 = base->to_v4().to_bytes();
    auto b2 = ip.to_v4().to_bytes();
    x.assign(b1.begin(), b1.end());
    y.assign(b2.begin(), b2.end());
  } else {
    auto b1 = base->to_v6().to_bytes();
    auto b2 = ip.to_v6().to_bytes();
    x.assign(b1.begin(), b1.end());
    y.assign(b2.begin(), b2.end());
  }
  for (std::size_t i = 0; i < x.size() && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

bool validCidr(std::string_view p) {
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return false;
  auto ip = parseIp(p.substr(0, slash));
  std::string_view bits = p.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3) return false;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
  }
  int n = std::atoi(std::string(bits).c_str());
  return n <= (ip->is_v4() ? 32 : 128);
}

// ---- connections and their pool ---------------------------------------------------------

// The event loop an executor runs on, as a plain pointer: the pool compares the loops of
// connections and requests under its lock, where comparing type-erased executors costs
// several indirect calls per connection or waiter looked at.
const void* loopOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
}

// One client connection toward the upstream, plain or TLS.
struct Conn {
  std::optional<ClientConn<tcp::socket>> plain;
  std::optional<ClientConn<TlsStream>> tls;
  bool fresh = true;  // dialled and not yet used by a request
  const void* loop = nullptr;  // loopOf the socket's executor

  tcp::socket& socket() { return tls ? tls->stream().next_layer() : plain->stream(); }
  void close() {
    error_code ignored;
    socket().close(ignored);
  }
  // An idle connection is usable while the upstream has neither closed it nor sent
  // anything unasked. On TLS, pending bytes are read through TLS: a session ticket keeps
  // the connection, a close_notify or an alert ends it.
  bool alive() {
    if (tls) return idleTlsUsable(tls->stream());
    char byte;
    ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  // f on the client connection, whichever kind it is.
  template <class F>
  decltype(auto) with(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
};

// The pool's lock is held for a few hundred instructions at a time by every thread, many
// times a second: a thread that finds it taken spins briefly before it sleeps, which spares
// most of the futex calls, and the sleeps and wakeups they bring, of a plain mutex.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// A request that found no idle connection waits for one that another request hands back;
// it dials one of its own when that is unlikely to come soon. The fields below the timer
// are guarded by the pool's lock.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()), loop(loopOf(ex)) {}
  asio::steady_timer timer;  // cancelled, on the waiter's executor, when served
  const void* loop;          // loopOf the waiter's executor
  bool served = false;       // a delivery was made, or the waiter gave up
  bool dialling = false;     // a dial was started for this waiter
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::unique_ptr<Conn> conn;
  std::optional<Error> error;
};

// How long a request waits for a connection in use to come back before it dials.
constexpr auto kHandBackWait = std::chrono::milliseconds(1);
// How long the longest waiter lets waiters of other threads go first, when a connection
// comes back on their thread. Under heavy load a request waits several milliseconds for a
// connection in any case; a shorter bound sends connections from thread to thread again.
constexpr auto kCrossThreadWait = std::chrono::milliseconds(50);

// Idle connections and waiting requests by upstream key, shared by every request of one
// transport; the server runs requests on several threads, so every access takes the lock.
//
// Only kMaxIdlePerHost connections stay idle, so under load most requests would find none
// and dial, only for the connection to be closed again moments later. A request that finds
// no idle connection therefore waits for one to be handed back, when enough are in use or
// being dialled for the waiters to come; otherwise, or after kHandBackWait, it dials.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  enum class Taken { Idle, DialNow, Wait };
  // An idle connection that is still usable, or else `w` queued for the next connection
  // handed back or dialled, with the choice between dialling now and waiting first.
  Taken take(const std::string& key, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    if (auto c = takeIdleLocked(entry, w->loop)) {
      w->conn = std::move(c);
      w->served = true;
      return Taken::Idle;
    }
    entry.waiters.push_back(w);
    if (entry.waiters.size() > entry.lent + entry.dialling) {
      startDialLocked(entry, *w);
      return Taken::DialNow;
    }
    return Taken::Wait;
  }
  // The waiter's wait ran out: it dials unless it was served meanwhile or connections are
  // still being handed back (it then waits on for its turn).
  enum class AfterWait { Served, Dial, WaitMore };
  AfterWait afterWait(const std::string& key, Waiter& w) {
    std::lock_guard lock(mu_);
    if (w.served) return AfterWait::Served;
    auto& entry = entries_[key];
    if (std::chrono::steady_clock::now() - entry.lastHandBack < kHandBackWait) return AfterWait::WaitMore;
    startDialLocked(entry, w);
    return AfterWait::Dial;
  }
  // A request is done with its connection, which can carry another: the longest waiter gets
  // it, else it stays idle while fewer than kMaxIdlePerHost do.
  void put(const std::string& key, std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    --entry.lent;
    entry.lastHandBack = std::chrono::steady_clock::now();
    putLocked(entry, std::move(c));
  }
  // A request closed its connection instead.
  void dropped(const std::string& key) {
    std::lock_guard lock(mu_);
    --entries_[key].lent;
  }
  // The dial made for `w` is over: its connection goes to `w` if it still waits, else to
  // the pool like any other; its failure only to `w`.
  void dialled(const std::string& key, const std::shared_ptr<Waiter>& w, Result<std::unique_ptr<Conn>> r) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    --entry.dialling;
    if (!w->served) {
      std::erase(entry.waiters, w);
      if (r) deliver(entry, w, std::move(*r));
      else fail(w, std::move(r.error()));
      return;
    }
    if (r) putLocked(entry, std::move(*r));
  }
  // A waiter that gives up. False when a delivery came first: the waiter then owns it.
  bool abandon(const std::string& key, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    if (w->served) return false;
    w->served = true;
    std::erase(entries_[key].waiters, w);
    return true;
  }
  bool served(const Waiter& w) {
    std::lock_guard lock(mu_);
    return w.served;
  }

 private:
  struct Entry {
    std::vector<std::unique_ptr<Conn>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::size_t lent = 0;      // connections requests are using
    std::size_t dialling = 0;  // dials under way
    bool trimQueued = false;
    std::chrono::steady_clock::time_point lastHandBack;
  };
  std::unique_ptr<Conn> takeIdleLocked(Entry& entry, const void* loop) {
    while (!entry.idle.empty()) {
      // The most recently used, of the requester's thread if there is one.
      auto it = std::find_if(entry.idle.rbegin(), entry.idle.rend(), [&](const auto& c) { return c->loop == loop; });
      auto pos = it == entry.idle.rend() ? entry.idle.end() - 1 : std::next(it).base();
      auto c = std::move(*pos);
      entry.idle.erase(pos);
      if (c->alive()) {
        ++entry.lent;
        return c;
      }
      c->close();
    }
    return nullptr;
  }
  void startDialLocked(Entry& entry, Waiter& w) {
    w.dialling = true;
    ++entry.dialling;
  }
  void putLocked(Entry& entry, std::unique_ptr<Conn> c) {
    if (!entry.waiters.empty()) {
      // The longest waiter, unless it has waited less than kCrossThreadWait and a waiter of
      // the connection's own thread can take it: moving a connection to another thread costs
      // two epoll_ctl calls and a wakeup of that thread. The longest waiter gets the next
      // connection at the latest once kCrossThreadWait has passed.
      auto it = entry.waiters.begin();
      if (std::chrono::steady_clock::now() - (*it)->since < kCrossThreadWait) {
        auto local = std::find_if(it, entry.waiters.end(), [&](const auto& w) { return sameThread(*c, *w); });
        if (local != entry.waiters.end()) it = local;
      }
      auto w = std::move(*it);
      entry.waiters.erase(it);
      deliver(entry, w, std::move(c));
      return;
    }
    // Over the limit, the oldest idle connections are closed once the handlers that are
    // ready on this thread have run: requests read in the same turn of the event loop
    // still find the connections that responses just freed.
    if (entry.idle.size() >= kMaxIdlePerHost && !entry.trimQueued) {
      entry.trimQueued = true;
      asio::post(c->socket().get_executor(), [self = shared_from_this(), &entry] { self->trim(entry); });
    }
    entry.idle.push_back(std::move(c));
  }
  void trim(Entry& entry) {
    std::lock_guard lock(mu_);
    entry.trimQueued = false;
    if (entry.idle.size() <= kMaxIdlePerHost) return;
    auto surplus = entry.idle.size() - kMaxIdlePerHost;
    for (std::size_t i = 0; i < surplus; ++i) entry.idle[i]->close();
    entry.idle.erase(entry.idle.begin(), entry.idle.begin() + static_cast<std::ptrdiff_t>(surplus));
  }
  static bool sameThread(const Conn& c, const Waiter& w) { return c.loop == w.loop; }
  static void wake(const std::shared_ptr<Waiter>& w) {
    w->served = true;
    // The timer belongs to the waiter's thread: it is cancelled there.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  static void deliver(Entry& entry, const std::shared_ptr<Waiter>& w, std::unique_ptr<Conn> c) {
    ++entry.lent;
    w->conn = std::move(c);
    wake(w);
  }
  static void fail(const std::shared_ptr<Waiter>& w, Error e) {
    w->error = std::move(e);
    wake(w);
  }

  AdaptiveMutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// A pooled connection's socket is bound to the executor of the request that opened it,
// which may belong to another thread's io_context. Before a request uses it, its descriptor
// is moved into a socket made on the caller's executor (under a TLS stream too: the SSL
// state lives in the stream, not in the socket), so its waits and completions run where the
// request runs. The pool hands each connection to one request at a time.
void rebind(Conn& c, const asio::any_io_executor& ex) {
  tcp::socket& old = c.socket();
  // Taken back by a request of the thread that opened it: nothing to move.
  const void* loop = loopOf(ex);
  if (c.loop == loop) return;
  error_code ec;
  auto protocol = old.local_endpoint(ec).protocol();
  if (ec) return;
  auto fd = old.release(ec);
  if (ec) return;
  tcp::socket fresh(ex);
  fresh.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  if (c.tls) c.tls->stream().next_layer() = std::move(fresh);
  else c.plain->stream() = std::move(fresh);
  c.loop = loop;
}

class Response;

// The body as the client connection delivers it, transfer coding removed.
class RawBody final : public BodyReader {
 public:
  explicit RawBody(Response& r) : r_(r) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override;

 private:
  Response& r_;
};

// The request body as the connection reads it, noting whether it was read at all: a body
// left untouched can be sent again whole.
class TouchedBody final : public BodyReader {
 public:
  explicit TouchedBody(BodyReader& inner) : inner_(inner) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    touched = true;
    return inner_.read(buf, ec);
  }
  bool touched = false;

 private:
  BodyReader& inner_;
};

// The error of a compressed body that cannot be inflated.
error_code gzipError() { return boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence); }

// A gzip body inflated as it is read; several members in a row are read as one stream.
class GzipBody final : public BodyReader {
 public:
  explicit GzipBody(BodyReader& src) : src_(src), in_(kGzipInput) {
    // 16 + window bits: gzip wrapper only.
    inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~GzipBody() override { inflateEnd(&z_); }
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override;
  // Output can be produced without reading the upstream.
  bool ready() const { return outputPending_ || (memberEnded_ && z_.avail_in > 0); }
  // The compressed stream was read to its regular end.
  bool ended() const { return ended_; }

 private:
  BodyReader& src_;
  std::vector<char> in_;
  z_stream z_{};
  bool srcEnded_ = false;
  bool inMember_ = false;
  bool memberEnded_ = false;
  bool outputPending_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

class Response final : public ClientResponse {
 public:
  Response(std::shared_ptr<Pool> pool, std::string key, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), key_(std::move(key)), conn_(std::move(conn)), raw_(*this) {}
  ~Response() override { close(); }

  BodyReader& body() override {
    if (gzip_) return *gzip_;
    return raw_;
  }
  const Headers& trailers() const override { return trailers_; }
  bool readable() override {
    if (!conn_ || done_) return true;
    if (gzip_ && gzip_->ready()) return true;
    return conn_->with([](auto& c) { return c.bodyEnded() || c.readyBytes() > 0; });
  }
  void close() override {
    if (!conn_) return;
    // An inflated body is whole only once the compressed stream ended where it should.
    if (gzip_ && !gzip_->ended()) failed_ = true;
    if (release()) return;
    conn_->close();
    conn_.reset();
    pool_->dropped(key_);
  }

  SpliceEnd* restOfBody(asio::const_buffer& buffered, std::int64_t& inSocket) override {
    if (!conn_ || !conn_->plain || done_ || gzip_) return nullptr;
    std::int64_t rest = conn_->plain->restOfBody(buffered);
    if (rest < 0) return nullptr;
    inSocket = rest;
    spliceFrom_.emplace(conn_->plain->stream());
    return &*spliceFrom_;
  }
  void restMoved(bool whole) override {
    if (!conn_) return;
    conn_->plain->restMoved();
    if (!whole) {
      failed_ = true;
      done_ = true;
      close();
      return;
    }
    // Exactly the body was taken, so the connection may carry the next request.
    finish();
  }

  asio::awaitable<Result<void>> writeRequest(const OutgoingRequest& out) {
    auto written = co_await conn_->with([&](auto& c) { return c.writeRequest(out); });
    if (!written) failed_ = true;
    co_return written;
  }
  // Reads the final response head. `stale` is set when the upstream ended the connection
  // before sending a byte.
  asio::awaitable<Result<void>> readHead(bool headRequest, bool& stale);
  void inflateBody() { gzip_.emplace(raw_); }
  // The body has been read to its end: the connection goes back to the pool at once, while
  // the caller still hands the last bytes on, so that the next request can have it; a
  // compressed body waits for close(), as what it holds may still fail to inflate.
  void finish() {
    done_ = true;
    trailers_ = std::move(conn_->with([](auto& c) -> Headers& { return c.head().trailers; }));
    if (!gzip_) release();
  }
  // Pools the connection when it can carry another request: nothing unasked came after
  // the answer.
  bool release() {
    if (!conn_ || !done_ || failed_ || !keepAlive_) return false;
    if (conn_->with([](auto& c) { return c.buffered(); }) != 0) return false;
    pool_->put(key_, std::move(conn_));
    return true;
  }

 private:
  friend class RawBody;
  std::shared_ptr<Pool> pool_;
  std::string key_;
  std::unique_ptr<Conn> conn_;
  RawBody raw_;
  std::optional<GzipBody> gzip_;
  std::optional<SocketEnd<tcp::socket>> spliceFrom_;
  Headers trailers_;
  bool done_ = false;
  bool failed_ = false;
  bool keepAlive_ = false;
};

asio::awaitable<Result<void>> Response::readHead(bool headRequest, bool& stale) {
  stale = false;
  auto read = co_await conn_->with([&](auto& c) { return c.readResponse(headRequest, headers); });
  if (!read) {
    failed_ = true;
    auto [ec, begun] = conn_->with([](auto& c) { return std::pair(c.readFailure(), c.answerBegun()); });
    stale = !begun && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                       ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated);
    co_return Error{answerErrorText(ec)};
  }
  const ResponseHead& head = conn_->with([](auto& c) -> const ResponseHead& { return c.head(); });
  status = head.status;
  for (auto v : headers.values("Trailer")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = trimBlanks(rest.substr(0, comma));
      if (!item.empty()) trailerNames.push_back(canonicalHeaderKey(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  keepAlive_ = head.keepAlive;
  if (head.noBody) finish();
  co_return Result<void>();
}

asio::awaitable<std::size_t> RawBody::read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  auto& r = r_;
  if (r.done_ || !r.conn_) {
    ec = r.failed_ ? error_code(http::error::partial_message) : error_code(asio::error::eof);
    co_return 0;
  }
  if (buf.size() == 0) co_return 0;
  std::size_t n = co_await r.conn_->with([&](auto& c) { return c.body().read(buf, ec); });
  if (ec == asio::error::eof) {
    r.finish();
  } else if (ec) {
    r.failed_ = true;
    r.done_ = true;
  } else if (r.conn_->with([](auto& c) { return c.bodyEnded(); })) {
    // The last bytes: the connection is free before they are handed on.
    r.finish();
  }
  co_return n;
}

asio::awaitable<std::size_t> GzipBody::read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (failed_) {
    ec = gzipError();
    co_return 0;
  }
  if (ended_) {
    ec = asio::error::eof;
    co_return 0;
  }
  if (buf.size() == 0) co_return 0;
  for (;;) {
    if (z_.avail_in == 0 && !outputPending_) {
      if (srcEnded_) {
        // A member cut short is an error; the end between members is the regular end.
        if (inMember_) {
          failed_ = true;
          ec = http::error::partial_message;
        } else {
          ended_ = true;
          ec = asio::error::eof;
        }
        co_return 0;
      }
      error_code rec;
      std::size_t n = co_await src_.read(asio::buffer(in_.data(), in_.size()), rec);
      if (rec == asio::error::eof) {
        srcEnded_ = true;
        continue;
      }
      if (rec) {
        failed_ = true;
        ec = rec;
        co_return 0;
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(n);
    }
    if (memberEnded_ && z_.avail_in > 0) {
      inflateReset(&z_);
      memberEnded_ = false;
    }
    if (z_.avail_in > 0) inMember_ = true;
    z_.next_out = static_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    std::size_t room = z_.avail_out;
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t produced = room - z_.avail_out;
    outputPending_ = z_.avail_out == 0 && rc == Z_OK;
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
      inMember_ = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      ec = gzipError();
      co_return 0;
    }
    if (produced > 0) co_return produced;
  }
}

// ---- the transport ----------------------------------------------------------------------

class TransportImpl final : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  TransportImpl(std::optional<ProxyConfig> proxy, std::chrono::milliseconds connectLimit, std::chrono::seconds keepAlive,
                std::shared_ptr<asio::ssl::context> tls)
      : proxy_(std::move(proxy)), connectLimit_(connectLimit), keepAlive_(keepAlive), tls_(std::move(tls)),
        pool_(std::make_shared<Pool>()) {
    if (tls_) sessions_.emplace(*tls_);
  }

  asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTrip(ClientRequest& req) override;

 private:
  const ProxyConfig& proxy() {
    // The environment is read when the first request needs it.
    std::call_once(proxyOnce_, [this] {
      if (!proxy_) proxy_ = ProxyConfig::fromEnvironment();
    });
    return *proxy_;
  }
  asio::awaitable<Result<std::unique_ptr<Conn>>> dial(const std::string& host, const std::string& port,
                                                      const std::string& serverName, bool viaProxy);
  // An idle connection, or else whichever comes first of one handed back by another request
  // and one dialled for this request (see Pool). A dial that loses the race still completes
  // and gives its connection to the pool.
  asio::awaitable<Result<std::unique_ptr<Conn>>> acquire(const std::string& key, const std::string& host,
                                                         const std::string& port, const std::string& serverName,
                                                         bool viaProxy, bool& reused);

  std::once_flag proxyOnce_;
  std::optional<ProxyConfig> proxy_;
  std::chrono::milliseconds connectLimit_;
  std::chrono::seconds keepAlive_;
  std::shared_ptr<asio::ssl::context> tls_;
  // Handshakes toward the same daemon are resumed from the last session it issued.
  std::optional<TlsSessionCache> sessions_;
  std::shared_ptr<Pool> pool_;
};

asio::awaitable<Result<std::unique_ptr<Conn>>> TransportImpl::dial(const std::string& host, const std::string& port,
                                                                   const std::string& serverName, bool viaProxy) {
  auto socket = co_await connectTcp(host, port, connectLimit_);
  if (!socket) co_return Error{(viaProxy ? "proxyconnect tcp: " : "") + socket.error().text};
  if (keepAlive_.count() > 0) {
    // Probes find a daemon that vanished without closing; failures here are harmless.
    error_code ignored;
    socket->set_option(asio::socket_base::keep_alive(true), ignored);
    int secs = static_cast<int>(keepAlive_.count());
    ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  auto conn = std::make_unique<Conn>();
  conn->loop = loopOf(socket->get_executor());
  if (!tls_) {
    conn->plain.emplace(std::move(*socket));
    co_return std::move(conn);
  }
  // The shared context is only read: name and address checks go on this connection's SSL.
  conn->tls.emplace(TlsStream(std::move(*socket), *tls_));
  auto ok = co_await handshakeTls(conn->tls->stream(), serverName, &*sessions_, joinHostPort(serverName, port));
  if (!ok) co_return ok.error();
  co_return std::move(conn);
}

asio::awaitable<Result<std::unique_ptr<Conn>>> TransportImpl::acquire(const std::string& key, const std::string& host,
                                                                      const std::string& port,
                                                                      const std::string& serverName, bool viaProxy,
                                                                      bool& reused) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  auto startDial = [&] {
    asio::co_spawn(
        ex,
        [self = shared_from_this(), key, host, port, serverName, viaProxy, w]() -> asio::awaitable<void> {
          auto r = co_await self->dial(host, port, serverName, viaProxy);
          self->pool_->dialled(key, w, std::move(r));
        },
        asio::detached);
  };
  auto taken = pool_->take(key, w);
  if (taken == Pool::Taken::DialNow) startDial();
  if (taken == Pool::Taken::Wait) w->timer.expires_after(kHandBackWait);
  // A delivery sets `served` under the lock before it cancels the timer on this thread, so
  // a delivery either shows here or ends the wait that follows.
  while (taken != Pool::Taken::Idle && !pool_->served(*w)) {
    auto [ec] = co_await w->timer.async_wait(kUse);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      if (pool_->abandon(key, w)) co_return Error{"dial tcp " + joinHostPort(host, port) + ": operation was canceled"};
      break;
    }
    if (ec || w->dialling) continue;
    switch (pool_->afterWait(key, *w)) {
      case Pool::AfterWait::Served:
        break;
      case Pool::AfterWait::Dial:
        w->timer.expires_at(asio::steady_timer::time_point::max());
        startDial();
        break;
      case Pool::AfterWait::WaitMore:
        w->timer.expires_after(kHandBackWait);
        break;
    }
  }
  if (w->error) co_return std::move(*w->error);
  reused = !w->conn->fresh;
  w->conn->fresh = false;
  co_return std::move(w->conn);
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>>> TransportImpl::roundTrip(ClientRequest& req) {
  std::string_view want = tls_ ? "https" : "http";
  if (req.url.scheme != want) co_return Error{"unsupported protocol scheme \"" + req.url.scheme + "\""};
  std::string hostname = req.url.hostname();
  if (hostname.empty()) co_return Error{"http: no Host in request URL"};
  std::string port = req.url.port();
  if (port.empty()) port = tls_ ? "443" : "80";

  const Url* via = nullptr;
  if (!tls_ && !proxy().direct()) {
    auto chosen = proxy().proxyFor(joinHostPort(toLower(hostname), port));
    if (!chosen) co_return chosen.error();
    via = *chosen;
  }
  std::string dialHost = hostname;
  std::string dialPort = port;
  if (via != nullptr) {
    dialHost = via->hostname();
    dialPort = via->port().empty() ? "80" : via->port();
  }
  std::string key = (via ? std::string("proxy ") : std::string(want) + " ") + joinHostPort(dialHost, dialPort);

  // The transport asks for gzip itself only where the caller expressed no wish and a
  // compressed answer cannot confuse a range or a HEAD.
  bool askedGzip = !req.headers.has("Accept-Encoding") && !req.headers.has("Range") && req.method != "HEAD";
  if (askedGzip) req.headers.set("Accept-Encoding", "gzip");
  if (via != nullptr && (via->hasUserinfo || !via->username.empty())) {
    std::string cred = via->username + ":" + via->password;
    req.headers.set("Proxy-Authorization", "Basic " + base64Encode(cred));
  }

  std::string path = escapePath(req.url.path);
  if (path.empty()) path = "/";
  std::string target = via != nullptr ? "http://" + req.url.host + path : path;
  OutgoingRequest out;
  out.method = req.method;
  out.target = target;
  out.rawQuery = req.url.rawQuery;
  out.host = req.host.empty() ? std::string_view(req.url.host) : std::string_view(req.host);
  out.chunked = req.contentLength < 0;
  out.contentLength = req.contentLength < 0 ? 0 : req.contentLength;
  out.headers = &req.headers;
  out.bodyPiece = kBodyWriteBuffer;
  std::optional<TouchedBody> body;
  if (req.body != nullptr) out.body = &body.emplace(*req.body);
  bool headRequest = req.method == "HEAD";

  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto acquired = co_await acquire(key, dialHost, dialPort, hostname, via != nullptr, reused);
    if (!acquired) co_return acquired.error();
    auto conn = std::move(*acquired);
    rebind(*conn, ex);
    auto resp = std::make_unique<Response>(pool_, key, std::move(conn));
    auto written = co_await resp->writeRequest(out);
    bool bodyTouched = body && body->touched;
    // A kept connection that turns out dead before any byte of the answer came back (the
    // upstream ended it while idle, and its close crossed the request): the request is sent
    // once more on a new connection, whatever its method, when it can be sent whole again,
    // that is when nothing of its body has been read.
    if (!written) {
      if (reused && attempt == 0 && !bodyTouched) continue;
      co_return written.error();
    }
    bool stale = false;
    auto read = co_await resp->readHead(headRequest, stale);
    if (!read) {
      if (reused && attempt == 0 && stale && !bodyTouched) continue;
      co_return read.error();
    }
    if (askedGzip && equalsFold(resp->headers.get("Content-Encoding"), "gzip") && !headRequest) {
      resp->headers.del("Content-Encoding");
      resp->headers.del("Content-Length");
      resp->inflateBody();
    }
    co_return std::unique_ptr<ClientResponse>(std::move(resp));
  }
}

}  // namespace

ProxyConfig::ProxyConfig(std::string_view httpProxy, std::string_view noProxy) {
  httpProxy = trimBlanks(httpProxy);
  if (!httpProxy.empty()) {
    auto u = parseUrl(httpProxy);
    if (!u || u->scheme.empty() || u->host.empty()) {
      // "proxy.local:3128" is taken as an http proxy.
      auto withScheme = parseUrl("http://" + std::string(httpProxy));
      if (withScheme) u = std::move(withScheme);
    }
    if (!u) {
      proxyError_ = "invalid proxy address \"" + std::string(httpProxy) + "\": " + u.error().text;
    } else if (u->scheme != "http") {
      proxyError_ = "proxy: unknown scheme: " + u->scheme;
    } else {
      proxy_ = std::move(*u);
    }
  }

  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string p = toLower(trimBlanks(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      rules_.assign(1, Rule{Rule::Kind::Any, "", "", false});
      return;
    }
    if (validCidr(p)) {
      rules_.push_back(Rule{Rule::Kind::Cidr, p, "", false});
      continue;
    }
    std::string host = p;
    std::string port;
    if (auto hp = splitAddress(p)) {
      host = hp->first;
      port = hp->second;
    }
    if (parseIp(host)) {
      rules_.push_back(Rule{Rule::Kind::Ip, host, port, false});
      continue;
    }
    if (host.empty()) continue;
    // "*.x" and ".x": subdomains only; "x": x itself and its subdomains.
    if (host.starts_with("*.")) host = host.substr(1);
    bool matchHost = host.front() != '.';
    if (matchHost) host = "." + host;
    rules_.push_back(Rule{Rule::Kind::Domain, host, port, matchHost});
  }
}

ProxyConfig ProxyConfig::fromEnvironment() {
  auto env = [](const char* a, const char* b) -> std::string {
    if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
    if (const char* v = std::getenv(b); v != nullptr) return v;
    return "";
  };
  return ProxyConfig(env("HTTP_PROXY", "http_proxy"), env("NO_PROXY", "no_proxy"));
}

bool ProxyConfig::useProxy(std::string_view hostport) const {
  if (hostport.empty()) return true;
  auto hp = splitAddress(hostport);
  if (!hp) return false;
  std::string host = toLower(trimBlanks(hp->first));
  const std::string& port = hp->second;
  if (host == "localhost") return false;
  auto ip = parseIp(host);
  if (ip && ip->is_loopback()) return false;
  for (const auto& rule : rules_) {
    switch (rule.kind) {
      case Rule::Kind::Any:
        return false;
      case Rule::Kind::Cidr:
        if (ip && cidrContains(rule.host, *ip)) return false;
        break;
      case Rule::Kind::Ip:
        if (ip && parseIp(rule.host) == ip && (rule.port.empty() || rule.port == port)) return false;
        break;
      case Rule::Kind::Domain:
        if ((host.ends_with(rule.host) || (rule.matchHost && host == rule.host.substr(1))) &&
            (rule.port.empty() || rule.port == port)) {
          return false;
        }
        break;
    }
  }
  return true;
}

Result<const Url*> ProxyConfig::proxyFor(std::string_view hostport) const {
  if (!proxy_ && proxyError_.empty()) return static_cast<const Url*>(nullptr);
  if (!useProxy(hostport)) return static_cast<const Url*>(nullptr);
  if (!proxyError_.empty()) return Error{proxyError_};
  return &*proxy_;
}

std::string answerErrorText(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  if (ec == gzipError()) return "gzip: invalid compressed data";
  return "read: " + errorText(ec);
}

std::shared_ptr<Transport> defaultTransport() {
  static const std::shared_ptr<Transport> transport =
      std::make_shared<TransportImpl>(std::nullopt, std::chrono::seconds(30), std::chrono::seconds(30), nullptr);
  return transport;
}

std::shared_ptr<Transport> newTLSTransport(std::shared_ptr<boost::asio::ssl::context> tls) {
  return std::make_shared<TransportImpl>(ProxyConfig(), std::chrono::milliseconds::zero(), std::chrono::seconds::zero(),
                                         std::move(tls));
}

std::shared_ptr<Transport> newPlainTransport(ProxyConfig proxy, std::chrono::milliseconds connectLimit,
                                             std::chrono::seconds keepAlive) {
  return std::make_shared<TransportImpl>(std::move(proxy), connectLimit, keepAlive, nullptr);
}

}  // namespace kestrane::net
