// The one-pass head scan against the full parser: every head the scan takes must come out of
// the parser the same, and the forms it must leave to the parser are left.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "net/head_scan.hpp"

namespace net = kestrane::net;
namespace http = boost::beast::http;

namespace {

// What a parse of a request head gives, in a form both sides can be compared in.
struct Parsed {
  bool ok = false;
  std::string method, target;
  int version = 0;
  int status = 0;      // responses; their reason goes in target
  // -1 means no length. Requests keep -1 on both sides, so their length takes no part in the
  // comparison.
  std::int64_t length = -1;
  bool keepAlive = false;
  bool bodyless = false;
  // Bytes of the head alone, up to and including the blank line; body or pipelined bytes after it
  // do not count.
  std::size_t size = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // Compares each member, fields in order with their names' spelling as received, so a member
  // filled on one side alone makes equal heads differ.
  bool operator==(const Parsed&) const = default;
};

// Beast's basic_parser calls these hooks as it recognises the parts of a message; they copy what
// they are given into `out`. The text has to be copied because the views point into the parser's
// input. Each hook clears `ec`, since an error left in it would end the parse.
template <bool isRequest>
class FullParser final : public http::basic_parser<isRequest> {
 public:
  Parsed out;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override {
    out.method = std::string(method);
    out.target = std::string(target);
    out.version = version;
    ec = {};
  }
  void on_response_impl(int status, boost::beast::string_view reason, int version, boost::beast::error_code& ec) override {
    out.status = status;
    out.target = std::string(reason);
    out.version = version;
    ec = {};
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    out.fields.emplace_back(std::string(name), std::string(value));
    ec = {};
  }
  void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) override { ec = {}; }
  // Returning the full size tells the parser that the body bytes were consumed.
  std::size_t on_body_impl(boost::beast::string_view b, boost::beast::error_code& ec) override {
    ec = {};
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, boost::beast::error_code& ec) override {
    ec = {};
    return b.size();
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }
};

// The reference side of the comparisons. A head that is malformed or not whole gives a default
// Parsed, with ok false.
template <bool isRequest>
Parsed parseFull(const std::string& in) {
  FullParser<isRequest> p;
  // Without eager parsing, put() stops once the head is done, which makes `used` the size of the
  // head even when a body follows.
  p.eager(false);
  boost::beast::error_code ec;
  std::size_t used = p.put(boost::asio::buffer(in), ec);
  if (ec || !p.is_header_done()) return {};
  p.out.ok = true;
  p.out.size = used;
  p.out.keepAlive = p.keep_alive();
  // Asked straight after the head, is_done() is true when no body is to follow, for example with a
  // Content-Length of 0.
  p.out.bodyless = p.is_done();
  // Left at -1 for requests because scan() never fills it; otherwise a request with
  // "Content-Length: 0" would give 0 here and -1 there.
  if (!isRequest) p.out.length = p.content_length() ? static_cast<std::int64_t>(*p.content_length()) : -1;
  return p.out;
}

// The scan's view of a response, in the terms of a full parse of a head the client would
// take from it: final statuses with a length (a length of 0 is a bodiless answer).
Parsed scanResponse(const std::string& in) {
  net::ScannedResponseHead head;
  Parsed out;
  if (!net::scanResponseHead(in, head)) return out;
  out.ok = true;
  out.status = head.status;
  out.target = std::string(head.reason);
  // Beast writes versions as major times ten plus minor, so a minor of 1 becomes 11.
  out.version = 10 + head.versionMinor;
  out.length = head.contentLength;
  out.keepAlive = head.keepAlive;
  out.bodyless = head.contentLength == 0;
  out.size = head.size;
  for (std::size_t i = 0; i < head.fieldCount; ++i) {
    out.fields.emplace_back(std::string(head.fields[i].name()), std::string(head.fields[i].value()));
  }
  return out;
}

// One to three bytes of `in` replaced, inserted or removed, new ones from `alphabet`.
std::string edited(std::string in, const std::string& alphabet, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    // Both sizes are divisors, so neither string may be empty; the seeds are far longer than the
    // three bytes that can be removed. An insertion goes before an existing byte, never after the
    // last.
    std::size_t at = rng() % in.size();
    char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: in[at] = c; break;
      case 1: in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default: in.erase(at, 1); break;
    }
  }
  return in;
}

// Selects the responses for which scanResponse's meaning of bodyless holds. Statuses 1xx, 204 and
// 304 end at the head whatever their length says, and without a length the body's end is not known
// from the head.
bool clientTakes(const Parsed& p) {
  return p.ok && p.status >= 200 && p.status != 204 && p.status != 304 && p.length >= 0;
}

Parsed scan(const std::string& in) {
  net::ScannedRequestHead head;
  Parsed out;
  if (!net::scanRequestHead(in, head)) return out;
  out.ok = true;
  out.method = std::string(head.method);
  out.target = std::string(head.target);
  out.version = 10 + head.versionMinor;
  out.keepAlive = head.keepAlive;
  // Set outright because the scan leaves requests with a body to the parser. If it ever took one,
  // parseFull would report false here and the comparison would fail.
  out.bodyless = true;
  out.size = head.size;
  for (std::size_t i = 0; i < head.fieldCount; ++i) {
    out.fields.emplace_back(std::string(head.fields[i].name()), std::string(head.fields[i].value()));
  }
  return out;
}

