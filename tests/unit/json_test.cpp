/*
 * Checks the writing and reading of single JSON strings, first apart and then against each other.
 * The encoder appends a quoted string to text that may already be there, and the tables compare
 * its output byte by byte. The parser takes a text that holds one string and nothing else but
 * blanks, and gives back either the decoded bytes or an error.
 */
#include "net/json.hpp"

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

std::string encoded(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(Json, EncodesStrings) {
  struct Case {
    std::string_view name, in, want;
  };
  // Inputs with a NUL byte need an explicit length, as a plain literal would end there. The line
  // separator case is split before "b", a hex digit that the escape would otherwise swallow.
  const Case cases[] = {
      {"plain", "abc xyz", R"("abc xyz")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      // \b and \f have short forms in JSON, but are written like the other controls.
      {"other controls", std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"del and slash stay", "\x7f/", "\"\x7f/\""},
      {"valid utf-8 stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"U+2027 stays", "\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      // Each byte of a broken sequence is replaced on its own.
      {"truncated", "\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"at end", "ok\xF0\x9F", R"("ok\ufffd\ufffd")"},
      {"replacement char itself stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.in), c.want);
  }
}

TEST(Json, AppendsToExistingText) {
  std::string out = "{\"name\":";
  appendJsonString(out, "a<b");
  EXPECT_EQ(out, R"({"name":"a\u003cb")");
}

TEST(Json, ReadsOneString) {
  struct Case {
    std::string_view name, in, want;
  };
  // A surrogate pair becomes one character: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1f600, four bytes in UTF-8. A lone half becomes U+FFFD, and an escape after it that is no
  // low half still counts, hence the "A".
  const Case cases[] = {
      {"token payload", "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"\n",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"surrounding blanks", " \t\r\n\"x\" \r\n", "x"},
      {"empty", R"("")", ""},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"nul escape", R"("a\u0000b")", std::string_view("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"high then non-low", R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
      {"raw utf-8", "\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
      {"invalid byte", "\"a\xFFz\"", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseJsonString(c.in);
    // ASSERT, because the value may be read only if parsing succeeded.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Json, RejectsAnythingElse) {
  // Besides other JSON values, this covers text after the closing quote, escapes that are unknown,
  // short or cut off, and raw control characters, which JSON allows only in escaped form.
  const std::string_view cases[] = {
      "",
      "   ",
      "\"open",
      "\"a\"x",
      "\"a\" \"b\"",
      "null",
      "42",
      "[\"a\"]",
      "'a'",
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      "\"a\\",
      "\"tab\there\"",
      "\"line\nbreak\"",
  };
  for (auto in : cases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseJsonString(in));
  }
}

TEST(Json, RoundTrip) {
  // All inputs are valid UTF-8. Broken bytes would not survive the trip, since the encoder
  // replaces them with U+FFFD.
  const std::string_view cases[] = {
      "plain", "<&>", "\"\\", std::string_view("\x00\x1f\n", 3), "\xE2\x80\xA8\xF0\x9F\x98\x80",
  };
  for (auto in : cases) {
    SCOPED_TRACE(in);
    auto back = parseJsonString(encoded(in));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, in);
  }
}

}  // namespace
}  // namespace kestrane::net
