// Tools of the load and fault runs: many connections over poll(2), a daemon stand-in for
// many connections, the idle-cutting proxy, the samplers and the table of figures.

#include "soak/soak_kit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "harness/server_process.hpp"

namespace soak {
namespace {

struct Row {
  std::string check, figure, value;
};
// Guards rows, which record() and printReport() share, so checks may record from several threads.
std::mutex reportMu;
std::vector<Row> rows;

// Returns a connected blocking socket, or -1 with the descriptor closed again. The receive buffer
// is set before connect() because TCP settles its window scale in the handshake; rcvbuf 0 keeps
// the kernel's default. TCP_NODELAY sends small writes at once, so that waiting for
// acknowledgements does not distort measured times.
int connectLoopback(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A small receive buffer makes a reader that reads nothing hold back the sender sooner.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Works on blocking and non-blocking sockets alike: when the send buffer is full (EAGAIN) it waits
// up to 100 ms for room and tries again. There is no overall time limit, so it returns only when
// the kernel has taken all bytes or the connection fails. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the program.
bool sendAllBlocking(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The head must include its first line, since the search needs the CRLF in front of the header
// name. `has` tells a missing header from a length of 0.
std::size_t contentLength(std::string_view head, bool& has) {
  has = false;
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  has = true;
  // The searched text is 17 characters long, CRLF and colon included; strtoull skips the blank
  // after it and stops at the CR.
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

bool chunkedHead(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

void makePipe(int (&p)[2]) {
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
}

// The result is ignored because the pipe is non-blocking: if the write fails for lack of room,
// bytes are already waiting and the reader wakes anyway.
void wakeUp(int fd) {
  char c = 1;
  [[maybe_unused]] auto r = ::write(fd, &c, 1);
}

}  // namespace

const Settings& settings() {
  // The environment is read once, on the first call, and the result is shared for the rest of the
  // run. Sizes not assigned here, such as the 10000 idle connections, are the same in both runs.
  static const Settings s = [] {
    Settings out;
    const char* mode = std::getenv("KESTRANE_SOAK");
    if (mode != nullptr && std::string_view(mode) == "full") {
      out.full = true;
      out.vanishRounds = 200;
      out.streamIdle = std::chrono::seconds(610);
      out.proxyIdleCut = std::chrono::seconds(60);
      out.holdIdle = std::chrono::seconds(60);
    }
    return out;
  }();
  return s;
}

std::size_t raiseOwnFdLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  // A process may lift its soft limit up to the hard one without privileges. The limit is read
  // back afterwards, so the result is what is in force even if the change was refused.
  if (l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
    ::getrlimit(RLIMIT_NOFILE, &l);
  }
  return static_cast<std::size_t>(l.rlim_cur);
}

void record(std::string_view check, std::string_view figure, std::string_view value) {
  std::lock_guard lock(reportMu);
  rows.push_back({std::string(check), std::string(figure), std::string(value)});
}

std::string printReport() {
  std::lock_guard lock(reportMu);
  // The starting widths are the lengths of the headings "check" and "figure". Each width is
  // therefore at least as long as any text in its column, and the unsigned subtractions in `line`
  // cannot wrap.
  std::size_t w0 = 5, w1 = 6;
  for (const auto& r : rows) {
    w0 = std::max(w0, r.check.size());
    w1 = std::max(w1, r.figure.size());
  }
  std::ostringstream out;
  auto line = [&](const std::string& a, const std::string& b, const std::string& c) {
    out << "| " << a << std::string(w0 - a.size(), ' ') << " | " << b << std::string(w1 - b.size(), ' ') << " | " << c
        << "\n";
  };
  line("check", "figure", "value");
  out << "|" << std::string(w0 + 2, '-') << "|" << std::string(w1 + 2, '-') << "|------\n";
  for (const auto& r : rows) line(r.check, r.figure, r.value);
  return out.str();
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

Fleet::~Fleet() { closeAll(); }

// Stops at the first connection that fails, so the result can be below n. Peers keep the order of
// opening, and sendAll() passes that index to its callback, which lets callers give each
// connection its own request.
std::size_t Fleet::open(int port, std::size_t n, int rcvbuf) {
  std::size_t opened = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int fd = connectLoopback(port, rcvbuf);
    if (fd < 0) break;
    peers_.push_back({fd, {}, false});
    ++opened;
  }
  return opened;
}

void Fleet::sendAll(const std::function<std::string(std::size_t)>& bytes) {
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].fd >= 0 && !sendAllBlocking(peers_[i].fd, bytes(i))) peers_[i].closed = true;
  }
}

// Each pass asks done() about every peer and polls only those neither done nor closed, so a
// finished peer's later bytes stay unread. It returns once no peer is left to poll or the time is
// up. A peer that closed without satisfying done() is not counted.
std::size_t Fleet::readUntil(const std::function<bool(const Peer&)>& done, ms limit) {
  auto deadline = Clock::now() + limit;
  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    fds.clear();
    which.clear();
    std::size_t finished = 0;
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      Peer& p = peers_[i];
      if (done(p)) {
        ++finished;
        continue;
      }
      if (p.closed || p.fd < 0) continue;
      fds.push_back({p.fd, POLLIN, 0});
      // Skipped peers make the positions in fds and peers_ differ: with peer 0 done and peer 1
      // waiting, fds[0] belongs to peer 1.
      which.push_back(i);
    }
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now()).count();
    if (fds.empty() || left <= 0) return finished;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 200)));
    if (n <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Peer& p = peers_[which[k]];
      ssize_t got = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got > 0) {
        p.in.append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        p.closed = true;
      }
    }
  }
}

