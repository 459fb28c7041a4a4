// Request forgery protection seen from a browser: the auth key file, the token cookie, the
// masked token header and the refusals, against the real binary.

#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/http_client.hpp"
#include "harness/server_process.hpp"

using harness::HeaderList;
using harness::HttpResponse;
using harness::ServerProcess;
using harness::TempDir;

namespace {

// The name is part of the signed text as well as of the header: realTokenOf and makeCookie both
// put it in front of the time and the payload before taking the MAC. Renaming the cookie therefore
// changes every expected signature too.
constexpr std::string_view kCookie = "kestrane_csrf";
constexpr std::string_view kField = "kestrane_csrf_token";
// The tests look for this line both ways: present when a key has to be made, absent when a stored
// one is reused. A change of wording in the server would fail the first kind but let the second
// kind pass without testing anything.
constexpr std::string_view kNewKeyLine = "Unable to find an existing CSRF auth key. Generating a new key.";
constexpr std::string_view kPersistLine = "Unable to persist CSRF auth key.";

// --- an independent Base64, so the test does not trust the server's codec -----------------

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into 24 bits and cuts those into four 6-bit indexes; bytes missing from
// the last group count as zero and their characters become "=". For "a" (0x61), v is 0x610000, the
// indexes 24 and 16 give "YQ", and the result is "YQ==".
std::string b64(std::string_view in, bool url = false) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, in.size() - i);
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (n > 1) v |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    out.push_back(n > 1 ? kStd[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kStd[v & 63] : '=');
  }
  // The URL form differs in two characters only; the padding stays, so the length is still a
  // multiple of 4, which unb64 insists on.
  if (url) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

// A strict decoder: a wrong length, a character of the other alphabet or data after padding gives
// nullopt, so a sloppy encoding by the server fails the tests. Empty input is no error and gives
// an empty string, which callers have to tell apart by its size or layout.
std::optional<std::string> unb64(std::string_view in, bool url = false) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<std::size_t>(k)];
      // This has to come before the mapping below: once "-" has become "+", a standard-alphabet
      // text could no longer be told from a URL-safe one.
      if (url && (c == '+' || c == '/')) return std::nullopt;
      if (url) c = c == '-' ? '+' : c == '_' ? '/' : c;
      // Padding counts only as the third or fourth character of the last group. A "=" anywhere
      // else falls through to the alphabet search, which does not find it and fails; a letter
      // after a "=" is caught by the pad test there, as in "YQ=A".
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      auto pos = kStd.find(c);
      if (pos == std::string_view::npos || pad > 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(pos);
    }
    // The group holds 24 bits and each "=" takes one byte off the end: "YQ==" has pad 2 and yields
    // only the first byte, a group with pad 1 yields two.
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(v & 255));
  }
  return out;
}

// Returns the 32 raw bytes of the digest, not hex. They may include NUL or "|", so callers compare
// them as whole strings and never search them for a separator.
std::string hmac(std::string_view key, std::string_view msg) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// A file that cannot be opened reads as an empty string, so a missing key shows up in the size
// checks rather than as an error here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// What a browser keeps between requests: the cookie pair and the last masked token.
struct Browser {
  std::string cookie;  // "kestrane_csrf=<value>"
  std::string token;   // an X-CSRF-Token value
};

// The "name=value" of the Set-Cookie for the token cookie, "" when none.
std::string tokenCookie(const HttpResponse& r) {
  // The "=" in the prefix keeps a cookie with a longer name from matching. The whole header value
  // is returned, and tests send it back as a Cookie header unchanged; that works because the
  // server adds no attributes, which FirstGetSetsCookieVaryAndMaskedToken checks.
  for (const auto& v : r.headerValues("Set-Cookie")) {
    if (v.starts_with(std::string(kCookie) + "=")) return v;
  }
  return {};
}

