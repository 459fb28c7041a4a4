// The HTTP client transport: client connections to upstream servers kept alive in a pool
// held per event loop, requests sent through an HTTP proxy when the environment names one,
// and gzip bodies inflated on the way. The exchange itself is the client connection's.

#include "net/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "net/base64.hpp"
#include "net/client_conn.hpp"
#include "net/delayed_call.hpp"
#include "net/recycle.hpp"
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
  std::chrono::steady_clock::time_point idleSince;  // when it was last put back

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
    return detail::idleSocketClean(plain->stream());
  }
  // f on the client connection, whichever kind it is.
  template <class F>
  decltype(auto) with(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
};

// How long a connection above the idle bound may stay idle before it is closed. Under load
// every connection comes back to work within a fraction of this, so closing the surplus at
// once would only make the next requests dial; once the load is over, what is left over
// the bound goes after this delay.
constexpr auto kSurplusGrace = std::chrono::milliseconds(100);

class Pool;

// The idle connections of one event loop, by upstream key. Its lock is taken by requests
// of its own loop and, only when they find nothing at home, by those of another loop, so
// it is hardly ever contended and its cache line stays with its loop.
struct Shard final : DelayedCall {
  struct List {
    std::string key;
    std::vector<std::unique_ptr<Conn>> conns;  // oldest first
  };
  Shard(Pool& p, const void* l) : pool(p), loop(l) {}
  ~Shard() override { disarm(); }

  List& list(const std::string& key) {
    for (auto& l : lists) {
      if (l.key == key) return l;
    }
    return lists.emplace_back(List{key, {}});
  }
  // The most recently used connection of the key that is still usable.
  std::unique_ptr<Conn> takeLocked(const std::string& key) {
    for (auto& l : lists) {
      if (l.key != key) continue;
      while (!l.conns.empty()) {
        auto c = std::move(l.conns.back());
        l.conns.pop_back();
        if (c->alive()) return c;
        c->close();
      }
    }
    return nullptr;
  }
  // Closes this loop's oldest idle connections that have waited kSurplusGrace while the
  // transport holds more than kMaxIdlePerHost idle for their key; comes back later for
  // those still too young.
  void fire() override;

  Pool& pool;
  const void* loop;
  std::mutex mu;
  std::vector<List> lists;  // guarded by mu
  asio::any_io_executor executor;  // of the last connection put here, for the trim
};

// Idle connections by upstream key, kept per event loop: a request takes a connection that
// its own loop put back, else one from another loop, else it dials. The bound of
// kMaxIdlePerHost idle connections per key holds for the transport as a whole; while
// requests keep coming, connections over it stay for kSurplusGrace, so that a connection
// that is put back between two requests is not closed only for the next one to dial.
class Pool {
 public:
  Pool() : id_(nextId()) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still usable, or null.
  std::unique_ptr<Conn> take(const std::string& key, const void* loop) {
    Shard& own = shard(loop);
    {
      std::lock_guard lock(own.mu);
      if (auto c = own.takeLocked(key)) return c;
    }
    for (std::size_t i = 0, n = shardCount(); i < n; ++i) {
      Shard& other = shardAt(i);
      if (&other == &own) continue;
      std::lock_guard lock(other.mu);
      if (auto c = other.takeLocked(key)) return c;
    }
    return nullptr;
  }
  // A request is done with its connection, which can carry another; called on the
  // connection's loop.
  void put(const std::string& key, std::unique_ptr<Conn> c) {
    Shard& own = shard(c->loop);
    c->idleSince = std::chrono::steady_clock::now();
    bool over;
    {
      std::lock_guard lock(own.mu);
      auto& l = own.list(key);
      l.conns.push_back(std::move(c));
      if (!own.executor) own.executor = l.conns.back()->socket().get_executor();
      over = l.conns.size() > kMaxIdlePerHost;
    }
    // The bound is checked across loops only when this loop may be over it by itself or
    // when it has no trim pending: counting takes every loop's lock.
    if (own.armed()) return;
    if (over || idleCount(key) > kMaxIdlePerHost) own.arm(own.executor, kSurplusGrace);
  }
  // Idle connections of the key, every loop's.
  std::size_t idleCount(const std::string& key) {
    std::size_t total = 0;
    for (std::size_t i = 0, n = shardCount(); i < n; ++i) {
      Shard& s = shardAt(i);
      std::lock_guard lock(s.mu);
      for (auto& l : s.lists) {
        if (l.key == key) total += l.conns.size();
      }
    }
    return total;
  }
  // Serialises trims, so that two loops never both close what only one of them should.
  std::mutex trimMu;

