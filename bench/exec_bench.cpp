// Exec terminal benchmark: keystroke round trips, bulk output and the cost of idle terminals,
// measured from outside on the binary under test, side by side with a baseline build, a
// plain WebSocket-to-socket bridge (websockify) and the fake daemon reached directly.
//
//   exec_bench [path/to/kestrane] [--baseline path/to/kestrane] [--rounds N] [--mb N]
//              [--terminals N] [--runs N] [--gap-us N] [--latency-only] [--no-websockify] [--dockerd]
//
// Keystrokes go two ways: back to back (each sent as soon as the last echo is read) and
// typed, --gap-us apart (2000 unless set), which is how a person's keystrokes reach a
// bridge whose thread has gone back to sleep. --latency-only leaves out the bulk output and
// the memory figures.
//
// --dockerd measures the keystrokes alone against a private dockerd instead of the fake
// daemon: each terminal is an exec instance with a tty in a container without network, whose
// `cat` echoes every byte through the tty in raw mode, as a shell at its prompt does; the
// direct row starts the exec instance on the daemon's own socket.
//
// Progress goes to stderr; the results tables go to stdout.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/dockerd.hpp"
#include "harness/fake_daemon.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kUpgraded =
    "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\n"
    "Upgrade: tcp\r\n\r\n";
// What an idle terminal shows once it is up; reading it back proves the bridge is streaming.
constexpr std::string_view kPrompt = "$ ";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr auto kLong = std::chrono::hours(1);
constexpr int kWarmupRounds = 200;
// A first batch of terminals stays open through the memory measurement, so that first-use
// memory (each worker thread's allocator arena, the server's own tables) is already in the
// baseline and the figure per terminal is what one more terminal costs.
constexpr int kWarmTerminals = 64;
// websockify forks a process per connection: a few are enough to see what one costs.
constexpr int kWebsockifyTerminals = 16;

struct Options {
  std::string binary;
  std::string baseline;
  int rounds = 10000;
  int megabytes = 100;
  int terminals = 500;
  int runs = 3;
  int gapUs = 2000;
  bool latencyOnly = false;
  bool websockify = true;
  bool dockerd = false;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(std::string(a) + " needs a value");
      return argv[++i];
    };
    auto number = [&]() {
      int n = std::atoi(value().c_str());
      if (n <= 0) throw std::runtime_error(std::string(a) + " needs a positive number");
      return n;
    };
    if (a == "--rounds") {
      o.rounds = number();
    } else if (a == "--mb") {
      o.megabytes = number();
    } else if (a == "--terminals") {
      o.terminals = number();
    } else if (a == "--runs") {
      o.runs = number();
    } else if (a == "--baseline") {
      o.baseline = value();
    } else if (a == "--gap-us") {
      o.gapUs = number();
    } else if (a == "--latency-only") {
      o.latencyOnly = true;
    } else if (a == "--no-websockify") {
      o.websockify = false;
    } else if (a == "--dockerd") {
      o.dockerd = true;
    } else if (a.starts_with("-")) {
      throw std::runtime_error("unknown option " + std::string(a) +
                               "; usage: exec_bench [kestrane] [--baseline kestrane] [--rounds N] [--mb N] "
                               "[--terminals N] [--runs N] [--gap-us N] [--latency-only] [--no-websockify] [--dockerd]");
    } else {
      o.binary = a;
    }
  }
  return o;
}

// Terminal-like output of exactly `size` bytes built from the words, always well-formed
// UTF-8 (the tail is padded with ASCII).
std::string makeOutput(std::size_t size, const std::vector<std::string_view>& words) {
  std::string out;
  out.reserve(size);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (;;) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    std::string_view w = words[(seed >> 33) % words.size()];
    if (out.size() + w.size() > size) break;
    out += w;
  }
  out.append(size - out.size(), '.');
  return out;
}

// A listing as `ls -l` or a build log prints it.
std::string asciiOutput(std::size_t size) {
  return makeOutput(size, {"total ", "drwxr-xr-x ", "-rw-r--r-- ", "root ", "4096 ", "Jan ", "12:34 ", "container.log ",
                           "src/main.cpp ", "ok ", "error: ", "42 ", "[100%] ", "Building CXX object ", "\r\n"});
}

// Text in other scripts: most bytes belong to two-, three- and four-byte characters.
std::string multibyteOutput(std::size_t size) {
  return makeOutput(size, {"héllo ", "wörld ", "Grüße ", "Ωμέγα ", "Привет ", "мир ", "日本語 ", "中文字符 ", "→ ", "✓ ",
                           "€100 ", "🙂 ", "🐳 ", "𝄞 ", "ÄÖÜ ", "ελληνικά ", "한국어 ", "\r\n"});
}

