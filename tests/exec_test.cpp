// The exec terminal bridge from the outside: the WebSocket handshake at /ws/exec, the exec
// start request the daemon receives, both copies of a terminal, its end, and set-up failures.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "harness/dockerd.hpp"
#include "harness/fake_daemon.hpp"
#include "harness/http_client.hpp"
#include "harness/server_process.hpp"
#include "harness/tls_certs.hpp"
#include "harness/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using harness::FakeConn;
using harness::FakeDaemon;
using harness::ServerProcess;
using harness::WsClient;

const std::string kBody = "{\"Tty\":true,\"Detach\":false}";
const std::string kUpgraded = "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                              "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

std::string startRequest(std::string_view segment, std::string_view host) {
  return "POST /exec/" + std::string(segment) + "/start HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUser-Agent: Docker-Client\r\nContent-Length: 27\r\nConnection: Upgrade\r\n"
         "Content-Type: application/json\r\nUpgrade: tcp\r\n\r\n" +
         kBody;
}

// Well-formed UTF-8 as RFC 3629 defines it (no overlongs, surrogates or values past U+10FFFF).
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// True when the peer of a Unix stream socket has closed it entirely: a half-close shows as
// end of input only, a full close as a hang-up.
bool waitHangup(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 20) > 0 && (p.revents & POLLHUP)) return true;
  }
  return false;
}

// A fake daemon on a Unix socket and the server pointed at it.
class ExecBridge : public ::testing::Test {
 protected:
  ExecBridge() {
    daemon = FakeDaemon::unixSocket(dir.path() + "/d.sock", FakeDaemon::respond(kUpgraded));
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--host", daemon->endpoint()});
  }
  // A browser whose handshake was accepted.
  std::unique_ptr<WsClient> open(std::string_view target = "/ws/exec?id=abc") {
    auto ws = std::make_unique<WsClient>(server->port());
    auto answer = ws->handshake(target);
    EXPECT_TRUE(answer && answer->status == 101) << ws->rawHead();
    return ws;
  }