 private:
  static std::uint64_t nextId() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
  }
  // This loop's shard, found without a lock on the way most requests take.
  Shard& shard(const void* loop) {
    struct Last {
      std::uint64_t pool = 0;
      const void* loop = nullptr;
      Shard* shard = nullptr;
    };
    thread_local std::array<Last, 4> last;
    for (auto& l : last) {
      if (l.pool == id_ && l.loop == loop) return *l.shard;
    }
    Shard* s = nullptr;
    {
      std::lock_guard lock(shardsMu_);
      std::size_t n = shardsSeen_.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < n && s == nullptr; ++i) {
        if (shards_[i]->loop == loop) s = shards_[i].get();
      }
      if (s == nullptr && n == shards_.size()) {
        // More loops than any server runs: the last ones share a shard, whose trim may then
        // close a connection of another loop, which is harmless for an idle one.
        s = shards_[n - 1].get();
      } else if (s == nullptr) {
        shards_[n] = std::make_unique<Shard>(*this, loop);
        s = shards_[n].get();
        shardsSeen_.store(n + 1, std::memory_order_release);
      }
    }
    std::rotate(last.rbegin(), last.rbegin() + 1, last.rend());
    last[0] = Last{id_, loop, s};
    return *s;
  }
  std::size_t shardCount() const { return shardsSeen_.load(std::memory_order_acquire); }
  // Shards are only ever added, each before it is counted.
  Shard& shardAt(std::size_t i) { return *shards_[i]; }

  const std::uint64_t id_;
  std::mutex shardsMu_;
  std::array<std::unique_ptr<Shard>, 256> shards_;
  std::atomic<std::size_t> shardsSeen_{0};
};

void Shard::fire() {
  std::lock_guard trim(pool.trimMu);
  auto now = std::chrono::steady_clock::now();
  bool again = false;
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu);
    for (auto& l : lists) {
      if (!l.conns.empty()) keys.push_back(l.key);
    }
  }
  for (const auto& key : keys) {
    std::size_t total = pool.idleCount(key);
    std::vector<std::unique_ptr<Conn>> closing;
    {
      std::lock_guard lock(mu);
      auto& l = list(key);
      auto it = l.conns.begin();
      while (total > kMaxIdlePerHost && it != l.conns.end() && now - (*it)->idleSince >= kSurplusGrace) {
        closing.push_back(std::move(*it));
        ++it;
        --total;
      }
      l.conns.erase(l.conns.begin(), it);
      if (total > kMaxIdlePerHost && !l.conns.empty()) again = true;
    }
    for (auto& c : closing) c->close();
  }
  if (again) arm(executor, kSurplusGrace);
}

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

