// Header sets, status texts and the small helpers shared by every handler.

#include "net/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kestrane::net {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (unsigned c = 0x21; c < 0x7f; ++c) t[c] = kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}
constexpr auto kTokenChars = makeTokenTable();

// What each byte becomes in a canonical name at the start of a word (`first`) and inside
// one (`rest`); 0 for a byte that is not a token character.
struct CanonTable {
  std::array<char, 256> first{};
  std::array<char, 256> rest{};
};
constexpr CanonTable makeCanonTable() {
  CanonTable t;
  for (unsigned c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    char ch = static_cast<char>(c);
    t.first[c] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    t.rest[c] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return t;
}
constexpr auto kCanon = makeCanonTable();

constexpr std::array<unsigned char, 256> makeLowerTable() {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}
constexpr auto kLower = makeLowerTable();

}  // namespace

bool equalsFoldBytes(const char* a, const char* b, std::size_t n) {
  // Names are mostly compared in the same (canonical) case.
  if (std::memcmp(a, b, n) == 0) return true;
  for (std::size_t i = 0; i < n; ++i) {
    if (kLower[static_cast<unsigned char>(a[i])] != kLower[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Values are short, so they are scanned eight bytes at a time for any byte below 0x0E.
bool hasLineBreak(std::string_view v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A word with a byte below 0x0E (CR is 0x0D, LF 0x0A) is looked at byte by byte; header
  // values seldom hold any such byte at all, tab excepted.
  auto wordHasBreak = [&](const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (((x - kOnes * 0x0E) & ~x & kHighs) == 0) return false;
    for (int i = 0; i < 8; ++i) {
      if (p[i] == '\r' || p[i] == '\n') return true;
    }
    return false;
  };
  const char* p = v.data();
  std::size_t n = v.size();
  if (n < 8) {
    for (; n > 0; ++p, --n) {
      if (*p == '\r' || *p == '\n') return true;
    }
    return false;
  }
  // The last word overlaps the one before it rather than leaving a tail of single bytes.
  for (; n > 8; p += 8, n -= 8) {
    if (wordHasBreak(p)) return true;
  }
  return wordHasBreak(p + n - 8);
}

std::string_view trimBlanks(std::string_view s, std::string_view blanks) {
  std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(blanks) + 1 - first);
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (equalsFold(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// True when canonicalHeaderKey would return the name unchanged; checked before copying, as
// most names handlers pass are canonical literals already.
bool isCanonicalKey(std::string_view name) {
  const char* table = kCanon.first.data();
  for (char c : name) {
    if (table[static_cast<unsigned char>(c)] != c) return false;
    table = c == '-' ? kCanon.first.data() : kCanon.rest.data();
  }
  return true;
}

// The canonical names handlers set on nearly every response, compared at their fixed lengths.
bool isKnownCanonicalKey(std::string_view name) {
  auto is = [&](std::string_view known) { return std::memcmp(name.data(), known.data(), known.size()) == 0; };
  switch (name.size()) {
    case 4: return is("Vary") || is("Date") || is("Etag");
    case 10: return is("Set-Cookie");
    case 12: return is("Content-Type") || is("X-Csrf-Token");
    case 13: return is("Last-Modified") || is("Accept-Ranges");
    case 14: return is("Content-Length");
    default: return false;
  }
}

}  // namespace

namespace {

// canonicalHeaderKey into out, reusing its room.
void assignCanonicalKey(std::string& out, std::string_view name) {
  out.assign(name);
  if (isKnownCanonicalKey(name) || isCanonicalKey(name)) return;
  bool upper = true;
  for (char& c : out) {
    char m = (upper ? kCanon.first : kCanon.rest)[static_cast<unsigned char>(c)];
    if (m == 0) {
      // Left as it came.
      out.assign(name);
      return;
    }
    c = m;
    upper = m == '-';
  }
}

// Fields' strings with more room than this are let go when a set is cleared, and sets with
// more slots lose them all, so a set that once held a very large head does not keep it.
constexpr std::size_t kKeptFieldRoom = 1024;
constexpr std::size_t kKeptSlots = 64;

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  assignCanonicalKey(out, name);
  return out;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields()) {
    if (equalsFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields()) {
    if (equalsFold(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields()) {
    if (equalsFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

Headers& Headers::operator=(const Headers& o) {
  if (this != &o) {
    clear();
    for (const auto& f : o.fields()) addCanonical(f.name, f.value);
    lineBreaks_ = o.lineBreaks_;
  }
  return *this;
}

bool Headers::holds(std::string_view v) const {
  auto p = reinterpret_cast<std::uintptr_t>(v.data());
  for (const auto& f : fields_) {
    for (const std::string* s : {&f.name, &f.value}) {
      auto b = reinterpret_cast<std::uintptr_t>(s->data());
      if (p >= b && p <= b + s->capacity()) return true;
    }
  }
  return false;
}

Headers::Field& Headers::grow(std::string_view& name, std::string_view& value, std::string& nameCopy,
                              std::string& valueCopy) {
  if (size_ == fields_.size()) {
    if (fields_.size() == fields_.capacity() && (holds(name) || holds(value))) {
      // Growing moves the strings, and a short string's bytes move with it.
      nameCopy.assign(name);
      valueCopy.assign(value);
      name = nameCopy;
      value = valueCopy;
    }
    fields_.emplace_back();
  }
  return fields_[size_++];
}

void Headers::addCanonical(std::string_view name, std::string_view value) {
  if (!lineBreaks_ && hasLineBreak(value)) lineBreaks_ = true;
  std::string nameCopy, valueCopy;
  Field& f = grow(name, value, nameCopy, valueCopy);
  f.name.assign(name);
  f.value.assign(value);
  if (name.size() > kKeptFieldRoom || value.size() > kKeptFieldRoom) bigRoom_ = true;
}

void Headers::addParsed(std::string_view name, std::string_view value) {
  std::string nameCopy, valueCopy;
  Field& f = grow(name, value, nameCopy, valueCopy);
  assignCanonicalKey(f.name, name);
  f.value.assign(value);
  if (name.size() > kKeptFieldRoom || value.size() > kKeptFieldRoom) bigRoom_ = true;
}

void Headers::add(std::string_view name, std::string_view value) {
  if (!lineBreaks_ && hasLineBreak(value)) lineBreaks_ = true;
  addParsed(name, value);
}

void Headers::set(std::string_view name, std::string_view value) {
  // Stored names are canonical, so the canonical key finds them by plain comparison.
  std::string key = canonicalHeaderKey(name);
  bool found = false;
  for (std::size_t i = 0; i < size_ && !found; ++i) found = fields_[i].name == key;
  if (found) {
    // Removing fields moves strings, which the value may point into.
    std::string valueCopy;
    if (holds(value)) {
      valueCopy.assign(value);
      value = valueCopy;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (fields_[i].name == key) continue;
      if (kept != i) std::swap(fields_[kept], fields_[i]);
      ++kept;
    }
    size_ = kept;
    addCanonical(key, value);
    return;
  }
  addCanonical(key, value);
}

void Headers::append(Headers&& other) {
  if (size_ == 0 && fields_.empty()) {
    *this = std::move(other);
    return;
  }
  // The strings trade places with this set's spare ones: nothing is copied, and both sets
  // keep their room.
  for (std::size_t i = 0; i < other.size_; ++i) {
    if (size_ == fields_.size()) fields_.emplace_back();
    Field& f = fields_[size_++];
    f.name.swap(other.fields_[i].name);
    f.value.swap(other.fields_[i].value);
  }
  bigRoom_ = bigRoom_ || other.bigRoom_;
  lineBreaks_ = lineBreaks_ || other.lineBreaks_;
  other.clear();
}

void Headers::del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (equalsFold(fields_[i].name, name)) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

void Headers::del(std::span<const std::string_view> names) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const std::string& name = fields_[i].name;
    if (std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsFold(name, n); })) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

void Headers::clear() {
  size_ = 0;
  lineBreaks_ = false;
  if (fields_.size() > kKeptSlots) {
    fields_ = std::vector<Field>();
    bigRoom_ = false;
    return;
  }
  if (!bigRoom_) return;
  bigRoom_ = false;
  for (auto& f : fields_) {
    if (f.name.capacity() > kKeptFieldRoom) f.name = std::string();
    if (f.value.capacity() > kKeptFieldRoom) f.value = std::string();
  }
}

void Request::reset() {
  // Storage that grew for one large request is let go rather than kept.
  auto empty = [](std::string& s) {
    if (s.capacity() > Url::kKeptStorage) s = std::string();
    else s.clear();
  };
  empty(method);
  empty(target);
  url.clear();
  versionMajor = 1;
  versionMinor = 1;
  headers.clear();
  empty(host);
  empty(remoteAddr);
  contentLength = 0;
  chunked = false;
  close = false;
  body = nullptr;
  trailers = Headers();
  values.clear();
}

std::string_view Request::value(std::string_view key) const {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

void Request::setValue(std::string_view key, std::string v) {
  for (auto& [k, old] : values) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  values.emplace_back(std::string(key), std::move(v));
}

asio::awaitable<void> httpError(ResponseWriter& w, std::string_view text, int status) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  error_code ec;
  // The client may be gone already; there is nobody left to tell.
  co_await w.write(body, ec);
}

asio::awaitable<bool> ResponseWriter::writeSpliced(asio::const_buffer, SpliceEnd&, std::int64_t, SpliceResult&) {
  co_return false;
}

asio::awaitable<void> ResponseWriter::writeFile(int fd, std::int64_t offset, std::int64_t length, error_code& ec) {
  ec = {};
  constexpr std::int64_t kPiece = 64 * 1024;
  auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kPiece));
  std::unique_ptr<char[]> buf(new char[size]);
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(size)));
    ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = error_code(errno, asio::error::get_system_category());
      co_return;
    }
    if (n == 0) {
      ec = asio::error::eof;
      co_return;
    }
    co_await write(asio::const_buffer(buf.get(), static_cast<std::size_t>(n)), ec);
    if (ec) co_return;
    offset += n;
    length -= n;
  }
}

asio::awaitable<std::string> readAll(BodyReader& body, std::size_t limit, error_code& ec) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    std::size_t n = co_await body.read(asio::buffer(buf), ec);
    if (ec) {
      if (ec == asio::error::eof) ec = {};
      co_return out;
    }
    out.append(buf.data(), n);
    if (out.size() > limit) {
      ec = asio::error::message_size;
      co_return out;
    }
  }
}

}  // namespace kestrane::net
