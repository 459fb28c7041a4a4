/*
 * Checks the standard and URL-safe base64 encoders and decoders against fixed vectors, then
 * against each other for lengths 0 to 99. Malformed input must fail with the exact byte offset in
 * the error text, while stray bits under the padding are accepted.
 */
#include "net/base64.hpp"

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

struct Vector {
  // A view made from a plain literal stops at the first NUL, so a row with zero bytes must give
  // its length, as the last one does with 4.
  std::string_view raw, std, url;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg=="},
    {"fooba", "Zm9vYmE=", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string_view("\x00\x00\x00\xff", 4), "AAAA/w==", "AAAA_w=="},
};

TEST(Base64, KnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.std);
    EXPECT_EQ(base64Encode(v.raw), v.std);
    EXPECT_EQ(base64UrlEncode(v.raw), v.url);
    auto s = base64Decode(v.std);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(*s, v.raw);
    auto u = base64UrlDecode(v.url);
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_EQ(*u, v.raw);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 100; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(base64Decode(base64Encode(data)).value(), data);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(data)).value(), data);
    // Growing by one byte per round covers all three remainders modulo 3, and so each padding
    // form; the cast wraps values past one byte, e.g. n = 7 gives 270, stored as 14.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(Base64, RejectsMalformed) {
  struct Case {
    std::string_view in, err;
  };
  // Input that ends inside a group of four is reported at that group's start ("Zm9vYg" at 4), a
  // misplaced character at its own index ("Zm 9" at 2).
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},        // missing padding
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Zm9vYg", "illegal base64 data at input byte 4"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding in the middle
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},  // no line breaks skipped
      {"Zm9v\r\nYmFy", "illegal base64 data at input byte 4"},
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Zm9-", "illegal base64 data at input byte 3"},      // URL alphabet in standard
      {"Zm9v_w==", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64Decode(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.err);
  }
  // And the other way round.
  EXPECT_FALSE(base64UrlDecode("+/+/"));
  // Padding is required in the URL alphabet too.
  EXPECT_FALSE(base64UrlDecode("Zg"));
}

TEST(Base64, AcceptsNonZeroPaddingBits) {
  // "Zh==" carries bits under the padding that an encoder would leave zero.
  EXPECT_EQ(base64Decode("Zh==").value(), "f");
  // '9' is 61 where the encoder writes '8', 60: the two low bits are dropped.
  EXPECT_EQ(base64Decode("Zm9=").value(), "fo");
}

}  // namespace
}  // namespace kestrane::net