// Storage of a response object, given back to the system when not kept.
struct FreeBlock {
  void operator()(void* p) const { ::operator delete(p); }
};
using Block = std::unique_ptr<void, FreeBlock>;
using Blocks = ThreadCache<Block, 16, Response>;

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
  // One is made and ended per request: the storage is kept per thread.
  static void* operator new(std::size_t size) {
    if (size == sizeof(Response)) {
      if (Block b = Blocks::take()) return b.release();
    }
    return ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) {
    if (size == sizeof(Response)) Blocks::give(Block(p));
    else ::operator delete(p);
  }

  Response(Pool& pool, std::string key, std::unique_ptr<Conn> conn, Cancellation* cancel)
      : pool_(pool), key_(std::move(key)), conn_(std::move(conn)), raw_(*this), cancel_(cancel) {
    headers = detail::takeHeaderSet();
    if (cancel_ != nullptr) cancel_->hold(&Response::abort, this);
  }
  ~Response() override {
    close();
    detail::giveHeaderSet(std::move(headers));
  }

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
  bool readNow(asio::mutable_buffer buf, std::size_t& n, error_code& ec) override {
    if (gzip_) return false;
    if (done_ || !conn_) {
      // The end as RawBody::read would give it, without its coroutine.
      n = 0;
      ec = failed_ ? error_code(http::error::partial_message) : error_code(asio::error::eof);
      return true;
    }
    if (!conn_->with([&](auto& c) { return c.readBodyNow(buf, n, ec); })) return false;
    settle(ec);
    return true;
  }
  void close() override {
    if (!conn_) return;
    // An inflated body is whole only once the compressed stream ended where it should.
    if (gzip_ && !gzip_->ended()) failed_ = true;
    if (release()) return;
    letGo();
    conn_->close();
    conn_.reset();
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

  // The request written at once, without a coroutine, where the connection allows it (a
  // request without a body on a plain socket with room): see ClientConn::writeRequestNow.
  std::optional<Result<void>> writeRequestNow(const OutgoingRequest& out) {
    auto written = conn_->with([&](auto& c) { return c.writeRequestNow(out); });
    if (written && !*written) failed_ = true;
    return written;
  }
  // Carries on from where writeRequestNow stopped, when it was called.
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
  // After a read of the body: its end, or its failure, noted.
  void settle(const error_code& ec) {
    if (ec == asio::error::eof) {
      finish();
    } else if (ec) {
      failed_ = true;
      done_ = true;
    } else if (conn_->with([](auto& c) { return c.bodyEnded(); })) {
      // The last bytes: the connection is free before they are handed on.
      finish();
    }
  }
  // Pools the connection when it can carry another request: nothing unasked came after
  // the answer.
  bool release() {
    if (!conn_ || !done_ || failed_ || !keepAlive_) return false;
    if (conn_->with([](auto& c) { return c.buffered(); }) != 0) return false;
    // The request may still be cancelled while it hands the last bytes on; by then the
    // connection serves another.
    letGo();
    pool_.put(key_, std::move(conn_));
    return true;
  }

 private:
  friend class RawBody;
  static void abort(void* self) {
    auto& r = *static_cast<Response*>(self);
    r.failed_ = true;
    if (r.conn_) r.conn_->close();
  }
  void letGo() {
    if (cancel_ != nullptr) cancel_->hold(nullptr, nullptr);
    cancel_ = nullptr;
  }
  Pool& pool_;
  std::string key_;
  std::unique_ptr<Conn> conn_;
  RawBody raw_;
  std::optional<GzipBody> gzip_;
  std::optional<SocketEnd<tcp::socket>> spliceFrom_;
  Headers trailers_;
  Cancellation* cancel_;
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
  r.settle(ec);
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
  // An idle connection that is still usable (see Pool), or null.
  std::unique_ptr<Conn> takeIdle(const std::string& key, const asio::any_io_executor& ex, bool& reused) {
    auto c = pool_->take(key, loopOf(ex));
    // A dial that was abandoned left its connection unused.
    reused = c != nullptr && !c->fresh;
    if (c) c->fresh = false;
    return c;
  }
  // An idle connection (see Pool), or else one dialled for this request. A cancelled request
  // stops waiting for its dial, which still completes and gives its connection to the pool.
  asio::awaitable<Result<std::unique_ptr<Conn>>> acquire(const std::string& key, const std::string& host,
                                                         const std::string& port, const std::string& serverName,
                                                         bool viaProxy, Cancellation* cancel, bool& reused);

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

// A dial that a cancellation may abandon: the dial runs as a task of its own, and hands its
// connection to the pool when nobody waits for it any more.
struct DialWait {
  explicit DialWait(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // cancelled when the dial is over or the request cancelled
  bool done = false;
  bool abandoned = false;
  std::optional<Result<std::unique_ptr<Conn>>> result;
};

asio::awaitable<Result<std::unique_ptr<Conn>>> TransportImpl::acquire(const std::string& key, const std::string& host,
                                                                      const std::string& port,
                                                                      const std::string& serverName, bool viaProxy,
                                                                      Cancellation* cancel, bool& reused) {
  auto ex = co_await asio::this_coro::executor;
  auto canceled = [&] { return Error{"dial tcp " + joinHostPort(host, port) + ": operation was canceled"}; };
  if (cancel != nullptr && cancel->cancelled()) co_return canceled();
  if (auto c = takeIdle(key, ex, reused)) co_return std::move(c);
  if (cancel == nullptr) {
    auto r = co_await dial(host, port, serverName, viaProxy);
    if (r) (*r)->fresh = false;
    co_return r;
  }
  auto wait = std::make_shared<DialWait>(ex);
  asio::co_spawn(
      ex,
      [self = shared_from_this(), key, host, port, serverName, viaProxy, wait]() -> asio::awaitable<void> {
        auto r = co_await self->dial(host, port, serverName, viaProxy);
        if (wait->abandoned) {
          if (r) self->pool_->put(key, std::move(*r));
          co_return;
        }
        wait->result = std::move(r);
        wait->done = true;
        wait->timer.cancel();
      },
      asio::detached);
  cancel->hold([](void* w) { static_cast<DialWait*>(w)->timer.cancel(); }, wait.get());
  while (!wait->done && !cancel->cancelled()) co_await wait->timer.async_wait(kUse);
  cancel->hold(nullptr, nullptr);
  if (!wait->done) {
    wait->abandoned = true;
    co_return canceled();
  }
  auto r = std::move(*wait->result);
  if (r) (*r)->fresh = false;
  co_return r;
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
  // A transport speaks one scheme, so the address alone tells its connections apart; most
  // keys are then short enough to need no allocation.
  std::string key = joinHostPort(dialHost, dialPort);
  if (via != nullptr) key.insert(0, "proxy ");

  // The transport asks for gzip itself only where the caller expressed no wish and a
  // compressed answer cannot confuse a range or a HEAD.
  bool askedGzip = !req.headers.has("Accept-Encoding") && !req.headers.has("Range") && req.method != "HEAD";
  if (askedGzip) req.headers.set("Accept-Encoding", "gzip");
  if (via != nullptr && (via->hasUserinfo || !via->username.empty())) {
    std::string cred = via->username + ":" + via->password;
    req.headers.set("Proxy-Authorization", "Basic " + base64Encode(cred));
  }

  // Most paths go out as they are, and need no string of their own.
  std::string escaped;
  std::string_view target = req.url.path;
  if (via != nullptr || target.empty() || !pathEscapesUnchanged(target)) {
    escaped = escapePath(req.url.path);
    if (escaped.empty()) escaped = "/";
    if (via != nullptr) escaped.insert(0, "http://" + req.url.host);
    target = escaped;
  }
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
    // An idle connection is taken without a coroutine of its own; acquire dials.
    std::unique_ptr<Conn> conn;
    if (req.cancel == nullptr || !req.cancel->cancelled()) conn = takeIdle(key, ex, reused);
    if (!conn) {
      auto acquired = co_await acquire(key, dialHost, dialPort, hostname, via != nullptr, req.cancel, reused);
      if (!acquired) co_return acquired.error();
      conn = std::move(*acquired);
    }
    rebind(*conn, ex);
    auto resp = std::make_unique<Response>(*pool_, key, std::move(conn), req.cancel);
    auto written = resp->writeRequestNow(out);
    if (!written) written = co_await resp->writeRequest(out);
    bool bodyTouched = body && body->touched;
    // A kept connection that turns out dead before any byte of the answer came back (the
    // upstream ended it while idle, and its close crossed the request): the request is sent
    // once more on a new connection, whatever its method, when it can be sent whole again,
    // that is when nothing of its body has been read.
    bool cancelled = req.cancel != nullptr && req.cancel->cancelled();
    if (!*written) {
      if (reused && attempt == 0 && !bodyTouched && !cancelled) continue;
      co_return written->error();
    }
    bool stale = false;
    auto read = co_await resp->readHead(headRequest, stale);
    if (!read) {
      if (reused && attempt == 0 && stale && !bodyTouched && !(req.cancel != nullptr && req.cancel->cancelled())) continue;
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

void clearForReuse(ClientRequest& r) {
  r.method.clear();
  r.url.clear();
  r.host.clear();
  r.headers.clear();
  r.contentLength = 0;
  r.body = nullptr;
  r.cancel = nullptr;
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
