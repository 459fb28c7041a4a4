// Load and fault runs against the real binary: thousands of idle connections, terminals and
// slow requests; daemons that die and browsers that vanish in the middle of answers; slow
// readers; streams and a terminal left idle for long. Each check prints what it held into one
// table at the end. KESTRANE_SOAK=full runs the long idles; otherwise they are short.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <numeric>
#include <sstream>
#include <thread>

#include "harness/dockerd.hpp"
#include "harness/fake_daemon.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/ws_client.hpp"
#include "soak/soak_kit.hpp"

// POSIX leaves this declaration to the program; RestartedDockerd passes it on so that dockerd gets
// this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using harness::FakeConn;
using harness::FakeDaemon;
using harness::ServerProcess;
using harness::WsClient;
using soak::Clock;
using soak::Fleet;
using soak::ManyDaemon;
using soak::ms;
using soak::Peer;
using soak::record;

const std::string kUpgraded = "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                              "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
// The factor is a size_t so the shift is done in that type. The body is exactly 16384 pieces of 64
// KiB, the size in which streams() sends it.
constexpr std::size_t kBigBody = std::size_t{1} << 30;

// The size line is in hexadecimal: the 11 bytes of {"line":1} and its newline give "b". An empty
// string would produce the final chunk that ends the body, so callers pass text that is not empty.
std::string chunk(std::string_view s) {
  std::ostringstream o;
  o << std::hex << s.size() << "\r\n" << s << "\r\n";
  return o.str();
}

// HTTP/1.1 without a Connection header leaves the connection open after the answer, which the
// keep-alive checks depend on.
std::string getRequest(std::string_view target, int port) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// One scripted daemon for the streamed answers, by target:
//   /exec/...             101, then every byte echoed back
//   /events?flow=1        a chunked line every 10 ms until the connection breaks
//   /events, .../logs     a chunked first line, then the next one when `next` opens
//   /big                  a 1 GiB body as fast as it is taken
//   /big-slow             the same body at about 6 MB/s
//   anything else         a short JSON answer
FakeDaemon::Script streams(std::shared_ptr<harness::Gate> next = nullptr) {
  // The gate is captured by value, so the shared pointer keeps it alive as long as the script
  // exists. The targets compared below carry no /dockerapi prefix, although the tests ask for them
  // under it.
  return [next](FakeConn& c) {
    auto req = c.readRequest(60s);
    if (!req) return;
    const std::string& t = req->target;
    if (t.starts_with("/exec/")) {
      if (!c.send(kUpgraded)) return;
      for (;;) {
        std::string in = c.readSome(24h);
        // An empty read or a failed send ends the echo, and with it the script for this
        // connection.
        if (in.empty() || !c.send(in)) return;
      }
    }
    if (t.starts_with("/events") || t.find("/logs") != std::string::npos) {
      // No path in this branch sends the final zero chunk. If a browser sees such an answer as
      // whole, the end was added on the way, and the daemon-killed checks look for exactly that.
      if (!c.send(kChunkedHead + chunk("{\"line\":1}\n"))) return;
      if (t.find("flow=1") != std::string::npos) {
        // The send is the loop condition, so the first one that fails ends the stream.
        for (int i = 2; c.send(chunk("{\"line\":" + std::to_string(i) + "}\n")); ++i) std::this_thread::sleep_for(10ms);
        return;
      }
      // With a gate, one more line follows its opening. Without one, the stream stays silent after
      // its first line. Either way, the script then holds the connection until the other side
      // closes.
      if (next && next->wait(24h)) c.send(chunk("{\"next\":true}\n"));
      c.waitPeerClosed(24h);
      return;
    }
    if (t.starts_with("/big")) {
      bool slow = t.starts_with("/big-slow");
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(kBigBody) + "\r\n\r\n")) {
        return;
      }
      std::string piece(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < kBigBody && c.send(piece); sent += piece.size()) {
        // 64 KiB every 10 ms stretches the body over at least 164 s (16384 pieces), so a daemon
        // stopped within the first seconds is certain to be in the middle of it.
        if (slow) std::this_thread::sleep_for(10ms);
      }
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"Version\":\"x\"}");
  };
}

