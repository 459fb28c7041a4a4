// Form bodies as the guard reads them to find the masked token of an unsafe request
// (URL-encoded and multipart, bodies arriving in pieces): the request is let through or
// refused with 403, and a request let through gets its whole body, byte for byte.
//
// Input: a flags byte (bits 0-1: the Content-Type, bit 2: PUT instead of POST), a piece size
// byte, then the body. The request carries the fixed token cookie, so a body that holds its
// masked token passes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fuzz_guard.hpp"
#include "net/http.hpp"

namespace net = kestrane::net;
namespace asio = boost::asio;

namespace {

class Writer final : public net::ResponseWriter {
 public:
  using net::ResponseWriter::write;
  net::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  asio::awaitable<void> write(asio::const_buffer data, net::error_code& ec) override {
    writeHeader(200);
    body.append(static_cast<const char*>(data.data()), data.size());
    ec = {};
    co_return;
  }
  asio::awaitable<void> flush(net::error_code& ec) override {
    writeHeader(200);
    ec = {};
    co_return;
  }
  bool wroteHeader() const override { return wrote_; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  net::HijackedConn hijack() override { fuzz::fail("the guard hijacked a connection"); }
  asio::awaitable<void> waitClientGone() override { co_return; }

  std::string body;

 private:
  net::Headers headers_;
  int status_ = 0;
  bool wrote_ = false;
};

// A body that arrives in pieces of a fixed size.
class PieceBody final : public net::BodyReader {
 public:
  PieceBody(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, net::error_code& ec) override {
    ec = {};
    if (rest_.empty()) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::size_t n = std::min({piece_, buf.size(), rest_.size()});
    std::copy_n(rest_.data(), n, static_cast<char*>(buf.data()));
    rest_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// What the guarded handler saw.
struct Seen {
  bool called = false;
  std::string body;
  net::error_code end;
};

// The record of the input being run.
Seen* seen = nullptr;

net::HandlerPtr makeGuard() {
  auto factory = fuzz::fixedKeyGuard();
  auto inner = net::handlerFunc([](net::ResponseWriter& w, net::Request& r) -> asio::awaitable<void> {
    seen->called = true;
    seen->body = co_await net::readAll(*r.body, 1 << 24, seen->end);
    net::error_code ec;
    co_await w.write(std::string_view("ok"), ec);
  });
  return factory(inner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const net::HandlerPtr guard = makeGuard();
  static const std::string cookie = fuzz::fixedTokenCookie();
  static const char* const kTypes[] = {
      "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=XyZ",
      "Multipart/Form-Data; charset=utf-8; boundary=\"a\\\"b\"",
      "multipart/form-data",
  };
  std::string_view body = fuzz::text(data + 2, size - 2);

  net::Request r;
  r.method = (data[0] & 4) != 0 ? "PUT" : "POST";
  r.target = "/dockerapi/containers/create";
  r.url = *net::parseRequestUri(r.target);
  r.host = "127.0.0.1:9000";
  r.headers.add("Cookie", cookie);
  r.headers.add("Content-Type", kTypes[data[0] & 3]);
  r.contentLength = static_cast<std::int64_t>(body.size());
  PieceBody reader(body, static_cast<std::size_t>(data[1]) + 1);
  r.body = &reader;

  Seen now;
  seen = &now;
  Writer w;
  asio::io_context io(1);
  asio::co_spawn(io, guard->serveHTTP(w, r), asio::detached);
  io.run();

  fuzz::check(w.wroteHeader(), "the guard gave no answer");
  if (now.called) {
    fuzz::check(w.status() == 200 && w.body == "ok", "a request let through was not answered by the handler");
    fuzz::check(!now.end, "the handler's body read failed");
    fuzz::check(now.body == body, "the handler did not get the whole body", now.body);
  } else {
    fuzz::check(w.status() == 403 && w.body == "Forbidden - CSRF token invalid\n", "a refusal is not the 403 answer",
                w.body);
  }
  return 0;
}
