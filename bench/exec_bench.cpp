// Exec terminal benchmark: keystroke round trips, bulk output and the cost of idle terminals,
// measured on the real binary from outside, with a fake daemon behind it.
//
//   exec_bench [path/to/kestrane] [--rounds N] [--mb N] [--terminals N]
//
// Progress goes to stderr; the results table goes to stdout.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

struct Options {
  std::string binary;
  int rounds = 10000;
  int megabytes = 100;
  int terminals = 500;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto number = [&]() {
      if (i + 1 >= argc) throw std::runtime_error(std::string(a) + " needs a number");
      int n = std::atoi(argv[++i]);
      if (n <= 0) throw std::runtime_error(std::string(a) + " needs a positive number");
      return n;
    };
    if (a == "--rounds") {
      o.rounds = number();
    } else if (a == "--mb") {
      o.megabytes = number();
    } else if (a == "--terminals") {
      o.terminals = number();
    } else if (a.starts_with("-")) {
      throw std::runtime_error("unknown option " + std::string(a) +
                               "; usage: exec_bench [kestrane] [--rounds N] [--mb N] [--terminals N]");
    } else {
      o.binary = a;
    }
  }
  return o;
}

// Terminal-like output of exactly `size` bytes: lines of ASCII words mixed with two-, three-
// and four-byte characters, always well-formed UTF-8 (the tail is padded with ASCII).
std::string makeOutput(std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "total ",  "drwxr-xr-x ", "root ",  "4096 ", "Jan ",  "container.log ", "héllo ", "wörld ",
      "Grüße ",  "naïve ",      "Ωμέγα ", "Привет ", "日本語 ", "中文字符 ",    "→ ",     "✓ ",
      "€100 ",   "🙂 ",          "🐳 ",     "𝄞 ",      "ok ",   "error: ",      "42 ",    "\r\n",
  };
  std::string out;
  out.reserve(size);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (;;) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    std::string_view w = kWords[(seed >> 33) % std::size(kWords)];
    if (out.size() + w.size() > size) break;
    out += w;
  }
  out.append(size - out.size(), '.');
  return out;
}

// "/exec/<id>/start" gives <id>.
std::string execId(std::string_view target) {
  constexpr std::string_view kHead = "/exec/";
  if (!target.starts_with(kHead)) return {};
  target.remove_prefix(kHead.size());
  return std::string(target.substr(0, target.find('/')));
}

// The fake daemon: the exec id picks the behaviour. "flood" writes the output and closes,
// "idle" shows a prompt and then waits for the other side to go, anything else echoes.
harness::FakeDaemon::Script daemonScript(const std::string& output) {
  return [&output](harness::FakeConn& c) {
    auto req = c.readRequest();
    if (!req || !c.send(kUpgraded)) return;
    std::string id = execId(req->target);
    if (id == "flood") {
      c.send(output);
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

// A raw connection to the fake daemon with the exec start call sent and the 101 head read.
struct DirectConn {
  int fd = -1;
  std::string rest;  // bytes that came behind the head
  DirectConn(const std::string& socketPath, std::string_view id) {
    // The exec start call as the bridge sends it over a Unix socket.
    std::string start = "POST /exec/" + std::string(id) +
                        "/start HTTP/1.1\r\nHost: \r\nUser-Agent: Docker-Client\r\nContent-Length: 27\r\n"
                        "Connection: Upgrade\r\nContent-Type: application/json\r\nUpgrade: tcp\r\n\r\n"
                        "{\"Tty\":true,\"Detach\":false}";
    fd = harness::connectUnix(socketPath);
    if (fd < 0 || !harness::sendAll(fd, start)) throw std::runtime_error("cannot reach the fake daemon");
    std::string buf;
    char tmp[4096];
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) throw std::runtime_error("fake daemon closed before its answer");
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    rest = buf.substr(end + 4);
  }
  ~DirectConn() {
    if (fd >= 0) ::close(fd);
  }
  DirectConn(const DirectConn&) = delete;
  DirectConn& operator=(const DirectConn&) = delete;
};

// Opens an exec WebSocket on kestrane; throws unless the handshake is accepted.
std::unique_ptr<harness::WsClient> openTerminal(int port, std::string_view id) {
  auto ws = std::make_unique<harness::WsClient>(port);
  if (!ws->ok()) throw std::runtime_error("cannot connect to kestrane");
  auto head = ws->handshake("/ws/exec?id=" + std::string(id));
  if (!head || head->status != 101) throw std::runtime_error("exec WebSocket refused: " + ws->rawHead());
  return ws;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Latency summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(us.size()))) - 1;
    return us[std::min(i, us.size() - 1)];
  };
  return {at(0.50), at(0.99), us.back()};
}

char keystroke(int i) { return static_cast<char>('a' + i % 26); }

constexpr int kWarmupRounds = 200;