// The server's log holds no sanitizer report.
void expectCleanLog(ServerProcess& server) {
  std::string err = server.stderrText();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

bool headAndBody(const Peer& p) {
  auto end = p.in.find("\r\n\r\n");
  // At least one body byte is required, not just the head. Tests wait for this so that a daemon or
  // browser goes away while the answer is really under way.
  return end != std::string::npos && p.in.size() > end + 4;
}

// A terminal that echoes: handshake, one message out and back. False when any step failed.
bool openTerminal(WsClient& ws, std::string_view id, std::string_view say) {
  if (!ws.ok()) return false;
  auto hs = ws.handshake("/ws/exec?id=" + std::string(id));
  if (!hs || hs->status != 101) return false;
  if (!ws.sendText(say)) return false;
  return ws.readText(say.size(), 5s) == say;
}

std::string kib(long v) { return std::to_string(v) + " KiB"; }

// The "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> fileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("Max open files")) continue;
    // "Max open files" is 14 characters long; the stream then skips the padding in front of the
    // two values.
    std::istringstream in(line.substr(14));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Gives each test a directory of its own for Unix sockets. The process id and test name keep runs
// side by side apart, and the path stays short because a Unix socket address holds only about a
// hundred bytes. It is removed after the test's local daemons and servers are gone, since the
// fixture outlives the test body.
class Soak : public ::testing::Test {
 protected:
  Soak() { std::filesystem::create_directories(dir_); }
  ~Soak() override { std::filesystem::remove_all(dir_); }
  std::string sock(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_ = "/tmp/kestrane-soak." + std::to_string(::getpid()) + "." +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// A soft limit below what many connections need is lifted to the hard limit, silently; a hard
// limit below it gets one log line.
TEST_F(Soak, OpenFileLimit) {
  auto daemon = FakeDaemon::unixSocket(sock("d.sock"), FakeDaemon::respond("HTTP/1.1 200 OK\r\n\r\n"));
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  rlimit low = own;
  // The soft limit may not exceed the hard one, or setrlimit() refuses the change; with a hard
  // limit of 512 the server starts at 512.
  low.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &low);
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"--host", daemon->endpoint()});
  ::setrlimit(RLIMIT_NOFILE, &own);
  auto [soft, hard] = fileLimits(server->pid());
  // Comparing the text also works when both read "unlimited".
  EXPECT_EQ(soft, hard);
  // Silent unless the hard limit itself is short of what many connections need.
  bool logged = server->stderrText().find("open file limit") != std::string::npos;
  // What is expected depends on the machine: a hard limit of 4096 must be logged, one of 1048576
  // must not.
  EXPECT_EQ(logged, own.rlim_max < 16384) << server->stderrText();
  record("open-file limit", "server started at 1024", "soft " + soft + ", hard " + hard);
  server.reset();

  harness::TempDir tmp;
  auto r = harness::runCommand({"prlimit", "--nofile=1024:4096", "--", harness::binaryPath(), "--bind",
                                "127.0.0.1:" + std::to_string(harness::freePort()), "--host", daemon->endpoint(),
                                "--assets", tmp.path(), "--data", tmp.path()},
                               {}, 1500ms);
  std::string want = "open file limit is 4096 (the hard limit), below the 16384 that many connections need\n";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  std::size_t lines = 0;
  // Each search starts one character past the last match, so repeated lines would be counted and
  // the check for exactly one would fail.
  for (auto at = r.err.find("open file limit"); at != std::string::npos; at = r.err.find("open file limit", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << r.err;
  record("open-file limit", "hard limit 4096", r.err.find(want) != std::string::npos ? "one log line" : "no log line");
}

// Ten thousand keep-alive connections, each after one request, held idle; memory per
// connection is the growth of the server's resident set divided by their number.
TEST_F(Soak, IdleKeepAliveConnections) {
  const auto& s = soak::settings();
  std::size_t limit = soak::raiseOwnFdLimit();
  // Keeps 600 descriptors back for everything else in this process. A limit of 4096 allows 3496
  // connections; a limit of 600 or less gives 0 instead of wrapping around.
  std::size_t want = std::min(s.idleConnections, limit > 600 ? limit - 600 : 0);
  if (want < s.idleConnections) record("idle keep-alive", "note", "open-file limit " + std::to_string(limit) + " allows only " + std::to_string(want));
  ManyDaemon daemon(ManyDaemon::Mode::Slow, sock("d.sock"));
  ServerProcess server({"--host", daemon.endpoint()});
  auto request = [&](std::size_t) { return getRequest("/settings", server.port()); };
  {
    Fleet warm;
    // A hundred short-lived connections bring buffers and caches into being. They close at the end
    // of this block, and the pause after it gives the server time to let go of them before the
    // baseline is read.
    warm.open(server.port(), 100);
    warm.sendAll(request);
    warm.readUntil([](const Peer& p) { return soak::wholeResponse(p.in); }, 10s);
  }
  std::this_thread::sleep_for(300ms);
  int fds0 = server.openFds();
  long rss0 = server.rssKiB();

  Fleet fleet;
  auto t0 = Clock::now();
  std::size_t opened = fleet.open(server.port(), want);
  fleet.sendAll(request);
  std::size_t answered = fleet.readUntil([](const Peer& p) { return soak::wholeResponse(p.in); }, 120s);
  double setup = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t ok = 0;
  // Each comparison adds 0 or 1. Statuses are counted separately from `answered` because a whole
  // response may still be an error.
  for (const Peer& p : fleet.peers()) ok += soak::statusOf(p.in) == 200;
  EXPECT_EQ(opened, want);
  EXPECT_EQ(ok, want);
  std::this_thread::sleep_for(s.holdIdle);
  // Counted before the new request and before closeAll(), so it shows just what survived the idle
  // time.
  std::size_t held = fleet.stillOpen();
  EXPECT_EQ(held, want);
  long rss1 = server.rssKiB();
  int fds1 = server.openFds();
  // A new client is served at once while they sit.
  auto t1 = Clock::now();
  auto fresh = harness::get(server.port(), "/settings");
  double freshMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  EXPECT_TRUE(fresh && fresh->status == 200);
  fleet.closeAll();
  // The server notices closed connections with a delay, so the count is polled for up to 10 s
  // instead of being read once.
  int fds2 = soak::waitFdsAtMost(server.pid(), fds0, 10s);
  EXPECT_LE(fds2, fds0);
  expectCleanLog(server);

  record("idle keep-alive", "connections opened / answered / held", std::to_string(opened) + " / " + std::to_string(answered) + " / " + std::to_string(held) + " after " + std::to_string(s.holdIdle.count()) + " s");
  record("idle keep-alive", "time to open and answer all", soak::fmt(setup, 2) + " s");
  record("idle keep-alive", "server RSS before / held", kib(rss0) + " / " + kib(rss1));
  // Growth of 40000 KiB over 10000 connections would read 4.00 KiB. The test for zero avoids a
  // division by 0 when the file limit allows no connection at all.
  record("idle keep-alive", "RSS per connection", soak::fmt(want ? double(rss1 - rss0) / double(want) : 0, 2) + " KiB");
  record("idle keep-alive", "server fds before / held / after", std::to_string(fds0) + " / " + std::to_string(fds1) + " / " + std::to_string(fds2));
  record("idle keep-alive", "new request while held", soak::fmt(freshMs, 2) + " ms");
}

// A thousand requests in flight at once to a daemon that answers each after 2 s: all complete.
TEST_F(Soak, SlowDaemonThousandRequests) {
  const auto& s = soak::settings();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp relay" : "unix relay");
    std::string relay = tcp ? "slow daemon, tcp relay" : "slow daemon, unix relay";
    // An empty path makes ManyDaemon listen on TCP, which selects the relay under test.
    ManyDaemon daemon(ManyDaemon::Mode::Slow, tcp ? "" : sock("slow.sock"), 2s);
    ServerProcess server({"--host", daemon.endpoint()});
    Fleet fleet;
    std::size_t opened = fleet.open(server.port(), s.slowRequests);
    // Started after the connections are open, so the time covers only the requests and their
    // answers.
    auto t0 = Clock::now();
    fleet.sendAll([&](std::size_t) { return getRequest("/dockerapi/containers/json", server.port()); });
    fleet.readUntil([](const Peer& p) { return soak::wholeResponse(p.in); }, 60s);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t ok = 0;
    for (const Peer& p : fleet.peers()) ok += soak::statusOf(p.in) == 200 && p.in.ends_with("{\"slow\":true}");
    EXPECT_EQ(ok, s.slowRequests);
    // Equality also rules out repeated requests: a retried one would raise the daemon's count
    // above the number sent.
    EXPECT_EQ(daemon.answered(), s.slowRequests);
    expectCleanLog(server);
    record(relay, "requests sent / answered 200", std::to_string(opened) + " / " + std::to_string(ok));
    record(relay, "daemon connections accepted", std::to_string(daemon.accepted()));
    record(relay, "all answered after", soak::fmt(took, 2) + " s (daemon waits 2 s)");
  }
}

// The daemon dies while streams, a large body and terminals are under way: every browser
// connection concerned is cut, none hangs, and once the daemon is back the server serves.
TEST_F(Soak, DaemonKilledMidAnswer) {
  constexpr std::size_t kEach = 20;
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp relay" : "unix relay");
    std::string relay = tcp ? "daemon killed, tcp relay" : "daemon killed, unix relay";
    // No gate: a followed log waits for its connection to end, which the daemon's death ends.
    auto daemon = tcp ? FakeDaemon::tcp(streams()) : FakeDaemon::unixSocket(sock("kill.sock"), streams());
    // Kept so that the second daemon can take the same port; the server was given its endpoint
    // once, at the start.
    int daemonPort = daemon->port();
    ServerProcess server({"--host", daemon->endpoint()});

    const std::vector<std::string> targets = {"/dockerapi/events?flow=1", "/dockerapi/containers/c/logs?follow=1",
                                              "/dockerapi/big-slow"};
    Fleet fleet;
    fleet.open(server.port(), kEach * targets.size());
    // The 60 connections take the three targets in turn, so i % 3 later tells which kind of answer
    // a peer belongs to.
    fleet.sendAll([&](std::size_t i) { return getRequest(targets[i % targets.size()], server.port()); });
    // Every answer must have begun before the daemon stops, or the test would cover a failed start
    // instead of a broken answer.
    std::size_t started = fleet.readUntil(headAndBody, 10s);
    EXPECT_EQ(started, kEach * targets.size());
    std::vector<std::unique_ptr<WsClient>> terms;
    std::size_t termsOpen = 0;
    for (std::size_t i = 0; i < kEach; ++i) {
      terms.push_back(std::make_unique<WsClient>(server.port()));
      termsOpen += openTerminal(*terms.back(), "k" + std::to_string(i), "hi");
    }
    EXPECT_EQ(termsOpen, kEach);

    daemon->stop();  // as the daemon's death shows to the server: each connection closed
    auto killedAt = Clock::now();
    // Let every answer run to whatever end it gets; a stream that was cut is closed.
    auto ended = [](const Peer& p) {
      // Either end will do here, a closed connection or an answer that looks complete; the loop
      // below tells them apart.
      if (p.closed) return true;
      auto end = p.in.find("\r\n\r\n");
      return end != std::string::npos && soak::wholeResponse(p.in);
    };
    fleet.readUntil(ended, 10s);
    std::size_t cut = 0, clean = 0, hung = 0;
    std::vector<std::array<std::size_t, 3>> byKind(targets.size());
    for (std::size_t i = 0; i < fleet.peers().size(); ++i) {
      const Peer& p = fleet.peers()[i];
      // The index is 0 for cut, 1 for whole and 2 for hung. Wholeness is tested first, because a
      // connection that closed after a seemingly complete answer must count as whole, not as cut.
      std::size_t how = soak::wholeResponse(p.in) ? 1 : p.closed ? 0 : 2;
      ++byKind[i % targets.size()][how];
      (how == 0 ? cut : how == 1 ? clean : hung)++;
    }
    std::size_t termsCut = 0;
    for (auto& t : terms) termsCut += t->closedByPeer(10s);
    double within = std::chrono::duration<double>(Clock::now() - killedAt).count();
    EXPECT_EQ(hung, 0u) << "browser connections still open without an end 10 s after the daemon died";
    EXPECT_EQ(clean, 0u) << clean << " answers broken off by the daemon's death reached the browser as if whole "
                         << "(a final chunk or the full length): the relay still ends a broken answer cleanly";
    EXPECT_EQ(termsCut, kEach);

    // While the daemon is down: answered (not hung), and the server goes on.
    auto down = harness::get(server.port(), "/dockerapi/version");
    EXPECT_TRUE(down && down->status >= 500) << (down ? down->status : 0);
    {
      WsClient ws(server.port());
      auto hs = ws.handshake("/ws/exec?id=down");
      // The handshake's own result is left open: the server may refuse it or accept and then
      // close, as long as the connection ends.
      EXPECT_TRUE(ws.closedByPeer(10s));
    }
    EXPECT_TRUE(server.running());

    daemon = tcp ? FakeDaemon::tcp(streams(), daemonPort) : FakeDaemon::unixSocket(sock("kill.sock"), streams());
    auto back = harness::get(server.port(), "/dockerapi/version");
    EXPECT_TRUE(back && back->status == 200);
    // The terminals opened before the stop are gone for good, so recovery is shown with a new one.
    WsClient again(server.port());
    EXPECT_TRUE(openTerminal(again, "again", "back"));
    EXPECT_TRUE(server.running());
    expectCleanLog(server);

    for (std::size_t k = 0; k < targets.size(); ++k) {
      record(relay, targets[k] + ": cut / ended as whole / hung",
             std::to_string(byKind[k][0]) + " / " + std::to_string(byKind[k][1]) + " / " + std::to_string(byKind[k][2]));
    }
    record(relay, "terminals cut", std::to_string(termsCut) + " of " + std::to_string(kEach));
    record(relay, "all ends seen within", soak::fmt(within, 2) + " s");
    record(relay, "while down / after restart", std::to_string(down ? down->status : 0) + " / " + std::to_string(back ? back->status : 0) + ", terminal " + (again.ok() ? "echoes" : "fails"));
  }
}