  harness::TempDir dir;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(ExecBridge, RefusedHandshakesGetTheirExactAnswer) {
  const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
  struct Case {
    std::string name;
    std::string method;
    harness::HeaderList headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      // OPTIONS passes the CSRF guard like GET; an unsafe method would be refused there first.
      {"method", "OPTIONS", {}, "HTTP/1.1 405 Method Not Allowed\r\n\r\nbad method"},
      {"no upgrade", "GET", {{"Upgrade", ""}}, "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"connection without upgrade", "GET", {{"Connection", "keep-alive"}},
       "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol"},
      {"no key", "GET", {{"Sec-WebSocket-Key", ""}}, "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response"},
      {"version 8", "GET", {{"Sec-WebSocket-Version", "8"}},
       "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version"},
      {"no origin", "GET", {{"Origin", ""}}, kForbidden},
      {"origin of another host", "GET", {{"Origin", "http://evil.example"}}, kForbidden},
      {"origin of another port", "GET", {{"Origin", "http://127.0.0.1:1"}}, kForbidden},
      {"two subprotocols", "GET", {{"Sec-WebSocket-Protocol", "tty, other"}}, "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(server->port());
    std::string req = ws.handshakeRequest("/ws/exec?id=abc", c.headers);
    req.replace(0, 3, c.method);
    EXPECT_EQ(ws.sendRawUntilClose(req), c.want);
  }
  EXPECT_EQ(daemon->accepted(), 0);
}

TEST_F(ExecBridge, AcceptedHandshakeCarriesOnlyItsOwnHeaders) {
  const std::string k101 =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  {
    WsClient ws(server->port());
    auto answer = ws.handshake("/ws/exec?id=abc");
    ASSERT_TRUE(answer);
    EXPECT_EQ(ws.rawHead(), k101 + "\r\n");
    for (auto name : {"Set-Cookie", "X-CSRF-Token", "Vary", "Content-Length"}) EXPECT_FALSE(answer->hasHeader(name)) << name;
  }
  {
    WsClient ws(server->port());
    ASSERT_TRUE(ws.handshake("/ws/exec?id=abc", {{"Sec-WebSocket-Protocol", " tty "}}));
    EXPECT_EQ(ws.rawHead(), k101 + "Sec-WebSocket-Protocol: tty\r\n\r\n");
  }
}

TEST_F(ExecBridge, StartRequestBytes) {
  struct Case {
    std::string name;
    std::string target;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"plain id", "/ws/exec?id=4f2a9c", "4f2a9c"},
      {"no id", "/ws/exec", ""},
      {"empty id", "/ws/exec?id=&x=1", ""},
      {"first of several", "/ws/exec?id=first&id=second", "first"},
      {"reserved bytes in one segment", "/ws/exec?id=a%2Fb%3Fc%23d%25e+f%20g", "a%2Fb%3Fc%23d%25e%20f%20g"},
      {"path climbing", "/ws/exec?id=..%2F..%2Fcontainers", "..%2F..%2Fcontainers"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto ws = open(c.target);
    ASSERT_TRUE(daemon->waitRequests(i + 1));
    EXPECT_EQ(daemon->requests()[i].raw, startRequest(c.segment, ""));
    EXPECT_TRUE(ws->closedByPeer());  // the daemon closed right after its head
  }
}

TEST(ExecBridgeTcp, StartRequestNamesTheDialAddress) {
  auto daemon = FakeDaemon::tcp([](FakeConn& c) {
    if (c.readRequest()) c.send(kUpgraded + "hello");
  });
  ServerProcess server({"--host", daemon->endpoint()});
  WsClient ws(server.port());
  ASSERT_TRUE(ws.handshake("/ws/exec?id=x"));
  EXPECT_EQ(ws.readText(5), "hello");
  ASSERT_TRUE(daemon->waitRequests(1));
  EXPECT_EQ(daemon->requests()[0].raw, startRequest("x", "127.0.0.1:" + std::to_string(daemon->port())));
}

// The keep-alive timer of the kernel's socket whose peer is 127.0.0.1:port, in 1/100 s, from
// /proc/net/tcp ("tr" 2 is the keep-alive timer); -1 when there is none.
long keepAliveTimer(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer;
    fields >> sl >> local >> remote >> state >> queues >> timer;
    if (remote != want || state != "01") continue;
    if (timer.rfind("02:", 0) != 0) return -1;
    return std::stol(timer.substr(3), nullptr, 16);
  }
  return -1;
}

TEST(ExecBridgeTcp, PlainConnectionHasKeepAlive) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto daemon = FakeDaemon::tcp([&](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send(kUpgraded + "ready");
    finished.wait_for(10s);
  });
  ServerProcess server({"--host", daemon->endpoint()});
  WsClient ws(server.port());
  ASSERT_TRUE(ws.handshake("/ws/exec?id=x"));
  EXPECT_EQ(ws.readText(5), "ready");
  long timer = keepAliveTimer(daemon->port());
  done.set_value();
  // 30 s of idle time before the first probe.
  EXPECT_GT(timer, 2500);
  EXPECT_LE(timer, 3000);
}

TEST_F(ExecBridge, TerminalCopiesBothWaysUntilTheDaemonCloses) {
  std::promise<std::string> input;
  std::promise<bool> halfClosed;
  std::promise<void> secondPart;
  auto secondPartReady = secondPart.get_future();
  daemon->setScript([&](FakeConn& c) {
    if (!c.readRequest()) return;
    // Bytes right behind the head arrive in the same read as the head.
    c.send(kUpgraded + "first");
    secondPartReady.wait_for(5s);
    c.send("second");
    input.set_value(c.readExactly(13));
    halfClosed.set_value(c.waitPeerClosed());
    c.send("bye");
  });
  auto ws = open();
  auto first = ws->readFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 0x1);
  EXPECT_TRUE(first->fin);
  EXPECT_FALSE(first->masked);
  EXPECT_EQ(first->payload, "first");
  secondPart.set_value();
  EXPECT_EQ(ws->readText(6), "second");

  ws->sendText("ls\n");
  ws->sendBinary("ab");
  ws->sendFrame(0x1, "12", false);
  ws->sendFrame(0x9, "are you there");  // a ping between the pieces of a message
  ws->sendFrame(0x0, "34", false);
  ws->sendFrame(0x0, "56", true);
  ws->sendFrame(0xA, "unsolicited");  // a pong is ignored
  ws->sendFrame(0x0, "!!", true);
  auto pong = ws->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "are you there");
  auto in = input.get_future();
  ASSERT_EQ(in.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(in.get(), "ls\nab123456!!");

  // A close frame ends the input: the daemon sees the end of it, and the terminal stays
  // until the daemon's side ends. No close frame comes back.
  ws->sendFrame(0x8, "\x03\xE8");
  auto eof = halfClosed.get_future();
  ASSERT_EQ(eof.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(eof.get());
  auto bye = ws->readFrame();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->opcode, 0x1);
  EXPECT_EQ(bye->payload, "bye");
  EXPECT_FALSE(ws->readFrame(1s));  // the connection ends without a close frame
  EXPECT_TRUE(ws->closedByPeer());
}

