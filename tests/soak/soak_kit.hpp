#pragma once
// Tools of the load and fault runs, written with plain POSIX sockets (none of the server's own
// code): the run's length settings, a table of figures, thousands of client connections on
// one thread, a daemon stand-in for thousands of connections, a proxy that cuts idle
// connections, and a sampler of the server's descriptors and memory.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace soak {

using ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long and how big a run is: KESTRANE_SOAK=full gives the long run, anything else the
// short one that CI runs.
struct Settings {
  bool full = false;
  std::size_t idleConnections = 10000;
  std::size_t slowRequests = 1000;
  std::size_t terminals = 10000;
  std::size_t slowReaders = 200;
  std::size_t vanishRounds = 50;      // per kind of answer
  std::chrono::seconds streamIdle{35};  // long-lived streams and terminal
  std::chrono::seconds proxyIdleCut{30};
  std::chrono::seconds holdIdle{5};  // how long the idle connections are held
};
const Settings& settings();

// Lifts this process's soft limit on open files to its hard limit; the limit now in force.
std::size_t raiseOwnFdLimit();

// Figures of the run, printed as one table when the program ends.
void record(std::string_view check, std::string_view figure, std::string_view value);
std::string printReport();
std::string fmt(double v, int decimals = 1);

// A connection of a Fleet: what it read so far, and whether the server closed it.
struct Peer {
  int fd = -1;
  std::string in;
  bool closed = false;
};

// Thousands of client connections to 127.0.0.1:port, driven from one thread with poll(2).
class Fleet {
 public:
  ~Fleet();
  // Opens n more connections; how many opened.
  std::size_t open(int port, std::size_t n, int rcvbuf = 0);
  // Sends the bytes on every open connection (blocking; meant for small requests).
  void sendAll(const std::function<std::string(std::size_t)>& bytes);
  // Reads from every connection until done() holds for all, or the time is up. Connections
  // past `readLimit` bytes are left unread. How many are done.
  std::size_t readUntil(const std::function<bool(const Peer&)>& done, ms limit);
  // Connections the server has not closed (a zero-time poll).
  std::size_t stillOpen();
  // Closes every connection; with reset, by RST (no TIME_WAIT left on this side).
  void closeAll(bool reset = true);
  std::vector<Peer>& peers() { return peers_; }

 private:
  std::vector<Peer> peers_;
};

// True when `in` holds one whole HTTP response (Content-Length or chunked framing).
bool wholeResponse(std::string_view in);
// Status code of the response at the front of `in`, 0 when there is none.
int statusOf(std::string_view in);

// A daemon stand-in on one thread over poll(2), for thousands of connections. Each connection
// reads a request head (and its Content-Length body), then either answers after `delay` and
// waits for the next request, or (exec) answers 101 and echoes every byte back.
class ManyDaemon {
 public:
  enum class Mode { Slow, ExecEcho };
  // Listens on a Unix socket path, or on 127.0.0.1 with a free port when path is empty.
  ManyDaemon(Mode mode, std::string path, ms delay = ms(0));
  ~ManyDaemon();
  ManyDaemon(const ManyDaemon&) = delete;
  ManyDaemon& operator=(const ManyDaemon&) = delete;
  std::string endpoint() const;
  int open() const { return open_.load(); }
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t answered() const { return answered_.load(); }
  // Waits until open() == n.
  bool waitOpen(int n, ms limit) const;

 private:
  void run();
  Mode mode_;
  std::string path_;
  int port_ = 0;
  ms delay_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> open_{0};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

// A TCP proxy on 127.0.0.1 that cuts a connection once no byte has passed in either direction
// for `idleCut`, as many proxies do with WebSockets.
class IdleCutProxy {
 public:
  IdleCutProxy(int targetPort, std::chrono::seconds idleCut);
  ~IdleCutProxy();
  int port() const { return port_; }
  int cuts() const { return cuts_.load(); }

 private:
  void acceptLoop();
  void pipe(int a, int b);
  int targetPort_;
  std::chrono::seconds idleCut_;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pipes_;
};

// Open descriptors and resident memory of a process.
int fdsOf(pid_t pid);
long rssKiBOf(pid_t pid);
// Waits until the process holds at most `want` descriptors; the last count seen.
int waitFdsAtMost(pid_t pid, int want, ms limit);

// Samples a process's descriptors and memory every 20 ms and keeps the peaks.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid);
  ~PeakSampler();
  int peakFds() const { return peakFds_.load(); }
  long peakRssKiB() const { return peakRss_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peakFds_{0};
  std::atomic<long> peakRss_{0};
  std::thread thread_;
};

// Sets SO_LINGER 0 so that close() sends RST.
void setResetOnClose(int fd);
// Waits up to `limit` for the peer to close the socket (end of stream or reset); data that
// arrives meanwhile is appended to `seen`. False when it is still open.
bool waitClosed(int fd, std::string& seen, ms limit);

}  // namespace soak