// One 1-byte text frame out, its echo frame back, `rounds` times.
Latency bridgeRoundTrips(int port, int rounds) {
  auto ws = openTerminal(port, "x");
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = -kWarmupRounds; i < rounds; ++i) {
    char key = keystroke(i + kWarmupRounds);
    auto t0 = Clock::now();
    if (!ws->sendText(std::string_view(&key, 1))) throw std::runtime_error("keystroke not sent");
    auto f = ws->readFrame(10s);
    auto t1 = Clock::now();
    if (!f || f->opcode != 0x1 || f->payload != std::string_view(&key, 1))
      throw std::runtime_error("keystroke " + std::to_string(i) + " did not come back as one text frame");
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return summarize(std::move(us));
}

// The same round trip straight to the fake daemon's echo; waits with poll as the WebSocket
// client does, so both sides pay the same client costs.
Latency directRoundTrips(const std::string& socketPath, int rounds) {
  DirectConn c(socketPath, "x");
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = -kWarmupRounds; i < rounds; ++i) {
    char key = keystroke(i + kWarmupRounds);
    auto t0 = Clock::now();
    if (::send(c.fd, &key, 1, MSG_NOSIGNAL) != 1) throw std::runtime_error("direct keystroke not sent");
    pollfd p{c.fd, POLLIN, 0};
    char back = 0;
    if (::poll(&p, 1, 10000) != 1 || ::recv(c.fd, &back, 1, 0) != 1 || back != key)
      throw std::runtime_error("direct keystroke " + std::to_string(i) + " did not come back");
    auto t1 = Clock::now();
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return summarize(std::move(us));
}

struct Throughput {
  double mibPerSec = 0;
  std::size_t received = 0;
  std::size_t messages = 0;
  std::size_t largest = 0;
  bool identical = false;
  bool closed = false;  // the WebSocket ended after the output
};

// The whole output through the bridge, compared piece by piece as it arrives.
Throughput bridgeThroughput(int port, const std::string& output) {
  Throughput r;
  r.identical = true;
  auto t0 = Clock::now();
  auto ws = openTerminal(port, "flood");
  while (r.received < output.size()) {
    auto f = ws->readFrame(30s);
    if (!f) break;
    if (f->opcode != 0x1) {
      r.identical = false;
      continue;
    }
    const std::string& p = f->payload;
    if (r.received + p.size() > output.size() || std::memcmp(output.data() + r.received, p.data(), p.size()) != 0)
      r.identical = false;
    r.received += p.size();
    ++r.messages;
    r.largest = std::max(r.largest, p.size());
  }
  auto t1 = Clock::now();
  // Nothing may follow the output: the daemon closed, so the terminal is over.
  while (auto f = ws->readFrame(5s)) {
    r.identical = false;
    r.received += f->payload.size();
  }
  r.closed = ws->closedByPeer(1s);
  r.identical = r.identical && r.received == output.size();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  r.mibPerSec = static_cast<double>(r.received) / static_cast<double>(kMiB) / secs;
  return r;
}

// The same output read straight from the fake daemon: what the daemon side can deliver.
Throughput directThroughput(const std::string& socketPath, const std::string& output) {
  Throughput r;
  auto t0 = Clock::now();
  DirectConn c(socketPath, "flood");
  std::string got = std::move(c.rest);
  got.reserve(output.size());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  auto t1 = Clock::now();
  r.received = got.size();
  r.identical = got == output;
  r.closed = true;
  r.mibPerSec = static_cast<double>(r.received) / static_cast<double>(kMiB) /
                std::chrono::duration<double>(t1 - t0).count();
  return r;
}

// A first batch of terminals stays open through the measurement, so that first-use memory
// (each worker thread's allocator arena, the server's own tables) is already in the baseline
// and the figure per terminal is what one more terminal costs.
constexpr int kWarmTerminals = 64;

struct IdleCost {
  long rssIdle = 0, rssWarm = 0, rssOpen = 0, rssAfter = 0;  // KiB
  int fdsIdle = 0, fdsWarm = 0, fdsOpen = 0, fdsAfter = 0;
};

// Opens n idle terminals and waits until each shows its prompt, so every bridge is streaming.
std::vector<std::unique_ptr<harness::WsClient>> openIdle(int port, int n) {
  std::vector<std::unique_ptr<harness::WsClient>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto ws = openTerminal(port, "idle");
    if (ws->readText(kPrompt.size(), 10s) != kPrompt)
      throw std::runtime_error("idle terminal " + std::to_string(i) + " showed no prompt");
    out.push_back(std::move(ws));
  }
  return out;
}

// Settles after a burst so the figures are not caught mid-change.
void settle() { std::this_thread::sleep_for(300ms); }

IdleCost idleCost(harness::ServerProcess& server, harness::FakeDaemon& daemon, int n) {
  IdleCost c;
  settle();
  c.rssIdle = server.rssKiB();
  c.fdsIdle = server.openFds();
  auto warm = openIdle(server.port(), kWarmTerminals);
  settle();
  c.rssWarm = server.rssKiB();
  c.fdsWarm = server.openFds();
  auto terminals = openIdle(server.port(), n);
  settle();
  c.rssOpen = server.rssKiB();
  c.fdsOpen = server.openFds();
  terminals.clear();
  warm.clear();
  // Every daemon connection must go with its terminal.
  if (!daemon.waitOpen(0, 30s)) throw std::runtime_error("kestrane kept daemon connections of closed terminals");
  settle();
  c.rssAfter = server.rssKiB();
  c.fdsAfter = server.openFds();
  return c;
}

