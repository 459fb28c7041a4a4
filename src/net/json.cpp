// JSON string codec: the HTML-safe encoder of the settings document and the reader of one
// string value.
#include "net/json.hpp"

#include <array>
#include <cstdint>

namespace kestrane::net {
namespace {

// A std::string converts to Error as well (aggregate), so successes are built explicitly.
Result<std::string> ok(std::string s) { return Result<std::string>(boost::system::in_place_value, std::move(s)); }

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out unchanged: printable ASCII except '"', '\', '<', '>', '&' (DEL stays).
constexpr std::array<bool, 128> kSafe = [] {
  // Starts all false, so control characters below 0x20 stay out and take the escape path.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Length of the valid UTF-8 sequence at s[i] (2..4), or 0 when the bytes there are not one.
std::size_t validSequence(std::string_view s, std::size_t i) {
  // Reads without a bounds check; cont tests k against left first. i itself must be inside s.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to 0, as do stray
  // continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would encode a code point under U+0800, which belongs in two bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  // A second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // A second byte below 90 would be an overlong form of a code point under U+10000.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // A second byte above 8F would pass U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Checks nothing: the caller keeps surrogates and values past U+10FFFF out. U+20AC becomes E2 82
// AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// U+FFFD in raw UTF-8, for decoded text; the encoder writes it as an escape instead.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" at s[i]; -1 when they are not there.
long readHex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  // Four digits give at most 0xFFFF, so -1 cannot be mistaken for a value.
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Unchanged bytes are not copied one by one: the run from start to i waits until an escape or the
// end, then goes out in one append. Each branch that writes an escape must flush that run first
// and move start past the replaced bytes, or text would be lost or doubled.
void appendJsonString(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    // A bad byte is replaced alone and the scan resumes at the next, so a sequence cut off after
    // E2 82 gives two replacements.
    std::size_t n = validSequence(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they never go out raw.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Only the last byte, A8 or A9, tells the two apart, and n == 3 ensures that it is there.
      out.append(s.data() + start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Accepts exactly one string with optional whitespace around it. Syntax errors fail the whole
// call, while invalid UTF-8 and unpaired surrogates become U+FFFD and reading goes on.
Result<std::string> parseJsonString(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i == text.size()) return Error{"unexpected end of JSON input"};
  if (text[i] != '"') return Error{"JSON value is not a string"};
  ++i;
  std::string out;
  // Tells a loop ended by the closing quote from one that ran out of text.
  bool closed = false;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      closed = true;
      ++i;
      break;
    }
    if (c < 0x20) return Error{"invalid character in JSON string"};
    if (c < 0x80 && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = validSequence(text, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    // A backslash escape (RFC 8259 section 7).
    if (i + 1 >= text.size()) return Error{"unexpected end of JSON input"};
    const char e = text[i + 1];
    // Steps past the backslash and the letter, so for 'u' i is at the first hex digit.
    i += 2;
    switch (e) {
      // Here continue goes on with the outer loop; only 'u' leaves the switch for the code below.
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: return Error{"invalid escape in JSON string"};
    }
    long cp = readHex4(text, i);
    if (cp < 0) return Error{"invalid \\u escape in JSON string"};
    i += 4;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate counts only when a low one follows; alone it is U+FFFD.
      long low = (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u')
                     ? readHex4(text, i + 2)
                     : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(out, static_cast<std::uint32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
        // Skips the second escape whole, its backslash, 'u' and four digits.
        i += 6;
        continue;
      }
      out += kReplacement;
      continue;
    }
    // A low surrogate reaches this point only without a high one before it, since a pair is
    // consumed above.
    if (cp >= 0xDC00 && cp < 0xE000) {
      out += kReplacement;
      continue;
    }
    appendUtf8(out, static_cast<std::uint32_t>(cp));
  }
  if (!closed) return Error{"unexpected end of JSON input"};
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  // Anything but whitespace after the closing quote fails the call, even when the string itself
  // was read.
  if (i != text.size()) return Error{"invalid character after top-level JSON value"};
  return ok(std::move(out));
}

}  // namespace kestrane::net
