#include "net/head_scan.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "net/http.hpp"

namespace kestrane::net {
namespace {

// RFC 9110 tchar.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of w is below n (n at most 128).
constexpr std::uint64_t byteBelow(std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
// Nonzero when some byte of w equals b.
constexpr std::uint64_t byteIs(std::uint64_t w, std::uint64_t b) {
  std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}

std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The end of a run of bytes from p that are at least kFloor and not DEL (tabs too with
// kTabs): the first kStop, when every byte before it belongs to the run; null when one does
// not, or when no kStop follows. kStop is below kFloor, so the run ends at the first byte
// that does not belong to it, and that byte must be kStop. One pass, 8 bytes at a time.
template <unsigned kFloor, char kStop, bool kTabs>
const char* runEnd(const char* p, const char* end) {
  static_assert(static_cast<unsigned char>(kStop) < kFloor);
  auto outside = [](unsigned char c) { return (c < kFloor && !(kTabs && c == '\t')) || c == 0x7F; };
  auto verdict = [](const char* q) { return *q == kStop ? q : nullptr; };
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w = load(p);
      std::uint64_t flagged = byteBelow(w, kFloor) | byteIs(w, 0x7F);
      if (flagged == 0) {
        p += 8;
        continue;
      }
      // The lowest flagged byte is exact; those above it may be flagged by the borrow.
      const char* q = p + (std::countr_zero(flagged) >> 3);
      if (!(kTabs && *q == '\t')) return verdict(q);
      // A tab belongs to the run: the rest of the word byte by byte.
      for (++q; q < p + 8; ++q) {
        if (outside(static_cast<unsigned char>(*q))) return verdict(q);
      }
      p += 8;
    }
  }
  for (; p < end; ++p) {
    if (outside(static_cast<unsigned char>(*p))) return verdict(p);
  }
  return nullptr;
}

// A field value (visible ASCII, blanks, tabs and bytes from 0x80 up) ends at its CR.
const char* valueEnd(const char* p, const char* end) { return runEnd<0x20, '\r', true>(p, end); }

// A request-target (visible ASCII and bytes from 0x80 up) ends at the blank after it.
const char* targetEnd(const char* p, const char* end) { return runEnd<0x21, ' ', false>(p, end); }

const char* tokenEnd(const char* p, const char* end) {
  while (p < end && kTokenChar[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool allToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenChar[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// What the fields say about the framing and the connection.
struct FieldFacts {
  bool close = false;
  bool keepAlive = false;
  std::int64_t contentLength = -1;
};

// The field lines and the blank line that ends them, from cursor, which moves past them;
// false for a form left to the full parser.
bool scanFields(const char*& cursor, const char* end, std::array<HeadField, kMaxScannedFields>& fields,
                std::size_t& count, FieldFacts& facts) {
  const char* p = cursor;
  count = 0;
  for (;;) {
    if (end - p < 2) return false;
    if (p[0] == '\r') {
      if (p[1] != '\n') return false;
      cursor = p + 2;
      return true;
    }
    // name ":" OWS value OWS CRLF; a line that starts with a blank folds the one before.
    const char* n = tokenEnd(p, end);
    if (n == p || n == end || *n != ':') return false;
    std::string_view name(p, static_cast<std::size_t>(n - p));
    p = n + 1;
    while (p < end && isBlank(*p)) ++p;
    const char* cr = valueEnd(p, end);
    if (cr == nullptr || end - cr < 3 || cr[1] != '\n' || isBlank(cr[2])) return false;
    const char* last = cr;
    while (last > p && isBlank(last[-1])) --last;
    std::string_view value(p, static_cast<std::size_t>(last - p));
    p = cr + 2;

    // The fields that decide the framing or the connection's fate.
    switch (name.size()) {
      case 7:
        if (equalsFold(name, "Upgrade")) return false;
        break;
      case 10:
        if (equalsFold(name, "Connection")) {
          if (!allToken(value)) return false;
          if (equalsFold(value, "close")) facts.close = true;
          else if (equalsFold(value, "keep-alive")) facts.keepAlive = true;
          else if (equalsFold(value, "upgrade")) return false;
        }
        break;
      case 14:
        if (equalsFold(name, "Content-Length")) {
          // Plain digits, once; a list or a second field is the parser's to judge.
          if (facts.contentLength >= 0 || value.empty() || value.size() > 18) return false;
          std::int64_t v = 0;
          for (char c : value) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
          }
          facts.contentLength = v;
        }
        break;
      case 16:
        if (equalsFold(name, "Proxy-Connection")) return false;
        break;
      case 17:
        if (equalsFold(name, "Transfer-Encoding")) return false;
        break;
      default:
        break;
    }
    if (count == kMaxScannedFields) return false;
    fields[count++] = {name.data(), value.data(), static_cast<std::uint32_t>(name.size()),
                       static_cast<std::uint32_t>(value.size())};
  }
}

// "HTTP/1.0" or "HTTP/1.1" at p; the minor version, or -1.
int httpVersion(const char* p, const char* end) {
  if (end - p < 8 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1')) return -1;
  return p[7] - '0';
}

}  // namespace

bool scanRequestHead(std::string_view in, ScannedRequestHead& out) {
  in = in.substr(0, kMaxScannedHead);
  const char* p = in.data();
  const char* const end = p + in.size();

  // method SP target SP HTTP-version CRLF
  const char* m = tokenEnd(p, end);
  if (m == p || m == end || *m != ' ') return false;
  out.method = std::string_view(p, static_cast<std::size_t>(m - p));
  p = m + 1;
  const char* t = targetEnd(p, end);
  if (t == nullptr || t == p) return false;
  out.target = std::string_view(p, static_cast<std::size_t>(t - p));
  p = t + 1;
  out.versionMinor = httpVersion(p, end);
  if (out.versionMinor < 0 || end - p < 10 || p[8] != '\r' || p[9] != '\n') return false;
  p += 10;

  FieldFacts facts;
  if (!scanFields(p, end, out.fields, out.fieldCount, facts)) return false;
  // A request without a length has no body; one with a body is the parser's.
  if (facts.contentLength > 0) return false;
  out.keepAlive = out.versionMinor >= 1 ? !facts.close : facts.keepAlive;
  out.size = static_cast<std::size_t>(p - in.data());
  return true;
}

bool scanResponseHead(std::string_view in, ScannedResponseHead& out) {
  in = in.substr(0, kMaxScannedHead);
  const char* p = in.data();
  const char* const end = p + in.size();

  // HTTP-version SP 3DIGIT SP reason CRLF
  out.versionMinor = httpVersion(p, end);
  if (out.versionMinor < 0 || end - p < 13 || p[8] != ' ') return false;
  p += 9;
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9' || p[2] < '0' || p[2] > '9' || p[3] != ' ') return false;
  out.status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  p += 4;
  const char* cr = valueEnd(p, end);
  if (cr == nullptr || end - cr < 2 || cr[1] != '\n') return false;
  out.reason = std::string_view(p, static_cast<std::size_t>(cr - p));
  p = cr + 2;

  FieldFacts facts;
  if (!scanFields(p, end, out.fields, out.fieldCount, facts)) return false;
  out.contentLength = facts.contentLength;
  out.keepAlive = out.versionMinor >= 1 ? !facts.close : facts.keepAlive;
  out.size = static_cast<std::size_t>(p - in.data());
  return true;
}

}  // namespace kestrane::net
