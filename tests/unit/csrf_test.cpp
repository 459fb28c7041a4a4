/*
 * Tests the CSRF code from the bottom up: HMAC, comparison and random bytes first, then the cookie
 * codec, token masking and finally the guard run in process. Expected MACs come from OpenSSL's
 * one-shot call, and the cookie tests build values by hand with forge, so the codec is judged
 * against a second implementation and not just its own round trip. In the guard tests, the
 * fixture's codec and the key file on disk share one key, which is what lets test-made cookies
 * pass. A request then goes through serve to the guard and on to a route that records the body and
 * token it saw.
 */
#include "csrf.hpp"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "net/base64.hpp"
#include "net/crypto.hpp"
#include "unit/piece_body.hpp"

namespace kestrane {
namespace {

// Writes the high nibble first, so the byte 0xb0 becomes "b0". Reading each byte as unsigned char
// matters: a negative value would index outside kDigits.
std::string hex(const net::Sha256Sum& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string randomString(std::size_t n) {
  std::string s(n, '\0');
  // EXPECT and not ASSERT, because the fatal macros return without a value and so need a void
  // function. After a failure the string is still returned and the test goes on.
  EXPECT_TRUE(net::randomBytes({reinterpret_cast<unsigned char*>(s.data()), s.size()}));
  return s;
}

// HMAC-SHA256 through OpenSSL's one-shot call, independent of the cached-state class.
std::string opensslHmac(std::string_view key, std::string_view msg) {
  unsigned char out[32];
  unsigned int n = 0;
  // The call stores the digest size in n, 32 for SHA-256, and the result is cut to it.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The length is passed explicitly because a digest is binary: a zero byte in it must not end the
// string.
std::string raw(const net::Sha256Sum& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

TEST(HmacSha256, KnownAnswers) {
  struct Case {
    std::string name, key, msg, want;
  };
  // RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first), and an
  // empty key, which HMAC pads like any other.
  const Case cases[] = {
      {"rfc4231-1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231-2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231-6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key", "", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::HmacSha256 mac(c.key);
    // Where want is left empty, opensslHmac below is the sole judge of the result.
    if (!c.want.empty()) {
      EXPECT_EQ(hex(mac.sum({c.msg})), c.want);
    }
    EXPECT_EQ(raw(mac.sum({c.msg})), opensslHmac(c.key, c.msg));
    // The state is reused: a second sum must not carry anything over from the first.
    EXPECT_EQ(raw(mac.sum({c.msg})), opensslHmac(c.key, c.msg));
  }
}

TEST(HmacSha256, PartsAreConcatenatedAndThreadsShareOneKey) {
  net::HmacSha256 mac("key of sixteen b");
  std::string want = opensslHmac("key of sixteen b", "name|123|payload");
  EXPECT_EQ(raw(mac.sum({"name", "|", "123", "|", "payload"})), want);
  // Empty parts add nothing to the message, so how the text is split must not change the digest.
  EXPECT_EQ(raw(mac.sum({"", "name|123|payload", ""})), want);

  std::vector<std::thread> threads;
  // The threads only count mismatches and the main thread asserts once after the joins. The four
  // loops make 8000 sums on one shared mac, while want is only read.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (raw(mac.sum({"name|", "123|payload"})) != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(net::constantTimeEqual("", ""));
  EXPECT_TRUE(net::constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(net::constantTimeEqual("abc", "abd"));
  // A string and its own prefix must differ, although all bytes they have in common match.
  EXPECT_FALSE(net::constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(net::constantTimeEqual("", "a"));
}

TEST(RandomBytes, FillsAndDiffers) {
  std::set<std::string> seen;
  // Two equal draws of 32 random bytes are practically impossible, so a set smaller than 100 means
  // the generator repeated itself or left the buffer as it was.
  for (int i = 0; i < 100; ++i) seen.insert(randomString(32));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SystemRandomBytes, FillsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s(32, '\0');
    ASSERT_TRUE(net::systemRandomBytes({reinterpret_cast<unsigned char*>(s.data()), s.size()}));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Asking for zero bytes counts as success, not as a failure of the source.
  EXPECT_TRUE(net::systemRandomBytes({}));
}

// The MAC is keyed by whichever thread first needs it; every thread must see the same key,
// and values made before and after the keying must agree.
TEST(CookieCodec, FirstUsesFromManyThreadsAtOnceAgree) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string token(kTokenBytes, 't');
  // Made by a separate temporary codec, so that fresh below has not been used before the threads
  // reach it.
  const std::string made = CookieCodec(key, std::string(kCSRFCookieName)).encode(token, 1700000000).value();
  CookieCodec fresh(key, std::string(kCSRFCookieName));
  std::atomic<bool> go{false};
  std::atomic<int> agreed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Spins until go is set after the last thread is created, so that the first uses of fresh
      // overlap as closely as possible.
      while (!go.load()) {
      }
      // Even threads decode and odd ones encode, so either operation may be the one that does the
      // keying. Comparing encoded text works because the same token, time and key give the same
      // value.
      bool ok = i % 2 == 0 ? fresh.decode(made) == token : fresh.encode(token, 1700000000).value() == made;
      if (ok) agreed.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(agreed.load(), 8);
  EXPECT_EQ(fresh.decode(made), token);
}

// GoogleTest builds a new fixture for each test, so each one gets its own random token. The key is
// declared before codec because members are initialised in declaration order and codec reads it.
class CookieCodecTest : public ::testing::Test {
 protected:
  const std::string key = "0123456789abcdef0123456789abcdef";
  CookieCodec codec{key, std::string(kCSRFCookieName)};
  const std::string token = randomString(kTokenBytes);

  // Builds a cookie value from its parts, with a MAC made under key and name.
  std::string forge(std::string_view time, std::string_view payload, std::string_view macKey,
                    std::string_view name = kCSRFCookieName) const {
    // The cookie name goes into the MAC input but not into the value itself. A value made for one
    // name therefore fails under another, even with the same key.
    std::string signedText = std::string(name) + "|" + std::string(time) + "|" + std::string(payload);
    return net::base64UrlEncode(std::string(time) + "|" + std::string(payload) + "|" + opensslHmac(macKey, signedText));
  }
  std::string payloadOf(std::string_view json) const { return net::base64UrlEncode(json); }
};

TEST_F(CookieCodecTest, ValueHasTheDocumentedLayout) {
  auto value = codec.encode(token, 1700000000);
  ASSERT_TRUE(value) << value.error().text;
  // 10 digits of time, a "|", 64 payload characters, a "|" and 32 MAC bytes make 108 bytes, which
  // base64 turns into 144 characters without padding.
  EXPECT_EQ(value->size(), 144u);

  auto plain = net::base64UrlDecode(*value);
  ASSERT_TRUE(plain);
  // The payload is the token as a JSON string with a newline after it: 32 bytes become 44 base64
  // characters, two quotes and the newline make 47, and encoding again gives 64.
  std::string payload = net::base64UrlEncode("\"" + net::base64Encode(token) + "\"\n");
  ASSERT_EQ(payload.size(), 64u);
  std::string mac = opensslHmac(key, "kestrane_csrf|1700000000|" + payload);
  EXPECT_EQ(*plain, "1700000000|" + payload + "|" + mac);
  // The same codec writes what an independent implementation of the layout writes.
  EXPECT_EQ(*value, forge("1700000000", payload, key));
}

TEST_F(CookieCodecTest, RoundTripsManyTokensAndAnyAge) {
  // With 200 tokens some MACs hold a "|" byte, which must not disturb the split.
  for (int i = 0; i < 200; ++i) {
    std::string t = randomString(kTokenBytes);
    auto value = codec.encode(t, 1700000000 + i);
    ASSERT_TRUE(value);
    auto back = codec.decode(*value);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, t);
  }
  // Decoding must not refuse a value for its age, so zero, far-off times and both ends of the
  // signed 64-bit range have to come back. INT64_MIN also puts a minus sign in the time field.
  const std::int64_t times[] = {0, 1, 1000000000, 1700000000 - 30 * 86400, 4102444800, INT64_MAX, INT64_MIN};
  for (auto t : times) {
    SCOPED_TRACE(t);
    auto value = codec.encode(token, t);
    ASSERT_TRUE(value);
    EXPECT_EQ(codec.decode(*value), token);
  }
}

TEST_F(CookieCodecTest, DecodesTokensOfAnyLength) {
  // The codec does not judge the token's length; the guard does.
  for (std::size_t n : {0u, 1u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    std::string t = randomString(n);
    // For n = 0 the result must hold an empty string, which is not the same as holding no value.
    EXPECT_EQ(codec.decode(codec.encode(t, 5).value()), t);
  }
}

TEST_F(CookieCodecTest, RejectsInvalidValues) {
  // A value whose URL-safe form holds "-" or "_", so its standard-alphabet form differs.
  std::string good;
  // Each new time changes the MAC and so the encoded text, so the loop soon meets a value with one
  // of the two characters. It runs at least once because good starts empty.
  for (std::int64_t t = 1700000000; good.find_first_of("-_") == std::string::npos; ++t) {
    good = codec.encode(token, t).value();
  }
  std::string goodPayload = payloadOf("\"" + net::base64Encode(token) + "\"\n");
  std::string tampered = good;
  // Character 20 starts the sixth base64 group and so changes byte 15 of the plain text, which
  // lies in the payload after the 11 bytes of time and separator. The choice between 'A' and 'B'
  // guarantees a real change.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // The same bytes encoded again, so the alphabet is the one difference from the good value.
  std::string stdAlphabet = net::base64Encode(*net::base64UrlDecode(good));

  struct Case {
    std::string name, value;
  };
  // "truncated" drops one whole base64 group, so the text still decodes but its MAC is 3 bytes
  // short. From "time not decimal" on, the MACs are made with the right key and name, so the
  // refusal has to come from the time, the payload or the length and not from the MAC.
  const Case cases[] = {
      {"empty", ""},
      {"one character changed", tampered},
      {"truncated", good.substr(0, good.size() - 4)},
      {"standard alphabet", stdAlphabet},
      {"unpadded", net::base64UrlEncode("12|ab")},
      {"no separators", net::base64UrlEncode("1700000000")},
      {"one separator", net::base64UrlEncode("1700000000|" + goodPayload)},
      {"other key", forge("1700000000", goodPayload, "another key")},
      {"other name", forge("1700000000", goodPayload, key, "other_name")},
      {"mac of the wrong length", net::base64UrlEncode("1|" + goodPayload + "|short")},
      {"time not decimal", forge("17e8", goodPayload, key)},
      {"time empty", forge("", goodPayload, key)},
      {"time with blank", forge(" 1700000000", goodPayload, key)},
      {"time overflows", forge("9223372036854775808", goodPayload, key)},
      {"payload not base64", forge("1", "not*base64", key)},
      {"payload standard alphabet", forge("1", net::base64Encode("\"" + std::string(45, '?') + "\"\n"), key)},
      {"payload not json", forge("1", payloadOf(net::base64Encode(token)), key)},
      {"json not a string", forge("1", payloadOf("[\"" + net::base64Encode(token) + "\"]"), key)},
      {"token not base64", forge("1", payloadOf("\"@@@@\"\n"), key)},
      {"token url alphabet", forge("1", payloadOf("\"" + std::string(43, '_') + "=\""), key)},
      {"too long", forge("1", payloadOf("\"" + net::base64Encode(std::string(3000, 'x')) + "\""), key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(codec.decode(c.value).has_value());
  }
  // Signed times and a payload MAC'd correctly are fine, so the cases above fail for their reason.
  EXPECT_EQ(codec.decode(forge("-5", goodPayload, key)), token);
  // INT64_MAX is the last time accepted; the "time overflows" case above is exactly one more.
  EXPECT_EQ(codec.decode(forge("9223372036854775807", goodPayload, key)), token);
}

TEST_F(CookieCodecTest, LimitIsAppliedOnBothSides) {
  // 1650 token bytes make a value just under the limit, 1750 one over it.
  auto under = codec.encode(std::string(1650, 'x'), 1);
  ASSERT_TRUE(under);
  // 1650 bytes grow to 2200 base64 characters, 2203 with quotes and newline, 2940 as payload, 2975
  // with time, separators and MAC, and 3968 as the final value. The same steps take 1750 bytes to
  // 4208, so the limit has to lie between the two.
  EXPECT_LE(under->size(), kMaxCookieValue);
  EXPECT_TRUE(codec.decode(*under));
  auto over = codec.encode(std::string(1750, 'x'), 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "the value is too long");
}

TEST(MaskToken, KnownAnswerAndRoundTrip) {
  std::string token = randomString(kTokenBytes);
  std::string zeros(kTokenBytes, '\0');
  // The pad comes first and the token XORed with it second. A zero pad leaves the token unchanged,
  // which makes the expected text easy to state.
  EXPECT_EQ(maskToken(token, zeros), net::base64Encode(zeros + token));

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto masked = maskToken(token);
    ASSERT_TRUE(masked);
    // 32 bytes of pad and 32 of masked token make 64, which is 88 base64 characters ending in
    // "==".
    EXPECT_EQ(masked->size(), 88u);
    EXPECT_TRUE(masked->ends_with("=="));
    EXPECT_EQ(unmaskToken(*masked), token);
    seen.insert(*masked);
  }
  // One token gives different text on each call because a new pad is drawn, yet every text unmasks
  // to the same token.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(MaskToken, UnmaskRejectsMalformed) {
  std::string token(kTokenBytes, '\xfb');
  // A pad of 0xff bytes makes the text full of "/" and "+", so the URL alphabet differs.
  std::string masked = maskToken(token, std::string(kTokenBytes, '\xff'));
  ASSERT_NE(masked.find_first_of("+/"), std::string::npos);
  std::string urlAlphabet = masked;
  for (char& c : urlAlphabet) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    std::string name, in;
  };
  // The sizes 63 and 65 sit on either side of the one accepted length. Cutting at 86 removes just
  // the "==", and the line break falls at 44, a group boundary, so nothing but the newline itself
  // is wrong there.
  const Case cases[] = {
      {"empty", ""},
      {"url alphabet", urlAlphabet},
      {"no padding", masked.substr(0, 86)},
      {"63 bytes", net::base64Encode(std::string(63, 'a'))},
      {"65 bytes", net::base64Encode(std::string(65, 'a'))},
      {"32 bytes", net::base64Encode(token)},
      {"line break", masked.substr(0, 44) + "\n" + masked.substr(44)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(unmaskToken(c.in).has_value());
  }
  EXPECT_EQ(unmaskToken(masked), token);
}

// --- the guard in process, for what a process test cannot see ------------------------------

namespace asio = net::asio;

// Keeps the response in memory so that a test can inspect it after the handler ends. A code of 0
// means that no header has been written yet.
class RecordingWriter final : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    // The first status stays; later calls change nothing.
    if (code == 0) code = s;
  }
  asio::awaitable<void> write(asio::const_buffer data, net::error_code& ec) override {
    // A body written without a status implies 200, as in a real HTTP response.
    if (code == 0) code = 200;
    body.append(static_cast<const char*>(data.data()), data.size());
    ec = {};
    co_return;
  }
  asio::awaitable<void> flush(net::error_code& ec) override {
    ec = {};
    co_return;
  }
  bool wroteHeader() const override { return code != 0; }
  // Reports 200 even before anything is written, so wroteHeader is the way to tell an untouched
  // writer from a successful one.
  int status() const override { return code == 0 ? 200 : code; }
  net::HijackedConn hijack() override { return {}; }
  asio::awaitable<void> waitClientGone() override { co_return; }

  net::Headers headers;
  std::string body;
  int code = 0;
};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kestrane-csrf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the whole key is on disk before
    // newCSRFHandler is given the directory.
    std::ofstream(dir_ / "authKey.dat", std::ios::binary) << key;
    // The lambda captures the fixture and its coroutine uses that capture while it runs, so guard
    // has to stay alive until serve returns.
    auto route = net::handlerFunc([this](net::ResponseWriter& w, net::Request& r) -> asio::awaitable<void> {
      net::error_code ec;
      seenBody = co_await net::readAll(*r.body, 1 << 20, ec);
      // Copied while the route runs, so it shows what a route can read from the response header at
      // that moment, not what is left there afterwards.
      seenToken = std::string(w.header().get("X-CSRF-Token"));
      co_await w.write(std::string_view("ok"), ec);
    });
    guard = newCSRFHandler(dir_.string())(newCSRFWrapper(route));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Handles one request to its end: run returns once the context has no work left. The references
  // to w and r therefore stay valid for the whole coroutine, and callers can inspect both right
  // after.
  void serve(RecordingWriter& w, net::Request& r) {
    asio::io_context ctx;
    asio::co_spawn(ctx, guard->serveHTTP(w, r), asio::detached);
    ctx.run();
  }

  const std::string key = std::string(32, 'K');
  CookieCodec codec{key, std::string(kCSRFCookieName)};
  const std::string token = randomString(kTokenBytes);
  std::string cookie() const {
    // Stamped with the current time, so the guard sees a newly issued cookie.
    return std::string(kCSRFCookieName) + "=" + codec.encode(token, std::time(nullptr)).value();
  }
  std::filesystem::path dir_;
  net::HandlerPtr guard;
  std::string seenBody = "<not called>";
  std::string seenToken;
};

TEST_F(GuardTest, FormBodyIsReplayedToTheRoute) {
  std::string masked = maskToken(token).value();
  std::string encoded;
  // In a form body a bare "+" means a space, so the base64 characters "+", "/" and "=" are
  // percent-encoded: "a+b=" becomes "a%2Bb%3D".
  for (char c : masked) encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  // No token header is sent, so the guard has to find the token in this body. The long tail after
  // the field checks that the route still receives everything, both what was read in the search
  // and what follows.
  std::string body = "a=1&" + std::string(kCSRFFieldName) + "=" + encoded + "&tail=" + std::string(50000, 'z');
  test::PieceBody reader(body, 7);
  net::Request r;
  r.method = "POST";
  r.headers.add("Cookie", cookie());
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  r.body = &reader;
  RecordingWriter w;
  serve(w, r);
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(seenBody, body);
  EXPECT_EQ(r.body, &reader) << "the request keeps its own body reader afterwards";
  EXPECT_TRUE(r.values.empty());
}

TEST_F(GuardTest, HeadersAndValuesAroundTheRoute) {
  struct Case {
    std::string name, method;
    bool withToken;
    int want;
  };
  const Case cases[] = {
      {"passing GET", "GET", false, 200},
      {"passing POST", "POST", true, 200},
      {"refused POST", "POST", false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the marker is set again; otherwise the refused POST would
    // see the body from the case before it.
    seenBody = "<not called>";
    test::PieceBody reader("", 7);
    net::Request r;
    r.method = c.method;
    r.headers.add("Cookie", cookie());
    if (c.withToken) r.headers.add("X-CSRF-Token", maskToken(token).value());
    r.body = &reader;
    r.setValue("other", "kept");
    RecordingWriter w;
    w.headers.add("Vary", "Accept-Encoding");
    // Placed before the guard runs, to show that it replaces an existing token header and does not
    // add a second one.
    w.headers.add("X-CSRF-Token", "stale");
    serve(w, r);
    EXPECT_EQ(w.status(), c.want);
    // The guard's values are released; values of others are left alone.
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.value("other"), "kept");
    // The request already carries a valid cookie, so no new one is issued, whether the request
    // passes or is refused.
    EXPECT_FALSE(w.headers.has("Set-Cookie"));
    if (c.want == 200) {
      // "Cookie" is added after the existing Vary entry, which must survive.
      EXPECT_EQ(w.headers.values("Vary"), (std::vector<std::string_view>{"Accept-Encoding", "Cookie"}));
      EXPECT_EQ(unmaskToken(seenToken), token);
      EXPECT_EQ(w.headers.values("X-CSRF-Token").size(), 1u);
    } else {
      // The marker is still there, so the refusal came before the route was reached.
      EXPECT_EQ(seenBody, "<not called>");
      EXPECT_EQ(w.body, "Forbidden - CSRF token invalid\n");
    }
  }
}

}  // namespace
}  // namespace kestrane