// POLLRDHUP reports the server's FIN even while unread data is still queued. Without it, a reader
// that never reads would look open after the server had closed.
std::size_t Fleet::stillOpen() {
  std::vector<pollfd> fds;
  for (const Peer& p : peers_) {
    if (p.fd >= 0) fds.push_back({p.fd, POLLIN | POLLRDHUP, 0});
  }
  ::poll(fds.data(), fds.size(), 0);
  std::size_t open = 0;
  for (const auto& f : fds) {
    if ((f.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) ++open;
  }
  return open;
}

void Fleet::closeAll(bool reset) {
  for (Peer& p : peers_) {
    if (p.fd < 0) continue;
    // This has to come before close(), which is when the linger setting takes effect.
    if (reset) setResetOnClose(p.fd);
    ::close(p.fd);
    p.fd = -1;
  }
  peers_.clear();
}

// An answer with neither framing counts as not whole, since only the end of the connection could
// mark its end. The head is cut at end + 2 to keep the last header's CRLF, which the chunked
// search and the length search can then rely on.
bool wholeResponse(std::string_view in) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = in.substr(0, end + 2);
  std::string_view body = in.substr(end + 4);
  bool has = false;
  std::size_t len = contentLength(head, has);
  if (has) return body.size() >= len;
  if (chunkedHead(head)) return body.ends_with("0\r\n\r\n");
  return false;
}

int statusOf(std::string_view in) {
  // "HTTP/1.1 200" is 12 characters, with the code at position 9; anything shorter holds no
  // complete code.
  if (!in.starts_with("HTTP/1.") || in.size() < 12) return 0;
  return std::atoi(std::string(in.substr(9, 3)).c_str());
}

// The thread starts last, when the socket listens and the wake pipe exists, because run() polls
// both from its first turn. A client can connect as soon as the constructor returns.
ManyDaemon::ManyDaemon(Mode mode, std::string path, ms delay) : mode_(mode), path_(std::move(path)), delay_(delay) {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zeroed and the last byte is never written, so the path stays NUL-terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + path_);
  } else {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind tcp");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  if (::listen(listenFd_, SOMAXCONN) != 0) throw std::runtime_error("listen");
  makePipe(wake_);
  thread_ = std::thread([this] { run(); });
}

// The descriptors are closed only after the join, since run() polls them until the wake byte ends
// it.
ManyDaemon::~ManyDaemon() {
  wakeUp(wake_[1]);
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string ManyDaemon::endpoint() const {
  return path_.empty() ? "tcp://127.0.0.1:" + std::to_string(port_) : "unix://" + path_;
}

bool ManyDaemon::waitOpen(int n, ms limit) const {
  auto deadline = Clock::now() + limit;
  while (open_.load() != n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(ms(10));
  }
  return true;
}

// A single thread owns `conns`, so it needs no lock; other threads see only the atomic counters.
// In each turn, fds[0] is the wake pipe, fds[1] the listener and the rest are connections. A Slow
// connection holds one pending answer at a time, so its client must wait for it before sending the
// next request.
void ManyDaemon::run() {
  struct Conn {
    std::string in;
    bool upgraded = false;
    Clock::time_point answerAt = Clock::time_point::max();
  };
  std::map<int, Conn> conns;
  const std::string slowAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"slow\":true}";
  const std::string upgraded =
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
  std::vector<char> buf(64 * 1024);
  std::vector<pollfd> fds;
  auto drop = [&](int fd) {
    ::close(fd);
    conns.erase(fd);
    --open_;
  };
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (auto& [fd, c] : conns) {
      fds.push_back({fd, POLLIN, 0});
      next = std::min(next, c.answerAt);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // The cast drops fractions of a millisecond, so 1 is added: with 1.6 ms left the wait is 2
      // ms, not 1, which would wake too early and spin. An overdue answer gives 0, while -1 waits
      // without limit.
      timeout = static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<ms>(next - Clock::now()).count() + 1));
    }
    ::poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      // The bound of 64 lets existing connections have their turn during a flood of new ones; the
      // rest stay in the backlog for the next poll.
      for (int k = 0; k < 64; ++k) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        conns[fd];
        ++open_;
        ++accepted_;
      }
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      int fd = fds[k].fd;
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(fd);
        continue;
      }
      if (n < 0) continue;
      if (c.upgraded) {
        // The terminal's echo: small pieces, so the send never has to wait.
        if (!sendAllBlocking(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)))) drop(fd);
        continue;
      }
      c.in.append(buf.data(), static_cast<std::size_t>(n));
      auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      bool has = false;
      std::size_t len = contentLength(c.in.substr(0, end + 2), has);
      // The request may arrive in pieces, so nothing happens until the head and its whole body are
      // there.
      if (c.in.size() < end + 4 + len) continue;
      std::string rest = c.in.substr(end + 4 + len);
      c.in.clear();
      if (mode_ == Mode::ExecEcho) {
        c.upgraded = true;
        ++answered_;
        // Bytes that came right behind the request are already terminal input, so they are echoed
        // after the 101.
        if (!sendAllBlocking(fd, upgraded + rest)) drop(fd);
        continue;
      }
      c.answerAt = Clock::now() + delay_;
    }
    auto now = Clock::now();
    // The due descriptors are gathered first because drop() erases from `conns`, which would break
    // a loop running over it.
    std::vector<int> due;
    for (auto& [fd, c] : conns) {
      if (c.answerAt <= now) due.push_back(fd);
    }
    for (int fd : due) {
      // Cleared before sending, so the answer goes out once and the connection is ready for its
      // next request.
      conns[fd].answerAt = Clock::time_point::max();
      ++answered_;
      if (!sendAllBlocking(fd, slowAnswer)) drop(fd);
    }
  }
  for (auto& [fd, c] : conns) ::close(fd);
  open_ = 0;
}