double multibyteShare(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += c >= 0x80;
  return static_cast<double>(n) / static_cast<double>(s.size());
}

// "/exec/<id>/start" gives <id>.
std::string execId(std::string_view target) {
  constexpr std::string_view kHead = "/exec/";
  if (!target.starts_with(kHead)) return {};
  target.remove_prefix(kHead.size());
  return std::string(target.substr(0, target.find('/')));
}

// The fake daemon: the exec id picks the behaviour. "ascii" and "utf8" write that output
// and close, "idle" shows a prompt and then waits for the other side to go, anything else
// echoes.
harness::FakeDaemon::Script daemonScript(const std::string& ascii, const std::string& utf8) {
  return [&ascii, &utf8](harness::FakeConn& c) {
    auto req = c.readRequest();
    if (!req || !c.send(kUpgraded)) return;
    std::string id = execId(req->target);
    if (id == "ascii" || id == "utf8") {
      c.send(id == "ascii" ? ascii : utf8);
      return;
    }
    if (id == "idle") {
      c.send(kPrompt);
      c.waitPeerClosed(kLong);
      return;
    }
    for (;;) {
      std::string got = c.readSome(kLong);
      if (got.empty() || !c.send(got)) return;
    }
  };
}

// The exec start call as the bridge sends it over a Unix socket.
std::string startRequest(std::string_view id) {
  return "POST /exec/" + std::string(id) +
         "/start HTTP/1.1\r\nHost: \r\nUser-Agent: Docker-Client\r\nContent-Length: 27\r\n"
         "Connection: Upgrade\r\nContent-Type: application/json\r\nUpgrade: tcp\r\n\r\n"
         "{\"Tty\":true,\"Detach\":false}";
}