// CPU time the process's threads have used so far.
std::chrono::nanoseconds cpuOf(pid_t pid) {
  std::chrono::nanoseconds total{0};
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long ns = 0;
    if (schedstat >> ns) total += std::chrono::nanoseconds(ns);
  }
  return total;
}

TEST_F(ExecBridge, TypedTerminalLetsTheServerFallIdle) {
  daemon->setScript([](FakeConn& c) {
    if (!c.readRequest() || !c.send(kUpgraded)) return;
    for (;;) {
      std::string got = c.readSome(30s);
      if (got.empty() || !c.send(got)) return;
    }
  });
  auto ws = open();
  auto type = [&](char key) {
    ASSERT_TRUE(ws->sendText(std::string(1, key)));
    EXPECT_EQ(ws->readText(1), std::string(1, key));
  };
  for (char key = 'a'; key <= 't'; ++key) type(key);
  // Once the keystrokes stop, the thread that carried them sleeps again: over a second the
  // server spends a small share of what a thread that kept polling would (all of it).
  std::this_thread::sleep_for(200ms);
  auto before = cpuOf(server->pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpuOf(server->pid()) - before, 200ms);
  // And a keystroke after the pause still comes back.
  type('u');
}

// Keystrokes at every pace around the server's short polling window (back to back, a few
// µs apart, past the window), some in bursts of frames and some split across writes: the
// daemon gets the input in order, and every echo comes back in order.
TEST_F(ExecBridge, KeystrokesAtAnyPaceComeBackInOrder) {
  std::promise<std::string> input;
  daemon->setScript([&](FakeConn& c) {
    if (!c.readRequest() || !c.send(kUpgraded)) return;
    std::string all;
    for (;;) {
      std::string got = c.readSome(10s);
      if (got.empty()) break;
      all += got;
      if (!c.send(got)) break;
    }
    input.set_value(all);
  });
  auto ws = open();
  const std::chrono::microseconds gaps[] = {0us, 3us, 30us, 80us, 300us, 2000us};
  std::string want, echoed;
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(gaps[i % std::size(gaps)]);
    std::string key(1, static_cast<char>('a' + i % 26));
    if (i % 7 == 3) {
      // Three frames in one write.
      key += "+-";
      ASSERT_TRUE(ws->sendRaw(WsClient::frame(0x1, key.substr(0, 1)) + WsClient::frame(0x1, "+") +
                              WsClient::frame(0x2, "-")));
    } else if (i % 7 == 5) {
      // One frame in two writes, the second past the window.
      std::string f = WsClient::frame(0x1, key);
      ASSERT_TRUE(ws->sendRaw(f.substr(0, 3)));
      std::this_thread::sleep_for(200us);
      ASSERT_TRUE(ws->sendRaw(f.substr(3)));
    } else {
      ASSERT_TRUE(ws->sendText(key));
    }
    want += key;
    if (i % 2 == 1) echoed += ws->readText(want.size() - echoed.size());
  }
  echoed += ws->readText(want.size() - echoed.size());
  EXPECT_EQ(echoed, want);
  ws->sendFrame(0x8, "\x03\xE8");
  auto in = input.get_future();
  ASSERT_EQ(in.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(in.get(), want);
}

