// The HTTP server's framing, keep-alive and error answers, seen from a plain client.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "harness/http_client.hpp"
#include "net/mux.hpp"
#include "net/server.hpp"
#include "unit/piece_body.hpp"

namespace net = kestrane::net;
using harness::HttpConnection;

namespace {

// Picks a behaviour by path, so that a test chooses with its URL how the body is written, which
// fields are set and whether the handler fails. A path that is not listed gets the not-found
// answer.
net::asio::awaitable<void> serveTest(net::ResponseWriter& w, net::Request& r) {
  net::error_code ec;
  const std::string& p = r.url.path;
  if (p == "/small") {
    co_await w.write("hello", ec);
  } else if (p == "/html") {
    co_await w.write("<html><body>x</body></html>", ec);
  } else if (p == "/big") {
    // One write of 5000 bytes without a declared length: the tests expect it chunked, whereas the
    // five bytes of /small get a Content-Length.
    co_await w.write(std::string(5000, 'a'), ec);
  } else if (p == "/pieces") {
    // Many small writes that together pass the threshold.
    for (int i = 0; i < 100; ++i) co_await w.write(std::string(50, static_cast<char>('a' + i % 26)), ec);
  } else if (p == "/flush") {
    // The flush sends the head while the body's total is still unknown, so even these two bytes
    // have to go out chunked.
    co_await w.write("a", ec);
    co_await w.flush(ec);
    co_await w.write("b", ec);
  } else if (p == "/typed") {
    w.header().set("Content-Type", "application/json");
    co_await w.write("{}", ec);
  } else if (p == "/length") {
    // The two writes add up to exactly the declared 6000 bytes. Because the length is known from
    // the start, the answer is not chunked although it is longer than that of /big.
    w.header().set("Content-Length", "6000");
    co_await w.write(std::string(3000, 'x'), ec);
    co_await w.write(std::string(3000, 'y'), ec);
  } else if (p == "/wide") {
    // A short body behind a head too long to share the output buffer with it.
    w.header().set("X-Wide", std::string(3000, 'w'));
    co_await w.write(std::string(2000, 'b'), ec);
  } else if (p == "/breaks") {
    // Fields set after others that hold no line break.
    w.header().set("X-Clean", "c");
    // CR and LF are replaced one for one, so this value reaches the client as "a  b" with two
    // blanks, and the next one as "x y" with one.
    w.header().add("X-Break", "a\r\nb");
    w.header().set("X-Set", "x\ny");
    co_await w.write("z", ec);
  } else if (p == "/status") {
    w.writeHeader(404);
  } else if (p == "/nocontent") {
    w.writeHeader(204);
    // A 204 answer has no body, so these bytes must not reach the connection; the client would
    // take them for the start of the next answer.
    co_await w.write("ignored", ec);
  } else if (p == "/trailer") {
    // The trailer's name has to be announced before the first write, while the head can still
    // change. Its value is set after the body and travels behind the last chunk.
    w.header().set("Trailer", "X-Sum");
    co_await w.write("data", ec);
    w.header().set("X-Sum", "42");
  } else if (p == "/echo") {
    // The limit is 1 MiB (1,048,576 bytes), well above the longest body that the tests send here.
    std::string body = co_await net::readAll(*r.body, 1 << 20, ec);
    w.header().set("X-Method", r.method);
    w.header().set("X-Host", r.host);
    co_await w.write(body, ec);
  } else if (p == "/dump") {
    // The request as the handler sees it, read through a small buffer so the body crosses
    // many reads: host, fields, body, then trailers (known only once the body has ended).
    std::string body;
    std::array<char, 7> piece;
    for (;;) {
      std::size_t n = co_await r.body->read(net::asio::buffer(piece), ec);
      // The end of the body is also reported through ec, so this is the normal way out of the loop
      // and not only the one for failures.
      if (ec) break;
      body.append(piece.data(), n);
    }
    std::string out = "host=" + r.host + "\n";
    for (const auto& f : r.headers.fields()) out += f.name + "=[" + f.value + "]\n";
    out += "body=" + body + "\n";
    for (const auto& f : r.trailers.fields()) out += "trailer " + f.name + "=[" + f.value + "]\n";
    co_await w.write(out, ec);
  } else if (p == "/throw") {
    // Thrown before anything is written, so the server is still free to answer with a 500.
    throw std::runtime_error("handler bug");
  } else {
    co_await net::notFound(w);
  }
}

// Runs one server for the whole suite, started before the first test and stopped after the last.
// The tests share its port and each opens connections of its own, so a test that upset the server
// would show in the ones after it.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new net::Server(net::handlerFunc(serveTest));
    // Port 0 lets the system choose a free port, so parallel runs don't collide. The number is
    // known only after listen() has bound the socket, which is why port() is read afterwards.
    auto ok = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(ok) << ok.error().text;
    port_ = server_->port();
    // serve() holds its thread until stop() is called, so it needs one apart from the thread that
    // runs the tests.
    thread_ = new std::thread([] { server_->serve(2); });
  }
  static void TearDownTestSuite() {
    // The order matters: stop() makes serve() return, join() waits for that, and only then may the
    // server be deleted, since the thread uses it until its end.
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }
  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static int port_;
  static net::Server* server_;
  static std::thread* thread_;
};