// Blocking reads that give up after a while, so a stuck bridge cannot hang the run.
void setReadTimeout(int fd, std::chrono::seconds s) {
  timeval tv{static_cast<time_t>(s.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One terminal as the client sees it, the same client for every way of reaching the
// daemon: raw bytes straight from the socket, or the payloads of WebSocket frames parsed
// in place in one large buffer. read() gives the next piece (a recv's bytes or a frame's
// payload), empty at the end of the stream or a close frame.
class Terminal {
 public:
  enum class Kind { Direct, WebSocket };

  // Direct: the exec start call on a connection to the fake daemon, its answer's head skipped.
  static std::unique_ptr<Terminal> direct(int fd, std::string_view id) {
    auto t = std::unique_ptr<Terminal>(new Terminal(Kind::Direct, fd));
    if (!harness::sendAll(t->fd_, startRequest(id))) throw std::runtime_error("cannot reach the fake daemon");
    t->skipAnswerHead();
    return t;
  }

  // Through a bridge on port. A bridge that speaks to the daemon itself (kestrane) gets
  // the exec id in its URL; a plain byte bridge (websockify) carries the start call as the
  // first message and its answer back.
  static std::unique_ptr<Terminal> bridge(int port, std::string_view id, bool plainBridge) {
    auto t = std::unique_ptr<Terminal>(new Terminal(Kind::WebSocket, harness::connectTcp(port)));
    std::string path = plainBridge ? "/" : "/ws/exec?id=" + std::string(id);
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" +
                          host + "\r\n\r\n";
    if (!harness::sendAll(t->fd_, request)) throw std::runtime_error("cannot reach the bridge");
    std::string head = t->readHandshakeHead();
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("WebSocket refused: " + head);
    if (plainBridge) {
      t->inputOpcode_ = 0x2;
      t->write(startRequest(id));
      t->skipAnswerHead();
    }
    return t;
  }

  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Input goes in text frames, as a browser's terminal sends it; websockify takes binary
  // frames only.
  void write(std::string_view bytes) {
    bool ok = kind_ == Kind::Direct ? harness::sendAll(fd_, bytes)
                                    : harness::sendAll(fd_, harness::WsClient::frame(inputOpcode_, bytes));
    if (!ok) throw std::runtime_error("terminal input not sent");
  }

  std::string_view read() {
    if (!pending_.empty()) {
      lastPending_ = std::move(pending_);
      pending_.clear();
      return lastPending_;
    }
    if (kind_ == Kind::Direct) {
      if (begin_ == end_) begin_ = end_ = 0;
      if (!fillSome()) return {};
      std::string_view piece(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return piece;
    }
    for (;;) {
      if (!ensure(2)) return {};
      auto b0 = static_cast<unsigned char>(buf_[begin_]);
      auto b1 = static_cast<unsigned char>(buf_[begin_ + 1]);
      std::size_t head = 2;
      std::uint64_t len = b1 & 0x7F;
      if (len == 126) head += 2;
      if (len == 127) head += 8;
      if (b1 & 0x80) throw std::runtime_error("the bridge sent a masked frame");
      if (!ensure(head)) return {};
      if (len >= 126) {
        len = 0;
        for (std::size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[begin_ + i]);
      }
      if (len > buf_.size() / 2) throw std::runtime_error("frame too large for the client");
      if (!ensure(head + len)) return {};
      std::string_view payload(buf_.data() + begin_ + head, len);
      begin_ += head + len;
      int opcode = b0 & 0x0F;
      if (opcode == 0x8) return {};
      if (opcode == 0x9 || opcode == 0xA) continue;  // keep-alive traffic is not output
      ++messages;
      largest = std::max<std::size_t>(largest, len);
      if (opcode != 0x1) ++nonText;
      if (len == 0) continue;
      return payload;
    }
  }

  // Messages read, the largest payload, and how many were not text frames.
  std::size_t messages = 0;
  std::size_t largest = 0;
  std::size_t nonText = 0;

 private:
  Terminal(Kind kind, int fd) : kind_(kind), fd_(fd), buf_(4 * kMiB) {
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    setReadTimeout(fd_, 10s);
  }

  bool fillSome() {
    if (end_ == buf_.size()) return false;
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  // At least n unread bytes in the buffer.
  bool ensure(std::size_t n) {
    if (end_ - begin_ >= n) return true;
    if (buf_.size() - begin_ < n || begin_ > buf_.size() / 2) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      if (!fillSome()) return false;
    }
    return true;
  }

  std::string readHandshakeHead() {
    for (;;) {
      std::string_view have(buf_.data() + begin_, end_ - begin_);
      if (auto at = have.find("\r\n\r\n"); at != std::string_view::npos) {
        std::string head(have.substr(0, at + 4));
        begin_ += at + 4;
        return head;
      }
      if (!fillSome()) throw std::runtime_error("the bridge closed during the handshake");
    }
  }

  // Reads the exec start answer's head; what came behind it is the first output.
  void skipAnswerHead() {
    std::string got;
    std::size_t at;
    while ((at = got.find("\r\n\r\n")) == std::string::npos) {
      std::string_view piece = read();
      if (piece.empty()) throw std::runtime_error("the daemon's answer ended before its head");
      got.append(piece);
    }
    pending_ = got.substr(at + 4);
    messages = largest = nonText = 0;
  }

  Kind kind_;
  int fd_;
  int inputOpcode_ = 0x1;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string pending_, lastPending_;
};

// How one way of reaching the daemon is opened.
struct Way {
  std::string name;
  std::string socketPath;  // direct
  int port = 0;            // a bridge
  bool plainBridge = false;
  pid_t pid = 0;           // the bridge's process
  int directTcpPort = 0;   // direct, to a fake daemon on TCP
  // With a real daemon: makes the exec instance that each terminal starts, in place of the
  // fake daemon's ids, and the output that shows it is ready for input.
  std::function<std::string()> newExec = {};
  std::string ready = {};
  std::unique_ptr<Terminal> open(std::string_view id) const {
    std::string exec = newExec ? newExec() : std::string(id);
    std::unique_ptr<Terminal> t;
    if (directTcpPort != 0) {
      t = Terminal::direct(harness::connectTcp(directTcpPort), exec);
    } else if (port == 0) {
      t = Terminal::direct(harness::connectUnix(socketPath), exec);
    } else {
      t = Terminal::bridge(port, exec, plainBridge);
    }
    std::string got;
    while (got.size() < ready.size()) {
      std::string_view p = t->read();
      if (p.empty()) break;
      got += p;
    }
    if (got != ready) throw std::runtime_error(name + ": the terminal showed \"" + got + "\" when it should be ready");
    return t;
  }
};

// CPU time that a process's threads and its live descendants have used, in seconds, to the
// nanosecond from each thread's schedstat (the clock ticks of /proc/<pid>/stat are 10 ms,
// too coarse for a few thousand keystrokes).
double cpuTreeSeconds(pid_t pid) {
  double total = 0;
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) total += ns / 1e9;
  }
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) total += cpuTreeSeconds(child);
  return total;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
  double cpuPerRound = 0;            // the bridge's CPU time per round trip, microseconds
};

Latency summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(us.size()))) - 1;
    return us[std::min(i, us.size() - 1)];
  };
  return {at(0.50), at(0.99), us.back()};
}