// Each keystroke draws an answer in pieces, some at once and some a little later: an echo
// that comes back at once and the output behind it arrive whole and in order, characters
// split between the pieces whole, ill-formed bytes replaced.
TEST_F(ExecBridge, AnswersToKeystrokesKeepTheirOrderAndCharacters) {
  struct Answer {
    std::vector<std::string> pieces;
    std::chrono::microseconds pause;  // between the pieces
    std::string shown;
  };
  const std::string bulk(10000, 'x');
  const std::vector<Answer> answers = {
      {{"k"}, 0us, "k"},
      {{"k", "\xE2\x82", "\xAC$ "}, 0us, "k\xE2\x82\xAC$ "},
      {{"\xC3", "\xA9"}, 300us, "\xC3\xA9"},
      {{"k", bulk, "$ "}, 0us, "k" + bulk + "$ "},
      {{"\xFF", "k"}, 0us, "\xEF\xBF\xBDk"},
      {{"k", "\xF0\x9F", "\x98\x80"}, 100us, "k\xF0\x9F\x98\x80"},
  };
  // A copy of its own: the daemon's thread may still be sending when the test has ended.
  daemon->setScript([answers](FakeConn& c) {
    if (!c.readRequest() || !c.send(kUpgraded)) return;
    for (std::size_t i = 0;; ++i) {
      if (c.readSome(10s).empty()) return;
      const Answer& a = answers[i % answers.size()];
      for (std::size_t p = 0; p < a.pieces.size(); ++p) {
        if (p > 0 && a.pause > 0us) std::this_thread::sleep_for(a.pause);
        if (!c.send(a.pieces[p])) return;
      }
    }
  });
  auto ws = open();
  for (std::size_t i = 0; i < 4 * answers.size(); ++i) {
    const Answer& a = answers[i % answers.size()];
    ASSERT_TRUE(ws->sendText("k"));
    std::string got = ws->readText(a.shown.size());
    ASSERT_EQ(got, a.shown) << "keystroke " << i;
  }
}

TEST_F(ExecBridge, OutputFramesStayValidUtf8AndWithinTheReadSize) {
  // A two-byte character across the 4096 boundary, a stray 0xFF, and an incomplete sequence
  // at the very end that becomes U+FFFD when the stream ends.
  std::string out(4095, 'a');
  out += "\xC3\xA9";
  out += std::string(3000, 'b') + "\xFF" + std::string(6000, 'c') + "\xE2\x82";
  std::string want = out.substr(0, out.size() - 2);
  want.replace(want.find('\xFF'), 1, "\xEF\xBF\xBD");
  want += "\xEF\xBF\xBD";
  daemon->setScript([out](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send(kUpgraded);
    std::this_thread::sleep_for(50ms);
    c.send(out);
  });
  auto ws = open();
  std::string got;
  int frames = 0;
  while (auto f = ws->readFrame(5s)) {
    ASSERT_EQ(f->opcode, 0x1);
    EXPECT_LE(f->payload.size(), 4096u + 3);
    EXPECT_TRUE(validUtf8(f->payload)) << "frame " << frames;
    got += f->payload;
    ++frames;
  }
  EXPECT_GE(frames, 4);
  EXPECT_EQ(got, want);
}

// Bulk output, far more than one read takes, with ill-formed bytes now and then: it arrives
// whole and in order, ill-formed bytes replaced, in valid messages of at most 4096 bytes; the
// output that trickles in after it still comes through at once.
TEST_F(ExecBridge, BulkOutputArrivesWholeInValidMessages) {
  struct Piece {
    std::string_view out, want;
  };
  const Piece pieces[] = {{"ls -l\r\n", "ls -l\r\n"}, {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9 "},
                          {"\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\xF0\x9F\x90\xB3", "\xF0\x9F\x90\xB3"},
                          {"\xFF", "\xEF\xBF\xBD"}, {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}};
  std::string out, want;
  for (std::size_t i = 0; out.size() < (2u << 20); ++i) {
    const Piece& p = pieces[(i * 7 + i / 3) % (i % 97 == 0 ? 6 : 4)];
    out += p.out;
    want += p.want;
  }
  daemon->setScript([out](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send(kUpgraded + out);
    std::this_thread::sleep_for(100ms);
    c.send("$ ");
  });
  auto ws = open();
  std::string got;
  while (got.size() < want.size() + 2) {
    auto f = ws->readFrame(5s);
    if (!f) break;
    ASSERT_EQ(f->opcode, 0x1);
    ASSERT_LE(f->payload.size(), 4096u);
    ASSERT_TRUE(validUtf8(f->payload)) << "after " << got.size() << " bytes";
    got += f->payload;
  }
  EXPECT_TRUE(got == want + "$ ") << got.size() << " of " << want.size() + 2 << " bytes";
  EXPECT_TRUE(ws->closedByPeer());
}

TEST_F(ExecBridge, RefusalByTheDaemonReachesTheBrowserAsOutput) {
  daemon->setScript([](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 45\r\n\r\n"
           "{\"message\":\"No such exec instance: missing\"}\n");
  });
  auto ws = open("/ws/exec?id=missing");
  EXPECT_EQ(ws->readText(45), "{\"message\":\"No such exec instance: missing\"}\n");
  EXPECT_TRUE(ws->closedByPeer());
}

