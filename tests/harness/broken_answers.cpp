// Broken daemon answers and the browser's view of them.

#include "harness/broken_answers.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "harness/http_client.hpp"

namespace harness {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[]\n";

std::size_t countLines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Waits until `done` holds or the time runs out; whether it held.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

std::vector<BrokenAnswer> brokenAnswers() {
  const std::string length =
      "HTTP/1.1 200 OK\r\nX-Daemon: yes\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nX-Daemon: yes\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "a\r\n0123456789\r\n";
  using enum BrokenOutcome;
  return {
      {"cut in a length body", length + "0123456789", "more bytes", 0, true, Cut, "unexpected EOF"},
      {"cut in a chunk", chunked + chunk, "14\r\nonly a part", 0, true, Cut, "unexpected EOF"},
      {"cut before the last chunk", chunked + chunk, "", 0, true, Cut, "unexpected EOF"},
      {"chunk size not hex", chunked + chunk, "zz\r\nabc\r\n", 0, false, Cut, "bad chunk"},
      // 2^64: one more than the largest size.
      {"chunk size beyond 64 bits", chunked + chunk, "10000000000000000\r\nabc\r\n", 0, false, Cut, "bad chunk"},
      // Zeros only, so no overflow: just a line that does not end within the bound.
      {"chunk-size line too long", chunked + chunk, std::string(8192, '0'), 0, false, Cut, "bad chunk"},
      // The same bound for a line that comes whole, though its size would be fine.
      {"chunk-size line too long, whole", chunked + chunk, std::string(8192, '0') + "5\r\nhello\r\n0\r\n\r\n", 0,
       false, Cut, "bad chunk"},
      {"chunk extension too long", chunked + chunk, "5;x=" + std::string(8192, 'e') + "\r\nhello\r\n0\r\n\r\n", 0,
       false, Cut, "bad chunk"},
      {"no CRLF after chunk data", chunked + chunk, "5\r\nhelloXY3\r\nabc\r\n", 0, false, Cut, "bad chunk"},
      {"endless chunk-size line", chunked + chunk, "", '1', false, Cut, "bad chunk"},
      {"endless trailer", chunked + chunk, "0\r\nX-Trailer: ", 'a', false, Cut, "header limit exceeded"},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Daemon: yes\r\nX-Long: ", "", 'a', false, Failed,
       "header limit exceeded"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nX-Daemon: yes\r\nContent-Ty", "", 0, true, Failed, "unexpected EOF"},
      // Status codes are three digits from 100 to 599; one below 100 cannot be passed on.
      {"status below 100", "HTTP/1.1 050 X\r\nX-Daemon: yes\r\nContent-Length: 2\r\n\r\nok", "", 0, false, Failed,
       "bad status"},
      {"status 000", "HTTP/1.1 000 X\r\nX-Daemon: yes\r\nContent-Length: 2\r\n\r\nok", "", 0, false, Failed,
       "bad status"},
      // The break comes with the head: whether the head went out first is the relay's affair.
      {"bad chunk with the head", chunked + "zz\r\nabc\r\n", "", 0, false, Either, "bad chunk"},
      {"length body cut with the head", length + "0123", "", 0, true, Either, "unexpected EOF"},
  };
}

BrokenAnswer largeBodyCutByTheDaemon() {
  return {"cut in a large length body",
          "HTTP/1.1 200 OK\r\nX-Daemon: yes\r\nContent-Type: application/x-tar\r\n"
          "Content-Length: 8388608\r\n\r\n" + std::string(1 << 20, 'a'),
          std::string(1 << 20, 'b'), 0, true, BrokenOutcome::Cut, "unexpected EOF"};
}

FakeDaemon::Script brokenAnswerScript(std::shared_ptr<BrokenPlay> play) {
  return [play](FakeConn& c) {
    for (;;) {
      auto req = c.readRequest();
      if (!req) return;
      if (req->target.starts_with("/ok")) {
        if (!c.send(kOk)) return;
        continue;
      }
      // A copy: the test's table may be gone before this connection ends.
      std::optional<BrokenAnswer> a;
      std::shared_ptr<Gate> headSeen;
      {
        std::lock_guard lock(play->mu);
        if (play->answer != nullptr) a = *play->answer;
        headSeen = play->headSeen;
      }
      if (!a) return;
      c.send(a->first);
      if (a->want == BrokenOutcome::Cut) headSeen->wait(10s);
      if (!a->rest.empty()) c.send(a->rest);
      if (a->endless != 0) {
        const std::string piece(64 * 1024, a->endless);
        std::size_t sent = 0;
        while (sent < kEndlessLimit && c.send(piece)) sent += piece.size();
        play->endlessSent = std::max<std::size_t>(sent, 1);
      }
      if (a->daemonCloses) {
        c.close();
        return;
      }
      play->relayClosed = c.waitPeerClosed(5s) ? 1 : 0;
      return;
    }
  };
}

void playBrokenAnswer(ServerProcess& server, BrokenPlay& play, const BrokenAnswer& answer) {
  SCOPED_TRACE(answer.name);
  auto headSeen = std::make_shared<Gate>();
  GateOpener opener{headSeen};
  {
    std::lock_guard lock(play.mu);
    play.answer = &answer;
    play.headSeen = headSeen;
    play.endlessSent = 0;
    play.relayClosed = -1;
  }
  std::size_t linesBefore = countLines(server.stderrText());
  long rssBefore = server.rssKiB();

  int fd = connectTcp(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, buildRequest("GET", "/dockerapi/broken", server.port())));
  // Read until the answer is complete or the connection ends; the head lets the daemon go on.
  std::string raw;
  bool closed = false;
  bool complete = false;
  auto start = Clock::now();
  auto deadline = start + 10s;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.find("\r\n\r\n") != std::string::npos) headSeen->open();
    if (parseResponse(raw)) {
      complete = true;
      break;
    }
  }
  auto took = Clock::now() - start;
  ::close(fd);

  auto parsed = parseResponse(raw);
  bool failed = complete && parsed->status == 500 && parsed->body.empty() && !parsed->hasHeader("X-Daemon") &&
                parsed->hasHeader("X-CSRF-Token");
  bool cut = !complete && closed && raw.starts_with("HTTP/1.1 200 ") && raw.find("X-Daemon: yes\r\n") != std::string::npos;
  std::string seen = raw.substr(0, 400);
  switch (answer.want) {
    case BrokenOutcome::Failed: EXPECT_TRUE(failed) << seen; break;
    case BrokenOutcome::Cut: EXPECT_TRUE(cut) << seen; break;
    case BrokenOutcome::Either: EXPECT_TRUE(failed || cut) << seen; break;
  }
  EXPECT_LT(took, 8s);

  // One line, and only one, says why.
  EXPECT_TRUE(waitFor([&] { return countLines(server.stderrText()) > linesBefore; }, 5s));
  std::this_thread::sleep_for(100ms);
  std::string log = server.stderrText();
  EXPECT_EQ(countLines(log), linesBefore + 1) << log;
  EXPECT_NE(log.find(answer.logged, log.size() > 200 ? log.size() - 200 : 0), std::string::npos) << log;

  if (answer.endless != 0) {
    // The relay gave up at its bound instead of taking everything in.
    EXPECT_TRUE(waitFor([&] { return play.endlessSent.load() != 0; }, 5s));
    EXPECT_LT(play.endlessSent.load(), kEndlessLimit);
    EXPECT_LT(server.rssKiB() - rssBefore, 32 * 1024);
  }
  if (!answer.daemonCloses) {
    // The daemon's connection is closed, not kept for another request.
    EXPECT_TRUE(waitFor([&] { return play.relayClosed.load() != -1; }, 6s));
    EXPECT_EQ(play.relayClosed.load(), 1);
  }

  auto next = get(server.port(), "/dockerapi/ok");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "[]\n");
}

}  // namespace harness