// One byte out, its echo back, `rounds` times, each waited for before the next and sent
// `gap` after it came back.
Latency roundTrips(const Way& way, int rounds, std::chrono::microseconds gap = {}) {
  auto t = way.open("x");
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  double cpu0 = 0;
  int warmup = gap.count() > 0 ? kWarmupRounds / 10 : kWarmupRounds;
  auto next = Clock::now();
  for (int i = -warmup; i < rounds; ++i) {
    if (i == 0 && way.pid > 0) cpu0 = cpuTreeSeconds(way.pid);
    if (gap.count() > 0) {
      // Slept through, so that the bridge sees a keystroke as it would from a person.
      std::this_thread::sleep_until(next);
    }
    char key = static_cast<char>('a' + (i + kWarmupRounds) % 26);
    auto t0 = Clock::now();
    t->write(std::string_view(&key, 1));
    std::string_view back = t->read();
    auto t1 = Clock::now();
    if (back != std::string_view(&key, 1))
      throw std::runtime_error(way.name + ": keystroke " + std::to_string(i) + " did not come back alone");
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    next = t1 + gap;
  }
  Latency l = summarize(std::move(us));
  if (way.pid > 0) l.cpuPerRound = (cpuTreeSeconds(way.pid) - cpu0) * 1e6 / rounds;
  return l;
}

struct Throughput {
  double mibPerSec = 0;
  std::size_t received = 0;
  std::size_t messages = 0;
  std::size_t largest = 0;
  bool identical = false;
  bool ended = false;  // nothing followed the output, and the stream ended
  double cpuShare = 0;  // of the bridge's process, in cores, while the output passed
};

// The whole output, compared piece by piece in place as it arrives. The clock starts once
// the terminal is open, so set-up is not counted.
Throughput throughput(const Way& way, std::string_view id, const std::string& output) {
  Throughput r;
  auto t = way.open(id);
  bool same = true;
  double cpu0 = way.pid > 0 ? cpuTreeSeconds(way.pid) : 0;
  auto t0 = Clock::now();
  while (r.received < output.size()) {
    std::string_view p = t->read();
    if (p.empty()) break;
    if (r.received + p.size() > output.size() || std::memcmp(output.data() + r.received, p.data(), p.size()) != 0)
      same = false;
    r.received += p.size();
  }
  auto t1 = Clock::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  if (way.pid > 0) r.cpuShare = (cpuTreeSeconds(way.pid) - cpu0) / secs;
  std::string_view extra = t->read();
  r.ended = extra.empty();
  r.identical = same && r.received == output.size() && t->nonText == 0;
  // websockify speaks in binary frames only: for it the bytes count, not the opcode.
  if (way.plainBridge) r.identical = same && r.received == output.size();
  r.messages = t->messages;
  r.largest = t->largest;
  r.mibPerSec = static_cast<double>(r.received) / static_cast<double>(kMiB) / secs;
  return r;
}

// Opens n idle terminals and waits until each shows its prompt, so every bridge is streaming.
std::vector<std::unique_ptr<Terminal>> openIdle(const Way& way, int n) {
  std::vector<std::unique_ptr<Terminal>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t = way.open("idle");
    std::string got;
    while (got.size() < kPrompt.size()) {
      std::string_view p = t->read();
      if (p.empty()) break;
      got += p;
    }
    if (got != kPrompt) throw std::runtime_error(way.name + ": idle terminal " + std::to_string(i) + " showed no prompt");
    out.push_back(std::move(t));
  }
  return out;
}

// Settles after a burst so the figures are not caught mid-change.
void settle() { std::this_thread::sleep_for(300ms); }

// Proportional set size of a process and all its descendants, in KiB: shared pages are
// split among the processes that share them, so forked workers are not counted twice.
long pssTreeKiB(pid_t pid) {
  long total = 0;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
  }
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) total += pssTreeKiB(child);
  return total;
}

int descriptorsOf(pid_t pid) { return harness::openFdsOf(pid); }

struct IdleCost {
  long idle = 0, warm = 0, open = 0, after = 0;  // KiB
  int fdsIdle = 0, fdsWarm = 0, fdsOpen = 0, fdsAfter = 0;
  int warmCount = 0, count = 0;
  double perTerminal() const { return static_cast<double>(open - warm) / count; }
};

