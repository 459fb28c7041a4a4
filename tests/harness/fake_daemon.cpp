// The scripted fake daemon: a listener thread, one thread per accepted connection, and a
// small blocking HTTP/1.1 request reader over plain sockets.

#include "harness/fake_daemon.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Runs scripted connections against a server under test and keeps a copy of the requests it reads.
// A factory opens the listening socket and start() launches acceptLoop, which gives an accepted
// connection its own thread, FakeConn and copy of the script. FakeConn moves socket or TLS bytes
// through fill() into buf_, and its read methods take from that buffer, so bytes past one request
// stay for the next read. Parsed requests go to FakeDaemon::record. Connection threads, the
// acceptor and the test share the daemon's state under mu_, with cv_ announcing new requests and
// ended connections. stop() has to finish before the TLS context is freed.
bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off: a
// deadline 1500 microseconds away gives 1.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

std::vector<std::string> FakeRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

bool FakeRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Works on head, which keeps its final blank line. For "GET / HTTP/1.1\r\nHost: x\r\n\r\n" the
// request line is cut off first, "Host: x" is collected, and the next search finds "\r\n" at
// offset 0, which ends the loop.
std::vector<std::string> FakeRequest::headerLines() const {
  std::vector<std::string> out;
  std::string_view h = head;
  auto eol = h.find("\r\n");
  if (eol == std::string_view::npos) return out;
  h.remove_prefix(eol + 2);
  while (!h.empty()) {
    eol = h.find("\r\n");
    if (eol == std::string_view::npos || eol == 0) break;
    out.emplace_back(h.substr(0, eol));
    h.remove_prefix(eol + 2);
  }
  return out;
}

// ---- FakeConn ----

bool FakeConn::fill(Clock::time_point deadline) {
  // Once peerClosed_ is set it stays set, so later reads fail at once instead of touching the
  // socket again.
  if (fd_ < 0 || peerClosed_) return false;
  for (;;) {
    if (ssl_ != nullptr) {
      // Records TLS holds already need no wait on the socket.
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        // A timeout returns false without setting peerClosed_; waitPeerClosed relies on that
        // difference.
        if (n <= 0) return false;
      }
      // 16384 bytes is the largest plaintext a TLS record carries, so one read can take a whole
      // record.
      char tmp[16384];
      int got = SSL_read(ssl_, tmp, sizeof tmp);
      if (got <= 0) {
        ERR_clear_error();
        peerClosed_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(got));
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    // An interrupted poll starts over with the time left recomputed from the deadline, so signals
    // do not lengthen the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char tmp[65536];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      peerClosed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(got));
    return true;
  }
}

// One deadline covers head and body together. Bytes leave buf_ only after the whole request has
// been parsed, so a nullopt return records nothing and leaves what had arrived for readSome or the
// other readers.
std::optional<FakeRequest> FakeConn::readRequest(ms timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  FakeRequest req;
  req.head = buf_.substr(0, headEnd + 4);
  std::string_view h = req.head;
  auto eol = h.find("\r\n");
  std::string_view line = h.substr(0, eol);
  // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a
  // b". With a single space both searches find the same position and the line is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  for (const auto& l : req.headerLines()) {
    auto colon = l.find(':');
    if (colon == std::string::npos) return std::nullopt;
    req.headers.emplace_back(l.substr(0, colon), std::string(trim(std::string_view(l).substr(colon + 1))));
  }

  // From here pos is the offset in buf_ of the next unread framing byte. Offsets are used rather
  // than views because fill() may reallocate buf_.
  std::size_t pos = headEnd + 4;
  // Makes sure buf_ holds at least `need` bytes from the start.
  auto want = [&](std::size_t need) {
    while (buf_.size() < need)
      if (!fill(deadline)) return false;
    return true;
  };
  // Chunked coding is tested before Content-Length and wins when both are present. The substring
  // search also accepts a list such as "gzip, chunked".
  if (lower(req.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    req.chunked = true;
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n", pos)) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      std::string sizeLine = buf_.substr(pos, le - pos);
      std::size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
      pos = le + 2;
      if (size == 0) {
        // Trailer fields up to the blank line.
        for (;;) {
          while ((le = buf_.find("\r\n", pos)) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
          std::string_view tl = std::string_view(buf_).substr(pos, le - pos);
          pos = le + 2;
          if (tl.empty()) break;
          auto colon = tl.find(':');
          if (colon != std::string_view::npos)
            req.trailers.emplace_back(std::string(tl.substr(0, colon)), std::string(trim(tl.substr(colon + 1))));
        }
        break;
      }
      // The 2 is the CRLF after the chunk data. For "5\r\nhello\r\n0\r\n\r\n", counted from the
      // body's start, pos is 3 after the size line and 10 after the chunk, then 13 after the zero
      // size and 15 after the blank line.
      if (!want(pos + size + 2)) return std::nullopt;
      req.body.append(buf_, pos, size);
      pos += size + 2;
    }
  } else if (req.hasHeader("Content-Length")) {
    std::size_t len = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    if (!want(pos + len)) return std::nullopt;
    req.body = buf_.substr(pos, len);
    pos += len;
  }
  // pos now stands just past the request, so raw gets head, chunk sizes and trailers as received,
  // and the erase leaves the start of a following request in buf_.
  req.raw = buf_.substr(0, pos);
  buf_.erase(0, pos);
  daemon_->record(req);
  return req;
}

