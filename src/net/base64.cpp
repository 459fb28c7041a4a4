// Table-driven Base64 codec for the token cookie and the masked token.
#include "net/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace kestrane::net {
namespace {

// A std::string converts to Error as well (aggregate), so successes are built explicitly.
Result<std::string> ok(std::string s) { return Result<std::string>(boost::system::in_place_value, std::move(s)); }

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// '=' is in neither alphabet, so it maps to this too: padding anywhere but the places decode tests
// for it fails like a foreign byte.
constexpr std::uint8_t kBad = 0xFF;

// Inverts an alphabet: entry c holds the 6-bit value of character c, 0 to 63. The index goes
// through unsigned char because a plain char may be negative.
constexpr std::array<std::uint8_t, 256> makeDecodeTable(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kStdDecode = makeDecodeTable(kStd);
constexpr auto kUrlDecode = makeDecodeTable(kUrl);

// Two output characters for every 12-bit value: a group of three bytes takes two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;
PairTable makePairTable(const char* alphabet) {
  PairTable t{};
  // The high six bits give the first character. For "Man" (0x4D616E) the upper half 0x4D6 is 19
  // and 22, "TW"; the lower half 0x16E is 5 and 46, "Fu".
  for (int v = 0; v < 4096; ++v) t[static_cast<std::size_t>(v)] = {alphabet[v >> 6], alphabet[v & 63]};
  return t;
}
// Both tables are built on the first call, whichever alphabet it asks for. The choice compares the
// pointer, not the text, so callers must pass kStd or kUrl itself.
const PairTable& pairTable(const char* alphabet) {
  static const PairTable stdPairs = makePairTable(kStd);
  static const PairTable urlPairs = makePairTable(kUrl);
  return alphabet == kStd ? stdPairs : urlPairs;
}

std::string encode(std::string_view data, const char* alphabet) {
  // Sized for whole groups and filled with '=' beforehand, so the tail below writes only the
  // characters that carry data and the padding is already in place.
  std::string out((data.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data();
  const PairTable& pairs = pairTable(alphabet);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
  }
  const std::size_t left = data.size() - i;
  // One byte left gives two characters, two give three; the missing low bits are zero. "M" is
  // 0x4D0000, so 19 and 16, which makes "TQ==".
  if (left > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (left == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (left == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

Error badByte(std::size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset)};
}

Result<std::string> decode(std::string_view text, const std::array<std::uint8_t, 256>& table) {
  if (text.size() % 4 != 0) {
    // Name the first byte outside the alphabet if there is one, else where the incomplete
    // last quantum begins.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '=' && table[static_cast<unsigned char>(text[i])] == kBad) return badByte(i);
    }
    // Six characters of the alphabet, for example, report offset 4.
    return badByte(text.size() / 4 * 4);
  }
  std::string out;
  // Must come before the subtraction below, which would wrap around for an empty text.
  if (text.empty()) return ok({});
  out.resize(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  // The loop stops short of the last quantum, the only one where '=' is accepted.
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; i += 4, o += 3) {
    const std::uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]],
                       d = table[in[i + 3]];
    // One test covers all four characters; the search for the offending one runs only on failure,
    // and then it finds one.
    if (((a | b | c | d) & 0xC0) != 0) {  // kBad has the high bits set, valid values do not
      for (std::size_t k = 0; k < 4; ++k) {
        if (table[in[i + k]] == kBad) return badByte(i + k);
      }
    }
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  // The last quantum may end in "=" or "==" (RFC 4648 section 4).
  const unsigned char* q = in + last;
  // Two real characters are the minimum for one byte, so "A===" fails at offset 1.
  const std::uint8_t a = table[q[0]], b = table[q[1]];
  if (a == kBad) return badByte(last);
  if (b == kBad) return badByte(last + 1);
  std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12;
  std::size_t produced = 1;
  if (q[2] == '=') {
    // After one '=' only another may follow: "TQ=A" fails at offset 3.
    if (q[3] != '=') return badByte(last + 3);
  } else {
    const std::uint8_t c = table[q[2]];
    if (c == kBad) return badByte(last + 2);
    v |= std::uint32_t{c} << 6;
    produced = 2;
    if (q[3] != '=') {
      const std::uint8_t d = table[q[3]];
      if (d == kBad) return badByte(last + 3);
      v |= d;
      produced = 3;
    }
  }
  o[0] = static_cast<char>(v >> 16);
  if (produced > 1) o[1] = static_cast<char>(v >> 8);
  if (produced > 2) o[2] = static_cast<char>(v);
  // The buffer counted three bytes for the last quantum. "TQ==" produces one, so two are cut and
  // "M" remains.
  out.resize(out.size() - (3 - produced));
  return ok(std::move(out));
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd); }
std::string base64UrlEncode(std::string_view data) { return encode(data, kUrl); }
Result<std::string> base64Decode(std::string_view text) { return decode(text, kStdDecode); }
Result<std::string> base64UrlDecode(std::string_view text) { return decode(text, kUrlDecode); }

}  // namespace kestrane::net