template <typename Measure>
IdleCost idleCost(const Way& way, harness::FakeDaemon& daemon, int warmCount, int n, Measure measure, pid_t pid) {
  IdleCost c;
  c.warmCount = warmCount;
  c.count = n;
  settle();
  c.idle = measure();
  c.fdsIdle = descriptorsOf(pid);
  auto warm = openIdle(way, warmCount);
  settle();
  c.warm = measure();
  c.fdsWarm = descriptorsOf(pid);
  auto terminals = openIdle(way, n);
  settle();
  c.open = measure();
  c.fdsOpen = descriptorsOf(pid);
  terminals.clear();
  warm.clear();
  // Every daemon connection must go with its terminal.
  if (!daemon.waitOpen(0, 30s)) throw std::runtime_error(way.name + " kept daemon connections of closed terminals");
  settle();
  c.after = measure();
  c.fdsAfter = descriptorsOf(pid);
  return c;
}

// websockify bridging a port to the fake daemon's socket, in a process group of its own
// (it forks a worker per connection); stopped with its workers when the object goes.
class Websockify {
 public:
  static std::unique_ptr<Websockify> start(const std::string& socketPath) {
    if (::access("/usr/bin/websockify", X_OK) != 0) return nullptr;
    auto w = std::unique_ptr<Websockify>(new Websockify);
    w->port_ = harness::freePort();
    std::string listen = "127.0.0.1:" + std::to_string(w->port_);
    std::string target = "--unix-target=" + socketPath;
    w->pid_ = ::fork();
    if (w->pid_ < 0) throw std::runtime_error("fork failed");
    if (w->pid_ == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/websockify", "websockify", target.c_str(), listen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(w->pid_, w->pid_);
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      int fd = harness::connectTcp(w->port_);
      if (fd >= 0) {
        ::close(fd);
        return w;
      }
      if (::waitpid(w->pid_, nullptr, WNOHANG) == w->pid_) {
        w->pid_ = -1;
        throw std::runtime_error("websockify exited at start");
      }
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("websockify did not listen within 10 s");
  }
  ~Websockify() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  Websockify() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string fmt(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Everything measured for one way of reaching the daemon, over all runs.
struct Row {
  Way way;
  std::vector<Latency> latency, typed;
  std::vector<Throughput> ascii, utf8;
  std::optional<IdleCost> idle;
  std::string memoryNote;

  double p50() const {
    std::vector<double> v;
    for (const auto& l : latency) v.push_back(l.p50);
    return median(v);
  }
  double p99() const {
    std::vector<double> v;
    for (const auto& l : latency) v.push_back(l.p99);
    return median(v);
  }
  static double med(const std::vector<Latency>& ls, double Latency::*field) {
    std::vector<double> v;
    for (const auto& l : ls) v.push_back(l.*field);
    return median(v);
  }
  static double rate(const std::vector<Throughput>& t) {
    std::vector<double> v;
    for (const auto& x : t) v.push_back(x.mibPerSec);
    return median(v);
  }
  bool outputOk() const {
    if (ascii.empty()) return true;
    for (const auto* set : {&ascii, &utf8}) {
      for (const auto& t : *set) {
        if (!t.identical || !t.ended) return false;
      }
    }
    return true;
  }
};

void raiseFdLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // best effort; the child inherits it
}

// Typed keystrokes take their gap each: a tenth as many as back to back.
int typedRounds(const Options& o) { return std::max(100, o.rounds / 10); }

// One run's keystrokes through a way, back to back and then typed; the back-to-back median
// also goes to stderr, for comparing runs in pairs.
void measureKeystrokes(const Options& o, Row& r, int run) {
  std::fprintf(stderr, "run %d: %s\n", run + 1, r.way.name.c_str());
  r.latency.push_back(roundTrips(r.way, o.rounds));
  std::fprintf(stderr, "  back to back p50 %.1f µs\n", r.latency.back().p50);
  r.typed.push_back(roundTrips(r.way, typedRounds(o), std::chrono::microseconds(o.gapUs)));
}

std::unique_ptr<harness::ServerProcess> startKestrane(const std::string& binary, const std::string& endpoint) {
  ::setenv("KESTRANE_BINARY", binary.c_str(), 1);
  return std::make_unique<harness::ServerProcess>(std::vector<std::string>{"--host", endpoint});
}

// Keystrokes back to back and typed, with what the bridge adds to each and the CPU it spends
// on each.
void printKeystrokes(const Options& o, const std::vector<Row>& rows) {
  const Row& direct = rows.front();
  std::printf("| Keystrokes, %d run(s), medians | back to back p50 / p99 µs | added p50 / p99 µs | bridge CPU "
              "per round trip µs | typed %d µs apart p50 / p99 µs | added p50 / p99 µs | bridge CPU per typed "
              "keystroke µs |\n",
              o.runs, o.gapUs);
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    auto pair = [](const std::vector<Latency>& ls) {
      return fmt("%.1f / %.1f", Row::med(ls, &Latency::p50), Row::med(ls, &Latency::p99));
    };
    auto added = [&](const std::vector<Latency>& ls, const std::vector<Latency>& base) {
      if (&r == &direct) return std::string("—");
      return fmt("%.1f / %.1f", Row::med(ls, &Latency::p50) - Row::med(base, &Latency::p50),
                 Row::med(ls, &Latency::p99) - Row::med(base, &Latency::p99));
    };
    auto cpu = [&](const std::vector<Latency>& ls) {
      return r.way.pid <= 0 ? std::string("—") : fmt("%.1f", Row::med(ls, &Latency::cpuPerRound));
    };
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.way.name.c_str(), pair(r.latency).c_str(),
                added(r.latency, direct.latency).c_str(), cpu(r.latency).c_str(), pair(r.typed).c_str(),
                added(r.typed, direct.typed).c_str(), cpu(r.typed).c_str());
  }
  std::printf("\nRound trips per run: %d × 1 byte back to back, %d × 1 byte typed.\n\n", o.rounds, typedRounds(o));
}

