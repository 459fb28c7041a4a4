// UTF-8 validation and the streaming sanitizer against a second reading that works from
// code point ranges instead of the lead byte table: the validator must agree with it, and
// the sanitizer, fed in pieces of any size, must give what it gives (one U+FFFD for each
// maximal subpart of an ill-formed sequence) and always valid UTF-8.
//
// Input: a piece selector byte, then the byte stream.

#include "fuzz_support.hpp"
#include "net/utf8.hpp"

namespace net = kestrane::net;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes in all of a sequence that starts with lead, from its high bits; 0 when it cannot
// start one at all.
std::size_t sequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether the first `have` bytes of an n-byte sequence can still end as a code point that
// n bytes may encode: no overlong form, no surrogate, nothing above U+10FFFF.
bool viable(const unsigned char* p, std::size_t n, std::size_t have) {
  std::uint32_t known = p[0] & (0x7F >> n);
  for (std::size_t k = 1; k < have; ++k) known = (known << 6) | (p[k] & 0x3F);
  unsigned rest = static_cast<unsigned>(6 * (n - have));
  std::uint32_t lo = known << rest;
  std::uint32_t hi = lo | ((1u << rest) - 1);
  std::uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  auto meets = [&](std::uint32_t a, std::uint32_t b) { return lo <= b && hi >= a; };
  return meets(least, 0xD7FF) || meets(std::max<std::uint32_t>(least, 0xE000), 0x10FFFF);
}

// The whole stream sanitized, and whether it was valid to begin with.
std::string sanitize(std::string_view s, bool& valid) {
  valid = true;
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t size = s.size();
  std::size_t i = 0;
  while (i < size) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    std::size_t n = sequenceLength(p[i]);
    if (n == 0 || !viable(p + i, n, 1)) {
      out.append(kReplacement);
      valid = false;
      ++i;
      continue;
    }
    std::size_t have = 1;
    while (have < n && i + have < size && (p[i + have] & 0xC0) == 0x80 && viable(p + i, n, have + 1)) ++have;
    if (have == n) {
      out.append(s.substr(i, n));
    } else {
      out.append(kReplacement);
      valid = false;
    }
    i += have;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::text(data + 1, size - 1);
  bool valid = false;
  std::string want = sanitize(in, valid);
  fuzz::check(net::validUtf8(in) == valid, "the validator disagrees with the code point reading");
  fuzz::check(!valid || want == in, "the second reading changed valid input");

  net::Utf8Sanitizer sanitizer;
  std::string got;
  std::size_t piece = fuzz::pieceSize(data[0], in.size());
  for (std::size_t at = 0; at < in.size(); at += piece) sanitizer.feed(in.substr(at, piece), got);
  sanitizer.finish(got);
  fuzz::check(!sanitizer.pending(), "bytes held back after the end");
  fuzz::check(got == want, "the sanitizer's output differs from the second reading");
  fuzz::check(net::validUtf8(got), "the sanitizer's output is not valid UTF-8");
  return 0;
}