// Loops because one write may take only part of the bytes. False can therefore come after some of
// them have already gone out.
bool FakeConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so each call is capped at 1 MiB and the loop sends the
      // rest.
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    // SSL_write has no such flag, which is why tls() ignores the signal.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FakeConn::sendSlowly(std::string_view bytes, ms pause, std::size_t piece) {
  // A piece of 0 would never shorten bytes, and the loop would not end.
  if (piece == 0) piece = 1;
  while (!bytes.empty()) {
    std::size_t n = std::min(piece, bytes.size());
    if (!send(bytes.substr(0, n))) return false;
    bytes.remove_prefix(n);
    // No pause follows the last piece: 5 bytes in pieces of 2 go out as 2, 2 and 1 with two
    // pauses.
    if (!bytes.empty()) std::this_thread::sleep_for(pause);
  }
  return true;
}

void FakeConn::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Runs on the connection's thread before the script and blocks until the handshake ends. After a
// failure ssl_ may still be set; close() frees it.
bool FakeConn::acceptTls() {
  SSL_CTX* ctx = daemon_->tlsCtx_;
  if (ctx == nullptr) return true;
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool FakeConn::sendCloseNotify() {
  if (ssl_ == nullptr || fd_ < 0) return false;
  // 0 says ours went out and the peer's has not come, which is not waited for.
  bool sent = SSL_shutdown(ssl_) >= 0;
  ERR_clear_error();
  return sent;
}

bool FakeConn::sendSessionTicket() {
  if (ssl_ == nullptr || fd_ < 0) return false;
  // The ticket is queued, and written by the next handshake step.
  bool sent = SSL_new_session_ticket(ssl_) == 1 && SSL_do_handshake(ssl_) == 1;
  ERR_clear_error();
  return sent;
}

// May be called by the script and again by the connection thread, since the second call finds ssl_
// null and fd_ at -1. SSL_free sends no close_notify, so a TLS peer sees one only if the script
// called sendCloseNotify.
void FakeConn::close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ < 0) return;
  {
    // The descriptor leaves liveFds_ before it is closed. Otherwise the system could reuse its
    // number and stop() would shut down an unrelated socket.
    std::lock_guard lock(daemon_->mu_);
    auto& live = daemon_->liveFds_;
    live.erase(std::remove(live.begin(), live.end(), fd_), live.end());
  }
  ::close(fd_);
  fd_ = -1;
}

std::string FakeConn::readSome(ms timeout) {
  // Buffered bytes are returned at once, without waiting or looking at the socket.
  if (buf_.empty()) fill(Clock::now() + timeout);
  std::string out;
  out.swap(buf_);
  return out;
}