int ServerTest::port_ = 0;
net::Server* ServerTest::server_ = nullptr;
std::thread* ServerTest::thread_ = nullptr;

TEST_F(ServerTest, FramesAndTypesBodies) {
  struct Case {
    std::string_view name, path;
    int status;
    std::string_view type;
    bool chunked;
    std::size_t length;
  };
  // The lengths follow from the handler: /pieces makes 100 writes of 50 bytes, 5000 in all, and
  // /length two of 3000. The /wide body of 2000 bytes stays under the threshold even though its
  // head carries a 3000-byte field.
  const Case cases[] = {
      {"short body gets a length and a sniffed type", "/small", 200, "text/plain; charset=utf-8", false, 5},
      {"html is sniffed", "/html", 200, "text/html; charset=utf-8", false, 27},
      {"long body is chunked", "/big", 200, "text/plain; charset=utf-8", true, 5000},
      {"small writes past the threshold are chunked", "/pieces", 200, "text/plain; charset=utf-8", true, 5000},
      {"an early flush chunks", "/flush", 200, "text/plain; charset=utf-8", true, 2},
      {"a set type is kept", "/typed", 200, "application/json", false, 2},
      {"a declared length is kept", "/length", 200, "text/plain; charset=utf-8", false, 6000},
      {"a short body behind a long head keeps its length", "/wide", 200, "text/plain; charset=utf-8", false, 2000},
      {"status without body", "/status", 404, "", false, 0},
  };
  // All cases go over one connection, so an answer framed wrongly would also spoil the reading of
  // the next one.
  HttpConnection c(port_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.send(harness::buildRequest("GET", tc.path, port_)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("Content-Type"), tc.type);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->body.size(), tc.length);
    // A chunked answer carries its length in the chunks and has no Content-Length to compare.
    if (!tc.chunked) {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(tc.length));
    }
    EXPECT_FALSE(r->header("Date").empty());
  }
}

TEST_F(ServerTest, NoBodyForHeadAnd204) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send(harness::buildRequest("HEAD", "/small", port_)));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  // The 5 counts the "hello" that a GET would receive. An answer to HEAD announces that length but
  // sends no body.
  EXPECT_EQ(head->header("Content-Length"), "5");
  ASSERT_TRUE(c.send(harness::buildRequest("GET", "/nocontent", port_)));
  auto nc = c.read();
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->status, 204);
  // HTTP forbids a Content-Length in a 204 answer, so not even a zero may appear.
  EXPECT_FALSE(nc->hasHeader("Content-Length"));
  // The connection is still in step: the next answer parses.
  ASSERT_TRUE(c.send(harness::buildRequest("GET", "/small", port_)));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, Trailers) {
  auto r = harness::get(port_, "/trailer");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "data");
  ASSERT_EQ(r->trailers.size(), 1u);
  EXPECT_EQ(r->trailers[0].first, "X-Sum");
  EXPECT_EQ(r->trailers[0].second, "42");
}