void printTables(const Options& o, std::vector<Row>& rows, const std::string& ascii, const std::string& utf8,
                 const std::string& websockifyNote) {
  const Row& direct = rows.front();
  double asciiMB = static_cast<double>(ascii.size()) / 1e6;
  std::printf("| Exec terminal, %d run(s), medians | round trip p50 / p99 µs | added p50 / p99 µs | "
              "ASCII MiB/s (MB/s) | UTF-8 MiB/s (MB/s) | KiB per idle terminal |\n",
              o.runs);
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    if (r.ascii.empty()) continue;  // keystrokes only
    double a = Row::rate(r.ascii), u = Row::rate(r.utf8);
    std::string added = &r == &direct ? "—" : fmt("%.1f / %.1f", r.p50() - direct.p50(), r.p99() - direct.p99());
    std::string mem = r.idle ? fmt("%.1f", r.idle->perTerminal()) : (r.memoryNote.empty() ? "—" : r.memoryNote);
    std::printf("| %s | %.1f / %.1f | %s | %.0f (%.0f) | %.0f (%.0f) | %s |\n", r.way.name.c_str(), r.p50(), r.p99(),
                added.c_str(), a, a * 1.048576, u, u * 1.048576, mem.c_str());
  }
  if (!websockifyNote.empty()) std::printf("| %s | | | | | |\n", websockifyNote.c_str());
  // The bridge's bulk rate is bounded by the direct row, which moves the same output with no
  // bridge at all: a multiple of a slower bridge's rate can lie beyond it.
  for (const auto& r : rows) {
    if (!r.way.plainBridge) continue;
    double d = Row::rate(direct.ascii), w = Row::rate(r.ascii);
    std::printf("\nBulk ceiling: direct (no bridge) moves ASCII at %.0f MiB/s; 3 × %s's %.0f MiB/s would be "
                "%.0f MiB/s, %.2f × direct.\n",
                d, r.way.name.c_str(), w, 3 * w, 3 * w / d);
  }
  std::printf("\nOutput: %.0f MB each; ASCII a build log, UTF-8 %.0f%% of its bytes in 2-4 byte characters.\n\n",
              asciiMB, 100 * multibyteShare(utf8));
  std::printf("| Checks | output byte-identical and ended after it | messages ASCII / UTF-8 (last run) | largest "
              "payload | bridge CPU per round trip, µs | bridge CPU while ASCII / UTF-8 passed (cores, last run) | RSS or PSS idle / warm / open / after, KiB "
              "| descriptors idle / warm / open / after |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    if (r.ascii.empty()) continue;
    const Throughput& a = r.ascii.back();
    const Throughput& u = r.utf8.back();
    std::string mem = "—", fds = "—";
    if (r.idle) {
      const IdleCost& c = *r.idle;
      mem = fmt("%ld / %ld / %ld / %ld (%d warm, %d more)", c.idle, c.warm, c.open, c.after, c.warmCount, c.count);
      fds = fmt("%d / %d / %d / %d", c.fdsIdle, c.fdsWarm, c.fdsOpen, c.fdsAfter);
    }
    std::string msgs = &r == &direct ? "—" : fmt("%zu / %zu", a.messages, u.messages);
    std::string largest = &r == &direct ? "—" : fmt("%zu", std::max(a.largest, u.largest));
    std::string cpu = &r == &direct ? "—" : fmt("%.2f / %.2f", a.cpuShare, u.cpuShare);
    std::string cpuRound = &r == &direct ? "—" : fmt("%.1f", Row::med(r.latency, &Latency::cpuPerRound));
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.way.name.c_str(), r.outputOk() ? "yes" : "NO",
                msgs.c_str(), largest.c_str(), cpuRound.c_str(), cpu.c_str(), mem.c_str(), fds.c_str());
  }
}

