#pragma once
// Daemon answers that break off or whose framing is broken, the daemon script that plays
// them, and the browser's side of each: no answer may look complete.
//
// A relay test starts a FakeDaemon with brokenAnswerScript(), then for each case of
// brokenAnswers() calls playBrokenAnswer() through the server, which checks what the
// browser saw, the log and that the next request is still served.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/fake_daemon.hpp"
#include "harness/server_process.hpp"

namespace harness {

// How a broken answer may reach the browser.
enum class BrokenOutcome {
  Failed,  // the failure answer: 500, empty body, none of the daemon's fields
  Cut,     // the daemon's head, then the connection ends without the body's end
  Either,  // which of the two depends on whether the head had gone out
};

struct BrokenAnswer {
  std::string name;
  std::string first;  // sent as soon as the request is read
  // For Cut: sent once the browser has the head, so the break comes after it.
  std::string rest;
  // When set, the daemon then sends this byte without end (up to kEndlessLimit bytes), to
  // show that the relay bounds what it holds back.
  char endless = 0;
  bool daemonCloses = false;  // the break is the daemon ending the connection
  BrokenOutcome want = BrokenOutcome::Cut;
  std::string logged;  // part of the one log line
};

// Far more than any bound of the relays: a relay that keeps reading past its bound takes it all.
inline constexpr std::size_t kEndlessLimit = 64u << 20;

// The cases: cut in a length body, in a chunk, before the last chunk and in the head; a
// chunk-size line that is not hex, beyond 64 bits, too long or endless; a missing CRLF
// after chunk data; an endless trailer and an endless header line.
std::vector<BrokenAnswer> brokenAnswers();

// A length body long enough for the relays to splice it from socket to socket, which the
// daemon ends early: the browser's connection is cut, with one log line.
BrokenAnswer largeBodyCutByTheDaemon();

// What the script of the current case shares with the test.
struct BrokenPlay {
  std::mutex mu;
  const BrokenAnswer* answer = nullptr;
  std::shared_ptr<Gate> headSeen;  // opened by the test once the browser has the head
  std::atomic<std::size_t> endlessSent{0};
  std::atomic<int> relayClosed{-1};  // 1: the relay closed the connection after the break
};

// Serves every request of a connection: a target starting with "/ok" gets a short complete
// answer, any other the current case's broken answer, after which the connection is done.
FakeDaemon::Script brokenAnswerScript(std::shared_ptr<BrokenPlay> play);

// Requests /dockerapi/broken through the server and checks the browser's side against the
// case: no complete-looking answer, the connection ended (for Cut), exactly one new log
// line holding `logged`, and a following /dockerapi/ok served normally. Fails the current
// test (with the case's name) otherwise.
void playBrokenAnswer(ServerProcess& server, BrokenPlay& play, const BrokenAnswer& answer);

}  // namespace harness