// Starts dockerd again on the directories of a private daemon that was killed; the new one's
// own pid file, since the killed one is not reaped yet. Stopped (TERM, then KILL) when destroyed.
class RestartedDockerd {
 public:
  RestartedDockerd(const harness::PrivateDockerd& d) {
    std::string dir = d.dir();
    std::vector<std::string> args{"dockerd", "--host", d.unixEndpoint(), "--host",
                                  "tcp://127.0.0.1:" + std::to_string(d.tcpPort()), "--data-root", dir + "/root",
                                  "--exec-root", dir + "/exec", "--pidfile", dir + "/docker2.pid", "--bridge=none",
                                  "--iptables=false", "--ip6tables=false", "--ip-masq=false", "--userland-proxy=false",
                                  "--config-file", dir + "/daemon.json"};
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must therefore not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // addopen copies the path, so the temporary string may go away before the spawn. The actions
    // run in the order added: stderr is duplicated from descriptor 1 only once that is the log
    // file.
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/dockerd2.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // On failure the pid is set to -1, which skips the wait below and makes the destructor do
    // nothing.
    if (posix_spawnp(&pid_, "dockerd", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    auto deadline = Clock::now() + 60s;
    // A started process is not yet a usable daemon, so /_ping is asked every 100 ms for up to 60
    // s. If it never answers, ready() stays false and the caller reports the log.
    while (pid_ > 0 && Clock::now() < deadline) {
      auto r = d.request("GET", "/_ping");
      if (r && r->status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  ~RestartedDockerd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 300 tries of 100 ms give dockerd 30 s to stop by itself. Returning as soon as it is reaped
    // matters, since its pid could then belong to another process that must not get the SIGKILL.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Reads frames until the text holds `needle`.
bool readTerminalUntil(WsClient& ws, std::string_view needle, ms limit) {
  std::string seen;
  auto deadline = Clock::now() + limit;
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left <= ms(0)) return false;
    auto f = ws.readFrame(left);
    if (!f) return false;
    seen += f->payload;
  }
  return true;
}

// The same with the real daemon: killed (SIGKILL) under a followed log, an event stream and a
// shell, through both relays, then started again.
TEST_F(Soak, RealDaemonKilledMidAnswer) {
  harness::PrivateDockerd d(harness::PrivateDockerd::Options{});
  KESTRANE_CHECK_DOCKERD(d);
  std::string id = d.createContainer({"sh", "-c", "while true; do echo tick; sleep 0.2; done"});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(d.cli({"start", id}).status, 0);
  ServerProcess su({"--host", d.unixEndpoint()});
  ServerProcess st({"--host", "tcp://127.0.0.1:" + std::to_string(d.tcpPort())});

  struct Relay {
    std::string name;
    ServerProcess* server;
    Fleet streams;
    std::unique_ptr<WsClient> shell;
  };
  // Both entries are added before any connection is opened. Fleet declares a destructor and so has
  // no move of its own; when the vector grows, its peers are copied and the old Fleet closes its
  // descriptors. That is harmless only while the fleets are empty.
  std::vector<Relay> relays;
  relays.push_back({"unix relay", &su, {}, nullptr});
  relays.push_back({"tcp relay", &st, {}, nullptr});
  const std::vector<std::string> targets = {"/dockerapi/containers/" + id + "/logs?follow=1&stdout=1",
                                            "/dockerapi/events"};
  for (auto& r : relays) {
    int port = r.server->port();
    r.streams.open(port, targets.size());
    r.streams.sendAll([&](std::size_t i) { return getRequest(targets[i], port); });
    // The exec is created at the daemon directly; only the attachment to it goes through the
    // server under test.
    auto exec = d.request("POST", "/containers/" + id + "/exec",
                          R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"Tty":true,"Cmd":["sh"]})",
                          {{"Content-Type", "application/json"}});
    ASSERT_TRUE(exec && exec->status == 201) << (exec ? exec->body : "no answer");
    auto at = exec->body.find("\"Id\":\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 6 characters long, and a Docker exec id is 64 hexadecimal digits.
    std::string execId = exec->body.substr(at + 6, 64);
    r.shell = std::make_unique<WsClient>(port);
    auto hs = r.shell->handshake("/ws/exec?id=" + execId);
    ASSERT_TRUE(hs && hs->status == 101);
    // The terminal echoes the typed line, so the awaited word must not occur in it. "soak42" can
    // only come from the shell having worked out the sum.
    ASSERT_TRUE(r.shell->sendText("echo soak$((40+2))\n"));
    EXPECT_TRUE(readTerminalUntil(*r.shell, "soak42", 10s)) << r.name;
  }
  // The log has its head and some lines; the event stream has its head at least.
  for (auto& r : relays) {
    r.streams.readUntil([](const Peer& p) { return p.in.find("\r\n\r\n") != std::string::npos; }, 10s);
    EXPECT_NE(r.streams.peers()[0].in.find("tick"), std::string::npos) << r.name << ": " << r.streams.peers()[0].in;
  }

  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  auto killedAt = Clock::now();
  for (auto& r : relays) {
    r.streams.readUntil([](const Peer& p) { return p.closed || soak::wholeResponse(p.in); }, 10s);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Peer& p = r.streams.peers()[i];
      // As with the scripted daemon, wholeness is tested before closure, so a false complete
      // ending is not hidden behind the close that follows it.
      std::string how = soak::wholeResponse(p.in) ? "ended as whole" : p.closed ? "cut" : "hung";
      EXPECT_NE(how, "hung") << r.name << " " << targets[i];
      EXPECT_NE(how, "ended as whole") << r.name << " " << targets[i]
                                       << ": the daemon's death reached the browser as a complete answer (final chunk): "
                                       << "the relay still ends a broken answer cleanly";
      record("real daemon killed, " + r.name, i == 0 ? "followed log" : "event stream", how);
    }
    bool shellCut = r.shell->closedByPeer(10s);
    EXPECT_TRUE(shellCut) << r.name;
    record("real daemon killed, " + r.name, "shell", shellCut ? "cut" : "hung");
  }
  record("real daemon killed", "all ends seen within", soak::fmt(std::chrono::duration<double>(Clock::now() - killedAt).count(), 2) + " s");

  // The containerd that the killed daemon started lives on and holds its state; it goes too,
  // as when the whole service dies. The containers' shims stay and are found again.
  {
    std::ifstream pidFile(d.dir() + "/exec/containerd/containerd.pid");
    pid_t containerd = 0;
    // The guard keeps kill() away from 0, negative numbers and 1, which would reach this process
    // group, many processes or init.
    if (pidFile >> containerd && containerd > 1) {
      ::kill(containerd, SIGKILL);
      for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(containerd) + "/stat");
        std::string pid, comm, state;
        // The third field of the stat file is the process state. The wait ends when the file is
        // gone or the state is Z, and gives up after 100 tries of 50 ms, 5 s in all.
        if (!(stat >> pid >> comm >> state) || state == "Z") break;
        std::this_thread::sleep_for(50ms);
      }
    }
    // Left as a zombie where nobody reaps orphans, it would pass for a live containerd.
    std::filesystem::remove(d.dir() + "/exec/containerd/containerd.pid");
  }
  RestartedDockerd again(d);
  if (!again.ready()) {
    std::ifstream log(d.dir() + "/dockerd2.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Only the last 4000 characters are shown, where the reason for a failed start is likely to
    // be.
    FAIL() << "dockerd did not start again:\n" << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  }
  for (auto& r : relays) {
    auto v = harness::get(r.server->port(), "/dockerapi/version");
    // Finding the old container in the list shows that the answer comes from a daemon with the
    // same data, not just from any that responds.
    auto list = harness::get(r.server->port(), "/dockerapi/containers/json?all=1");
    EXPECT_TRUE(v && v->status == 200) << r.name;
    EXPECT_TRUE(list && list->status == 200 && list->body.find(id) != std::string::npos) << r.name;
    EXPECT_TRUE(r.server->running());
    expectCleanLog(*r.server);
    record("real daemon killed, " + r.name, "after restart", "version " + std::to_string(v ? v->status : 0) + ", listing " + std::to_string(list ? list->status : 0));
  }
  // This has to run while `again` still exists, since its destructor stops the daemon that does
  // the removing.
  d.removeContainers();
}

// Browsers that go away in the middle of every kind of answer leave no descriptor and no
// memory behind, and no daemon connection open.
TEST_F(Soak, VanishingBrowsers) {
  const auto& s = soak::settings();
  constexpr std::size_t kAtOnce = 25;
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp relay" : "unix relay");
    std::string relay = tcp ? "vanishing browsers, tcp relay" : "vanishing browsers, unix relay";
    auto daemon = tcp ? FakeDaemon::tcp(streams()) : FakeDaemon::unixSocket(sock("v.sock"), streams());
    ServerProcess server({"--host", daemon->endpoint()});
    server.assets().write("big.bin", std::string(64 << 20, 'b'));

    const std::vector<std::string> kinds = {"/big.bin", "/dockerapi/events?flow=1",
                                            "/dockerapi/containers/c/logs?follow=1", "/dockerapi/big", "terminal"};
    std::size_t vanished = 0;
    // Lets n browsers begin one kind of answer and then leave. Terminals go one by one, each
    // closed when `ws` leaves scope, while the other kinds are all under way together before any
    // of them closes.
    auto round = [&](const std::string& kind, std::size_t n) {
      if (kind == "terminal") {
        for (std::size_t i = 0; i < n; ++i) {
          WsClient ws(server.port());
          if (!openTerminal(ws, "v", "out")) ADD_FAILURE() << "terminal did not open";
          // Every second terminal ends in a reset, so the server meets both ways of losing a
          // browser.
          if (i % 2 == 0) soak::setResetOnClose(ws.fd());
          ++vanished;
        }
        return;
      }
      Fleet fleet;
      fleet.open(server.port(), n);
      fleet.sendAll([&](std::size_t) { return getRequest(kind, server.port()); });
      // Waits for the first body byte, so each browser leaves during the answer and not before it.
      fleet.readUntil(headAndBody, 10s);
      for (std::size_t i = 0; i < fleet.peers().size(); ++i) {
        // Half go with a reset, half with an ordinary close.
        if (i % 2 == 1) ::shutdown(fleet.peers()[i].fd, SHUT_RDWR);
      }
      // Counted before closeAll(), which empties the list of peers.
      vanished += fleet.peers().size();
      fleet.closeAll(true);
    };
    for (const auto& k : kinds) round(k, kAtOnce);  // warm-up: buffers, caches, threads
    EXPECT_TRUE(daemon->waitOpen(0, 10s)) << daemon->open() << " daemon connections left after the warm-up";
    std::this_thread::sleep_for(300ms);
    int fds0 = server.openFds();
    long rss0 = server.rssKiB();
    // The warm-up browsers are not part of the figures.
    vanished = 0;
    soak::PeakSampler peak(server.pid());
    auto t0 = Clock::now();
    for (std::size_t r = 0; r < s.vanishRounds; r += kAtOnce) {
      // The last pass takes what is left: 60 rounds would run as 25, 25 and 10. The short run's 50
      // give two passes and, over five kinds, 250 browsers for each relay.
      for (const auto& k : kinds) round(k, std::min(kAtOnce, s.vanishRounds - r));
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    int fds1 = soak::waitFdsAtMost(server.pid(), fds0, 10s);
    bool daemonClosed = daemon->waitOpen(0, 10s);
    std::this_thread::sleep_for(300ms);
    long rss1 = server.rssKiB();
    EXPECT_LE(fds1, fds0);
    EXPECT_TRUE(daemonClosed) << daemon->open() << " daemon connections left open";
    // Slack for the allocator's caches: 8 MiB or a tenth, whichever is more.
    long slack = std::max<long>(8 * 1024, rss0 / 10);
    EXPECT_LE(rss1, rss0 + slack);
    EXPECT_TRUE(server.running());
    expectCleanLog(server);
    record(relay, "browsers gone mid-answer", std::to_string(vanished) + " (static 64 MiB file, flowing stream, idle followed log, 1 GiB body, terminal) in " + soak::fmt(took, 1) + " s");
    record(relay, "server fds before / peak / after", std::to_string(fds0) + " / " + std::to_string(peak.peakFds()) + " / " + std::to_string(fds1));
    record(relay, "server RSS before / peak / after", kib(rss0) + " / " + kib(peak.peakRssKiB()) + " / " + kib(rss1) + " (slack " + kib(slack) + ")");
    record(relay, "daemon connections left", std::to_string(daemon->open()));
  }
}

// Ten thousand terminals opened, used once and closed (half by a close frame, half by the
// browser going away): the server's descriptors come back to where they started.
TEST_F(Soak, TenThousandTerminals) {
  const auto& s = soak::settings();
  ManyDaemon daemon(ManyDaemon::Mode::ExecEcho, sock("exec.sock"));
  ServerProcess server({"--host", daemon.endpoint()});
  {
    WsClient warm(server.port());
    ASSERT_TRUE(openTerminal(warm, "warm", "w"));
  }
  // The warm-up terminal must be fully gone, on the daemon's side too, before the baseline is
  // read; otherwise a later leak of the same size would pass unseen.
  ASSERT_TRUE(daemon.waitOpen(0, 10s));
  std::this_thread::sleep_for(200ms);
  int fds0 = server.openFds();
  long rss0 = server.rssKiB();
  constexpr std::size_t kThreads = 8;
  std::atomic<std::size_t> ok{0}, closedAfterFrame{0};
  soak::PeakSampler peak(server.pid());
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at its own number and steps by 8, so thread 3 takes 3, 11, 19 and so
      // on, and no terminal is opened twice or left out.
      for (std::size_t i = t; i < s.terminals; i += kThreads) {
        WsClient ws(server.port());
        std::string say = "t" + std::to_string(i);
        // A failed terminal is only skipped here; the comparison of `ok` with the full number
        // reports it after the join.
        if (!openTerminal(ws, say, say)) continue;
        ++ok;
        if (i % 2 == 0) {
          // Opcode 0x8 is the WebSocket close frame. The server has to end the connection in
          // reply, which the next line waits for while this side still holds its socket open.
          ws.sendFrame(0x8, "");
          closedAfterFrame += ws.closedByPeer(10s);
        } else {
          soak::setResetOnClose(ws.fd());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  int fds1 = soak::waitFdsAtMost(server.pid(), fds0, 10s);
  bool daemonClosed = daemon.waitOpen(0, 10s);
  long rss1 = server.rssKiB();
  EXPECT_EQ(ok.load(), s.terminals);
  // Even numbers send the close frame. Of 10000 terminals these are 5000; adding 1 before halving
  // also fits an odd total, where 3 terminals have the even numbers 0 and 2.
  EXPECT_EQ(closedAfterFrame.load(), (s.terminals + 1) / 2);
  EXPECT_LE(fds1, fds0);
  EXPECT_TRUE(daemonClosed) << daemon.open() << " exec connections left open";
  expectCleanLog(server);
  record("terminals", "opened and echoed / closed by the server after a close frame", std::to_string(ok.load()) + " / " + std::to_string(closedAfterFrame.load()));
  record("terminals", "time (8 at a time)", soak::fmt(took, 2) + " s, " + soak::fmt(double(s.terminals) / took, 0) + " per s");
  record("terminals", "server fds before / peak / after", std::to_string(fds0) + " / " + std::to_string(peak.peakFds()) + " / " + std::to_string(fds1));
  record("terminals", "server RSS before / after", kib(rss0) + " / " + kib(rss1));
  record("terminals", "exec connections left at the daemon", std::to_string(daemon.open()));
}

// Latencies of ordinary requests (a static file and a relayed call, alternating) on one
// keep-alive connection: sorted, in milliseconds.
std::vector<double> latencies(int port, std::size_t n) {
  harness::HttpConnection c(port);
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!c.send(getRequest(i % 2 ? "/" : "/dockerapi/version", port))) break;
    auto r = c.read();
    if (!r || r->status != 200) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Expects sorted values, as latencies() returns them. With 400 samples it reads positions 200, 396
// and 399; the p99 position is below the size for any vector that is not empty.
std::string quantiles(const std::vector<double>& v) {
  if (v.empty()) return "none";
  return "p50 " + soak::fmt(v[v.size() / 2], 2) + " ms, p99 " + soak::fmt(v[v.size() * 99 / 100], 2) + " ms, max " +
         soak::fmt(v.back(), 2) + " ms";
}

// Readers that read nothing of a large answer hold no one else up, and each costs the server
// a bounded amount of memory.
TEST_F(Soak, SlowReaders) {
  const auto& s = soak::settings();
  constexpr std::size_t kSamples = 400;
  auto daemon = FakeDaemon::unixSocket(sock("s.sock"), streams());
  ServerProcess server({"--host", daemon->endpoint()});
  server.assets().write("big.bin", std::string(64 << 20, 'b'));
  server.assets().write("index.html", "<!doctype html><title>k</title>");
  latencies(server.port(), 50);  // warm-up
  {
    // Each server thread keeps the files it served last open: let every one open the big file.
    Fleet warm;
    warm.open(server.port(), 64);
    warm.sendAll([&](std::size_t) { return "HEAD /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; });
    // The head alone is awaited. An answer to HEAD carries no body, so wholeResponse() would wait
    // in vain for the length it may announce.
    warm.readUntil([](const Peer& p) { return p.in.find("\r\n\r\n") != std::string::npos; }, 10s);
  }
  std::this_thread::sleep_for(200ms);
  int fds0 = server.openFds();
  long rss0 = server.rssKiB();
  auto before = latencies(server.port(), kSamples);

  Fleet readers;
  // The small receive buffer and the fact that readUntil() is never called on this fleet are what
  // make these readers slow: the server can soon send no more.
  readers.open(server.port(), s.slowReaders, 4096);
  readers.sendAll([&](std::size_t i) { return getRequest(i % 2 ? "/big.bin" : "/dockerapi/big", server.port()); });
  std::this_thread::sleep_for(3s);  // every buffer on the way fills up
  long rss1 = server.rssKiB();
  auto during = latencies(server.port(), kSamples);
  long rss2 = server.rssKiB();
  // Must be taken before closeAll(). A server that drops slow readers to save memory would fail
  // here.
  std::size_t stillOpen = readers.stillOpen();
  readers.closeAll(true);
  int fds1 = soak::waitFdsAtMost(server.pid(), fds0, 10s);
  bool daemonClosed = daemon->waitOpen(0, 10s);

  EXPECT_EQ(before.size(), kSamples);
  EXPECT_EQ(during.size(), kSamples) << "ordinary requests failed while slow readers sat";
  EXPECT_EQ(stillOpen, s.slowReaders);
  // The higher of the two readings counts, in case memory still grew during the requests. Growth
  // of 20480 KiB over 200 readers gives 102.4 KiB each.
  double perReader = double(std::max(rss1, rss2) - rss0) / double(s.slowReaders);
  // The limit of 1 MiB is far below either body, so a server that collected whole answers in
  // memory for its readers would exceed it.
  EXPECT_LT(perReader, 1024.0) << "KiB of server memory per slow reader";
  // The index below is valid only when there is at least one sample.
  if (!during.empty()) {
    EXPECT_LT(during[during.size() * 99 / 100], 1000.0) << quantiles(during);
  }
  EXPECT_LE(fds1, fds0);
  EXPECT_TRUE(daemonClosed);
  expectCleanLog(server);
  record("slow readers", "readers (half a 64 MiB file, half a 1 GiB relayed body)", std::to_string(s.slowReaders) + ", all still open: " + (stillOpen == s.slowReaders ? "yes" : "no"));
  record("slow readers", "ordinary requests before", quantiles(before));
  record("slow readers", "ordinary requests while they sit", quantiles(during));
  record("slow readers", "server RSS per slow reader", soak::fmt(perReader, 1) + " KiB");
  record("slow readers", "server fds before / after", std::to_string(fds0) + " / " + std::to_string(fds1));
}

// Streams through both relays and a terminal behind a proxy that cuts idle connections stay
// open through a long silence and deliver the next line at once.
TEST_F(Soak, LongIdleStreamsAndTerminal) {
  const auto& s = soak::settings();
  auto next = std::make_shared<harness::Gate>();
  harness::GateOpener opener{next};
  auto unixDaemon = FakeDaemon::unixSocket(sock("l.sock"), streams(next));
  auto tcpDaemon = FakeDaemon::tcp(streams(next));
  ServerProcess su({"--host", unixDaemon->endpoint()});
  ServerProcess st({"--host", tcpDaemon->endpoint()});
  soak::IdleCutProxy proxy(su.port(), s.proxyIdleCut);

  struct Stream {
    std::string name;
    int port;
    std::string target;
    int fd = -1;
    std::string in;
    bool quiet = false;
    double latencyMs = -1;
  };
  std::vector<Stream> streams = {
      {"unix relay, event stream", su.port(), "/dockerapi/events", -1, {}, false, -1},
      {"unix relay, followed log", su.port(), "/dockerapi/containers/c/logs?follow=1&stdout=1", -1, {}, false, -1},
      {"tcp relay, event stream", st.port(), "/dockerapi/events", -1, {}, false, -1},
      {"tcp relay, followed log", st.port(), "/dockerapi/containers/c/logs?follow=1&stdout=1", -1, {}, false, -1},
  };
  for (auto& st0 : streams) {
    st0.fd = harness::connectTcp(st0.port);
    ASSERT_GE(st0.fd, 0);
    ASSERT_TRUE(harness::sendAll(st0.fd, getRequest(st0.target, st0.port)));
  }
  for (auto& st0 : streams) {
    auto deadline = Clock::now() + 10s;
    // The first line shows that the stream has reached the daemon and back; the silence that
    // follows is then that of an established stream.
    while (st0.in.find("{\"line\":1}") == std::string::npos && Clock::now() < deadline) {
      char buf[4096];
      pollfd p{st0.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(st0.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      st0.in.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(st0.in.find("{\"line\":1}"), std::string::npos) << st0.name << ": " << st0.in;
  }

  // The terminal behind the proxy: answers pings as a browser does, and counts them.
  WsClient term(proxy.port());
  ASSERT_TRUE(openTerminal(term, "idle", "hello"));
  // A plain keep-alive connection through the same proxy, idle too: the proxy must cut it.
  harness::HttpConnection control(proxy.port());
  ASSERT_TRUE(control.send(getRequest("/settings", proxy.port())));
  // The answer is read to its end so that no byte of it is still on the way when the idle time
  // begins.
  ASSERT_TRUE(control.read());
  auto idleFrom = Clock::now();
  std::atomic<int> pings{0};
  std::atomic<bool> termCut{false};
  // From here to the joins, no check may leave the test early: destroying a std::thread that was
  // not joined ends the whole program. The checks after this point are therefore EXPECTs.
  std::thread termThread([&] {
    auto until = idleFrom + s.streamIdle;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<ms>(until - Clock::now());
      // Rounding can leave 0 ms just before the end, so at least 1 ms is passed on.
      auto f = term.readFrame(std::max(left, ms(1)));
      if (!f) {
        // No frame with more than 50 ms still to go means that the connection ended; closer to the
        // end it is taken as the time simply running out.
        if (Clock::now() + 50ms < until) {
          termCut = true;
          return;
        }
        continue;
      }
      if (f->opcode == 0x9) {
        ++pings;
        // Opcode 0x9 is a ping and 0xA the pong, which must carry the ping's payload back. Both
        // pass the proxy and renew its idle time.
        term.sendFrame(0xA, f->payload);
      }
    }
  });
  // Stays at -1 if the proxy never cuts the connection, which fails the check at the end and
  // prints "not cut".
  std::atomic<double> controlCutAfter{-1};
  std::thread controlThread([&] {
    if (control.closedByPeer(s.proxyIdleCut + 10s)) {
      controlCutAfter = std::chrono::duration<double>(Clock::now() - idleFrom).count();
    }
  });

  // The streams: nothing at all arrives during the silence, and the connection stays.
  auto until = idleFrom + s.streamIdle;
  while (Clock::now() < until) {
    std::vector<pollfd> fds;
    for (auto& st0 : streams) fds.push_back({st0.fd, POLLIN | POLLRDHUP, 0});
    auto left = std::chrono::duration_cast<ms>(until - Clock::now()).count();
    // Any event ends the wait early, whether data or a close, because either one breaks the
    // silence.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 1))) > 0) break;
  }
  for (auto& st0 : streams) {
    pollfd p{st0.fd, POLLIN | POLLRDHUP, 0};
    // A poll without waiting finds out which of the streams had an event; the others still get
    // their check for the next line.
    st0.quiet = ::poll(&p, 1, 0) == 0;
  }
  // Joined before the main thread uses `term` again, so that two threads never read from or write
  // to it together.
  termThread.join();

  auto opened = Clock::now();
  next->open();
  for (auto& st0 : streams) {
    // A stream that broke the silence has already failed, so no latency is measured for it.
    if (!st0.quiet) continue;
    auto deadline = Clock::now() + 5s;
    while (st0.in.find("{\"next\":true}") == std::string::npos && Clock::now() < deadline) {
      char buf[4096];
      pollfd p{st0.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(st0.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      st0.in.append(buf, static_cast<std::size_t>(n));
    }
    if (st0.in.find("{\"next\":true}") != std::string::npos) {
      // The streams are read one after the other but timed from the same opening of the gate. A
      // later stream's figure can include the wait for earlier ones, so it is an upper bound.
      st0.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
    }
  }
  auto typed = Clock::now();
  // A terminal known to be cut is not used again; the result is then false at once.
  bool echoed = !termCut && term.sendText("again") && term.readText(5, 5s) == "again";
  double echoMs = std::chrono::duration<double, std::milli>(Clock::now() - typed).count();
  controlThread.join();

  std::string idle = std::to_string(s.streamIdle.count()) + " s";
  for (auto& st0 : streams) {
    EXPECT_TRUE(st0.quiet) << st0.name << " ended or sent during the silence";
    EXPECT_GE(st0.latencyMs, 0) << st0.name << ": no next line";
    EXPECT_LT(st0.latencyMs, 1000) << st0.name;
    record("long idle", st0.name + ", idle " + idle, st0.latencyMs >= 0 ? "next line after " + soak::fmt(st0.latencyMs, 2) + " ms" : "no next line");
    ::close(st0.fd);
  }
  EXPECT_FALSE(termCut) << "the proxy cut the idle terminal";
  EXPECT_TRUE(echoed);
  // One ping is expected for each full 25 s of silence: 35 s give at least 1, and 610 s give at
  // least 24.
  EXPECT_GE(pings.load(), static_cast<int>(s.streamIdle / soak::ms(25000)));
  // The clock starts a little after the last byte passed the proxy, so the measured time may fall
  // slightly short of the limit; 1 s is allowed for that.
  EXPECT_GE(controlCutAfter.load(), static_cast<double>(s.proxyIdleCut.count()) - 1);
  EXPECT_TRUE(su.running() && st.running());
  expectCleanLog(su);
  expectCleanLog(st);
  record("long idle", "terminal behind a proxy cutting after " + std::to_string(s.proxyIdleCut.count()) + " s, idle " + idle,
         std::string(termCut ? "cut" : "open") + ", " + std::to_string(pings.load()) + " pings answered, echo after " + soak::fmt(echoMs, 2) + " ms");
  record("long idle", "plain idle connection through that proxy", controlCutAfter.load() >= 0 ? "cut after " + soak::fmt(controlCutAfter.load(), 1) + " s" : "not cut");
}

// Prints the table of figures once every check has run.
class Report : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "\nsoak (" << (soak::settings().full ? "full" : "short") << " run):\n" << soak::printReport() << std::flush;
  }
};

}  // namespace

// The limit on open files is raised before any test runs, since the large fleets need thousands of
// descriptors in this process. GoogleTest takes ownership of the Report and deletes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  soak::raiseOwnFdLimit();
  ::testing::AddGlobalTestEnvironment(new Report);
  return RUN_ALL_TESTS();
}
