// The CSRF guard in front of every route: the auth key file, the token cookie, masked tokens,
// the refusal and the wrapper that hands the masked token to the browser.

#include "csrf.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <utility>

#include "net/base64.hpp"
#include "net/form.hpp"
#include "net/json.hpp"
#include "net/log.hpp"
#include "net/url.hpp"

namespace kestrane {
namespace {

namespace asio = net::asio;
using net::error_code;

// Keys of the per-request values the guard leaves for the wrapper and the refusal handler;
// short enough to be stored without an allocation.
constexpr std::string_view kTokenValue = "csrf.token";
constexpr std::string_view kReasonValue = "csrf.reason";

// Largest request body read to find the form field.
constexpr std::size_t kMaxFormBytes = 10 << 20;

constexpr std::string_view kReasonBadToken = "CSRF token invalid";
constexpr std::string_view kReasonNoReferer = "referer not supplied";
constexpr std::string_view kReasonBadReferer = "referer invalid";

net::Result<std::string> ok(std::string s) {
  return net::Result<std::string>(boost::system::in_place_value, std::move(s));
}

// --- auth key file -------------------------------------------------------------------------

// The whole content of path, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stores key at path through a temp file in the same directory that is synced and then
// renamed over path, so the file always holds either the old content or the whole key.
bool persistKey(const std::string& dataPath, const std::string& path, std::string_view key) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key) && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Makes the rename itself durable; the key is already complete, so a failure is not fatal.
  int dir = ::open(dataPath.empty() ? "/" : dataPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// --- cookie header -------------------------------------------------------------------------

constexpr std::array<bool, 256> makeCookieValueTable() {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != ';' && c != '\\';
  return t;
}
constexpr auto kCookieValueBytes = makeCookieValueTable();

bool validCookieValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return kCookieValueBytes[static_cast<unsigned char>(c)]; });
}

// The value of the first well-formed cookie called name, in header order. A value equal to
// `trusted` (one that was well-formed before) is taken without checking its bytes again.
std::optional<std::string_view> findCookie(const net::Headers& headers, std::string_view name,
                                           std::string_view trusted = {}, bool* wasTrusted = nullptr) {
  for (const auto& f : headers.fields()) {
    if (!net::equalsFold(f.name, "Cookie")) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = net::trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!trusted.empty() && net::constantTimeEqual(value, trusted)) {
        if (wasTrusted != nullptr) *wasTrusted = true;
        return value;
      }
      if (!validCookieValue(value)) continue;
      return value;
    }
  }
  return std::nullopt;
}

// --- request token -------------------------------------------------------------------------

// Serves the bytes already taken from a request body, then the rest of it.
class ReplayBody final : public net::BodyReader {
 public:
  ReplayBody(std::string bytes, net::BodyReader* rest) : bytes_(std::move(bytes)), rest_(rest) {}

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    if (pos_ < bytes_.size() && buf.size() > 0) {
      std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
      std::copy_n(bytes_.data() + pos_, n, static_cast<char*>(buf.data()));
      pos_ += n;
      ec = {};
      co_return n;
    }
    co_return co_await rest_->read(buf, ec);
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  net::BodyReader* rest_;
};

