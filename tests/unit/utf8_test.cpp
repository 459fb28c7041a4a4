#include "net/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

using namespace std::string_view_literals;

#define FFFD "\xEF\xBF\xBD"  // U+FFFD

std::string sanitizeWhole(std::string_view in) {
  Utf8Sanitizer s;
  std::string out;
  s.feed(in, out);
  s.finish(out);
  return out;
}

struct Case {
  std::string_view name, in, want;
};

// One U+FFFD per maximal subpart (Unicode 3.9, table 3-8 and its neighbours).
const Case kCases[] = {
    {"ascii", "hello, world\r\n", "hello, world\r\n"},
    {"empty", "", ""},
    {"nul passes", "a\x00z"sv, "a\x00z"sv},
    {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    {"lone continuation", "a\x80z", "a" FFFD "z"},
    {"two continuations", "\x80\xBF", FFFD FFFD},
    {"invalid leads", "\xC0\xC1\xF5\xFF", FFFD FFFD FFFD FFFD},
    {"overlong two bytes", "\xC0\xAF", FFFD FFFD},
    {"overlong three bytes", "\xE0\x80\xAF", FFFD FFFD FFFD},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},
    {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"truncated three", "\xE2\x82z", FFFD "z"},
    {"truncated four", "\xF0\x9F\x98z", FFFD "z"},
    {"truncated then lead", "\xE2\x82\xC3\xA9", FFFD "\xC3\xA9"},
    {"truncated at the very end", "ok\xF0\x9F\x98", "ok" FFFD},
    // The Unicode standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
    {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
    {"long ascii runs", "0123456789abcdef0123456789abcdef\xFF" "0123456789abcdef",
     "0123456789abcdef0123456789abcdef" FFFD "0123456789abcdef"},
};

TEST(Utf8, SanitizesWholeInput) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeWhole(c.in), c.want);
  }
}

// Cutting the input at every position, and feeding it one byte at a time, must give the
// same output as feeding it whole.
TEST(Utf8, SplitsAcrossFeedsGiveTheSameOutput) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(cut);
      Utf8Sanitizer s;
      std::string out;
      s.feed(c.in.substr(0, cut), out);
      s.feed(c.in.substr(cut), out);
      s.finish(out);
      EXPECT_EQ(out, c.want);
    }
    Utf8Sanitizer s;
    std::string out;
    for (char ch : c.in) s.feed(std::string_view(&ch, 1), out);
    s.finish(out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Utf8, HoldsBackAnIncompleteSequence) {
  Utf8Sanitizer s;
  std::string out;
  s.feed("ab\xE2\x82", out);
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(s.pending());
  s.feed("\xAC", out);
  EXPECT_EQ(out, "ab\xE2\x82\xAC");
  EXPECT_FALSE(s.pending());
  // A held sequence broken by the next chunk's first byte.
  s.feed("\xF0\x9F", out);
  s.feed("x", out);
  EXPECT_EQ(out, "ab\xE2\x82\xAC" FFFD "x");
  // Feeding nothing changes nothing.
  s.feed("\xC3", out);
  s.feed("", out);
  EXPECT_TRUE(s.pending());
  s.feed("\xA9", out);
  EXPECT_EQ(out, "ab\xE2\x82\xAC" FFFD "x\xC3\xA9");
}

TEST(Utf8, Validates) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("plain ascii text, long enough for the wide path"));
  EXPECT_TRUE(validUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"));
  EXPECT_TRUE(validUtf8("\xED\x9F\xBF\xEE\x80\x80"));  // around the surrogates
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(validUtf8("\xC0\x80"));
  EXPECT_FALSE(validUtf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(validUtf8("abc\xE2\x82"));
  EXPECT_FALSE(validUtf8("\xC3z"));
  EXPECT_FALSE(validUtf8("\x80"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUtf8(c.in), sanitizeWhole(c.in) == c.in);
  }
}

#undef FFFD

}  // namespace
}  // namespace kestrane::net