TEST(HeadScan, TakesPlainHeadsAsTheParserDoes) {
  // Follows another request in one of the inputs. There the size must be 27, the bytes of the
  // first head, so that the next request starts at the right place.
  const std::string pipelined = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "GET /dockerapi/containers/json?all=1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nCookie: kestrane_csrf=abc\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: Close\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nconnection: close\r\nConnection: keep-alive\r\n\r\n",
      "DELETE /containers/x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost:\th \t \r\nX-Empty:\r\nX-Blank:   \r\n\r\n",
      "GET /caf\xc3\xa9 HTTP/1.1\r\nX-Obs: \xe9t\xe9\r\nX-Tab: a\tb\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET http://h/p HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Long: " + std::string(300, 'v') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n" + pipelined,
      "GET / HTTP/1.1\r\nContent-Length: 00\r\n\r\n",
  };
  for (const auto& in : heads) {
    Parsed fast = scan(in);
    // Checked apart from the comparison: if both sides refused a head, their default results would
    // be equal and the test would pass on nothing.
    EXPECT_TRUE(fast.ok) << in;
    EXPECT_EQ(fast, parseFull<true>(in)) << in;
  }
}

// Being left to the parser does not mean being invalid: the chunked POST and the websocket upgrade
// are proper requests that the scan declines.
TEST(HeadScan, LeavesOtherFormsToTheParser) {
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\nHost: h\r\n",                                         // not whole yet
      "GET / HTTP/1.1\r\nHost: h\r\n\r",                                       // not whole yet
      "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",                     // a body
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",        // a body
      "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",      // repeated length
      "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", // an upgrade
      "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",              // an option list
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Fold: a\r\n b\r\n\r\n",                            // folded line
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1\n\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x7fz\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\rz\r\n\r\n",
      "GET /a\x7f HTTP/1.1\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
  };
  for (const auto& in : heads) EXPECT_FALSE(scan(in).ok) << in;
  std::string many = "GET / HTTP/1.1\r\n";
  // The bound is inclusive, which gives one field more than the scan has room for.
  for (std::size_t i = 0; i <= net::kMaxScannedFields; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_FALSE(scan(many + "\r\n").ok);
}

// Heads changed at random: whatever the scan takes, the parser takes the same way.
TEST(HeadScan, NeverDisagreesWithTheParserOnChangedHeads) {
  const std::vector<std::string> seeds = {
      "GET /a/b?c=d HTTP/1.1\r\nHost: h:1\r\nConnection: keep-alive\r\nX-A:  v w \r\n\r\n",
      "HEAD / HTTP/1.0\r\nContent-Length: 0\r\nCookie: k=v; j=w\r\n\r\n",
      "PUT /x HTTP/1.1\r\nConnection: close\r\nUser-Agent: a fairly long value\twith a tab in it\r\n\r\n",
  };
  // The literal is split after \x01 because the `a` that follows is a hex digit and would be read
  // as part of the escape. The NUL is added separately, as building a string from a literal stops
  // at the first one.
  const std::string alphabet = std::string("\r\n\t :,;\"\x7f\x80\xff\x01" "aZ09-/?=") + '\0';
  // A fixed seed gives the same changed heads in each run, so a failure can be repeated.
  std::mt19937 rng(20261231);
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string in = edited(seeds[i % seeds.size()], alphabet, rng);
    Parsed fast = scan(in);
    // Agreement is asked in one direction: the scan may refuse a head the parser accepts, but may
    // not take one the parser reads differently or rejects.
    if (!fast.ok) continue;
    ++taken;
    // Prints control bytes as escapes, so the input that broke can be read and copied into a case.
    ASSERT_EQ(fast, parseFull<true>(in)) << testing::PrintToString(in);
  }
  EXPECT_GT(taken, 5000);  // the changes leave many heads the scan still takes
}

TEST(HeadScan, TakesPlainResponsesAsTheParserDoes) {
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nServer: Docker/24.0.7 (linux)\r\nApi-Version: 1.43\r\nContent-Type: application/json\r\n"
      "Date: Thu, 31 Dec 2026 12:00:00 GMT\r\nContent-Length: 2\r\n\r\n[]",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 29\r\n\r\n{\"message\":\"No such thing\"}",
      "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 500 \r\nContent-Length: 1\r\n\r\nx",
      "HTTP/1.1 299 Odd \t reason \r\nContent-Length: 1\r\n\r\nx",
  };
  for (const auto& in : heads) {
    Parsed fast = scanResponse(in);
    EXPECT_TRUE(clientTakes(fast)) << in;
    EXPECT_EQ(fast, parseFull<false>(in)) << in;
  }
  // These pass either because the scan refuses the head or because what it returns is not for the
  // client, such as status 101. The 20-digit length is larger than 64 bits can hold, so it must
  // not come out as some wrapped number.
  const std::vector<std::string> left = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx",
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
      "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n",
  };
  for (const auto& in : left) EXPECT_FALSE(clientTakes(scanResponse(in))) << in;
}

TEST(HeadScan, NeverDisagreesWithTheParserOnChangedResponses) {
  const std::vector<std::string> seeds = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]",
      "HTTP/1.0 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 10\r\nX: a\tb  \r\n\r\n0123456789",
  };
  const std::string alphabet = std::string("\r\n\t :,;\x7f\x80\x01" "aZ019-") + '\0';
  std::mt19937 rng(1231);
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string in = edited(seeds[i % seeds.size()], alphabet, rng);
    Parsed fast = scanResponse(in);
    // More than refusals are skipped. An edit can turn 200 into 100 while the length stays 2: the
    // parser then sees no body, whereas scanResponse judges by the length alone, and the two would
    // differ without either misreading the head.
    if (!clientTakes(fast)) continue;
    ++taken;
    ASSERT_EQ(fast, parseFull<false>(in)) << testing::PrintToString(in);
  }
  // Without a floor, a scan that refused everything would pass, since the loop would never reach a
  // comparison.
  EXPECT_GT(taken, 5000);
}

}  // namespace