bool isExempt(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The refusal: 403 with the reason the guard stored on the request.
class RefusalHandler final : public net::Handler {
 public:
  asio::awaitable<void> serveHTTP(net::ResponseWriter& w, net::Request& r) override {
    std::string text = "Forbidden - ";
    text.append(r.value(kReasonValue));
    co_await net::httpError(w, text, 403);
  }
};

// The cookie value a thread verified last and the token it holds. Decoding is deterministic,
// and a browser sends the same cookie with every request, so a repeat spares the MAC and the
// three decodings. The guard's serial number keeps one guard's entry from serving another.
struct VerifiedCookie {
  std::uint64_t guard = 0;
  std::string value;
  std::string token;
};

std::uint64_t nextGuardSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

class CSRFGuard final : public net::Handler {
 public:
  CSRFGuard(std::shared_ptr<const CookieCodec> codec, net::HandlerPtr inner)
      : codec_(std::move(codec)),
        inner_(std::move(inner)),
        refusal_(std::make_shared<RefusalHandler>()),
        serial_(nextGuardSerial()) {}

  // Not a coroutine for a safe method that passes, the usual request: the caller awaits the
  // inner handler directly, one frame fewer. The token the wrapper takes along is its value's
  // only reader, and the wrapper removes it.
  asio::awaitable<void> serveHTTP(net::ResponseWriter& w, net::Request& r) override {
    std::string real;
    std::string reason = issueToken(w, r, real);
    if (reason.empty() && isExempt(r.method)) {
      w.header().add("Vary", "Cookie");
      return inner_->serveHTTP(w, r);
    }
    return serveChecked(w, r, std::move(real), std::move(reason));
  }

 private:
  // The rest for an unsafe method or a refusal: the checks that read the body, then the
  // inner handler or the refusal, and the guard's values released afterwards.
  asio::awaitable<void> serveChecked(net::ResponseWriter& w, net::Request& r, std::string real, std::string reason) {
    net::BodyReader* originalBody = r.body;
    std::unique_ptr<ReplayBody> replay;
    // Safe methods need nothing from the body, so they skip the awaited part of the checks.
    if (reason.empty() && !isExempt(r.method)) reason = co_await checkUnsafe(r, real, replay);
    if (reason.empty()) {
      w.header().add("Vary", "Cookie");
      co_await inner_->serveHTTP(w, r);
    } else {
      r.setValue(kReasonValue, std::move(reason));
      co_await refusal_->serveHTTP(w, r);
    }
    r.body = originalBody;
    std::erase_if(r.values, [](const auto& kv) { return kv.first == kTokenValue || kv.first == kReasonValue; });
  }

  // Finds the real token in the cookie, or makes one and sets a new cookie, then stores the
  // masked token; the refusal reason, or "" when the request may go on.
  std::string issueToken(net::ResponseWriter& w, net::Request& r, std::string& real) const {
    const VerifiedCookie& last = lastVerified();
    bool known = false;
    auto cookie = findCookie(r.headers, codec_->name(), last.guard == serial_ ? last.value : std::string_view(), &known);
    // The cookie this thread verified last holds the token it gave then.
    if (known) real = last.token;
    if (!cookie || (!known && !decodeCookie(*cookie, real)) || real.size() != kTokenBytes) {
      real.assign(kTokenBytes, '\0');
      auto rnd = net::randomBytes({reinterpret_cast<unsigned char*>(real.data()), real.size()});
      if (!rnd) return rnd.error().text;
      auto value = codec_->encode(real, static_cast<std::int64_t>(std::time(nullptr)));
      if (!value) return value.error().text;
      std::string setCookie = codec_->name();
      setCookie.push_back('=');
      setCookie.append(*value);
      w.header().add("Set-Cookie", std::move(setCookie));
    }
    // A failing random source leaves the request without a masked token, not refused.
    auto masked = maskToken(real);
    r.setValue(kTokenValue, masked ? std::move(*masked) : std::string());
    return {};
  }

  // The checks of an unsafe method, in order; the refusal reason, or "" when it may pass.
  static asio::awaitable<std::string> checkUnsafe(net::Request& r, const std::string& real,
                                                  std::unique_ptr<ReplayBody>& replay) {
    // Only an absolute https target states the origin it was sent to; a plain path does not.
    if (r.url.scheme == "https") {
      std::string_view refererText = r.headers.get("Referer");
      auto referer = net::parseUrl(refererText);
      if (refererText.empty() || !referer || referer->string().empty()) co_return std::string(kReasonNoReferer);
      if (referer->scheme != r.url.scheme || referer->host != r.url.host) co_return std::string(kReasonBadReferer);
    }

    std::string text = co_await requestToken(r, replay);
    auto candidate = unmaskToken(text);
    if (!candidate || !net::constantTimeEqual(*candidate, real)) co_return std::string(kReasonBadToken);
    co_return std::string();
  }

  // The token a cookie value holds, into token; false when the value is invalid.
  static VerifiedCookie& lastVerified() {
    thread_local VerifiedCookie last;
    return last;
  }

  bool decodeCookie(std::string_view value, std::string& token) const {
    VerifiedCookie& last = lastVerified();
    // Compared in constant time: the entry may be another browser's cookie.
    if (last.guard == serial_ && net::constantTimeEqual(last.value, value)) {
      token = last.token;
      return true;
    }
    auto decoded = codec_->decode(value);
    if (!decoded) return false;
    last.guard = serial_;
    last.value.assign(value);
    last.token = *decoded;
    token = std::move(*decoded);
    return true;
  }

  // The masked token the request sends: the header, or when that is missing or empty the
  // form field of a form body. A body read for the form is replayed to the inner handler.
  static asio::awaitable<std::string> requestToken(net::Request& r, std::unique_ptr<ReplayBody>& replay) {
    std::string_view header = r.headers.get("X-CSRF-Token");
    if (!header.empty()) co_return std::string(header);
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") co_return std::string();
    std::string_view contentType = r.headers.get("Content-Type");
    if (net::formEncoding(contentType) == net::FormEncoding::None) co_return std::string();

    error_code ec;
    std::string body = co_await net::readAll(*r.body, kMaxFormBytes, ec);
    // A body too long or cut short holds no token; what was read still goes on to the route.
    std::string token = ec ? std::string() : net::formValue(contentType, body, kCSRFFieldName);
    replay = std::make_unique<ReplayBody>(std::move(body), r.body);
    r.body = replay.get();
    co_return token;
  }

  std::shared_ptr<const CookieCodec> codec_;
  net::HandlerPtr inner_;
  net::HandlerPtr refusal_;
  std::uint64_t serial_;
};

class CSRFWrapper final : public net::Handler {
 public:
  explicit CSRFWrapper(net::HandlerPtr inner) : inner_(std::move(inner)) {}

  // Not a coroutine: the caller awaits the inner handler directly, one frame fewer.
  asio::awaitable<void> serveHTTP(net::ResponseWriter& w, net::Request& r) override {
    // The token is read by nobody past this point, so it moves into the header instead of
    // being copied, and its value goes.
    std::string token;
    for (auto it = r.values.begin(); it != r.values.end(); ++it) {
      if (it->first == kTokenValue) {
        token = std::move(it->second);
        r.values.erase(it);
        break;
      }
    }
    w.header().set("X-Csrf-Token", std::move(token));
    return inner_->serveHTTP(w, r);
  }

 private:
  net::HandlerPtr inner_;
};

}  // namespace

