// Base64 in both alphabets: whatever is encoded decodes to itself, whatever decodes
// encodes back to a text that decodes the same, and only texts of the alphabet decode.

#include "fuzz_support.hpp"
#include "net/base64.hpp"

namespace net = kestrane::net;

namespace {

bool ofAlphabet(std::string_view s, bool urlSafe) {
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == (urlSafe ? '-' : '+') || c == (urlSafe ? '_' : '/');
    if (c == '=') {
      if (i + 2 < s.size()) return false;
      ++pad;
      continue;
    }
    if (!letter || pad > 0) return false;
  }
  return s.size() % 4 == 0 && pad <= 2;
}

template <class Encode, class Decode>
void roundTrip(std::string_view s, bool urlSafe, Encode encode, Decode decode) {
  std::string text = encode(s);
  fuzz::check(text.size() == (s.size() + 2) / 3 * 4, "an encoding has the wrong length");
  auto back = decode(text);
  fuzz::check(back && *back == s, "an encoding does not decode to its input");

  auto decoded = decode(s);
  fuzz::check(decoded.has_value() == ofAlphabet(s, urlSafe), "decoding accepts other texts than the strict ones",
              std::string(s));
  if (!decoded) return;
  // Bits under the padding may differ, so compare the bytes, not the texts.
  auto again = decode(encode(*decoded));
  fuzz::check(again && *again == *decoded, "a decoded text does not encode back to the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s = fuzz::text(data, size);
  roundTrip(s, false, net::base64Encode, net::base64Decode);
  roundTrip(s, true, net::base64UrlEncode, net::base64UrlDecode);
  return 0;
}
