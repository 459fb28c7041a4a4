// The token cookie decoder and the masked token check: any text is refused or read without
// harm, and cookie values and masked tokens made here read back to their token.
//
// Input: the first byte splits the rest into a text tried as cookie value and masked token,
// and the bytes of a token with its pad and time of writing.

#include "csrf.hpp"
#include "fuzz_support.hpp"
#include "net/base64.hpp"

namespace net = kestrane::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const kestrane::CookieCodec codec(std::string(32, 'k'), std::string(kestrane::kCSRFCookieName));
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::size_t cut = std::min<std::size_t>(data[0] * rest.size() / 255, rest.size());
  std::string_view value = rest.substr(0, cut);
  std::string_view bytes = rest.substr(cut);

  (void)codec.decode(value);
  if (auto token = kestrane::unmaskToken(value)) {
    fuzz::check(token->size() == kestrane::kTokenBytes, "an unmasked token has the wrong length");
    // Masked again with the pad it came with, it is the same text but for the padding bits.
    auto both = net::base64Decode(value);
    std::string again = kestrane::maskToken(*token, std::string_view(*both).substr(0, kestrane::kTokenBytes));
    auto bothAgain = net::base64Decode(again);
    fuzz::check(bothAgain && *bothAgain == *both, "a masked token does not mask back to itself");
  }

  // A token of any length, written at any time, reads back from its cookie value.
  std::int64_t time = 0;
  std::string_view token = bytes;
  if (token.size() >= 8) {
    for (int i = 0; i < 8; ++i) time = static_cast<std::int64_t>(static_cast<std::uint64_t>(time) << 8 | static_cast<std::uint8_t>(token[static_cast<std::size_t>(i)]));
    token.remove_prefix(8);
  }
  if (auto cookie = codec.encode(token, time)) {
    auto back = codec.decode(*cookie);
    fuzz::check(back && *back == token, "a cookie value does not decode to its token");
    fuzz::check(cookie->size() <= kestrane::kMaxCookieValue, "a cookie value is longer than the limit");
  }
  // A real token, masked with a pad of its length, unmasks to itself.
  if (token.size() >= 2 * kestrane::kTokenBytes) {
    std::string_view real = token.substr(0, kestrane::kTokenBytes);
    std::string_view pad = token.substr(kestrane::kTokenBytes, kestrane::kTokenBytes);
    auto back = kestrane::unmaskToken(kestrane::maskToken(real, pad));
    fuzz::check(back && *back == real, "a masked token does not unmask to its token");
  }
  return 0;
}