// "Id" of the daemon's JSON answer.
std::string idOf(const std::string& json) {
  constexpr std::string_view kKey = "\"Id\":\"";
  auto at = json.find(kKey);
  if (at == std::string::npos) return {};
  at += kKey.size();
  return json.substr(at, json.find('"', at) - at);
}

// The keystrokes against a private dockerd: directly on its socket, through the baseline and
// through kestrane.
int runDockerd(const Options& o, const std::string& binary) {
  harness::PrivateDockerd::Options dopts;
  dopts.tcp = false;
  std::fprintf(stderr, "starting a private dockerd...\n");
  harness::PrivateDockerd d(dopts);
  if (!d.ok()) throw std::runtime_error("dockerd: " + d.error());
  std::string container = d.createContainer({"sleep", "86400"});
  if (container.empty() || d.cli({"start", container}).status != 0) throw std::runtime_error("no container to exec in");
  // The tty goes raw before cat starts, so every byte reaches cat at once and comes back
  // only through it; the "ready" mark says that has happened.
  auto newExec = [&d, &container]() -> std::string {
    auto r = d.request("POST", "/containers/" + container + "/exec",
                       "{\"AttachStdin\":true,\"AttachStdout\":true,\"AttachStderr\":true,\"Tty\":true,"
                       "\"Cmd\":[\"sh\",\"-c\",\"busybox stty raw -echo && printf ready && exec cat\"]}",
                       {{"Content-Type", "application/json"}});
    if (!r || r->status != 201) throw std::runtime_error("exec create: " + (r ? r->body : std::string("no answer")));
    return idOf(r->body);
  };
  auto way = [&](std::string name, int port, pid_t pid) {
    Way w{std::move(name), port == 0 ? d.socketPath() : "", port, false, pid};
    w.newExec = newExec;
    w.ready = "ready";
    return Row{w, {}, {}, {}, {}, {}, {}};
  };
  std::vector<Row> rows;
  std::vector<std::unique_ptr<harness::ServerProcess>> servers;
  rows.push_back(way("direct to dockerd (no bridge)", 0, 0));
  if (!o.baseline.empty()) {
    servers.push_back(startKestrane(o.baseline, d.unixEndpoint()));
    rows.push_back(way("kestrane baseline (" + o.baseline + ")", servers.back()->port(), servers.back()->pid()));
  }
  servers.push_back(startKestrane(binary, d.unixEndpoint()));
  rows.push_back(way("kestrane (" + binary + ")", servers.back()->port(), servers.back()->pid()));
  for (int run = 0; run < o.runs; ++run) {
    for (auto& r : rows) {
      measureKeystrokes(o, r, run);
    }
  }
  std::printf("Against a private dockerd: exec instances with a tty, echoed by cat in raw mode.\n\n");
  printKeystrokes(o, rows);
  std::string serverLog;
  for (auto& s : servers) serverLog += s->stderrText();
  if (!serverLog.empty()) std::fprintf(stderr, "kestrane logged:\n%s", serverLog.c_str());
  return 0;
}

