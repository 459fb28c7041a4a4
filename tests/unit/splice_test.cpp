// Moving bytes between sockets through a pipe: exact counts, a source that ends early or is
// closed, a receiver that goes away or takes its time, over Unix and TCP socket pairs.

#include "net/splice.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::net {
namespace {

using namespace std::chrono_literals;

enum class Kind { Unix, Tcp };

// A connected pair: `ours` is the socket under test, `peer` the blocking descriptor of the
// far end, driven from a plain thread.
struct Pair {
  std::unique_ptr<SpliceEnd> end;
  std::function<void()> close;  // closes ours
  int peer = -1;
  std::shared_ptr<void> keep;

  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

std::unique_ptr<Pair> makePair(asio::io_context& io, Kind kind) {
  auto p = std::make_unique<Pair>();
  if (kind == Kind::Unix) {
    auto ours = std::make_shared<unix_stream::socket>(io);
    unix_stream::socket theirs(io);
    asio::local::connect_pair(*ours, theirs);
    p->peer = theirs.release();
    p->end = std::make_unique<SocketEnd<unix_stream::socket>>(*ours);
    p->close = [s = ours.get()] { s->close(); };
    p->keep = ours;
    return p;
  }
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto ours = std::make_shared<tcp::socket>(io);
  tcp::socket theirs(io);
  theirs.connect(acc.local_endpoint());
  acc.accept(*ours);
  p->peer = theirs.release();
  p->end = std::make_unique<SocketEnd<tcp::socket>>(*ours);
  p->close = [s = ours.get()] { s->close(); };
  p->keep = ours;
  return p;
}

std::string pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 251) % 26);
  return s;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end of the stream, or `limit` bytes.
std::string readAll(int fd, std::size_t limit = std::string::npos) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs one splice on a fresh io_context and returns its result.
SpliceResult run(asio::io_context& io, SpliceEnd& from, SpliceEnd& to, std::int64_t count, asio::const_buffer prefix = {}) {
  auto pipe = SplicePipe::open();
  EXPECT_TRUE(pipe.has_value());
  SpliceResult r;
  std::exception_ptr thrown;
  asio::co_spawn(io, spliceBytes(*pipe, from, to, count, prefix), [&](std::exception_ptr e, SpliceResult got) {
    thrown = e;
    r = got;
  });
  io.run();
  io.restart();
  if (thrown) std::rethrow_exception(thrown);
  return r;
}

class Splice : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  asio::io_context io;
};

INSTANTIATE_TEST_SUITE_P(Sockets, Splice, ::testing::Values(Kind::Unix, Kind::Tcp),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param == Kind::Unix ? "Unix" : "Tcp"; });

// Exactly the count moves, whatever lies behind it, and the bytes behind it stay in the
// source for its next reader.
TEST_P(Splice, MovesExactlyTheCount) {
  struct Case {
    std::string name;
    std::size_t count;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"one byte", 1, ""},
      {"a page with a prefix", 4096, "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n"},
      // Past the pipe's size, so the pipe fills and drains several times.
      {"several pipes full", (3u << 20) + 3, "head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = makePair(io, GetParam());
    auto dst = makePair(io, GetParam());
    const std::string body = pattern(c.count);
    const std::string after = "HTTP/1.1 204 No Content\r\n\r\n";
    std::thread writer([&] { writeAll(src->peer, body + after); });
    std::string got;
    std::thread reader([&] { got = readAll(dst->peer, c.prefix.size() + c.count); });
    SpliceResult r = run(io, *src->end, *dst->end, static_cast<std::int64_t>(c.count), asio::buffer(c.prefix));
    writer.join();
    reader.join();
    EXPECT_TRUE(r.ok()) << r.readError.message() << " / " << r.writeError.message();
    EXPECT_EQ(r.moved, static_cast<std::int64_t>(c.count));
    EXPECT_TRUE(got == c.prefix + body) << got.size() << " bytes";
    // Nothing was taken past the count.
    char rest[64];
    ssize_t n = ::recv(src->end->fd(), rest, sizeof rest, MSG_DONTWAIT);
    EXPECT_EQ(std::string(rest, n > 0 ? static_cast<std::size_t>(n) : 0), after);
    // And the receiver got nothing more either.
    ::shutdown(dst->end->fd(), SHUT_WR);
    EXPECT_EQ(readAll(dst->peer), "");
  }
}

// A source that ends before the count: what came still reaches the receiver, and the
// result says the source ended early. With no count, that end is the regular one.
TEST_P(Splice, SourceEndingBeforeTheCount) {
  for (std::int64_t count : {std::int64_t(1) << 20, std::int64_t(-1)}) {
    SCOPED_TRACE(count);
    auto src = makePair(io, GetParam());
    auto dst = makePair(io, GetParam());
    const std::string part = pattern(300000, 3);
    std::thread writer([&] {
      writeAll(src->peer, part);
      ::shutdown(src->peer, SHUT_WR);
    });
    std::string got;
    std::thread reader([&] { got = readAll(dst->peer, part.size()); });
    SpliceResult r = run(io, *src->end, *dst->end, count);
    writer.join();
    reader.join();
    EXPECT_EQ(r.moved, static_cast<std::int64_t>(part.size()));
    EXPECT_TRUE(got == part);
    EXPECT_FALSE(r.writeError);
    if (count < 0) EXPECT_FALSE(r.readError) << r.readError.message();
    else EXPECT_EQ(r.readError, asio::error::eof);
  }
}

// A receiver that has gone: the splice ends at once with the write side's error, also when
// bytes are still in the pipe.
TEST_P(Splice, ReceiverGone) {
  auto src = makePair(io, GetParam());
  auto dst = makePair(io, GetParam());
  ::close(std::exchange(dst->peer, -1));
  std::thread writer([&] { writeAll(src->peer, pattern(1 << 20)); });
  SpliceResult r = run(io, *src->end, *dst->end, 8 << 20);
  ::shutdown(src->peer, SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(r.writeError);
  EXPECT_LT(r.moved, 8 << 20);
}

// A receiver that reads nothing for a while holds the transfer up without losing a byte;
// the splice waits for it rather than spinning.
TEST_P(Splice, FullReceiverWaits) {
  auto src = makePair(io, GetParam());
  auto dst = makePair(io, GetParam());
  // More than the socket buffers on the way take while nobody reads.
  const std::string body = pattern(12 << 20, 5);
  std::thread writer([&] { writeAll(src->peer, body); });
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(300ms);
    got = readAll(dst->peer, body.size());
  });
  auto cpu0 = std::clock();
  SpliceResult r = run(io, *src->end, *dst->end, static_cast<std::int64_t>(body.size()));
  double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  writer.join();
  reader.join();
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(got == body) << got.size() << " bytes";
  // The 300 ms of waiting are spent asleep.
  EXPECT_LT(cpu, 0.25);
}

// The source closed by someone else while the splice waits for it (a relay whose browser
// went away closes the daemon's side): the splice ends with a read error.
TEST_P(Splice, SourceClosedWhileWaiting) {
  auto src = makePair(io, GetParam());
  auto dst = makePair(io, GetParam());
  writeAll(src->peer, "abc");
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](error_code) { src->close(); });
  std::string got;
  std::thread reader([&] { got = readAll(dst->peer, 3); });
  SpliceResult r = run(io, *src->end, *dst->end, 100);
  reader.join();
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(r.moved, 3);
  EXPECT_TRUE(r.readError);
  EXPECT_FALSE(r.writeError);
}

}  // namespace
}  // namespace kestrane::net
