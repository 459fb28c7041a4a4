// Idle keep-alive connections parked outside their coroutines: every request that comes
// after, during or before the park is answered, and a peer that goes leaves nothing behind.

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "harness/http_client.hpp"
#include "net/connection.hpp"
#include "net/parking.hpp"
#include "net/server.hpp"

namespace net = kestrane::net;
using harness::HttpConnection;
using namespace std::chrono_literals;

namespace {

constexpr auto kSweep = 20ms;
// Idle for this long, a connection has surely been parked.
constexpr auto kParked = 5 * kSweep;

net::asio::awaitable<void> serveHello(net::ResponseWriter& w, net::Request& r) {
  net::error_code ec;
  std::string body = co_await net::readAll(*r.body, 1 << 20, ec);
  co_await w.write("hello " + r.url.path + body, ec);
}

int countFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Waits until `pred` holds, for up to `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string get(int port, std::string_view path) { return harness::buildRequest("GET", path, port); }

class RunningServer {
 public:
  RunningServer() : server_(net::handlerFunc(serveHello)) {
    auto ok = server_.listen("127.0.0.1:0");
    EXPECT_TRUE(ok) << ok.error().text;
    port_ = server_.port();
    thread_ = std::thread([this] { server_.serve(2); });
  }
  ~RunningServer() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  net::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Parking : public ::testing::Test {
 protected:
  void SetUp() override { net::setIdleSweepPeriod(kSweep); }
  void TearDown() override {
    server_.reset();
    net::setIdleSweepPeriod(1s);
  }
  int port() { return server_->port(); }
  std::unique_ptr<RunningServer> server_ = std::make_unique<RunningServer>();
};

TEST_F(Parking, ParkedConnectionsAnswerTheirNextRequests) {
  constexpr int kConns = 6;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<HttpConnection>(port()));
  // Twice: a connection served after its park parks again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (auto& c : conns) ASSERT_TRUE(c->send(get(port(), "/r" + std::to_string(round))));
    for (auto& c : conns) {
      auto r = c->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello /r" + std::to_string(round));
    }
    ASSERT_TRUE(eventually([] { return net::parkedConnections() == kConns; })) << net::parkedConnections();
  }
}

TEST_F(Parking, ManyConnectionsOnEachThreadParkAndComeBack) {
  // More than one page of records per lot, and more connections than one run of descriptor
  // states, on both threads at once: the records move as their array grows, and both threads
  // have states made for them at the same time.
  constexpr int kConns = 400;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kConns; ++i) {
      if (round == 0) conns.push_back(std::make_unique<HttpConnection>(port()));
      ASSERT_TRUE(conns[static_cast<std::size_t>(i)]->send(get(port(), "/c" + std::to_string(i))));
    }
    for (int i = 0; i < kConns; ++i) {
      auto r = conns[static_cast<std::size_t>(i)]->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello /c" + std::to_string(i));
    }
    ASSERT_TRUE(eventually([] { return net::parkedConnections() == kConns; })) << net::parkedConnections();
  }
}

TEST_F(Parking, RequestsSentWhileConnectionsParkAreAnswered) {
  // Many connections send their next request (sometimes in two pieces) after a random
  // pause around the sweep period, so that requests keep arriving just as the sweep cancels
  // reads and connections hand their descriptors over.
  constexpr int kConns = 120;
  constexpr int kRounds = 6;
  struct Client {
    int fd = -1;
    int answered = 0;
    std::string in;
    std::string pending;  // the rest of a request sent in two pieces
    std::chrono::steady_clock::time_point due;
  };
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pauseUs(0, 3 * 20000);
  std::uniform_int_distribution<int> split(0, 3);
  using Clock = std::chrono::steady_clock;
  std::vector<Client> clients(kConns);
  const std::string request = get(port(), "/x");
  for (auto& c : clients) {
    c.fd = harness::connectTcp(port());
    ASSERT_GE(c.fd, 0);
    c.due = Clock::now() + std::chrono::microseconds(pauseUs(rng));
  }
  std::size_t sawParked = 0;
  int outstanding = 0;  // requests sent whose answer has not come
  auto until = Clock::now() + 30s;
  int done = 0;
  while (done < kConns && Clock::now() < until) {
    auto now = Clock::now();
    for (auto& c : clients) {
      if (c.answered >= kRounds || now < c.due) continue;
      if (!c.pending.empty()) {
        ASSERT_TRUE(harness::sendAll(c.fd, c.pending));
        c.pending.clear();
        c.due = Clock::time_point::max();
        continue;
      }
      if (c.due == Clock::time_point::max()) continue;  // waiting for its answer
      std::size_t cut = split(rng) == 0 ? request.size() / 2 : request.size();
      ASSERT_TRUE(harness::sendAll(c.fd, std::string_view(request).substr(0, cut)));
      ++outstanding;
      if (cut < request.size()) {
        c.pending = request.substr(cut);
        c.due = now + std::chrono::microseconds(pauseUs(rng));
      } else {
        c.due = Clock::time_point::max();
      }
    }
    std::vector<pollfd> fds;
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 1);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      auto& c = clients[i];
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "connection " << i << " closed after " << c.answered << " answers";
      c.in.append(buf, static_cast<std::size_t>(n));
      auto r = harness::parseResponse(c.in);
      if (!r) continue;
      EXPECT_EQ(r->body, "hello /x");
      c.in.clear();
      --outstanding;
      if (++c.answered == kRounds) ++done;
      else c.due = Clock::now() + std::chrono::microseconds(pauseUs(rng));
    }
    sawParked = std::max(sawParked, net::parkedConnections());
  }
  EXPECT_EQ(done, kConns) << outstanding << " requests unanswered";
  EXPECT_GT(sawParked, 0u) << "no connection was ever parked: the test shows nothing";
  for (auto& c : clients) ::close(c.fd);
}

TEST_F(Parking, BytesAlreadyReadAreNeverParkedAway) {
  // A request's head cut short, behind a whole one in the same packet: the connection
  // holds the first part in its buffer and must wait for the rest as it is, however long.
  struct Case {
    std::string_view name;
    std::string first, rest;
    std::vector<std::string> want;
  };
  const std::string a = get(port(), "/a");
  const std::string b = get(port(), "/b");
  const std::string post = harness::buildRequest("POST", "/p", port(), {{"Content-Length", "4"}});
  const Case cases[] = {
      {"pipelined whole requests", a + b, "", {"hello /a", "hello /b"}},
      {"second head cut short", a + b.substr(0, 10), b.substr(10), {"hello /a", "hello /b"}},
      {"head cut short alone", b.substr(0, b.size() - 2), b.substr(b.size() - 2), {"hello /b"}},
      {"body cut short", post + "da", "ta", {"hello /pdata"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpConnection c(port());
    ASSERT_TRUE(c.send(tc.first));
    std::this_thread::sleep_for(kParked);
    if (!tc.rest.empty()) {
      ASSERT_TRUE(c.send(tc.rest));
    }
    for (const auto& want : tc.want) {
      auto r = c.read(false, 2s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want);
    }
    // Then idle: parked, and answered again.
    ASSERT_TRUE(eventually([] { return net::parkedConnections() == 1; }));
    ASSERT_TRUE(c.send(a));
    auto r = c.read(false, 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello /a");
  }
}

TEST_F(Parking, PeerGoneWhileParkedLeavesNoDescriptor) {
  enum class Leave { Close, Reset, RequestThenHalfClose };
  struct Case {
    std::string_view name;
    Leave how;
  };
  const Case cases[] = {
      {"closed", Leave::Close},
      {"reset", Leave::Reset},
      // Still served: only the peer's sending side is shut.
      {"request then half close", Leave::RequestThenHalfClose},
  };
  constexpr int kEach = 5;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (std::size_t i = 0; i < std::size(cases) * kEach; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(conns.back()->send(get(port(), "/")));
    ASSERT_TRUE(conns.back()->read());
  }
  ASSERT_TRUE(eventually([&] { return net::parkedConnections() == conns.size(); }));
  // Both ends of each connection are in this process.
  int parkedFds = countFds();
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const auto& tc = cases[i / kEach];
    SCOPED_TRACE(tc.name);
    auto& c = *conns[i];
    switch (tc.how) {
      case Leave::Close:
        c.close();
        break;
      case Leave::Reset: {
        linger l{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        c.close();
        break;
      }
      case Leave::RequestThenHalfClose: {
        ASSERT_TRUE(c.send(get(port(), "/last")));
        ::shutdown(c.fd(), SHUT_WR);
        auto r = c.read(false, 2s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "hello /last");
        EXPECT_TRUE(c.closedByPeer(2s));
        c.close();
        break;
      }
    }
  }
  EXPECT_TRUE(eventually([] { return net::parkedConnections() == 0; })) << net::parkedConnections();
  // At most: a lot left empty closes its own set too.
  int want = parkedFds - 2 * static_cast<int>(conns.size());
  EXPECT_TRUE(eventually([&] { return countFds() <= want; })) << countFds() << " descriptors, want " << want;
}

TEST_F(Parking, StopClosesParkedConnections) {
  int before = countFds();
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(conns.back()->send(get(port(), "/")));
    ASSERT_TRUE(conns.back()->read());
  }
  ASSERT_TRUE(eventually([&] { return net::parkedConnections() == conns.size(); }));
  server_.reset();
  EXPECT_EQ(net::parkedConnections(), 0u);
  for (auto& c : conns) EXPECT_TRUE(c->closedByPeer(2s));
  conns.clear();
  // The listener and the server's own descriptors went with it.
  EXPECT_LT(countFds(), before);
}

// The sweep's timer must not keep a context running once its last connection has gone:
// whoever runs a context of their own until it runs out would wait a whole period.
TEST(IdleSweep, EndsWithTheLastConnection) {
  net::setIdleSweepPeriod(1h);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    net::asio::io_context io(1);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::tcp::socket socket(io);
    socket.assign(net::tcp::v4(), fds[0]);
    net::asio::co_spawn(io, net::serveConnection(std::move(socket), net::handlerFunc(serveHello)),
                        net::asio::detached);
    std::string request = "GET /s HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The first answer read, the connection waits for its next request (and the sweep runs);
    // then the peer goes.
    std::string got;
    char buf[4096];
    while (got.find("hello /s") == std::string::npos && !io.stopped()) {
      io.run_one_for(100ms);
      ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(got.find("hello /s"), std::string::npos) << got;
    ::shutdown(fds[1], SHUT_WR);
    io.run_for(10s);
    EXPECT_TRUE(io.stopped());
    ::close(fds[1]);
  }
  net::setIdleSweepPeriod(1s);
}

}  // namespace