// --- cookie codec --------------------------------------------------------------------------

CookieCodec::CookieCodec(std::string_view authKey, std::string name) : name_(std::move(name)), key_(authKey) {}

CookieCodec::~CookieCodec() { ::explicit_bzero(key_.data(), key_.size()); }

const net::HmacSha256& CookieCodec::mac() const {
  std::call_once(keyed_, [this] {
    mac_.emplace(key_);
    ::explicit_bzero(key_.data(), key_.size());
    key_.clear();
  });
  return *mac_;
}

net::Result<std::string> CookieCodec::encode(std::string_view token, std::int64_t unixTime) const {
  std::string json;
  net::appendJsonString(json, net::base64Encode(token));
  json.push_back('\n');
  std::string payload = net::base64UrlEncode(json);

  std::array<char, 24> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), unixTime);
  std::string_view time(digits.data(), static_cast<std::size_t>(end - digits.data()));
  net::Sha256Sum sum = mac().sum({name_, "|", time, "|", payload});

  std::string plain;
  plain.reserve(time.size() + payload.size() + sum.size() + 2);
  plain.append(time).append(1, '|').append(payload).append(1, '|');
  plain.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  std::string value = net::base64UrlEncode(plain);
  if (value.size() > kMaxCookieValue) return net::Error{"the value is too long"};
  return ok(std::move(value));
}