int run(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseFdLimit();
  std::string binary = o.binary.empty() ? harness::binaryPath() : o.binary;
  if (o.dockerd) return runDockerd(o, binary);

  std::fprintf(stderr, "generating 2 × %d MiB of output...\n", o.megabytes);
  const std::string ascii = asciiOutput(static_cast<std::size_t>(o.megabytes) * kMiB);
  const std::string utf8 = multibyteOutput(static_cast<std::size_t>(o.megabytes) * kMiB);
  harness::TempDir dir;
  auto daemon = harness::FakeDaemon::unixSocket(dir.path() + "/docker.sock", daemonScript(ascii, utf8));

  std::string websockifyNote;
  std::unique_ptr<Websockify> wsfy;
  if (!o.websockify) {
    websockifyNote = "websockify: left out (--no-websockify)";
  } else if (!(wsfy = Websockify::start(daemon->path()))) {
    websockifyNote = "websockify: not installed (/usr/bin/websockify), row skipped";
  }

  struct Server {
    std::string binary;
    std::unique_ptr<harness::ServerProcess> process;
    std::size_t row = 0;
  };
  std::vector<Row> rows;
  std::vector<Server> servers;
  rows.push_back({Way{"direct to the fake daemon (no bridge)", daemon->path()}, {}, {}, {}, {}, {}, {}});
  if (!o.baseline.empty()) {
    servers.push_back({o.baseline, startKestrane(o.baseline, daemon->endpoint()), rows.size()});
    rows.push_back({Way{"kestrane baseline (" + o.baseline + ")", "", servers.back().process->port(), false,
                        servers.back().process->pid()},
                    {}, {}, {}, {}, {}, {}});
  }
  servers.push_back({binary, startKestrane(binary, daemon->endpoint()), rows.size()});
  rows.push_back({Way{"kestrane (" + binary + ")", "", servers.back().process->port(), false,
                      servers.back().process->pid()},
                  {}, {}, {}, {}, {}, {}});
  std::size_t wsfyRow = rows.size();
  if (wsfy) rows.push_back({Way{"websockify (Debian)", "", wsfy->port(), true, wsfy->pid()}, {}, {}, {}, {}, {}, {}});
  // The same echo reached over TCP loopback, keystrokes only: a browser reaches any bridge
  // over TCP, so the difference from the direct row holds what TCP itself costs.
  auto tcpDaemon = harness::FakeDaemon::tcp(daemonScript(ascii, utf8));
  Way tcpWay;
  tcpWay.name = "direct to the fake daemon over TCP (keystrokes only)";
  tcpWay.directTcpPort = tcpDaemon->port();
  rows.push_back({tcpWay, {}, {}, {}, {}, {}, {}});

  // Runs alternate between the ways, so that noise from the machine falls on all of them.
  for (int run = 0; run < o.runs; ++run) {
    for (auto& r : rows) {
      measureKeystrokes(o, r, run);
      if (o.latencyOnly || r.way.directTcpPort != 0) continue;
      r.ascii.push_back(throughput(r.way, "ascii", ascii));
      r.utf8.push_back(throughput(r.way, "utf8", utf8));
    }
  }
  printKeystrokes(o, rows);
  if (o.latencyOnly) {
    std::string serverLog;
    for (auto& s : servers) serverLog += s.process->stderrText();
    if (!serverLog.empty()) std::fprintf(stderr, "kestrane logged:\n%s", serverLog.c_str());
    return 0;
  }

  std::string serverLog;
  for (auto& s : servers) {
    serverLog += s.process->stderrText();
    s.process.reset();
  }
  // Fresh processes, so the memory figures carry nothing of the bulk transfers.
  for (auto& s : servers) {
    Row& r = rows[s.row];
    std::fprintf(stderr, "memory: %s, %d idle terminals...\n", r.way.name.c_str(), o.terminals);
    auto process = startKestrane(s.binary, daemon->endpoint());
    r.way.port = process->port();
    r.way.pid = process->pid();
    pid_t pid = process->pid();
    r.idle = idleCost(r.way, *daemon, kWarmTerminals, o.terminals, [&] { return process->rssKiB(); }, pid);
    serverLog += process->stderrText();
    if (!process->running()) throw std::runtime_error("kestrane exited during the run: " + serverLog);
  }
  if (wsfy) {
    Row& r = rows[wsfyRow];
    std::fprintf(stderr, "memory: websockify, %d idle terminals...\n", kWebsockifyTerminals);
    pid_t pid = wsfy->pid();
    r.idle = idleCost(r.way, *daemon, 2, kWebsockifyTerminals, [pid] { return pssTreeKiB(pid); }, pid);
  }

  printTables(o, rows, ascii, utf8, websockifyNote);
  bool ok = true;
  for (const auto& r : rows) ok = ok && r.outputOk();
  if (!serverLog.empty()) std::fprintf(stderr, "kestrane logged:\n%s", serverLog.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exec_bench: %s\n", e.what());
    return 2;
  }
}