std::string fmt(const char* format, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

std::string latencyCell(const Latency& l) { return fmt("%.1f / %.1f / %.1f", l.p50, l.p99, l.max); }

void raiseFdLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // best effort; the child inherits it
}

int run(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseFdLimit();
  if (!o.binary.empty()) ::setenv("KESTRANE_BINARY", o.binary.c_str(), 1);

  std::fprintf(stderr, "generating %d MiB of output...\n", o.megabytes);
  const std::string output = makeOutput(static_cast<std::size_t>(o.megabytes) * kMiB);
  harness::TempDir dir;
  auto daemon = harness::FakeDaemon::unixSocket(dir.path() + "/docker.sock", daemonScript(output));

  Latency bridgeLat, directLat;
  Throughput bridgeTp, directTp;
  IdleCost idle;
  std::string serverLog;
  {
    std::fprintf(stderr, "kestrane: %s\n", harness::binaryPath().c_str());
    harness::ServerProcess server({"--host", daemon->endpoint()});
    std::fprintf(stderr, "latency: %d round trips direct, then through kestrane...\n", o.rounds);
    directLat = directRoundTrips(daemon->path(), o.rounds);
    bridgeLat = bridgeRoundTrips(server.port(), o.rounds);
    std::fprintf(stderr, "throughput: %d MiB direct, then through kestrane...\n", o.megabytes);
    directTp = directThroughput(daemon->path(), output);
    bridgeTp = bridgeThroughput(server.port(), output);
    serverLog = server.stderrText();
  }
  {
    // A fresh process, so the memory figures carry nothing of the bulk transfer.
    harness::ServerProcess server({"--host", daemon->endpoint()});
    std::fprintf(stderr, "memory: %d idle terminals...\n", o.terminals);
    idle = idleCost(server, *daemon, o.terminals);
    serverLog += server.stderrText();
    if (!server.running()) throw std::runtime_error("kestrane exited during the run: " + serverLog);
  }

  double n = o.terminals;
  std::printf("| Exec terminal bridge | Result |\n|---|---|\n");
  std::printf("| Keystroke round trip through kestrane, %d × 1 byte, p50 / p99 / max | %s µs |\n", o.rounds,
              latencyCell(bridgeLat).c_str());
  std::printf("| Same round trip direct to the fake daemon (no bridge), p50 / p99 / max | %s µs |\n",
              latencyCell(directLat).c_str());
  std::printf("| Added by the bridge: difference of the p50s / p99s | %.1f / %.1f µs |\n", bridgeLat.p50 - directLat.p50,
              bridgeLat.p99 - directLat.p99);
  std::printf("| Output through kestrane, %d MiB of UTF-8 text (ASCII and 2-4 byte characters) | %.0f MiB/s |\n",
              o.megabytes, bridgeTp.mibPerSec);
  std::printf("| Same output direct from the fake daemon (no bridge) | %.0f MiB/s |\n", directTp.mibPerSec);
  std::printf("| Output check: received bytes, byte-identical, socket closed after it | %zu of %zu, %s, %s |\n",
              bridgeTp.received, output.size(), bridgeTp.identical ? "yes" : "NO", bridgeTp.closed ? "yes" : "NO");
  std::printf("| Output messages: count, largest payload | %zu, %zu bytes |\n", bridgeTp.messages, bridgeTp.largest);
  std::printf("| RSS of kestrane: idle, with %d warm-up terminals, with %d more, after closing all | "
              "%ld / %ld / %ld / %ld KiB |\n",
              kWarmTerminals, o.terminals, idle.rssIdle, idle.rssWarm, idle.rssOpen, idle.rssAfter);
  std::printf("| Memory per idle terminal, the %d past the warm-up | %.1f KiB |\n", o.terminals,
              static_cast<double>(idle.rssOpen - idle.rssWarm) / n);
  std::printf("| Memory per idle terminal, all %d counted from the idle process | %.1f KiB |\n",
              o.terminals + kWarmTerminals,
              static_cast<double>(idle.rssOpen - idle.rssIdle) / (n + kWarmTerminals));
  std::printf("| Descriptors of kestrane: idle, with %d warm-up terminals, with %d more, after closing all | "
              "%d / %d / %d / %d |\n",
              kWarmTerminals, o.terminals, idle.fdsIdle, idle.fdsWarm, idle.fdsOpen, idle.fdsAfter);
  std::printf("| Descriptors per idle terminal | %.2f |\n", static_cast<double>(idle.fdsOpen - idle.fdsWarm) / n);
  if (!directTp.identical) std::fprintf(stderr, "warning: the direct read did not match the output\n");
  if (!serverLog.empty()) std::fprintf(stderr, "kestrane logged:\n%s", serverLog.c_str());
  return bridgeTp.identical && bridgeTp.closed ? 0 : 1;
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