// An answer head longer than one read's buffer is read whole, however it arrives: only the
// bytes behind it reach the terminal, in order, in messages of one read's size at most.
TEST_F(ExecBridge, LongAnswerHeadIsNotOutput) {
  std::string head = "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n";
  for (int i = 0; i < 200; ++i) head += "X-Proxy-Note-" + std::to_string(i) + ": " + std::string(40, 'n') + "\r\n";
  head += "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
  ASSERT_GT(head.size(), 8192u);
  std::string behind = "$ ";
  for (int i = 0; behind.size() < 6000; ++i) behind += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::size_t piece;  // 0: head and output in one send
  };
  std::vector<Case> cases = {{"one send", 0}, {"many small reads", 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->setScript([&, piece = c.piece](FakeConn& fc) {
      if (!fc.readRequest()) return;
      if (piece == 0) fc.send(head + behind);
      else fc.sendSlowly(head + behind, 1ms, piece);
      fc.send("later");
    });
    auto ws = open();
    std::string got;
    while (got.size() < behind.size() + 5) {
      auto f = ws->readFrame(5s);
      if (!f) break;
      EXPECT_EQ(f->opcode, 0x1);
      EXPECT_LE(f->payload.size(), 4096u + 3);
      got += f->payload;
    }
    EXPECT_TRUE(got == behind + "later") << got.size() << " bytes, starting: " << got.substr(0, 80);
    EXPECT_TRUE(ws->closedByPeer());
  }
}

// An answer that breaks off before its head is whole, or whose head passes the bound, is a
// terminal that could not be set up: none of it reaches the terminal as output, the browser
// is told why, and every other terminal goes on.
TEST_F(ExecBridge, BrokenAnswerHeadFailsTheSetUp) {
  struct Case {
    std::string name, answer;
    bool endless;
    std::string why;
  };
  std::vector<Case> cases = {
      {"no answer", "", false, "read: unexpected EOF"},
      {"cut in the head", "HTTP/1.1 101 UPGRADED\r\nUpgrade: t", false, "read: unexpected EOF"},
      {"endless head", "HTTP/1.1 101 UPGRADED\r\nX-Long: ", true, "read: header limit exceeded"},
  };
  constexpr std::size_t kLimit = 64u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    daemon->setScript([&c, sent](FakeConn& fc) {
      if (!fc.readRequest()) return;
      fc.send(c.answer);
      if (!c.endless) return;  // the daemon closes
      const std::string piece(64 * 1024, 'a');
      std::size_t n = 0;
      while (n < kLimit && fc.send(piece)) n += piece.size();
      *sent = n;
    });
    auto ws = open();
    auto f = ws->readFrame(8s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 0x1);
    EXPECT_EQ(f->payload, c.why);
    EXPECT_TRUE(ws->closedByPeer());
    EXPECT_TRUE(server->waitForLog("error during hijack: " + c.why));
    if (c.endless) {
      ASSERT_TRUE(daemon->waitOpen(0, 5s));
      EXPECT_LT(sent->load(), kLimit);
    }
  }
  daemon->setScript([](FakeConn& fc) {
    if (fc.readRequest()) fc.send(kUpgraded + "$ ");
  });
  auto ws = open();
  EXPECT_EQ(ws->readText(2), "$ ");
  EXPECT_TRUE(server->running());
}

TEST_F(ExecBridge, UnmaskedFrameDrawsClose1002AndEndsTheInput) {
  std::promise<std::pair<std::string, bool>> seen;
  daemon->setScript([&](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send(kUpgraded);
    std::string before = c.readExactly(2);
    seen.set_value({before, c.waitPeerClosed()});
  });
  auto ws = open();
  ws->sendText("ok");
  ws->sendFrame(0x1, "bad", true, false);
  auto f = ws->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x8);
  EXPECT_EQ(f->payload, std::string("\x03\xEA", 2));
  auto s = seen.get_future();
  ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
  auto [before, eof] = s.get();
  EXPECT_EQ(before, "ok");
  EXPECT_TRUE(eof);
  EXPECT_TRUE(ws->closedByPeer());
}