// The real token inside a cookie value, after checking its MAC under key; nullopt when the
// value does not have the layout or does not verify.
std::optional<std::string> realTokenOf(std::string_view cookiePair, std::string_view key, std::int64_t* time = nullptr) {
  // Cuts at the first "=", since the value may end in "=" padding of its own. An empty pair, as
  // tokenCookie returns when there is no cookie, decodes to an empty text without bars and ends as
  // nullopt.
  auto value = cookiePair.substr(cookiePair.find('=') + 1);
  auto plain = unb64(value, true);
  if (!plain) return std::nullopt;
  // The decoded text is time|payload|MAC. Only the first two bars separate: digits and Base64
  // contain none, but the raw MAC may, so everything after the second bar belongs to it.
  auto bar1 = plain->find('|');
  auto bar2 = plain->find('|', bar1 + 1);
  if (bar1 == std::string::npos || bar2 == std::string::npos) return std::nullopt;
  std::string t = plain->substr(0, bar1), p = plain->substr(bar1 + 1, bar2 - bar1 - 1), m = plain->substr(bar2 + 1);
  if (hmac(key, std::string(kCookie) + "|" + t + "|" + p) != m) return std::nullopt;
  if (time != nullptr) std::from_chars(t.data(), t.data() + t.size(), *time);
  auto json = unb64(p, true);
  // The payload is a JSON string with a newline after it: a quote, 44 characters, a quote and
  // "\n", 47 bytes in all. The 44 come from a 32-byte token, 11 groups of four. The inner text
  // uses the standard alphabet, while both layers around it use the URL one.
  if (!json || json->size() != 47 || json->front() != '"' || json->substr(45) != "\"\n") return std::nullopt;
  return unb64(json->substr(1, 44));
}

// A masked token is a 32-byte pad followed by the token XORed with that pad, so XORing the two
// halves gives the token back. Any other length than 64 bytes is refused.
std::optional<std::string> unmask(std::string_view masked) {
  auto both = unb64(masked);
  if (!both || both->size() != 64) return std::nullopt;
  std::string t(32, '\0');
  for (int i = 0; i < 32; ++i) t[i] = static_cast<char>((*both)[i] ^ (*both)[32 + i]);
  return t;
}

// The inverse of unmask with a pad of one repeated byte, which lets a test steer the characters of
// the encoded text. It reads 32 bytes of token, so the caller must pass at least that many.
std::string mask(std::string_view token, char padByte) {
  std::string both(32, padByte);
  for (int i = 0; i < 32; ++i) both.push_back(static_cast<char>(padByte ^ token[i]));
  return b64(both);
}

// A cookie value made the way the server makes them, under any key and time.
std::string makeCookie(std::string_view key, std::string_view token, std::string_view time) {
  // Nothing is checked here: the time is any text and the token any length, so that tests can
  // build cookies that are signed correctly but wrong in one other respect.
  std::string p = b64("\"" + b64(token) + "\"\n", true);
  std::string m = hmac(key, std::string(kCookie) + "|" + std::string(time) + "|" + p);
  return std::string(kCookie) + "=" + b64(std::string(time) + "|" + p + "|" + m, true);
}

// Each test gets a directory of its own with assets, an empty docker.sock and an empty data
// directory. No daemon stands behind the socket, so the tests keep to "/" and "/settings". Calling
// start() again within a test acts as a restart, because the key file in data() is still there.
class CSRF : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("docker.sock", "");
    dir_.write("assets/index.html", "<html>ui</html>");
    // The directory has to exist before start(): the server does not make it, and start-up ends
    // with an error when it is missing, as KeyThatCannotBeStoredEndsStartUp shows.
    std::filesystem::create_directory(data());
  }

  std::string host() const { return "unix://" + dir_.path() + "/docker.sock"; }
  std::string data() const { return dir_.path() + "/data"; }
  std::string keyPath() const { return data() + "/authKey.dat"; }

  std::unique_ptr<ServerProcess> start(harness::ServerOptions options = {}) {
    std::vector<std::string> args = {"--host", host(), "--data", data(), "--assets", dir_.path() + "/assets"};
    return std::make_unique<ServerProcess>(args, std::move(options));
  }

  // A GET of "/" without a cookie: a new browser.
  static Browser newBrowser(int port) {
    auto r = harness::get(port, "/");
    // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. After a
    // failed GET the caller goes on with an empty Browser.
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    return {tokenCookie(*r), r->header("X-CSRF-Token")};
  }

  static std::optional<HttpResponse> send(int port, std::string_view method, std::string_view target,
                                          const HeaderList& headers, std::string_view body = {}) {
    return harness::request(port, method, target, headers, body);
  }

  TempDir dir_;
};