std::optional<std::string> CookieCodec::decode(std::string_view value) const {
  if (value.size() > kMaxCookieValue) return std::nullopt;
  auto plain = net::base64UrlDecode(value);
  if (!plain) return std::nullopt;
  std::string_view all = *plain;
  std::size_t bar1 = all.find('|');
  if (bar1 == std::string_view::npos) return std::nullopt;
  std::size_t bar2 = all.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return std::nullopt;
  std::string_view time = all.substr(0, bar1);
  std::string_view payload = all.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string_view given = all.substr(bar2 + 1);

  net::Sha256Sum want = mac().sum({name_, "|", time, "|", payload});
  if (!net::constantTimeEqual(given, {reinterpret_cast<const char*>(want.data()), want.size()})) return std::nullopt;

  // Any signed 64-bit time is accepted: cookies have no age limit.
  std::int64_t t = 0;
  auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), t);
  if (time.empty() || ec != std::errc() || end != time.data() + time.size()) return std::nullopt;

  auto json = net::base64UrlDecode(payload);
  if (!json) return std::nullopt;
  auto text = net::parseJsonString(*json);
  if (!text) return std::nullopt;
  auto token = net::base64Decode(*text);
  if (!token) return std::nullopt;
  return std::move(*token);
}

// --- masked tokens -------------------------------------------------------------------------

std::string maskToken(std::string_view token, std::string_view pad) {
  std::array<char, 2 * kTokenBytes> stack;
  std::string heap;
  char* both = stack.data();
  if (2 * token.size() > stack.size()) {
    heap.resize(2 * token.size());
    both = heap.data();
  }
  for (std::size_t i = 0; i < token.size(); ++i) {
    both[i] = pad[i];
    both[token.size() + i] = static_cast<char>(pad[i] ^ token[i]);
  }
  return net::base64Encode({both, 2 * token.size()});
}

net::Result<std::string> maskToken(std::string_view token) {
  std::array<char, kTokenBytes> stack;
  std::string heap;
  char* pad = stack.data();
  if (token.size() > stack.size()) {
    heap.resize(token.size());
    pad = heap.data();
  }
  if (auto rnd = net::randomBytes({reinterpret_cast<unsigned char*>(pad), token.size()}); !rnd) return rnd.error();
  return ok(maskToken(token, {pad, token.size()}));
}

std::optional<std::string> unmaskToken(std::string_view masked) {
  auto both = net::base64Decode(masked);
  if (!both || both->size() != 2 * kTokenBytes) return std::nullopt;
  std::string token(kTokenBytes, '\0');
  for (std::size_t i = 0; i < kTokenBytes; ++i) token[i] = static_cast<char>((*both)[i] ^ (*both)[kTokenBytes + i]);
  return token;
}

// --- assembly ------------------------------------------------------------------------------

std::string authKeyPath(const std::string& dataPath) { return dataPath + "/authKey.dat"; }

std::string newAuthKey(const std::string& dataPath) {
  std::string path = authKeyPath(dataPath);
  // An empty file is no key: it would make every cookie forgeable by anyone.
  if (auto key = readFile(path); key && !key->empty()) return std::move(*key);

  net::log("Unable to find an existing CSRF auth key. Generating a new key.");
  std::string key(kTokenBytes, '\0');
  // Straight from the system: the library's generator is set up at the first request instead.
  if (auto rnd = net::systemRandomBytes({reinterpret_cast<unsigned char*>(key.data()), key.size()}); !rnd) {
    net::fatal("Unable to generate a CSRF auth key: " + rnd.error().text);
  }
  if (!persistKey(dataPath, path, key)) net::fatal("Unable to persist CSRF auth key.");
  return key;
}

CSRFFactory newCSRFHandler(const std::string& dataPath) {
  auto codec = std::make_shared<const CookieCodec>(newAuthKey(dataPath), std::string(kCSRFCookieName));
  return [codec](net::HandlerPtr inner) -> net::HandlerPtr {
    return std::make_shared<CSRFGuard>(codec, std::move(inner));
  };
}

net::HandlerPtr newCSRFWrapper(net::HandlerPtr inner) { return std::make_shared<CSRFWrapper>(std::move(inner)); }

}  // namespace kestrane