TEST_F(ExecBridge, BrowserGoneEndsTheTerminalAtOnce) {
  std::promise<bool> closed;
  daemon->setScript([&](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send(kUpgraded + "$ ");
    // The daemon keeps its side open; only the browser's going away can end the terminal.
    closed.set_value(waitHangup(c.fd(), 5s));
  });
  auto ws = open();
  EXPECT_EQ(ws->readText(2), "$ ");
  ws->close();
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ExecBridge, BrowserGoneAfterItsCloseFrameEndsTheTerminal) {
  std::promise<bool> closed;
  daemon->setScript([&](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send(kUpgraded);
    bool halfClosed = c.waitPeerClosed(5s);  // after the close frame
    closed.set_value(halfClosed && waitHangup(c.fd(), 5s));
  });
  auto ws = open();
  ws->sendFrame(0x8, "");
  std::this_thread::sleep_for(100ms);
  ws->close();
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(11s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(daemon->waitOpen(0));
}

TEST(ExecBridgeSetup, FailureClosesThatTerminalAndTheServerGoesOn) {
  harness::TempDir dir;
  auto daemon = FakeDaemon::unixSocket(dir.path() + "/d.sock", FakeDaemon::respond(kUpgraded));
  std::string endpoint = daemon->endpoint();
  ServerProcess server({"--host", endpoint});
  daemon->stop();  // the socket file goes with it

  for (int i = 0; i < 2; ++i) {
    WsClient ws(server.port());
    auto answer = ws.handshake("/ws/exec?id=abc");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101);
    auto f = ws.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 0x1);
    EXPECT_EQ(f->payload, "dial unix " + dir.path() + "/d.sock: connect: no such file or directory");
    EXPECT_TRUE(ws.closedByPeer());
  }
  EXPECT_TRUE(server.waitForLog("error during hijack: dial unix " + dir.path() + "/d.sock: connect: no such file or directory"));
  EXPECT_TRUE(server.running());
  auto settings = harness::get(server.port(), "/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
}

TEST_F(ExecBridge, ManyTerminalsLeaveNoDescriptorsBehind) {
  // The browser's first byte picks how the terminal ends: the daemon closes (A), the
  // browser sends a close frame and the daemon then closes (B), the browser drops its
  // connection (C).
  daemon->setScript([](FakeConn& c) {
    if (!c.readRequest()) return;
    c.send(kUpgraded + "hi");
    std::string mode = c.readExactly(1);
    if (mode == "B") c.readUntilClose(5s);
    if (mode == "C") c.waitPeerClosed(5s);
  });
  auto terminal = [&](char mode) {
    auto ws = open();
    EXPECT_EQ(ws->readText(2), "hi");
    ws->sendText(std::string(1, mode));
    if (mode == 'B') ws->sendFrame(0x8, "");
    if (mode == 'C') {
      ws->close();
      return;
    }
    EXPECT_TRUE(ws->closedByPeer());
  };
  for (char mode : {'A', 'B', 'C'}) terminal(mode);
  ASSERT_TRUE(daemon->waitOpen(0));
  int baseline = server->openFds();

  for (int i = 0; i < 200; ++i) terminal("ABC"[i % 3]);
  ASSERT_TRUE(daemon->waitOpen(0, 10s));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server->openFds() > baseline && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(server->openFds(), baseline);
  EXPECT_TRUE(server->running());
}

}  // namespace