IdleCutProxy::IdleCutProxy(int targetPort, std::chrono::seconds idleCut) : targetPort_(targetPort), idleCut_(idleCut) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("proxy listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  makePipe(wake_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no new pipe thread can appear after the swap. The wake byte is
// never read, which keeps the pipe readable for the acceptor and every pipe thread at once.
IdleCutProxy::~IdleCutProxy() {
  stop_ = true;
  wakeUp(wake_[1]);
  acceptor_.join();
  std::vector<std::thread> pipes;
  {
    std::lock_guard lock(mu_);
    pipes.swap(pipes_);
  }
  for (auto& t : pipes) t.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void IdleCutProxy::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[1].revents != 0) return;
    int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) continue;
    int b = connectLoopback(targetPort_, 0);
    if (b < 0) {
      ::close(a);
      continue;
    }
    std::lock_guard lock(mu_);
    pipes_.emplace_back([this, a, b] { pipe(a, b); });
  }
}

// Owns both sockets and closes them on every way out. Traffic in either direction renews the idle
// time, and the end of one side ends both.
void IdleCutProxy::pipe(int a, int b) {
  std::vector<char> buf(64 * 1024);
  auto last = Clock::now();
  for (;;) {
    auto idleLeft = std::chrono::duration_cast<ms>(last + idleCut_ - Clock::now()).count();
    if (idleLeft <= 0) {
      ++cuts_;
      break;
    }
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 3, static_cast<int>(std::min<long long>(idleLeft, 200)));
    if (stop_) break;
    if (n <= 0) continue;
    bool ended = false;
    for (int k = 0; k < 2 && !ended; ++k) {
      if (p[k].revents == 0) continue;
      ssize_t got = ::recv(p[k].fd, buf.data(), buf.size(), 0);
      if (got <= 0 || !sendAllBlocking(k == 0 ? b : a, std::string_view(buf.data(), static_cast<std::size_t>(got)))) {
        ended = true;
        break;
      }
      // Renewed only after the bytes were passed on, so a failed send does not count as traffic.
      last = Clock::now();
    }
    if (ended) break;
  }
  ::close(a);
  ::close(b);
}

int fdsOf(pid_t pid) { return harness::openFdsOf(pid); }

long rssKiBOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // No such line, as when the process is gone.
  return -1;
}

int waitFdsAtMost(pid_t pid, int want, ms limit) {
  auto deadline = Clock::now() + limit;
  int n = fdsOf(pid);
  while (n > want && Clock::now() < deadline) {
    std::this_thread::sleep_for(ms(20));
    n = fdsOf(pid);
  }
  return n;
}

// Only the sampler thread writes the peaks, so a plain load, compare and store loses nothing. A
// failed memory reading of -1 cannot replace the starting 0.
PeakSampler::PeakSampler(pid_t pid) : pid_(pid) {
  thread_ = std::thread([this] {
    while (!stop_) {
      peakFds_ = std::max(peakFds_.load(), fdsOf(pid_));
      peakRss_ = std::max(peakRss_.load(), rssKiBOf(pid_));
      std::this_thread::sleep_for(ms(20));
    }
  });
}

PeakSampler::~PeakSampler() {
  stop_ = true;
  thread_.join();
}

void setResetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool waitClosed(int fd, std::string& seen, ms limit) {
  auto deadline = Clock::now() + limit;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      seen.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return true;
  }
}

}  // namespace soak