// A line break sent as it is would end the field early and let the rest of the value pass for a
// field of its own. The clean fields around it must come through unchanged.
TEST_F(ServerTest, LineBreaksInHandlerValuesGoOutAsBlanks) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send(harness::buildRequest("GET", "/breaks", port_)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Clean"), "c");
  EXPECT_EQ(r->header("X-Break"), "a  b");
  EXPECT_EQ(r->header("X-Set"), "x y");
  EXPECT_EQ(r->body, "z");
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  HttpConnection c(port_);
  // Both requests leave in one send, before any answer is read, so the second may already be in
  // the server's buffer while it handles the first. The bytes left over have to be kept for the
  // next request.
  std::string both = harness::buildRequest("GET", "/small", port_) + harness::buildRequest("POST", "/echo", port_, {}, "xyz");
  ASSERT_TRUE(c.send(both));
  auto a = c.read();
  auto b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(b->body, "xyz");
  EXPECT_EQ(b->header("X-Method"), "POST");
}

TEST_F(ServerTest, ChunkedRequestBodyAndContinue) {
  HttpConnection c(port_);
  // Only the head is sent at first. The client waits for the interim answer before it sends the
  // body, so a server that read on without sending it would leave both sides waiting.
  std::string req = "PUT /echo HTTP/1.1\r\nHost: h:1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_TRUE(c.send(req));
  std::string cont = c.readSome();
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  // The chunks of 3 and 4 bytes join to "abcdefg"; the chunk of size 0 and the empty line end the
  // body.
  ASSERT_TRUE(c.send("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdefg");
  // The handler sees the Host value as it was sent, and not the address that the client really
  // connected to.
  EXPECT_EQ(r->header("X-Host"), "h:1");
}

TEST_F(ServerTest, Http10) {
  // Without keep-alive a long body ends with the connection; no chunking for 1.0.
  std::string raw = harness::sendRaw(port_, "GET /big HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw.substr(0, 100);
  auto r = harness::parseResponse(raw);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body.size(), 5000u);

  HttpConnection c(port_);
  // Under 1.0 the connection stays open only when the request asks for it, and the answer has to
  // confirm that with the same field.
  ASSERT_TRUE(c.send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto k = c.read();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->header("Connection"), "keep-alive");
  EXPECT_EQ(k->body, "hello");
  // The second request doesn't ask for keep-alive, so the server closes the connection after this
  // answer.
  ASSERT_TRUE(c.send("GET /small HTTP/1.0\r\n\r\n"));
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, MalformedRequestsGetErrorsAndClose) {
  struct Case {
    std::string_view name;
    std::string request;
    // Empty where no status line is demanded. With the bad chunk size the head is in order, and
    // the error shows only once the handler reads the body.
    std::string_view statusLine;
  };
  // In the oversized case the value alone is 10 bytes past kMaxHeaderBytes, so the limit is
  // exceeded however the rest of the head is counted.
  const Case cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
      {"oversized head", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(net::kMaxHeaderBytes + 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string raw = harness::sendRaw(port_, tc.request);
    if (!tc.statusLine.empty()) {
      EXPECT_TRUE(raw.starts_with(tc.statusLine)) << raw.substr(0, 80);
    }
  }
  // And the server is still there.
  auto r = harness::get(port_, "/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, RequestFieldsReachHandlerCanonicalAndTrimmed) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send("POST /dump HTTP/1.1\r\nhost: h:1\r\ncontent-type:text/plain\r\n"
                     "x-PADDED: \t  some value with inner  blanks \t \r\nx-empty:\r\ncontent-length: 3\r\n\r\nabc"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // Host is handed over in its own member and is missing from the field list. Names come in
  // canonical form and values without outer blanks, while the double blank inside stays, an empty
  // value keeps its field, and the order is that of arrival.
  EXPECT_EQ(r->body,
            "host=h:1\n"
            "Content-Type=[text/plain]\n"
            "X-Padded=[some value with inner  blanks]\n"
            "X-Empty=[]\n"
            "Content-Length=[3]\n"
            "body=abc\n");
}

TEST_F(ServerTest, ManySmallFields) {
  std::string req = "GET /dump HTTP/1.1\r\nHost: h\r\n";
  std::string want = "host=h\n";
  // The lines are 9 to 15 bytes long and 27,780 bytes together, so the head holds very many fields
  // without being huge. Each value repeats its index, so a lost, swapped or mixed-up field shows.
  for (int i = 0; i < 2000; ++i) {
    req += "x-f" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    want += "X-F" + std::to_string(i) + "=[" + std::to_string(i) + "]\n";
  }
  req += "\r\n";
  want += "body=\n";
  HttpConnection c(port_);
  ASSERT_TRUE(c.send(req));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, want);
}

TEST_F(ServerTest, ChunkedBodyTrailersReachRequest) {
  HttpConnection c(port_);
  // The second request is pipelined behind the first body: the body must end where its last
  // chunk says, not where the read did.
  ASSERT_TRUE(c.send("POST /dump HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "a;ext=1\r\n0123456789\r\n5\r\nabcde\r\n0\r\nx-check:  sum  \r\nX-Other: q\r\n\r\n"
                     "GET /small HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // Chunk sizes are hexadecimal: "a" stands for 10 bytes and its extension is ignored, then 5 more
  // make 15. The trailer fields are canonicalised and trimmed like those of the head, but are kept
  // apart from them.
  EXPECT_EQ(r->body,
            "host=h\n"
            "Transfer-Encoding=[chunked]\n"
            "body=0123456789abcde\n"
            "trailer X-Check=[sum]\n"
            "trailer X-Other=[q]\n");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, BodiesArrivingInPieces) {
  // A long body sent in parts, with a pipelined request right behind the last part.
  std::string body;
  // Running numbers make the text differ from place to place, so a part that was lost, repeated or
  // moved would show. The result is just over 300,000 bytes, within the limit of /echo.
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  HttpConnection c(port_);
  std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(c.send(head + body.substr(0, 100)));
  ASSERT_TRUE(c.send(body.substr(100, 100000)));
  // The parts cover bytes 0 to 99, 100 to 100,099 and the rest. The last one also carries the next
  // request, which must not be counted as body.
  ASSERT_TRUE(c.send(body.substr(100100) + harness::buildRequest("GET", "/small", port_)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), body.size());
  // Compared inside EXPECT_TRUE, as a failing EXPECT_EQ would print both long strings.
  EXPECT_TRUE(r->body == body);
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, AmbiguousFramingAndMalformedFieldsRefused) {
  struct Case {
    std::string_view name;
    std::string fields;
  };
  // The literal with the control byte is split in two because "A" is a hex digit and would
  // otherwise be read as part of the \x escape.
  const Case cases[] = {
      // Either order: a relay and its upstream could otherwise disagree on where the body ends.
      {"length then chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
      {"two differing lengths", "Content-Length: 3\r\nContent-Length: 4\r\n"},
      {"a list of differing lengths", "Content-Length: 3, 4\r\n"},
      {"a length that is not a number", "Content-Length: 3x\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"obs-fold", "X-A: one\r\n two\r\n"},
      {"obs-fold after an empty line", "X-A:\r\n\ttwo\r\n"},
      {"blank in a name", "X A: b\r\n"},
      {"blank before the colon", "X-A : b\r\n"},
      {"control byte in a name", "X\x01" "A: b\r\n"},
      {"empty name", ": b\r\n"},
      {"no colon", "X-A\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case gets its own connection and a valid request line and Host, so that the fields
    // under test are the only reason for the 400.
    std::string raw = harness::sendRaw(port_, "POST /echo HTTP/1.1\r\nHost: a\r\n" + tc.fields + "\r\nabcd");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request")) << raw.substr(0, 80);
  }
  // The same length twice is one length.
  auto r = harness::request(port_, "POST", "/echo", {{"Content-Length", "3"}, {"Content-Length", "3"}}, "xyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "xyz");
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndKeepsServing) {
  std::string raw = harness::sendRaw(port_, harness::buildRequest("GET", "/throw", port_));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 500 Internal Server Error")) << raw;
  // The request after the exception uses a new connection and shows that the exception ended
  // neither the server nor its threads.
  auto r = harness::get(port_, "/small");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, BindAddressErrors) {
  net::Server other(net::handlerFunc(serveTest));
  // The suite's server still holds this port, so the bind must fail, and the error has to name
  // both the address and the reason.
  auto taken = other.listen("127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  net::Server bad(net::handlerFunc(serveTest));
  EXPECT_FALSE(bad.listen("no-port-here"));
}

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
  };
  // The first letter and each one after "-" become upper case and the others lower case:
  // "CONTENT-LENGTH" gives "Content-Length". A name with a character that no token may hold comes
  // back untouched.
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-csrf-token", "X-Csrf-Token"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x--y", "-X--Y"},
      {"x_y", "X_y"},                 // only "-" starts a word
      {"bad name", "bad name"},       // a blank: not a token, left as it is
      {"x-caf\xc3\xa9", "x-caf\xc3\xa9"},  // bytes past ASCII are not token characters
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(net::canonicalHeaderKey(c.in), c.want);
  }
  EXPECT_TRUE(net::equalsFold("Content-Type", "cONTENT-tYPE"));
  EXPECT_FALSE(net::equalsFold("Content-Type", "Content-Typ"));
  // '@' and '`' differ from each other by the case bit but are not letters.
  EXPECT_FALSE(net::equalsFold("a@", "a`"));
}

// A cleared set keeps its fields' strings for the next message; none of that may show.
TEST(Headers, ReusedSetsBehaveAsNewOnes) {
  // Joins the fields in their order, so that one comparison covers names, values and order and
  // also shows any field left over.
  auto dump = [](const net::Headers& h) {
    std::string out;
    for (const auto& f : h.fields()) out += f.name + "=" + f.value + ";";
    return out;
  };
  net::Headers h;
  h.add("content-type", "application/json; charset=utf-8");
  // Fields added after clear() can land in strings that held these 3000 bytes, so a stale tail
  // would show in the dump.
  h.add("X-Long", std::string(3000, 'l'));
  h.add("vary", "Cookie");
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.get("Vary"), "");
  h.add("vary", "a");
  h.add("Vary", "b");
  h.add("Date", "x");
  EXPECT_EQ(dump(h), "Vary=a;Vary=b;Date=x;");

  // set() replaces every value and puts the name last; del() keeps the order of the rest.
  h.set("VARY", "c");
  EXPECT_EQ(dump(h), "Date=x;Vary=c;");
  h.add("Etag", "e");
  // The name is matched without regard to case, so "date" removes the field that is stored as
  // "Date".
  h.del("date");
  EXPECT_EQ(dump(h), "Vary=c;Etag=e;");
  EXPECT_EQ(h.size(), 2u);

  // Values taken from the set itself survive the set moving its strings around.
  net::Headers self;
  self.add("A", "short");
  for (int i = 0; i < 40; ++i) self.add("B" + std::to_string(i), self.get("A"));
  EXPECT_EQ(self.get("B39"), "short");
  // The new value comes from the very field that is being replaced, so set() must not lose it when
  // it drops the old one.
  self.set("A", self.get("A"));
  EXPECT_EQ(self.get("A"), "short");
  // Here the value belongs to another field. Since set() removes B0 and puts the name last, B1 may
  // move before its value has been copied.
  self.set("B0", self.get("B1"));
  EXPECT_EQ(self.values("B0"), std::vector<std::string_view>{"short"});

  // append() takes the fields in order and leaves the other set empty and usable.
  net::Headers from;
  from.add("Server", "s");
  from.add("Content-Length", "2");
  net::Headers to;
  to.add("X-Csrf-Token", "t");
  to.append(std::move(from));
  EXPECT_EQ(dump(to), "X-Csrf-Token=t;Server=s;Content-Length=2;");
  // This is more than C++ promises for moved-from objects in general, whose state is usually valid
  // but unspecified. Here the set has to be empty and ready for new fields.
  EXPECT_TRUE(from.empty());
  from.add("Date", "d");
  EXPECT_EQ(dump(from), "Date=d;");

  // Copies and moves carry the fields, and a moved-from set is empty.
  net::Headers copy = to;
  net::Headers moved = std::move(to);
  EXPECT_EQ(dump(copy), dump(moved));
  EXPECT_TRUE(to.empty());
  to.add("Vary", "v");
  EXPECT_EQ(dump(to), "Vary=v;");
}

TEST(UsableCpus, AtLeastOne) { EXPECT_GE(net::usableCpus(), 1u); }

// Answers with the thread that served the request.
net::asio::awaitable<void> serveThreadId(net::ResponseWriter& w, net::Request&) {
  // A thread id can't be turned into text by std::to_string; the stream operator is the standard
  // way, and equal ids give equal text.
  std::ostringstream id;
  id << std::this_thread::get_id();
  net::error_code ec;
  co_await w.write(id.str(), ec);
}

// A connection to the loopback address of `family`; -1 when there is none.
int connectLoopback(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // sockaddr_storage is large enough and suitably aligned for either family. The length passed to
  // connect() must still be that of the family's own structure, so each branch sets it.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  // The descriptor now belongs to the caller, who has to close it.
  return fd;
}

bool haveIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating an IPv6 socket can succeed on a host that has no ::1 address, so only a bind tells.
  // The port stays 0, which takes any free one.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whatever the form of the address, new connections reach every thread and each is
// answered.
TEST(ServerListeners, EveryThreadTakesConnectionsOnEachBindForm) {
  struct Case {
    std::string_view name, bind;
    std::vector<int> families;
    bool needsIpv6;
  };
  const Case cases[] = {
      {"IPv4 address", "127.0.0.1:0", {AF_INET}, false},
      {"IPv6 address", "[::1]:0", {AF_INET6}, true},
      // A dual-stack socket takes both families.
      {"all interfaces", ":0", {AF_INET, AF_INET6}, true},
  };
  // With an even spread a connection misses a given thread with chance 3/4. (3/4)^64 is about 1 in
  // 10^8, and with four threads that could be missed it comes to about 4 in 10^8.
  constexpr unsigned kThreads = 4;
  // 64 connections all missing one of 4 threads is a chance of 4 in 10^8.
  constexpr int kConnections = 64;
  const bool ipv6 = haveIpv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsIpv6 && !ipv6) continue;  // no IPv6 loopback on this host
    net::Server server(net::handlerFunc(serveThreadId));
    auto ok = server.listen(c.bind);
    ASSERT_TRUE(ok) << ok.error().text;
    int port = server.port();
    std::thread serving([&] { server.serve(kThreads); });
    for (int family : c.families) {
      SCOPED_TRACE(family == AF_INET6 ? "IPv6 client" : "IPv4 client");
      std::set<std::string> threads;
      for (int i = 0; i < kConnections; ++i) {
        int fd = connectLoopback(family, port);
        ASSERT_GE(fd, 0);
        // "Connection: close" makes the server end the connection after its answer, which is what
        // lets readUntilClose return. A new connection for each request also gives every thread
        // another chance to take one.
        ASSERT_TRUE(harness::sendAll(fd, harness::buildRequest("GET", "/", port, {{"Connection", "close"}})));
        auto r = harness::parseResponse(harness::readUntilClose(fd));
        ::close(fd);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        threads.insert(r->body);
      }
      // The set keeps each thread id once, so its size is the number of different threads that
      // answered.
      EXPECT_EQ(threads.size(), kThreads);
    }
    server.stop();
    serving.join();
  }
}

// Connections that wait in the listener's queue when the server stops are closed with it,
// not left hanging.
TEST(ServerListeners, ConnectionsQueuedAtStopAreClosed) {
  // Held by pointer so that the test can destroy the server at a chosen moment, while the client
  // sockets are still open.
  auto server = std::make_unique<net::Server>(net::handlerFunc(serveThreadId));
  ASSERT_TRUE(server->listen("127.0.0.1:0"));
  int port = server->port();
  std::thread serving([&] { server->serve(4); });
  // An answered request shows that the server is really running, so stop() doesn't come before
  // serve() has begun.
  ASSERT_TRUE(harness::get(port, "/"));
  server->stop();
  serving.join();
  // The listener still queues connections that nobody accepts now.
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    // The kernel completes connections on a listening socket by itself, so connecting works
    // although no thread accepts any more.
    int fd = harness::connectTcp(port);
    ASSERT_GE(fd, 0);
    harness::sendAll(fd, harness::buildRequest("GET", "/", port));
    queued.push_back(fd);
  }
  // Destroying the server closes its listener, and the connections still waiting in the queue have
  // to go with it.
  server.reset();
  for (int fd : queued) {
    // A closed or reset connection becomes readable at once. One left hanging would use up the 5
    // seconds and make poll() return 0.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    // recv() gives 0 after an orderly close and -1 after a reset, and either will do. A 1 would
    // mean that somebody had answered.
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

TEST(CleanRequestPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  // The result always starts with "/", repeated slashes and "." segments vanish, ".." removes the
  // segment before it but stops at the root, and a trailing slash survives: "/a//b//" gives
  // "/a/b/".
  const Case cases[] = {
      {"", "/"},           {"/", "/"},         {"//a", "/a"},          {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},   {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"},   {"a", "/a"},
      {"/../x", "/x"},     {"/a/..", "/"},     {"/a/../", "/"},        // a trailing slash after ".." stays single
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(net::cleanRequestPath(c.in), c.want);
  }
}

TEST(TrimBlanks, Table) {
  struct Case {
    std::string_view in, blanks, want;
  };
  const Case cases[] = {
      {" \ta b\t ", " \t", "a b"},
      {"a", " \t", "a"},
      {" \t ", " \t", ""},
      {"", " \t", ""},
      {"\r\n a \n", " \t", "\r\n a \n"},  // line breaks are not optional whitespace
      {"\r\n a \n", " \t\r\n", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(net::trimBlanks(c.in, c.blanks), c.want);
  }
  EXPECT_EQ(net::trimBlanks(" a\t"), "a");
  // The view is kept in a variable because the check compares addresses: for two blanks the empty
  // result has to point two bytes past the start, not to null.
  std::string_view all = "  ";
  EXPECT_EQ(net::trimBlanks(all).data(), all.data() + all.size()) << "an empty result still points into s";
}

// At the limit the body is whole; past it, or on a failed read, the error comes back with
// every byte read so far, so that a caller can still pass the body on.
TEST(ReadAll, LimitAndFailures) {
  namespace asio = net::asio;
  struct Case {
    std::string name;
    // The body holds size bytes and hands out up to piece bytes per read; readAll may accept limit
    // bytes.
    std::size_t size, piece, limit;
    // The body reports end after its last byte, and want is what readAll makes of it: eof is the
    // normal end and becomes no error, while a reset is passed on.
    net::error_code end, want;
    std::size_t atLeast;  // bytes of the body's start that come back
  };
  const net::error_code eof = asio::error::eof, reset = asio::error::connection_reset;
  const net::error_code tooLong = asio::error::message_size;
  // When one piece of 20000 bytes meets a limit of 100, at least 101 bytes must come back. The
  // exact number is left open, since it depends on how much readAll takes at a time.
  const Case cases[] = {
      {"empty", 0, 10, 0, eof, {}, 0},
      {"at the limit", 50000, 7000, 50000, eof, {}, 50000},
      {"one byte past", 50001, 7000, 50000, eof, tooLong, 50001},
      {"a piece past", 20000, 20000, 100, eof, tooLong, 101},
      {"failed read", 3000, 1000, 10000, reset, reset, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, 'x');
    // Cycling letters make a shifted or missing part visible, which a body of equal bytes would
    // hide.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    kestrane::test::PieceBody body(data, c.piece, c.end);
    std::string got;
    net::error_code ec;
    asio::io_context io;
    // The coroutine works on the locals by reference. That holds because io.run() below returns
    // only when it has finished, before any of them goes out of scope.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await net::readAll(body, c.limit, ec); },
                   asio::detached);
    io.run();
    EXPECT_EQ(ec, c.want);
    EXPECT_GE(got.size(), c.atLeast);
    // Whatever came back has to be the unbroken start of the body; together with atLeast this also
    // fixes the full content in the cases that end well.
    EXPECT_EQ(got, data.substr(0, got.size()));
  }
}

}  // namespace

namespace {

// A kept request must carry nothing of the one before it into the next exchange.
TEST(RequestReset, LeavesNothingOfThePreviousRequest) {
  net::Request r;
  r.method = "POST";
  // The target has user information, a host, a path, a query and a fragment, so that one parse
  // fills several URL parts at once.
  r.target = "http://u:p@h/x?q#f";
  auto parsed = net::parseRequestUri(r.target);
  ASSERT_TRUE(parsed.has_value());
  r.url = *parsed;
  // These parts are set by hand, so that they hold something whatever the parse has made of the
  // target.
  r.url.rawPath = "/%78";
  r.url.forceQuery = true;
  r.url.omitHost = true;
  r.url.opaque = "o";
  r.url.fragment = "f";
  r.url.rawFragment = "f";
  r.versionMajor = 1;
  r.versionMinor = 0;
  r.headers.add("Cookie", "a=b");
  r.host = "h";
  r.remoteAddr = "1.2.3.4:5";
  r.contentLength = 7;
  r.chunked = true;
  r.close = true;
  r.trailers.add("X-Sum", "1");
  r.setValue("k", "v");
  r.reset();

  // The expected values come from a new Request and not from constants, so the test follows the
  // defaults if they change. A member added to Request has to be set above and compared below, or
  // the test won't notice that it is kept.
  net::Request fresh;
  EXPECT_EQ(r.method, fresh.method);
  EXPECT_EQ(r.target, fresh.target);
  EXPECT_EQ(r.url.string(), fresh.url.string());
  // string() joins the parts into one text and needn't show each of them, so they are also
  // compared singly. The pairs hold pointers to avoid copying, and naming std::pair once lets the
  // braces after it take the same type.
  for (auto [got, want] : {std::pair{&r.url.scheme, &fresh.url.scheme}, {&r.url.opaque, &fresh.url.opaque},
                           {&r.url.userinfo, &fresh.url.userinfo}, {&r.url.username, &fresh.url.username},
                           {&r.url.password, &fresh.url.password}, {&r.url.host, &fresh.url.host},
                           {&r.url.path, &fresh.url.path}, {&r.url.rawPath, &fresh.url.rawPath},
                           {&r.url.rawQuery, &fresh.url.rawQuery}, {&r.url.fragment, &fresh.url.fragment},
                           {&r.url.rawFragment, &fresh.url.rawFragment}}) {
    EXPECT_EQ(*got, *want);
  }
  EXPECT_EQ(r.url.hasUserinfo, fresh.url.hasUserinfo);
  EXPECT_EQ(r.url.hasPassword, fresh.url.hasPassword);
  EXPECT_EQ(r.url.omitHost, fresh.url.omitHost);
  EXPECT_EQ(r.url.forceQuery, fresh.url.forceQuery);
  EXPECT_EQ(r.versionMinor, fresh.versionMinor);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.host, fresh.host);
  EXPECT_EQ(r.remoteAddr, fresh.remoteAddr);
  EXPECT_EQ(r.contentLength, fresh.contentLength);
  EXPECT_EQ(r.chunked, fresh.chunked);
  EXPECT_EQ(r.close, fresh.close);
  EXPECT_EQ(r.body, fresh.body);
  EXPECT_TRUE(r.trailers.empty());
  EXPECT_TRUE(r.values.empty());
}

}  // namespace
