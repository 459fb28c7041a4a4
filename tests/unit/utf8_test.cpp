/*
 * Tests a streaming UTF-8 sanitizer, a validator and a scan for cut-off endings, against one
 * shared table of inputs and against each other. The table rows are fed whole, cut in two and byte
 * by byte, and the validator's verdict must match whether the sanitizer left the text unchanged.
 * Random text from fixed seeds carries the same comparison to lengths and offsets the table does
 * not reach. The sanitizer keeps state between feeds, so independent runs take a fresh one, and
 * finish comes after the last feed.
 */
#include "net/utf8.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

using namespace std::string_view_literals;

// A macro, not a constant, because only adjacent string literals are joined by the compiler.
#define FFFD "\xEF\xBF\xBD"  // U+FFFD

std::string sanitizeWhole(std::string_view in) {
  Utf8Sanitizer s;
  std::string out;
  // feed may hold back a character cut off at the end; finish settles it, which turns the tail F0
  // 9F 98 into one U+FFFD.
  s.feed(in, out);
  s.finish(out);
  return out;
}

struct Case {
  // A view made from a plain literal stops at the first NUL, so a row that contains one needs the
  // sv suffix.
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
    // The bound is inclusive, so an empty first piece and an empty second piece are both tried,
    // and the empty row still runs once.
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
    // The view covers only the loop variable, so bytes held for the next call have to be stored in
    // the sanitizer itself.
    for (char ch : c.in) s.feed(std::string_view(&ch, 1), out);
    s.finish(out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Utf8, HoldsBackAnIncompleteSequence) {
  Utf8Sanitizer s;
  std::string out;
  // E2 announces three bytes and only two are here, so just "ab" may come out.
  s.feed("ab\xE2\x82", out);
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(s.pending());
  s.feed("\xAC", out);
  EXPECT_EQ(out, "ab\xE2\x82\xAC");
  EXPECT_FALSE(s.pending());
  // A held sequence broken by the next chunk's first byte.
  s.feed("\xF0\x9F", out);
  // F0 9F could still have become a character, so the two held bytes count as one maximal subpart
  // and give one U+FFFD, not two.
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
    // Any replacement changes the text, so equality means nothing was ill-formed. A U+FFFD already
    // in the input passes through and still compares equal.
    EXPECT_EQ(validUtf8(c.in), sanitizeWhole(c.in) == c.in);
  }
}

TEST(Utf8, ScanFindsTheCharacterCutOffAtTheEnd) {
  struct ScanCase {
    std::string_view name, in;
    bool valid;
    // Bytes before the cut-off character, or the full length when nothing is cut off. The long row
    // has 36 ASCII bytes and then F0 9F, so 36 of its 38 bytes are complete.
    std::size_t complete;
  };
  const ScanCase cases[] = {
      {"empty", "", true, 0},
      {"whole", "ab\xC3\xA9", true, 4},
      {"two-byte lead at the end", "ab\xC3", true, 2},
      {"three-byte, one missing", "ab\xE2\x82", true, 2},
      {"four-byte, one missing", "\xF0\x9F\x98", true, 0},
      {"lone continuation at the end", "ab\x80", false, 0},
      {"cut-off start that can never be whole", "ab\xE0\x80", false, 0},
      {"invalid lead at the end", "ab\xFF", false, 0},
      {"ill-formed before a good tail", "\xC0\xAF" "ab\xC3", false, 0},
      // Long enough for the wide path, with the cut in its padded last block.
      {"long, cut off", "0123456789abcdef0123456789abcdef0123\xF0\x9F", true, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Scan scan = scanUtf8(c.in);
    EXPECT_EQ(scan.valid, c.valid);
    // Ill-formed input promises nothing about complete, so the zeros in those rows are not
    // compared.
    if (c.valid) {
      EXPECT_EQ(scan.complete, c.complete);
    }
  }
}

// Text of every length class with ill-formed bytes dropped in at random places, so that
// errors fall at every offset of a 32-byte block and across block edges.
std::string randomText(std::mt19937& rng, std::size_t pieces, bool withErrors) {
  static constexpr std::string_view kGood[] = {"a", "hello ", "\r\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                               "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80", "\xF0\x90\x80\x80"};
  // Two bad pieces in a row can form a good character: E2 82 followed by 80 is U+2080. Callers
  // therefore can't assume that text made with errors is ill-formed.
  static constexpr std::string_view kBad[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                                              "\xE2\x82", "\xF0\x9F\x98", "\xC3", "\xE0\x9F\xBF", "\xF5\x80"};
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (withErrors && rng() % 16 == 0) {
      s += kBad[rng() % std::size(kBad)];
    } else {
      s += kGood[rng() % std::size(kGood)];
    }
  }
  return s;
}

TEST(Utf8, WidePathAgreesWithTheSanitizer) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s = randomText(rng, 1 + rng() % 80, i % 2 == 0);
    SCOPED_TRACE(i);
    // The sanitizer serves as the reference, since the random text has no expected answer of its
    // own.
    EXPECT_EQ(validUtf8(s), sanitizeWhole(s) == s);
  }
}

// feedInPlace over a stream cut into random chunks gives what feed gives for it whole.
TEST(Utf8, FeedInPlaceMatchesFeed) {
  std::mt19937 rng(11);
  std::vector<std::string> streams;
  for (const auto& c : kCases) streams.emplace_back(c.in);
  for (int i = 0; i < 400; ++i) streams.push_back(randomText(rng, 1 + rng() % 300, i % 3 == 0));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& in = streams[i];
    Utf8Sanitizer s;
    std::string out, scratch;
    // feedInPlace needs kHeadroom bytes in front of the data. The rest holds the largest chunk,
    // which is at most the whole stream.
    std::vector<char> buf(Utf8Sanitizer::kHeadroom + in.size() + 1);
    for (std::size_t at = 0; at < in.size();) {
      std::size_t n = std::min<std::size_t>(in.size() - at, 1 + rng() % 70);
      char* data = buf.data() + Utf8Sanitizer::kHeadroom;
      std::copy_n(in.data() + at, n, data);
      std::string_view text = s.feedInPlace(data, n, scratch);
      // Each chunk's output must be well-formed alone, so a character split between chunks can't
      // leak out in halves.
      EXPECT_TRUE(validUtf8(text));
      // Copied out at once, because the next pass overwrites buf and may reuse scratch.
      out += text;
      at += n;
    }
    s.finish(out);
    EXPECT_EQ(out, sanitizeWhole(in));
  }
}

#undef FFFD

}  // namespace
}  // namespace kestrane::net
