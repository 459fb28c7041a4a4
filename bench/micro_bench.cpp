// Microbenchmarks of the per-request hot paths: the token cookie codec, masked tokens, the
// keyed MAC and a whole pass through the CSRF guard.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <ctime>

#include "csrf.hpp"
#include "net/crypto.hpp"
#include "net/http.hpp"

namespace {

using namespace kestrane;

const std::string kKey(32, 'k');
const std::string kToken(kTokenBytes, 't');

void BM_HmacSha256(benchmark::State& state) {
  net::HmacSha256 mac(kKey);
  std::string msg(state.range(0), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(mac.sum({msg}));
}
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(128);

void BM_CookieEncode(benchmark::State& state) {
  CookieCodec codec(kKey, std::string(kCSRFCookieName));
  for (auto _ : state) benchmark::DoNotOptimize(codec.encode(kToken, 1700000000));
}
BENCHMARK(BM_CookieEncode);

void BM_CookieDecode(benchmark::State& state) {
  CookieCodec codec(kKey, std::string(kCSRFCookieName));
  std::string value = codec.encode(kToken, 1700000000).value();
  for (auto _ : state) benchmark::DoNotOptimize(codec.decode(value));
}
BENCHMARK(BM_CookieDecode);

void BM_MaskToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(maskToken(kToken));
}
BENCHMARK(BM_MaskToken);

void BM_UnmaskToken(benchmark::State& state) {
  std::string masked = maskToken(kToken).value();
  for (auto _ : state) benchmark::DoNotOptimize(unmaskToken(masked));
}
BENCHMARK(BM_UnmaskToken);

void BM_RandomBytes32(benchmark::State& state) {
  unsigned char buf[32];
  for (auto _ : state) benchmark::DoNotOptimize(net::randomBytes(buf));
}
BENCHMARK(BM_RandomBytes32);

// A response writer that keeps the headers and drops the body.
class NullWriter final : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers_; }
  void writeHeader(int status) override { status_ = status; }
  net::asio::awaitable<void> write(net::asio::const_buffer, net::error_code& ec) override {
    ec = {};
    co_return;
  }
  net::asio::awaitable<void> flush(net::error_code& ec) override {
    ec = {};
    co_return;
  }
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  net::HijackedConn hijack() override { return {}; }
  net::asio::awaitable<void> waitClientGone() override { co_return; }

 private:
  net::Headers headers_;
  int status_ = 0;
};

class EmptyBody final : public net::BodyReader {
 public:
  net::asio::awaitable<std::size_t> read(net::asio::mutable_buffer, net::error_code& ec) override {
    ec = net::asio::error::eof;
    co_return 0;
  }
};

// One request through guard, wrapper and an empty route, with a valid cookie; range(0) = 1
// sends an unsafe POST with the masked token, 0 a GET, 2 a GET without a cookie.
void BM_GuardRequest(benchmark::State& state) {
  std::string dir = "/tmp/kestrane-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  // Quiet the one-time key log line by writing the key first.
  FILE* f = std::fopen((dir + "/authKey.dat").c_str(), "wb");
  std::fwrite(kKey.data(), 1, kKey.size(), f);
  std::fclose(f);
  auto guard = newCSRFHandler(dir)(newCSRFWrapper(net::handlerFunc(
      [](net::ResponseWriter&, net::Request&) -> net::asio::awaitable<void> { co_return; })));
  std::remove((dir + "/authKey.dat").c_str());
  ::rmdir(dir.c_str());

  CookieCodec codec(kKey, std::string(kCSRFCookieName));
  std::string cookie = std::string(kCSRFCookieName) + "=" + codec.encode(kToken, std::time(nullptr)).value();
  std::string masked = maskToken(kToken).value();
  int mode = static_cast<int>(state.range(0));

  net::asio::io_context ctx;
  bool allPassed = true;
  net::asio::co_spawn(
      ctx,
      [&]() -> net::asio::awaitable<void> {
        EmptyBody body;
        for (auto _ : state) {
          net::Request r;
          r.method = mode == 1 ? "POST" : "GET";
          r.target = "/settings";
          r.url.path = "/settings";
          if (mode != 2) r.headers.add("Cookie", cookie);
          if (mode == 1) r.headers.add("X-CSRF-Token", masked);
          r.body = &body;
          NullWriter w;
          co_await guard->serveHTTP(w, r);
          allPassed = allPassed && w.status() == 200;
        }
      },
      net::asio::detached);
  ctx.run();
  if (!allPassed) state.SkipWithError("the guard refused a request");
}
BENCHMARK(BM_GuardRequest)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