namespace {

// First value of "name=value" in a Set-Cookie header, as a Cookie header wants it.
std::string cookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

std::string jsonString(const std::string& body, const std::string& key) {
  auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return body.substr(at, body.find('"', at) - at);
}

TEST(ExecBridgeDockerd, ShellThroughTheBridge) {
  KESTRANE_NEED_DOCKERD(d);
  ASSERT_FALSE(d.image().empty());
  std::string container = d.createContainer({"sleep", "300"});
  ASSERT_FALSE(container.empty());
  ASSERT_EQ(d.cli({"start", container}).status, 0);
  ServerProcess server({"--host", d.unixEndpoint()});

  // The exec instance is made through the relay, with the token of an earlier answer.
  auto first = harness::get(server.port(), "/settings");
  ASSERT_TRUE(first);
  harness::HeaderList auth = {{"Cookie", cookiePair(first->header("Set-Cookie"))},
                              {"X-CSRF-Token", first->header("X-CSRF-Token")},
                              {"Content-Type", "application/json"}};
  auto created = harness::request(server.port(), "POST", "/dockerapi/containers/" + container + "/exec", auth,
                                  "{\"AttachStdin\":true,\"AttachStdout\":true,\"AttachStderr\":true,\"Tty\":true,"
                                  "\"Cmd\":[\"sh\"]}");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  std::string exec = jsonString(created->body, "Id");
  ASSERT_FALSE(exec.empty()) << created->body;

  WsClient ws(server.port());
  auto answer = ws.handshake("/ws/exec?id=" + exec);
  ASSERT_TRUE(answer && answer->status == 101);
  // The quotes keep the echoed command line from matching: only the shell's output does.
  ws.sendText("echo ke''strane-$((6*7))\n");
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (seen.find("kestrane-42") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto f = ws.readFrame(1s);
    if (f && f->opcode == 0x1) seen += f->payload;
  }
  EXPECT_NE(seen.find("kestrane-42"), std::string::npos) << seen;
  // The shell's end ends the terminal.
  ws.sendText("exit\n");
  EXPECT_TRUE(ws.closedByPeer(15s));
  EXPECT_TRUE(server.running());
}

}  // namespace


namespace {

// A private dockerd whose TCP host wants TLS with a client certificate, and a running
// container in it.
class ExecBridgeTls : public ::testing::Test {
 protected:
  void startDaemon(bool ipSan) {
    std::string why;
    certs = harness::TlsCerts::make(&why);
    if (!certs) GTEST_SKIP() << why;
    harness::PrivateDockerd::Options o;
    o.tlsCaCert = certs->caCert;
    o.tlsCert = ipSan ? certs->serverCert : certs->dnsOnlyCert;
    o.tlsKey = ipSan ? certs->serverKey : certs->dnsOnlyKey;
    d = std::make_unique<harness::PrivateDockerd>(o);
    KESTRANE_CHECK_DOCKERD(*d);
    ASSERT_FALSE(d->image().empty());
    container = d->createContainer({"sleep", "300"});
    ASSERT_FALSE(container.empty());
    ASSERT_EQ(d->cli({"start", container}).status, 0);
    server = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--host", "tcp://127.0.0.1:" + std::to_string(d->tcpPort()), "--tlsverify", "--tlscacert", certs->caCert,
        "--tlscert", certs->clientCert, "--tlskey", certs->clientKey});
  }

  // An exec instance made straight through the daemon's Unix socket.
  std::string newExec() {
    auto r = d->request("POST", "/containers/" + container + "/exec",
                        "{\"AttachStdin\":true,\"AttachStdout\":true,\"Tty\":true,\"Cmd\":[\"sh\"]}",
                        {{"Content-Type", "application/json"}});
    if (!r || r->status != 201) return "";
    return jsonString(r->body, "Id");
  }

  std::unique_ptr<harness::TlsCerts> certs;
  std::unique_ptr<harness::PrivateDockerd> d;
  std::string container;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(ExecBridgeTls, ShellOverAVerifiedConnection) {
  startDaemon(true);
  if (IsSkipped() || HasFatalFailure()) return;
  std::string exec = newExec();
  ASSERT_FALSE(exec.empty());
  WsClient ws(server->port());
  ASSERT_TRUE(ws.handshake("/ws/exec?id=" + exec));
  ws.sendText("echo ke''strane-$((6*7)); exit\n");
  std::string seen;
  while (auto f = ws.readFrame(15s)) seen += f->payload;
  EXPECT_NE(seen.find("kestrane-42"), std::string::npos) << seen;
  EXPECT_TRUE(ws.closedByPeer());
}

TEST_F(ExecBridgeTls, CertificateForAnotherNameFailsOnlyThatTerminal) {
  startDaemon(false);  // the daemon's certificate names "localhost" but not 127.0.0.1
  if (IsSkipped() || HasFatalFailure()) return;
  std::string exec = newExec();
  ASSERT_FALSE(exec.empty());
  WsClient ws(server->port());
  ASSERT_TRUE(ws.handshake("/ws/exec?id=" + exec));
  auto f = ws.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.rfind("tls: ", 0), 0u) << f->payload;
  EXPECT_TRUE(ws.closedByPeer());
  EXPECT_TRUE(server->waitForLog("error during hijack: tls: "));
  EXPECT_TRUE(server->running());
  auto settings = harness::get(server->port(), "/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
}

}  // namespace
