// The HTTP/1.1 client connection (request head serialisation, body framing both ways, the
// raw stream with its leftover bytes) and the Unix and TCP dialers.

#include "net/client_conn.hpp"
#include "net/dial.hpp"
#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <deque>
#include <functional>
#include <thread>

namespace kestrane::net {
namespace {

// Serves a body in the given pieces, then eof.
class PiecesBody final : public BodyReader {
 public:
  explicit PiecesBody(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (pieces_.empty()) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::string& p = pieces_.front();
    std::size_t n = asio::buffer_copy(buf, asio::buffer(p));
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
};

Headers headersOf(std::initializer_list<std::pair<std::string, std::string>> list) {
  Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

// A daemon connection as the Unix relay dials it (non-blocking, outside the reactor until it
// waits), its other end in `peer`.
LocalSocket localSocketTo(asio::io_context& ioc, unix_stream::socket& peer) {
  unix_stream::socket client(ioc);
  asio::local::connect_pair(client, peer);
  client.non_blocking(true);
  return LocalSocket(ioc.get_executor(), client.release());
}

// Reads a response's body to its end onto `out`, in reads of at most `piece` bytes; the end
// must be a clean eof.
template <class Conn>
asio::awaitable<void> appendBody(Conn& conn, std::string& out, std::size_t piece) {
  std::vector<char> buf(piece);
  for (;;) {
    error_code ec;
    std::size_t n = co_await conn.body().read(asio::buffer(buf), ec);
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      co_return;
    }
    out.append(buf.data(), n);
  }
}

TEST(ClientConnHead, Serialisation) {
  struct Case {
    std::string name;
    std::string method, target, query, host;
    Headers headers;
    bool close = false;
    bool chunked = false;
    std::int64_t length = 0;
    std::string want;
  };
  const Headers sorted = headersOf({{"X-B", "2"}, {"Accept", "*/*"}, {"Cookie", "a=1"}, {"X-B", "1"}});
  std::vector<Case> cases = {
      {"plain get, default agent", "GET", "/containers/json", "all=1", "127.0.0.1:9000", {}, false, false, 0,
       "GET /containers/json?all=1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUser-Agent: kestrane/1.5.0\r\n\r\n"},
      {"empty method and target", "", "", "", "h", {}, false, false, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: kestrane/1.5.0\r\n\r\n"},
      // Values of one name keep their order; names are sorted.
      {"other headers sorted", "GET", "/", "", "h", sorted, false, false, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: kestrane/1.5.0\r\nAccept: */*\r\nCookie: a=1\r\nX-B: 2\r\nX-B: 1\r\n\r\n"},
      {"browser agent kept", "GET", "/", "", "h", headersOf({{"User-Agent", "Mozilla/5.0"}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozilla/5.0\r\n\r\n"},
      {"empty agent sends none", "GET", "/", "", "h", headersOf({{"User-Agent", ""}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"host cut at slash", "GET", "/", "", "example.com/path", headersOf({{"User-Agent", ""}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"host cut at blank", "GET", "/", "", "a.b:1 junk", headersOf({{"User-Agent", ""}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: a.b:1\r\n\r\n"},
      {"ipv6 zone removed", "GET", "/", "", "[fe80::1%25eth0]:80", headersOf({{"User-Agent", ""}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: [fe80::1]:80\r\n\r\n"},
      {"empty host still a line", "GET", "/", "", "", headersOf({{"User-Agent", ""}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: \r\n\r\n"},
      {"length", "POST", "/build", "", "h", headersOf({{"User-Agent", ""}, {"Content-Type", "text/plain"}}), false,
       false, 5, "POST /build HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n"},
      {"bodiless post says 0", "POST", "/c/x/start", "", "h", headersOf({{"User-Agent", ""}}), false, false, 0,
       "POST /c/x/start HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"bodiless put says 0", "PUT", "/x", "", "h", headersOf({{"User-Agent", ""}}), false, false, 0,
       "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"bodiless delete says nothing", "DELETE", "/x", "", "h", headersOf({{"User-Agent", ""}}), false, false, 0,
       "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n"},
      // The framing and agent fields in the set are the head's own: the set's copies go.
      {"chunked, own fields dropped", "POST", "/x", "", "h",
       headersOf({{"User-Agent", ""}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "9"}, {"Host", "evil"}}),
       false, true, 0, "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"trailer names sorted once", "POST", "/x", "", "h",
       headersOf({{"User-Agent", ""}, {"Trailer", "x-sum, Content-Length"}, {"Trailer", "a-b,X-Sum"}}), false, true,
       0, "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: A-B,X-Sum\r\n\r\n"},
      {"close added", "GET", "/", "", "h", headersOf({{"User-Agent", ""}}), true, false, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      // The browser's own Connection header already says close: one line only.
      {"close not doubled", "GET", "/", "", "h", headersOf({{"User-Agent", ""}, {"Connection", "close"}}), true, false,
       0, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"hop-by-hop passed on", "GET", "/", "", "h",
       headersOf({{"User-Agent", ""}, {"Keep-Alive", "timeout=5"}, {"Connection", "keep-alive"}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n"},
      {"line breaks become blanks, trimmed", "GET", "/", "", "h",
       headersOf({{"User-Agent", ""}, {"X-A", "  one\r\ntwo\n "}}), false, false, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: one  two\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingRequest req;
    req.method = c.method;
    req.target = c.target;
    req.rawQuery = c.query;
    req.host = c.host;
    req.headers = &c.headers;
    req.close = c.close;
    req.chunked = c.chunked;
    req.contentLength = c.length;
    EXPECT_EQ(serializeRequestHead(req), c.want);
  }
}

TEST(ClientConnHead, NoDefaultAgentWhenAskedForNone) {
  OutgoingRequest req;
  req.host = "h";
  req.defaultUserAgent = "";
  EXPECT_EQ(serializeRequestHead(req), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
}

// One exchange over a socket pair: the client side runs as a coroutine, the peer side is
// driven by hand through the other socket.
class ClientConnExchange : public ::testing::Test {
 protected:
  ClientConnExchange() : client_(ioc_), peer_(ioc_) { asio::local::connect_pair(client_, peer_); }

  // Runs f(conn) to completion; the peer reads until `complete` says the request is all
  // there (or the client closes), then sends `answer`. Returns what the peer read.
  template <class F>
  std::string exchange(F f, std::string answer, std::function<bool(const std::string&)> complete) {
    std::string received;
    std::thread peerThread([&] {
      std::array<char, 4096> buf;
      error_code ec;
      while (!complete(received)) {
        std::size_t n = peer_.read_some(asio::buffer(buf), ec);
        if (ec) break;
        received.append(buf.data(), n);
      }
      asio::write(peer_, asio::buffer(answer), ec);
    });
    ClientConn<unix_stream::socket> conn(std::move(client_));
    auto fut = asio::co_spawn(ioc_, f(conn), asio::use_future);
    ioc_.run();
    peerThread.join();
    fut.get();
    return received;
  }

  static asio::awaitable<std::string> readAllBody(BodyReader& body, error_code& ec) {
    std::string out;
    std::array<char, 7> buf;  // small on purpose: bodies cross many reads
    for (;;) {
      std::size_t n = co_await body.read(asio::buffer(buf), ec);
      if (ec) {
        if (ec == asio::error::eof) ec = {};
        co_return out;
      }
      out.append(buf.data(), n);
    }
  }

  asio::io_context ioc_;
  unix_stream::socket client_;
  unix_stream::socket peer_;
};

TEST_F(ClientConnExchange, ChunkedRequestBodyWithTrailers) {
  PiecesBody body({"hello ", "wor", "ld"});
  Headers headers = headersOf({{"User-Agent", ""}, {"Trailer", "X-Sum"}});
  Headers trailers = headersOf({{"X-Sum", "42"}});
  auto sent = exchange(
      [&](ClientConn<unix_stream::socket>& conn) -> asio::awaitable<void> {
        OutgoingRequest req;
        req.method = "POST";
        req.target = "/build";
        req.host = "h";
        req.chunked = true;
        req.headers = &headers;
        req.trailers = &trailers;
        req.body = &body;
        auto w = co_await conn.writeRequest(req);
        EXPECT_TRUE(w) << (w ? "" : w.error().text);
        auto r = co_await conn.readResponse(false);
        EXPECT_TRUE(r);
        EXPECT_EQ(conn.head().status, 204);
      },
      "HTTP/1.1 204 No Content\r\n\r\n", [](const std::string& r) { return r.ends_with("0\r\nX-Sum: 42\r\n\r\n"); });
  EXPECT_EQ(sent,
            "POST /build HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
            "6\r\nhello \r\n3\r\nwor\r\n2\r\nld\r\n0\r\nX-Sum: 42\r\n\r\n");
}

TEST_F(ClientConnExchange, ShortRequestBodyFails) {
  PiecesBody body({"abc"});
  exchange(
      [&](ClientConn<unix_stream::socket>& conn) -> asio::awaitable<void> {
        OutgoingRequest req;
        req.method = "POST";
        req.host = "h";
        req.contentLength = 5;
        req.body = &body;
        auto w = co_await conn.writeRequest(req);
        EXPECT_FALSE(w);
        if (!w) {
          EXPECT_EQ(w.error().text, "http: ContentLength=5 with Body length 3");
        }
        conn.close();
      },
      "", [](const std::string&) { return false; });
}

TEST_F(ClientConnExchange, ResponseFraming) {
  struct Case {
    std::string name;
    std::string answer;
    bool head;
    bool closeAfter;
    int status;
    std::string body;
    std::string contentLength;  // the header as the reader leaves it
    bool hasTransferEncoding;
  };
  std::vector<Case> cases = {
      {"length", "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"message\":\"no\"}\n",
       false, false, 404, "{\"message\":\"no\"}\n", "17", false},
      // The coding is the reader's to remove.
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n8\r\n, world!\r\n0\r\n\r\n",
       false, false, 200, "hello, world!", "", false},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it, to the end", false, true, 200,
       "all of it, to the end", "", false},
      {"http/1.0 until close", "HTTP/1.0 200 OK\r\n\r\nold style", false, true, 200, "old style", "", false},
      {"head has no body", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true, false, 200, "", "1234", false},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false, false, 201, "ok", "2", false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, false, 204, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    unix_stream::socket client(ioc), peer(ioc);
    asio::local::connect_pair(client, peer);
    error_code ec;
    asio::write(peer, asio::buffer(c.answer), ec);
    if (c.closeAfter) peer.close(ec);
    ClientConn<unix_stream::socket> conn(std::move(client));
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await conn.readResponse(c.head);
          EXPECT_TRUE(r) << (r ? "" : r.error().text);
          if (!r) co_return;
          EXPECT_EQ(conn.head().status, c.status);
          EXPECT_EQ(conn.head().headers.get("Content-Length"), c.contentLength);
          EXPECT_EQ(conn.head().headers.has("Transfer-Encoding"), c.hasTransferEncoding);
          error_code bec;
          std::string body = co_await readAllBody(conn.body(), bec);
          EXPECT_FALSE(bec) << bec.message();
          EXPECT_EQ(body, c.body);
        },
        asio::use_future);
    ioc.run();
    fut.get();
  }
}

TEST_F(ClientConnExchange, TruncatedBodyIsAnError) {
  struct Case {
    std::string name, answer;
  };
  std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    unix_stream::socket client(ioc), peer(ioc);
    asio::local::connect_pair(client, peer);
    error_code ec;
    asio::write(peer, asio::buffer(c.answer), ec);
    peer.close(ec);
    ClientConn<unix_stream::socket> conn(std::move(client));
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await conn.readResponse(false);
          EXPECT_TRUE(r);
          error_code bec;
          co_await readAllBody(conn.body(), bec);
          EXPECT_EQ(bec, http::error::partial_message);
        },
        asio::use_future);
    ioc.run();
    fut.get();
  }
}

// Broken chunk framing ends the body with an error at once, with the peer still there: a
// line that never ends is given up at its bound instead of being waited for without end.
TEST_F(ClientConnExchange, BrokenChunkFramingIsAnError) {
  struct Case {
    std::string name, rest;
    bool peerCloses;
    error_code want;
  };
  std::vector<Case> cases = {
      {"size not hex", "zz\r\nabc\r\n", false, http::error::bad_chunk},
      {"size beyond 64 bits", "10000000000000000\r\n", false, http::error::bad_chunk},
      {"no CRLF after chunk data", "3\r\nabcXY2\r\nab\r\n", false, http::error::bad_chunk},
      {"size line past the bound", std::string(kMaxChunkLine + 2, '0'), false, http::error::bad_chunk},
      {"whole size line past the bound", std::string(kMaxChunkLine + 1, '0') + "3\r\nabc\r\n0\r\n\r\n", false,
       http::error::bad_chunk},
      // A line just within the bound is read as usual.
      {"whole size line at the bound", std::string(kMaxChunkLine - 1, '0') + "3\r\nabc\r\n0\r\n\r\n", true, {}},
      // Up to the bound the line may still end: only the peer's close ends the wait.
      {"size line at the bound", std::string(kMaxChunkLine, '0'), true, http::error::partial_message},
      {"trailers past the bound", "0\r\nX-Trailer: " + std::string(kMaxResponseHeadBytes, 'a'), false,
       http::error::header_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    unix_stream::socket client(ioc), peer(ioc);
    asio::local::connect_pair(client, peer);
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + c.rest;
    std::thread writer([&] {
      error_code ec;  // fails once the client has given up and closed
      asio::write(peer, asio::buffer(answer), ec);
      if (c.peerCloses) peer.shutdown(unix_stream::socket::shutdown_send, ec);
    });
    bool finished = false;
    {
      ClientConn<unix_stream::socket> conn(std::move(client));
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            auto r = co_await conn.readResponse(false);
            EXPECT_TRUE(r);
            error_code bec;
            std::string body = co_await readAllBody(conn.body(), bec);
            EXPECT_TRUE(body.starts_with("hello")) << body;
            EXPECT_EQ(bec, c.want) << bec.message();
            finished = true;
          },
          asio::detached);
      ioc.run_for(std::chrono::seconds(5));
      EXPECT_TRUE(finished);
    }
    writer.join();
  }
}

TEST_F(ClientConnExchange, ReleaseKeepsBytesPastTheHead) {
  asio::io_context ioc;
  unix_stream::socket client(ioc), peer(ioc);
  asio::local::connect_pair(client, peer);
  error_code ec;
  asio::write(peer, asio::buffer(std::string("HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\n$ prompt")), ec);
  ClientConn<unix_stream::socket> conn(std::move(client));
  auto fut = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto r = co_await conn.readResponse(false);
        EXPECT_TRUE(r);
        EXPECT_EQ(conn.head().status, 101);
      },
      asio::use_future);
  ioc.run();
  fut.get();
  auto raw = std::move(conn).release();
  EXPECT_EQ(beast::buffers_to_string(raw.buffer.data()), "$ prompt");
  asio::write(peer, asio::buffer(std::string("more")), ec);
  std::array<char, 4> buf;
  asio::read(raw.stream, asio::buffer(buf), ec);
  EXPECT_EQ(std::string(buf.data(), 4), "more");
}

// A socket that joins the reactor only to wait: an answer that is there at once is read
// without it, one that comes late is waited for, and a body that outgrows the first read
// is read to its end either way.
TEST(LocalSocketExchange, AnswersEarlyAndLate) {
  // More than the socket buffers hold, so the reader must wait for the writer somewhere.
  const std::string big(4 << 20, 'b');
  struct Case {
    std::string name;
    std::string answer;
    int delayMs;  // before the peer answers; -1: the answer is written before the read
    int watched;  // whether the socket had to join the reactor; -1: either
  };
  std::vector<Case> cases = {
      {"at once", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", -1, 0},
      {"late", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 50, 1},
      {"larger than the buffers", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    unix_stream::socket peer(ioc);
    LocalSocket local = localSocketTo(ioc, peer);
    error_code wec;
    if (c.delayMs < 0) asio::write(peer, asio::buffer(c.answer), wec);
    std::thread peerThread([&] {
      if (c.delayMs < 0) return;
      error_code ec;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      asio::write(peer, asio::buffer(c.answer), ec);
    });
    ClientConn<LocalSocket> conn(std::move(local));
    bool watched = false;
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<std::string> {
          auto r = co_await conn.readResponse(false);
          EXPECT_TRUE(r) << (r ? "" : r.error().text);
          if (!r) co_return "";
          std::string out = std::to_string(conn.head().status) + " ";
          co_await appendBody(conn, out, 65536);
          watched = conn.stream().watched();
          co_return out;
        },
        asio::use_future);
    ioc.run();
    peerThread.join();
    std::string body = c.answer.substr(c.answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(fut.get(), c.answer.substr(9, 3) + " " + body);
    if (c.watched >= 0) {
      EXPECT_EQ(watched, c.watched == 1);
    }
  }
}

// The Unix relay's read of the head: taken at once when it is whole in the socket, else
// readResponse reads on from where the first try stopped, whatever that try had taken (part
// of the head, an interim answer). The fields land after those already in the set.
TEST(LocalSocketExchange, HeadTakenAtOnceOrReadOn) {
  struct Case {
    std::string name;
    std::string before;  // in the socket before the first try
    std::string after;   // written 30 ms later ("" for none)
    bool head;           // a HEAD request
    bool now;            // the first try settles it
    std::string want;    // status, fields and body, or "error: " and the text
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  const std::vector<Case> cases = {
      {"whole", ok, "", false, true, "200 Outer,Content-Type,Content-Length hello"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", true, true, "200 Outer,Content-Length "},
      {"not there yet", "", ok, false, false, "200 Outer,Content-Type,Content-Length hello"},
      {"head in two pieces", ok.substr(0, 20), ok.substr(20), false, false, "200 Outer,Content-Type,Content-Length hello"},
      // The parser, not the one-pass scan, takes a head that folds a line.
      {"folded field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nok", "", false, true,
       "200 Outer,X-A,Content-Length ok"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\n", ok, false, false,
       "200 Outer,Content-Type,Content-Length hello"},
      {"interim and final together", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok, "", false, false,
       "200 Outer,Content-Type,Content-Length hello"},
      {"closed unanswered", "", "", false, true, "error: read: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    unix_stream::socket peer(ioc);
    LocalSocket local = localSocketTo(ioc, peer);
    error_code wec;
    if (!c.before.empty()) asio::write(peer, asio::buffer(c.before), wec);
    if (c.after.empty() && c.name == "closed unanswered") peer.close();
    std::thread peerThread([&] {
      if (c.after.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      error_code ec;
      asio::write(peer, asio::buffer(c.after), ec);
    });
    ClientConn<LocalSocket> conn(std::move(local));
    Headers fields;
    fields.add("Outer", "1");
    bool settled = false;
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<std::string> {
          auto now = conn.readResponseNow(c.head, fields);
          settled = now.has_value();
          if (!now) now = co_await conn.readResponse(c.head, fields);
          const auto& r = *now;
          if (!r) co_return "error: " + r.error().text;
          std::string out = std::to_string(conn.head().status) + " ";
          for (std::size_t i = 0; i < fields.fields().size(); ++i) out += (i ? "," : "") + fields.fields()[i].name;
          out += " ";
          co_await appendBody(conn, out, 64);
          co_return out;
        },
        asio::use_future);
    ioc.run();
    peerThread.join();
    EXPECT_EQ(fut.get(), c.want);
    EXPECT_EQ(settled, c.now);
  }
}

// A socket that waited in the reactor and is then closed, as the browser watch does: the
// wait ends with operation_aborted and the descriptor is gone, from the process and from the
// reactor, so that the next socket, given the same number, waits and reads as the first did.
TEST(LocalSocketExchange, ClosedWhileWaitingLeavesTheReactorClean) {
  asio::io_context ioc;
  int lastFd = -1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    unix_stream::socket client(ioc), peer(ioc);
    asio::local::connect_pair(client, peer);
    client.non_blocking(true);
    int fd = client.release();
    // The lowest free number, as the last one had.
    if (lastFd >= 0) {
      EXPECT_EQ(fd, lastFd);
    }
    LocalSocket local(ioc.get_executor(), fd);
    ASSERT_FALSE(local.watch());
    std::array<char, 16> buf;
    error_code late, aborted;
    std::size_t got = 0;
    // A late answer is waited for and read...
    local.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
      late = ec;
      got = n;
      // ...and a wait that nothing ends is ended by closing the socket.
      local.async_read_some(asio::buffer(buf), [&](error_code ec2, std::size_t) { aborted = ec2; });
      asio::post(ioc, [&] {
        error_code ignored;
        local.close(ignored);
      });
    });
    asio::steady_timer answer(ioc, std::chrono::milliseconds(20));
    answer.async_wait([&](error_code) {
      error_code ec;
      asio::write(peer, asio::buffer("late", 4), ec);
    });
    ioc.restart();
    ioc.run();
    EXPECT_FALSE(late) << late.message();
    EXPECT_EQ(std::string(buf.data(), got), "late");
    EXPECT_EQ(aborted, asio::error::operation_aborted);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    lastFd = fd;
  }
}

// An idle TCP connection is clean while the peer has sent nothing and not closed it. Once it
// has been found clean, the next read waits for the peer without trying the socket first, and
// must still see an answer whenever it comes: before the read starts (with or without the
// reactor having noticed it) or after the read waits.
TEST(ClientConnIdle, CleanSocketStillSeesWhatComesLater) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  enum class Before { Nothing, Byte, Close };
  enum class Answer { BeforeRead, NoticedBeforeRead, WhileWaiting };
  struct Case {
    std::string name;
    Before before;  // what the peer does while the connection is idle
    bool clean;
    Answer when = Answer::WhileWaiting;
  };
  const Case cases[] = {
      {"an unasked byte", Before::Byte, false},
      {"closed by the peer", Before::Close, false},
      {"answer before the read", Before::Nothing, true, Answer::BeforeRead},
      {"answer noticed by the reactor before the read", Before::Nothing, true, Answer::NoticedBeforeRead},
      {"answer while the read waits", Before::Nothing, true, Answer::WhileWaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    error_code ec;
    if (c.before == Before::Byte) asio::write(peer, asio::buffer("x", 1), ec);
    if (c.before == Before::Close) peer.close(ec);
    // What the peer sent reaches the client's socket before it is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(detail::idleSocketClean(client), c.clean);
    if (!c.clean) continue;

    if (c.when != Answer::WhileWaiting) asio::write(peer, asio::buffer(answer), ec);
    if (c.when == Answer::NoticedBeforeRead) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ioc.poll();
    }
    std::thread late([&] {
      if (c.when != Answer::WhileWaiting) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      error_code wec;
      asio::write(peer, asio::buffer(answer), wec);
    });
    ClientConn<tcp::socket> conn(std::move(client));
    int status = 0;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await conn.readResponse(false);
          if (r) status = conn.head().status;
        },
        asio::detached);
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
    late.join();
    EXPECT_EQ(status, 200);
  }
}

TEST(ClientConnHead, BadResponseHeads) {
  struct Case {
    std::string name, answer, want;
  };
  std::vector<Case> cases = {
      {"peer closes first", "", "read: unexpected EOF"},
      // Both framings at once is how responses get smuggled: refused rather than guessed.
      {"length beside chunking", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n",
       "read: bad Content-Length"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "read: bad version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    unix_stream::socket client(ioc), peer(ioc);
    asio::local::connect_pair(client, peer);
    error_code ec;
    asio::write(peer, asio::buffer(c.answer), ec);
    peer.close();
    ClientConn<unix_stream::socket> conn(std::move(client));
    auto fut = asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await conn.readResponse(false);
          EXPECT_FALSE(r);
          if (!r) {
            EXPECT_EQ(r.error().text, c.want);
          }
        },
        asio::use_future);
    ioc.run();
    fut.get();
  }
}

}  // namespace
}  // namespace kestrane::net

namespace kestrane::net {
namespace {

// Runs one coroutine to its end; its result (which need not be default-constructible).
template <class T>
T runCoro(asio::io_context& ioc, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  ioc.run();
  return std::move(*out);
}

TEST(Dial, TcpConnectsWithNoDelay) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(acceptor.local_endpoint().port());
  auto r = runCoro(ioc, connectTcp("127.0.0.1", port, std::chrono::seconds(2)));
  ASSERT_TRUE(r) << r.error().text;
  tcp::no_delay nd;
  r->get_option(nd);
  EXPECT_TRUE(nd.value());
}

TEST(Dial, ErrorTexts) {
  // A port that was just free: nobody listens there.
  std::string closedPort;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = std::to_string(a.local_endpoint().port());
  }
  {
    asio::io_context ioc;
    auto r = runCoro(ioc, connectTcp("127.0.0.1", closedPort));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused");
  }
  // Both Unix dialers fail alike; a socket address holds no more than 107 bytes, and a
  // longer path is an error, not an exception.
  std::string longPath = "/tmp/" + std::string(200, 'x');
  std::vector<std::pair<std::string, std::string>> unixCases = {
      {"/nonexistent/docker.sock", "dial unix /nonexistent/docker.sock: connect: no such file or directory"},
      {longPath, "dial unix " + longPath + ": connect: invalid argument"},
  };
  for (const auto& [path, text] : unixCases) {
    asio::io_context ioc, ioc2;
    auto r = runCoro(ioc, dialUnix(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text);
    auto l = runCoro(ioc2, dialLocal(path));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text, text);
  }
}

}  // namespace
}  // namespace kestrane::net