std::string FakeConn::readExactly(std::size_t n, ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (buf_.size() < n)
    if (!fill(deadline)) break;
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

std::string FakeConn::readUntilClose(ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string out;
  out.swap(buf_);
  return out;
}

bool FakeConn::waitPeerClosed(ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (!peerClosed_) {
    // A successful fill only adds to buf_ and the wait goes on. A failed one means timeout unless
    // it also set peerClosed_.
    if (!fill(deadline) && !peerClosed_) return false;
  }
  return true;
}

// ---- FakeDaemon ----

std::unique_ptr<FakeDaemon> FakeDaemon::unixSocket(const std::string& path, Script script) {
  std::unique_ptr<FakeDaemon> d(new FakeDaemon());
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, because the copy below includes the terminating
  // NUL.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  d->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d->listenFd_ < 0 || ::bind(d->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(d->listenFd_, 128) != 0)
    throw std::runtime_error("fake daemon: cannot listen on " + path + ": " + std::strerror(errno));
  // Set only once the socket is listening, because stop() removes the file at path_ whenever it is
  // not empty.
  d->path_ = path;
  d->start(std::move(script));
  return d;
}

std::unique_ptr<FakeDaemon> FakeDaemon::tcp(Script script, int port) {
  std::unique_ptr<FakeDaemon> d(new FakeDaemon());
  d->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(d->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(d->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(d->listenFd_, 128) != 0)
    throw std::runtime_error(std::string("fake daemon: cannot listen on tcp: ") + std::strerror(errno));
  // With port 0 the system picks the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(d->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  d->port_ = ntohs(addr.sin_port);
  d->start(std::move(script));
  return d;
}

std::unique_ptr<FakeDaemon> FakeDaemon::tls(const FakeTls& tls, Script script, int port) {
  // A peer that goes away must fail the write, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.certChain.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    throw std::runtime_error("fake daemon: cannot load " + tls.certChain + " and " + tls.key);
  }
  // Without a client CA no certificate is asked for; with one, a client that presents none fails
  // the handshake.
  if (!tls.clientCa.empty()) {
    SSL_CTX_load_verify_locations(ctx, tls.clientCa.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Sessions of verified clients may only be resumed within a named context.
  static const unsigned char kContext[] = "fake-daemon";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  if (tls.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (!tls.groups.empty() && SSL_CTX_set1_groups_list(ctx, tls.groups.c_str()) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    throw std::runtime_error("fake daemon: unknown groups " + tls.groups);
  }
  // The daemon is made, and the context handed over, before the listener starts.
  std::unique_ptr<FakeDaemon> d;
  try {
    d = tcp(nullptr, port);
  } catch (...) {
    SSL_CTX_free(ctx);
    throw;
  }
  {
    // acceptLoop copies script_ under this same lock, so a connection that gets this script also
    // finds tlsCtx_ set.
    std::lock_guard lock(d->mu_);
    d->tlsCtx_ = ctx;
    d->script_ = std::move(script);
  }
  return d;
}

FakeDaemon::~FakeDaemon() {
  // Joins the connection threads first, since acceptTls reads the context from them.
  stop();
  if (tlsCtx_ != nullptr) SSL_CTX_free(tlsCtx_);
}

std::string FakeDaemon::endpoint() const {
  if (!path_.empty()) return "unix://" + path_;
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

void FakeDaemon::start(Script script) {
  // No lock is needed here because the acceptor thread does not exist yet. The pipe must be open
  // before that thread starts, as it polls the read end.
  script_ = std::move(script);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake daemon: pipe failed");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void FakeDaemon::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void FakeDaemon::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is tested before the listener, so a connection arriving together with stop()
    // is not accepted.
    if (n < 0 || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held to the end of the iteration, so the counters, liveFds_ and threads_ change together as
    // stop() and the new thread see them.
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    ++open_;
    liveFds_.push_back(fd);
    // The connection keeps its own copy, so setScript changes later connections and leaves running
    // ones alone.
    Script script = script_;
    threads_.emplace_back([this, fd, script = std::move(script)] {
      FakeConn conn(this, fd);
      if (script && conn.acceptTls()) script(conn);
      // The socket is closed before open_ drops, so waitOpen(0) returning true means the peers'
      // connections have been closed on this side. The decrement takes mu_ so that a waiter cannot
      // miss it between its check and its sleep.
      conn.close();
      {
        std::lock_guard inner(mu_);
        --open_;
      }
      cv_.notify_all();
    });
  }
}

void FakeDaemon::record(const FakeRequest& req) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();
}

std::vector<FakeRequest> FakeDaemon::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The record is never emptied, so n counts from the daemon's start, not from this call.
bool FakeDaemon::waitRequests(std::size_t n, ms timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeDaemon::waitOpen(int n, ms timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_.load() == n; });
}

void FakeDaemon::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (wakePipe_[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto r = ::write(wakePipe_[1], &c, 1);
    }
  }
  // The acceptor must be gone before the listener it polls is closed, and before threads_ is
  // taken, so that no connection is added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  {
    std::lock_guard lock(mu_);
    // Wake scripts blocked in a read; they see end of stream and finish.
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, because the ending threads need it in close() and to lower open_.
  for (auto& t : threads) t.join();
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

FakeDaemon::Script FakeDaemon::respond(std::string bytes) {
  // Nothing is sent when no full request arrives. The close comes from the connection thread once
  // this returns.
  return [bytes = std::move(bytes)](FakeConn& c) {
    if (c.readRequest()) c.send(bytes);
  };
}

}  // namespace harness
