// UTF-8 checks for the terminal bridge: the daemon's output may split or break characters.
#include "net/utf8.hpp"

#include <cstring>

namespace kestrane::net {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t need;   // continuation bytes that follow; 0 for ASCII
  unsigned char lo;   // range of the first continuation byte (Unicode table 3-7)
  unsigned char hi;
  bool valid;
};

Lead classify(unsigned char c) {
  if (c < 0x80) return {0, 0, 0, true};
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF, true};
  if (c == 0xE0) return {2, 0xA0, 0xBF, true};
  if (c == 0xED) return {2, 0x80, 0x9F, true};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF, true};
  if (c == 0xF0) return {3, 0x90, 0xBF, true};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF, true};
  if (c == 0xF4) return {3, 0x80, 0x8F, true};
  return {0, 0, 0, false};  // 80..C1 and F5..FF never start a character
}

// Length of the run of ASCII bytes at the front of [p, end), eight at a time where possible.
std::size_t asciiRun(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (w & 0x8080808080808080ULL) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return static_cast<std::size_t>(q - p);
}

}  // namespace

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    p += asciiRun(p, end);
    if (p == end) break;
    Lead l = classify(*p);
    if (!l.valid || static_cast<std::size_t>(end - p) <= l.need) return false;
    if (p[1] < l.lo || p[1] > l.hi) return false;
    for (std::size_t k = 2; k <= l.need; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += l.need + 1;
  }
  return true;
}

void Utf8Sanitizer::feed(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  out.reserve(out.size() + in.size() + pendingLen_);

  // First finish (or break) a sequence held back from the last chunk.
  while (need_ != 0 && p < end) {
    if (*p < lo_ || *p > hi_) {
      out += kReplacement;  // the held bytes are one maximal subpart; *p starts afresh
      need_ = 0;
      pendingLen_ = 0;
      break;
    }
    pendingBytes_[pendingLen_++] = *p++;
    lo_ = 0x80;
    hi_ = 0xBF;
    if (--need_ == 0) {
      out.append(reinterpret_cast<const char*>(pendingBytes_), pendingLen_);
      pendingLen_ = 0;
    }
  }

  const unsigned char* run = p;  // start of bytes known good but not yet copied
  while (p < end) {
    p += asciiRun(p, end);
    if (p == end) break;
    const unsigned char* start = p;
    Lead l = classify(*p);
    if (!l.valid) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(start - run));
      out += kReplacement;
      run = ++p;
      continue;
    }
    ++p;
    unsigned char lo = l.lo, hi = l.hi;
    std::size_t need = l.need;
    while (need != 0 && p < end && *p >= lo && *p <= hi) {
      ++p;
      --need;
      lo = 0x80;
      hi = 0xBF;
    }
    if (need == 0) continue;  // complete: stays in the run
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(start - run));
    if (p == end) {
      // Cut off by the end of the chunk: hold it back for the next feed.
      pendingLen_ = static_cast<std::size_t>(p - start);
      std::memcpy(pendingBytes_, start, pendingLen_);
      need_ = need;
      lo_ = lo;
      hi_ = hi;
      return;
    }
    out += kReplacement;  // broken by *p, which is looked at again as a new start
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
}

void Utf8Sanitizer::finish(std::string& out) {
  if (pendingLen_ != 0) out += kReplacement;
  pendingLen_ = 0;
  need_ = 0;
}

}  // namespace kestrane::net
