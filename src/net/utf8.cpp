// UTF-8 checks for the terminal bridge: the daemon's output may split or break characters.
#include "net/utf8.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Whether [p, p + n) is whole well-formed UTF-8, one character at a time.
bool wholeUtf8Scalar(const unsigned char* p, std::size_t n) {
  const unsigned char* end = p + n;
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

#if defined(__x86_64__)
// 32 bytes at a time: each byte is classified by table lookups on its own high nibble and
// on both nibbles of the byte before it, which flags every ill-formed pair of bytes; a
// continuation byte two or three places after a three- or four-byte lead is checked apart
// (the lookup method of Keiser and Lemire, "Validating UTF-8 in less than one instruction
// per byte", 2021). A block of ASCII only needs no lookups.
constexpr std::uint8_t kTooShort = 1 << 0;   // lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // continuation, then continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define KESTRANE_AVX2 __attribute__((target("avx2")))

constexpr std::uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
constexpr std::uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
constexpr std::uint8_t kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,
};

class Avx2Checker {
 public:
  KESTRANE_AVX2 Avx2Checker()
      : byte1High_(table(kByte1High)),
        byte1Low_(table(kByte1Low)),
        byte2High_(table(kByte2High)),
        // Past these, a byte among the last three of a block starts a character that does
        // not end in the block.
        incompleteAbove_(_mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                          static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1))),
        error_(_mm256_setzero_si256()),
        prev_(_mm256_setzero_si256()),
        prevIncomplete_(_mm256_setzero_si256()) {}

  KESTRANE_AVX2 void check(__m256i in) {
    if (_mm256_movemask_epi8(in) == 0) {
      error_ = _mm256_or_si256(error_, prevIncomplete_);
      prevIncomplete_ = _mm256_setzero_si256();
      prev_ = in;
      return;
    }
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // The block as seen one, two and three bytes back, the last bytes of prev in front.
    __m256i carried = _mm256_permute2x128_si256(prev_, in, 0x21);
    __m256i prev1 = _mm256_alignr_epi8(in, carried, 15);
    __m256i prev2 = _mm256_alignr_epi8(in, carried, 14);
    __m256i prev3 = _mm256_alignr_epi8(in, carried, 13);
    __m256i h1 = _mm256_shuffle_epi8(byte1High_, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
    __m256i l1 = _mm256_shuffle_epi8(byte1Low_, _mm256_and_si256(prev1, nibble));
    __m256i h2 = _mm256_shuffle_epi8(byte2High_, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
    __m256i special = _mm256_and_si256(_mm256_and_si256(h1, l1), h2);
    // Only bytes from E0 (two back) or F0 (three back) up come out at 0x80 or above.
    __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error_ = _mm256_or_si256(error_, _mm256_xor_si256(must23, special));
    prevIncomplete_ = _mm256_subs_epu8(in, incompleteAbove_);
    prev_ = in;
  }

  // The stream must not end inside a character.
  KESTRANE_AVX2 bool ok() const {
    __m256i e = _mm256_or_si256(error_, prevIncomplete_);
    return _mm256_testz_si256(e, e) != 0;
  }

 private:
  KESTRANE_AVX2 static __m256i table(const std::uint8_t (&t)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  }
  __m256i byte1High_, byte1Low_, byte2High_, incompleteAbove_;
  __m256i error_, prev_, prevIncomplete_;
};

KESTRANE_AVX2 bool wholeUtf8Avx2(const unsigned char* p, std::size_t n) {
  Avx2Checker c;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) c.check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (i < n) {
    // The last bytes, padded with ASCII.
    alignas(32) unsigned char last[32] = {};
    std::memcpy(last, p + i, n - i);
    c.check(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  return c.ok();
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

bool wholeUtf8(const unsigned char* p, std::size_t n) {
#if defined(__x86_64__)
  if (n >= 32 && haveAvx2()) return wholeUtf8Avx2(p, n);
#endif
  return wholeUtf8Scalar(p, n);
}

// Whether [p, p + n) is the start of a well-formed character that needs more bytes.
bool validStart(const unsigned char* p, std::size_t n) {
  Lead l = classify(p[0]);
  if (!l.valid || l.need < n) return false;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
    if (p[k] < lo || p[k] > hi) return false;
  }
  return true;
}

}  // namespace

Utf8Scan scanUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  // A character cut off by the end starts with a lead byte among the last three.
  std::size_t cut = n;
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    unsigned char c = p[n - k];
    if (c < 0x80) break;
    if (c < 0xC0) continue;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (len > k) cut = n - k;
    break;
  }
  if (!wholeUtf8(p, cut)) return {};
  if (cut < n && !validStart(p + cut, n - cut)) return {};
  return {true, cut};
}

bool validUtf8(std::string_view s) {
  Utf8Scan scan = scanUtf8(s);
  return scan.valid && scan.complete == s.size();
}

void Utf8Sanitizer::hold(const unsigned char* p, std::size_t n) {
  std::memcpy(pendingBytes_, p, n);
  pendingLen_ = n;
  Lead l = classify(p[0]);
  need_ = l.need - (n - 1);
  lo_ = n == 1 ? l.lo : 0x80;
  hi_ = n == 1 ? l.hi : 0xBF;
}

std::string_view Utf8Sanitizer::feedInPlace(char* data, std::size_t n, std::string& scratch) {
  char* start = data - pendingLen_;
  std::memcpy(start, pendingBytes_, pendingLen_);
  std::string_view chunk(start, pendingLen_ + n);
  pendingLen_ = 0;
  need_ = 0;
  Utf8Scan scan = scanUtf8(chunk);
  if (scan.valid) {
    if (scan.complete < chunk.size()) {
      hold(reinterpret_cast<const unsigned char*>(chunk.data() + scan.complete), chunk.size() - scan.complete);
    }
    return chunk.substr(0, scan.complete);
  }
  scratch.clear();
  feed(chunk, scratch);
  return scratch;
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