// The checks shared by all refusals. Set-Cookie is left out because it depends on the request: a
// refusal sets a new cookie only when none that counts was sent. The token header must be absent,
// so a refused client has to get its token from another request.
void expectRefused(const std::optional<HttpResponse>& r, std::string_view reason) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "Forbidden - " + std::string(reason) + "\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r->hasHeader("X-CSRF-Token"));
  EXPECT_FALSE(r->hasHeader("Vary"));
}

// --- the auth key file ---------------------------------------------------------------------

TEST_F(CSRF, FirstStartCreatesKeyAndLaterStartsReuseIt) {
  std::string key;
  {
    auto s = start();
    EXPECT_TRUE(s->waitForLog(kNewKeyLine));
    key = readFile(keyPath());
    EXPECT_EQ(key.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temp file is left beside the key.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data()), std::filesystem::directory_iterator()), 1);

    // A cookie that verifies under the bytes read from disk proves that the server signs with
    // exactly what it stored.
    auto b = newBrowser(s->port());
    EXPECT_TRUE(realTokenOf(b.cookie, key));
  }
  struct stat before {};
  ::stat(keyPath().c_str(), &before);
  auto s = start();
  // One answered request before the log is searched: the server is then past loading its key, so a
  // missing line means that no key was made.
  auto r = harness::get(s->port(), "/settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(s->stderrText().find(kNewKeyLine), std::string::npos);
  EXPECT_EQ(readFile(keyPath()), key);
  struct stat after {};
  ::stat(keyPath().c_str(), &after);
  // The inode number would change if the file were replaced by a renamed copy, even one with the
  // same bytes; the modification time would change if it were rewritten in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(CSRF, EmptyKeyFileIsReplaced) {
  writeFile(keyPath(), "");
  auto s = start();
  EXPECT_TRUE(s->waitForLog(kNewKeyLine));
  EXPECT_EQ(readFile(keyPath()).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  // The mode is checked here as well because writeFile created the empty file with the default
  // permissions, and the new key must not inherit them.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CSRF, KeysOfAnyLengthAreUsedUnchangedAcrossRestarts) {
  // One length below the 32 bytes the server generates and one above the 64-byte block of SHA-256,
  // beyond which HMAC hashes the key first. A server that cut or padded keys to a fixed size would
  // sign differently from hmac().
  for (std::size_t n : {16u, 100u}) {
    SCOPED_TRACE(n);
    std::string key;
    // The bytes run 1, 8, 15 and so on, wrapping at 256. The long key thus has bytes above 127
    // and, at i = 73 (73 * 7 + 1 = 512), a NUL, so reading it as text or as a C string would show.
    for (std::size_t i = 0; i < n; ++i) key.push_back(static_cast<char>(i * 7 + 1));
    writeFile(keyPath(), key);
    ::chmod(keyPath().c_str(), 0644);
    Browser b;
    {
      auto s = start();
      b = newBrowser(s->port());
      EXPECT_TRUE(realTokenOf(b.cookie, key)) << b.cookie;
      EXPECT_EQ(s->stderrText().find(kNewKeyLine), std::string::npos);
    }
    auto s = start();
    // The cookie and the token come from the server that ran before. Accepting both shows that
    // everything needed to check them lies in the key file and the cookie, and nothing in the
    // memory of a process.
    auto r = send(s->port(), "POST", "/settings", {{"Cookie", b.cookie}, {"X-CSRF-Token", b.token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(tokenCookie(*r), "");
    EXPECT_EQ(readFile(keyPath()), key);
    struct stat st {};
    ::stat(keyPath().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the file was rewritten";
  }
}

TEST_F(CSRF, KeyThatCannotBeStoredEndsStartUp) {
  struct Case {
    std::string name, dataPath;
    bool needsNonRoot;
  };
  // Mode 0555 lets the server enter and list the directory but not create a file in it, so the
  // failure comes from storing the key and not from finding the directory.
  std::filesystem::create_directory(dir_.path() + "/readonly");
  ::chmod((dir_.path() + "/readonly").c_str(), 0555);
  const Case cases[] = {
      {"missing directory", dir_.path() + "/missing", false},
      {"directory not writable", dir_.path() + "/readonly", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root writes anywhere
    int port = harness::freePort();
    auto r = harness::runBinary({"--host", host(), "--data", c.dataPath, "--bind", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    auto first = r.err.find(kNewKeyLine);
    auto second = r.err.find(kPersistLine);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(second, std::string::npos) << r.err;
    // The announcement has to precede the failure: the server first finds no key, then makes one,
    // and only then fails to write it.
    EXPECT_LT(first, second);
    EXPECT_FALSE(std::filesystem::exists(c.dataPath + "/authKey.dat"));
  }
  ::chmod((dir_.path() + "/readonly").c_str(), 0755);
}

// --- cookie and masked token ---------------------------------------------------------------

TEST_F(CSRF, FirstGetSetsCookieVaryAndMaskedToken) {
  auto s = start();
  auto r = harness::get(s->port(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<html>ui</html>");
  auto cookies = r->headerValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // No attributes at all: the header is only the name and the value.
  EXPECT_EQ(cookies[0].find(';'), std::string::npos);
  // 144 is the encoded length of time|payload|MAC. The payload is 47 bytes, 64 as Base64; with a
  // ten-digit time that makes 10 + 1 + 64 + 1 + 32 = 108 bytes, or 36 groups of four characters.
  EXPECT_EQ(cookies[0].size(), kCookie.size() + 1 + 144);
  EXPECT_EQ(r->headerValues("Vary"), std::vector<std::string>{"Cookie"});
  std::string masked = r->header("X-CSRF-Token");
  // 64 bytes, pad and masked token, take 22 groups of four characters: 88.
  EXPECT_EQ(masked.size(), 88u);

  std::int64_t written = 0;
  auto real = realTokenOf(cookies[0], readFile(keyPath()), &written);
  ASSERT_TRUE(real);
  // The signed time is in whole seconds since the epoch; five seconds leave room for a slow
  // machine between the answer and this check.
  EXPECT_LE(std::abs(written - static_cast<std::int64_t>(std::time(nullptr))), 5);
  EXPECT_EQ(unmask(masked), real);
}

TEST_F(CSRF, ValidCookieIsKeptAndEveryMaskedTokenMatches) {
  auto s = start();
  auto b = newBrowser(s->port());
  std::vector<std::string> tokens = {b.token};
  for (int i = 0; i < 2; ++i) {
    auto r = harness::get(s->port(), "/settings", {{"Cookie", b.cookie}});
    ASSERT_TRUE(r);
    EXPECT_EQ(tokenCookie(*r), "");
    EXPECT_EQ(r->header("Vary"), "Cookie");
    tokens.push_back(r->header("X-CSRF-Token"));
  }
  // Both come from answers to the same cookie, so they hide the same real token; they differ
  // because each answer is masked with a new pad.
  EXPECT_NE(tokens[1], tokens[2]);
  for (const auto& t : tokens) {
    auto r = send(s->port(), "POST", "/settings", {{"Cookie", b.cookie}, {"X-CSRF-Token", t}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(tokenCookie(*r), "");
    EXPECT_EQ(r->header("X-CSRF-Token").size(), 88u);
  }
  // An old cookie is as good as a new one: no age limit.
  std::string key = readFile(keyPath());
  auto real = realTokenOf(b.cookie, key);
  ASSERT_TRUE(real);
  // Signed 30 days in the past around the same real token, so b.token still matches it and only
  // the age could lead to a refusal.
  std::string old = makeCookie(key, *real, std::to_string(std::time(nullptr) - 30 * 86400));
  auto r = send(s->port(), "POST", "/settings", {{"Cookie", old}, {"X-CSRF-Token", b.token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(CSRF, RefusalHasItsExactForm) {
  auto s = start();
  auto b = newBrowser(s->port());
  auto r = send(s->port(), "POST", "/settings", {{"Cookie", b.cookie}});
  expectRefused(r, "CSRF token invalid");
  EXPECT_FALSE(r->hasHeader("Set-Cookie"));

  // Without a cookie the refusal carries the new one, and a token from another browser fails.
  auto other = newBrowser(s->port());
  // The token sent is well formed, but it belongs to the real token in the other browser's cookie,
  // and that cookie is not sent along.
  r = send(s->port(), "POST", "/settings", {{"X-CSRF-Token", other.token}});
  expectRefused(r, "CSRF token invalid");
  std::string fresh = tokenCookie(*r);
  EXPECT_TRUE(realTokenOf(fresh, readFile(keyPath())));
  EXPECT_NE(fresh, other.cookie);
}

TEST_F(CSRF, MethodsAndTokenSources) {
  auto s = start();
  auto b = newBrowser(s->port());
  auto other = newBrowser(s->port());
  std::string urlAlphabet = b.token;
  for (char& c : urlAlphabet) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // A pad of 0xfb bytes is certain to put "+" or "/" into the text.
  std::string real = *unmask(b.token);
  // Three bytes 0xfb are the bits 111110 111111 101111 111011, the indexes 62, 63, 47 and 59, so
  // the pad half encodes as "+/v7" over and over, whatever the token is.
  std::string plusSlash = mask(real, '\xfb');
  ASSERT_NE(plusSlash.find_first_of("+/"), std::string::npos);
  std::string plusSlashUrl = plusSlash;
  for (char& c : plusSlashUrl) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string form = std::string(kField) + "=" + b.token;
  // "+" in a form body means a blank, so the token is percent-encoded as a browser does.
  std::string formEncoded = std::string(kField) + "=";
  // These three are the only characters of Base64 that need escaping in a form; letters and digits
  // go out as they are.
  for (char c : b.token) formEncoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(kField) + "\"\r\n\r\n" + b.token +
      "\r\n--XyZ--\r\n";

  struct Case {
    std::string name, method;
    HeaderList headers;  // the cookie is added to each
    std::string body;
    int want;
  };
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"POST header", "POST", {{"X-CSRF-Token", b.token}}, "", 200},
      {"PUT header", "PUT", {{"X-CSRF-Token", b.token}}, "", 200},
      {"PATCH header", "PATCH", {{"X-CSRF-Token", b.token}}, "", 200},
      {"DELETE header", "DELETE", {{"X-CSRF-Token", b.token}}, "", 200},
      {"other method header", "PURGE", {{"X-CSRF-Token", b.token}}, "", 200},
      {"header name in lower case", "POST", {{"x-csrf-token", b.token}}, "", 200},
      {"plus and slash token", "POST", {{"X-CSRF-Token", plusSlash}}, "", 200},
      {"POST without token", "POST", {}, "", 403},
      {"PUT without token", "PUT", {}, "", 403},
      {"PATCH without token", "PATCH", {}, "", 403},
      {"DELETE without token", "DELETE", {}, "", 403},
      {"other method without token", "PURGE", {}, "", 403},
      {"lower-case get is not exempt", "get", {}, "", 403},
      {"lower-case get with token", "get", {{"X-CSRF-Token", b.token}}, "", 200},
      {"HEAD", "HEAD", {}, "", 200},
      {"OPTIONS", "OPTIONS", {}, "", 200},
      {"TRACE", "TRACE", {}, "", 200},
      {"url alphabet", "POST", {{"X-CSRF-Token", plusSlashUrl}}, "", 403},
      {"another browser's token", "POST", {{"X-CSRF-Token", other.token}}, "", 403},
      {"63 bytes", "POST", {{"X-CSRF-Token", b64(std::string(63, 'a'))}}, "", 403},
      {"65 bytes", "POST", {{"X-CSRF-Token", b64(std::string(65, 'a'))}}, "", 403},
      {"the real token itself", "POST", {{"X-CSRF-Token", b64(real)}}, "", 403},
      {"unpadded", "POST", {{"X-CSRF-Token", b.token.substr(0, 86)}}, "", 403},
      {"urlencoded form", "POST", {{"Content-Type", urlencoded}}, formEncoded, 200},
      {"urlencoded form with charset", "PUT", {{"Content-Type", urlencoded + "; charset=UTF-8"}}, "a=1&" + formEncoded, 200},
      {"urlencoded PATCH", "PATCH", {{"Content-Type", urlencoded}}, formEncoded, 200},
      {"form with raw plus signs", "POST", {{"Content-Type", urlencoded}}, std::string(kField) + "=" + plusSlash, 403},
      {"multipart form", "POST", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, multipart, 200},
      {"multipart quoted boundary", "POST", {{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}, multipart, 200},
      {"empty header falls back to the form", "POST", {{"X-CSRF-Token", ""}, {"Content-Type", urlencoded}}, formEncoded, 200},
      {"invalid header is not rescued by the form", "POST", {{"X-CSRF-Token", "x"}, {"Content-Type", urlencoded}}, formEncoded, 403},
      {"form of a DELETE", "DELETE", {{"Content-Type", urlencoded}}, formEncoded, 403},
      {"form with another content type", "POST", {{"Content-Type", "text/plain"}}, formEncoded, 403},
      {"multipart without boundary", "POST", {{"Content-Type", "multipart/form-data"}}, multipart, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers = c.headers;
    headers.emplace_back("Cookie", b.cookie);
    // Each case has its own connection, so an answer that is refused or misread cannot disturb the
    // next case.
    harness::HttpConnection conn(s->port());
    ASSERT_TRUE(conn.ok());
    std::string req = harness::buildRequest(c.method, "/settings", s->port(), headers, c.body);
    ASSERT_TRUE(conn.send(req));
    // The reader must be told about HEAD: such an answer may announce a length but has no body,
    // and waiting for one would hang.
    auto r = conn.read(c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << r->body;
    if (c.want == 403) expectRefused(r, "CSRF token invalid");
    if (c.want == 200) EXPECT_EQ(r->header("X-CSRF-Token").size(), 88u);
  }
  // The query string is never a token source.
  auto r = send(s->port(), "POST", "/settings?" + form, {{"Cookie", b.cookie}});
  expectRefused(r, "CSRF token invalid");
}

TEST_F(CSRF, BadCookiesCountAsMissing) {
  auto s = start();
  auto b = newBrowser(s->port());
  std::string key = readFile(keyPath());
  std::string real = *realTokenOf(b.cookie, key);
  std::string changed = b.cookie;
  // This is the tenth character of the value, which falls within the digits of the time. The text
  // remains proper Base64, so only the MAC can give the change away. Choosing between "A" and "B"
  // makes sure that the character really differs.
  changed[kCookie.size() + 10] = changed[kCookie.size() + 10] == 'A' ? 'B' : 'A';
  // With 3100 digits the plain text is 3100 + 1 + 64 + 1 + 32 = 3198 bytes, which encode to 4264
  // characters. The signature is right, so the limit of 4096 is the only reason to refuse it.
  std::string longValue = makeCookie(key, real, std::string(3100, '1'));
  ASSERT_GT(longValue.size(), kCookie.size() + 1 + 4096);
  // A time whose cookie holds "-" or "_", so that its standard-alphabet form differs.
  std::string urlSafe;
  // The search starts behind the "=" because the cookie name itself contains "_". Each new time
  // changes the MAC and with it the encoded text, so a fitting one turns up after a few steps.
  for (int t = 1700000000; urlSafe.find_first_of("-_", kCookie.size() + 1) == std::string::npos; ++t) {
    urlSafe = makeCookie(key, real, std::to_string(t));
  }
  std::string standard = urlSafe;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;

  struct Case {
    std::string name, cookie;
  };
  // The token of 31 bytes is correctly signed and also encodes to 44 characters, so its payload
  // has the usual 47 bytes; only the length after decoding tells it from a real one.
  const Case cases[] = {
      {"one character changed", changed},
      {"another key", makeCookie("another key", real, "1700000000")},
      {"longer than 4096", longValue},
      {"standard alphabet", standard},
      {"token of 31 bytes", makeCookie(key, real.substr(1), "1700000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto get = harness::get(s->port(), "/settings", {{"Cookie", c.cookie}});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    std::string fresh = tokenCookie(*get);
    auto freshReal = realTokenOf(fresh, key);
    ASSERT_TRUE(freshReal);
    // A new real token, not the old one signed again: nothing from a cookie that failed is carried
    // over. The masked header of the same answer must already belong to the new cookie.
    EXPECT_NE(*freshReal, real);
    EXPECT_EQ(unmask(get->header("X-CSRF-Token")), freshReal);

    // b.token masks the very token that most of these cookies contain, so the request would pass
    // if such a cookie were believed.
    auto post = send(s->port(), "POST", "/settings", {{"Cookie", c.cookie}, {"X-CSRF-Token", b.token}});
    expectRefused(post, "CSRF token invalid");
    EXPECT_TRUE(realTokenOf(tokenCookie(*post), key));
  }
  // The control: the length limit does not reject a value made the same way under it.
  auto ok = send(s->port(), "POST", "/settings", {{"Cookie", makeCookie(key, real, "1")}, {"X-CSRF-Token", b.token}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(CSRF, OnlyTheFirstTokenCookieCounts) {
  auto s = start();
  auto a = newBrowser(s->port());
  auto b = newBrowser(s->port());
  struct Case {
    std::string name;
    HeaderList cookies;
    std::string token;
    int want;
  };
  // Each pair of cookies is tried with the token of the first and with that of the second, so a
  // server that took the last one, or any that fits, would fail. In the last case the first value
  // decodes but has no bars, and the good cookie behind it must still not be used.
  const Case cases[] = {
      {"one header, first wins", {{"Cookie", a.cookie + "; " + b.cookie}}, a.token, 200},
      {"one header, second loses", {{"Cookie", a.cookie + "; " + b.cookie}}, b.token, 403},
      {"two headers, first wins", {{"Cookie", "x=1; " + a.cookie}, {"Cookie", b.cookie}}, a.token, 200},
      {"two headers, second loses", {{"Cookie", a.cookie}, {"Cookie", b.cookie}}, b.token, 403},
      {"invalid first is not skipped", {{"Cookie", std::string(kCookie) + "=AAAA; " + b.cookie}}, b.token, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers = c.cookies;
    headers.emplace_back("X-CSRF-Token", c.token);
    auto r = send(s->port(), "POST", "/settings", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
  }
}

TEST_F(CSRF, RefererIsCheckedForHttpsTargetsOnly) {
  auto s = start();
  auto b = newBrowser(s->port());
  std::string origin = "127.0.0.1:" + std::to_string(s->port());
  struct Case {
    std::string name, method, target, referer;
    bool withToken;
    int want;
    std::string reason;
  };
  // The connection is plain throughout; it is the scheme in the request target that turns the
  // Referer test on. The refused https cases with a token show that a good token does not make up
  // for the Referer, and the one without shows that a good Referer does not replace the token.
  const Case cases[] = {
      {"https without referer", "POST", "https://" + origin + "/settings", "", true, 403, "referer not supplied"},
      {"https with unparsable referer", "POST", "https://" + origin + "/settings", ":bad", true, 403, "referer not supplied"},
      {"https with another host", "POST", "https://" + origin + "/settings", "https://example.test/", true, 403,
       "referer invalid"},
      {"https with another port", "POST", "https://" + origin + "/settings", "https://127.0.0.1:1/", true, 403,
       "referer invalid"},
      {"https with plain http referer", "POST", "https://" + origin + "/settings", "http://" + origin + "/", true, 403,
       "referer invalid"},
      {"https with same origin", "POST", "https://" + origin + "/settings", "https://" + origin + "/x?y", true, 200, ""},
      {"same origin, then the token test", "POST", "https://" + origin + "/settings", "https://" + origin + "/", false,
       403, "CSRF token invalid"},
      {"http absolute target", "POST", "http://" + origin + "/settings", "", true, 200, ""},
      {"plain path", "POST", "/settings", "https://example.test/", true, 200, ""},
      {"https GET is exempt", "GET", "https://" + origin + "/settings", "", false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request line is written by hand because the target has to reach the server in its
    // absolute form, with the scheme.
    std::string req = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + origin + "\r\nCookie: " + b.cookie + "\r\n";
    if (c.withToken) req += "X-CSRF-Token: " + b.token + "\r\n";
    // An empty referer in the table means that the header is left out, not sent empty.
    if (!c.referer.empty()) req += "Referer: " + c.referer + "\r\n";
    req += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    auto r = harness::parseResponse(harness::sendRaw(s->port(), req));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << r->body;
    if (c.want == 403) expectRefused(r, c.reason);
  }
}

// --- memory --------------------------------------------------------------------------------

TEST_F(CSRF, RefusalsLeaveNothingBehind) {
  // Under AddressSanitizer freed blocks wait in a quarantine and would count as growth.
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // One CPU, so one server thread: the connections of every round land on the same
  // allocator caches, and growth can only come from what requests leave behind.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU this process may use rather than CPU 0, which may be outside its allowed
  // set, for instance in a container.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Must happen before start(), because a child inherits the affinity of its parent. The mask is
  // put back right after, so the server stays on one CPU while the client threads may use them
  // all.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Options already in the environment are kept and joined with ":"; with none set, the value is
  // just the quarantine setting. Only a sanitizer runtime reads the variable.
  auto s = start({.env = {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}}});
  sched_setaffinity(0, sizeof saved, &saved);
  auto b = newBrowser(s->port());
  // The count per thread must be a multiple of kBatch, since whole batches are sent: 250 would
  // send 300 and miss the expected total. 5000 and 25000 make 50 and 250 batches.
  constexpr int kThreads = 4;
  constexpr int kBatch = 100;
  // One round sends `perThread` refused POSTs on each of kThreads keep-alive connections,
  // pipelined in batches; half carry the cookie, half make a new one.
  auto round = [&](int perThread) {
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs; the
      // rest is shared by reference and outlives the threads, which are joined before round
      // returns.
      threads.emplace_back([&, t] {
        harness::HttpConnection conn(s->port());
        if (!conn.ok()) return;
        std::string withCookie = harness::buildRequest("POST", "/settings", s->port(), {{"Cookie", b.cookie}});
        std::string without = harness::buildRequest("POST", "/settings", s->port(), {{"X-CSRF-Token", "bad"}});
        std::string batch;
        // Adding t shifts the alternation, so even and odd threads start with different kinds of
        // request.
        for (int i = 0; i < kBatch; ++i) batch += (i + t) % 2 == 0 ? withCookie : without;
        for (int done = 0; done < perThread; done += kBatch) {
          if (!conn.send(batch)) return;
          for (int i = 0; i < kBatch; ++i) {
            auto r = conn.read();
            // A thread that loses its connection just stops; the count then falls short and the
            // ASSERT_EQ around round() reports it.
            if (!r) return;
            if (r->status == 403) ++refused;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return refused.load();
  };
  // A warm-up of 20,000 requests, so that buffers and allocator caches have grown to their working
  // size before the first measurement.
  ASSERT_EQ(round(5000), kThreads * 5000);
  long before = s->rssKiB();
  ASSERT_EQ(round(25000), kThreads * 25000);
  // The measured round is 100,000 requests, so the 4096 KiB allowed below come to about 42 bytes
  // per request.
  long after = s->rssKiB();
  // Keeping the guard's values of each request (well over 100 bytes) would add 10 MiB or more;
  // the slack leaves room for allocator caches settling, which a sanitizer build inflates.
  EXPECT_LT(after - before, 4096) << "RSS " << before << " KiB -> " << after << " KiB";
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  EXPECT_TRUE(s->running());
}

}  // namespace
