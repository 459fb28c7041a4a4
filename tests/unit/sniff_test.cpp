/*
 * Checks two ways of choosing a content type: detectContentType judges the leading bytes of the
 * data, mimeTypeByExtension looks only at a file extension. The first has an answer for each input
 * here, falling back to plain text or binary when no signature matches, while the second gives an
 * empty string for an extension it does not know. Tables cover the signatures and extensions, and
 * a separate test pins down how far into the data the detection looks.
 */
#include "net/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

using namespace std::string_view_literals;

// Also the fallback for data with no known signature and no binary byte, which includes empty data
// and near misses such as "<abbr>".
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// The fallback when no signature matches and a binary byte such as 0x01 or NUL turns up; escape
// (0x1b) does not count as one. A signature goes first: the PNG row holds NULs and is still
// image/png.
constexpr std::string_view kBinary = "application/octet-stream";

TEST(Sniff, DetectsContentType) {
  struct Case {
    std::string_view name, data, want;
  };
  // Rows with NUL bytes need the sv suffix or an explicit length, since a view made from a plain
  // literal ends at the first NUL. Some literals are split because a hex escape takes in every hex
  // digit after it: "\x00asm" in one piece would start with 0x0a. The mp4 rows open with a
  // big-endian box size: 0x14 is 20 bytes, just enough to hold the compatible brand at offset 16,
  // while 0x40 claims 64 bytes where only 16 are given.
  const Case cases[] = {
      {"empty", "", kText},
      {"settings document", "{\"swarm\":false,\"hiddenLabels\":null,\"registries\":null}\n", kText},
      {"binary", "\x01\x02\x03"sv, kBinary},
      {"nul byte", "ab\x00"sv "cd"sv, kBinary},
      {"escape byte allowed in text", "\x1b[0m"sv, kText},

      {"doctype", "<!DOCTYPE HTML><html>", kHtml},
      {"doctype lower case", "<!doctype html>", kHtml},
      {"leading whitespace", " \t\r\n\x0c<html>", kHtml},
      {"tag with attribute", "<div class=x>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"anchor", "<a href=x>", kHtml},
      {"bold", "<b>bold</b>", kHtml},
      {"paragraph", "<P>", kHtml},
      // The tag must end in a blank or ">": "<abbr" is not "<a", "<p/>" is not "<p".
      {"not a tag end", "<abbr>", kText},
      {"slash is no tag end", "<p/>", kText},
      {"tag at end of data", "<html", kText},
      {"unknown tag", "<span>", kText},

      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n<?xml", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf needs no leading space", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

      {"utf-16be bom", "\xFE\xFFh\x00i"sv, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},

      {"ico", "\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00"sv, "image/x-icon"},
      {"bmp", "BM\x8a\x00"sv, "image/bmp"},
      {"gif87", "GIF87a", "image/gif"},
      {"gif89", "GIF89a\x01\x00"sv, "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"sv, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},

      {"basic audio", ".snd\x00\x00\x00\x18"sv, "audio/basic"},
      {"aiff", "FORM\x00\x00\x00\x00" "AIFFCOMM"sv, "audio/aiff"},
      {"mp3", "ID3\x03\x00"sv, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"sv, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"sv, "audio/midi"},
      {"avi", "RIFF\x00\x00\x00\x00" "AVI LIST"sv, "video/avi"},
      {"wav", "RIFF\x24\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"sv, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x14" "ftypXXXX\x00\x00\x00\x00mp41"sv, "video/mp4"},
      // The major brand's version is skipped, even when it reads "mp4".
      {"mp4 brand only in version", "\x00\x00\x00\x10" "ftypXXXXmp4 "sv, kBinary},
      {"mp4 box longer than data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"sv, kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x01"sv, "video/webm"},

      {"eot", std::string_view("\x01\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x00LP\x00",
                               37),
       "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0f"sv, "font/ttf"},
      {"otf", "OTTO\x00\x0a"sv, "font/otf"},
      {"collection", "ttcf\x00\x01"sv, "font/collection"},
      {"woff", "wOFF\x00\x01"sv, "font/woff"},
      {"woff2", "wOF2\x00\x01"sv, "font/woff2"},

      {"gzip", "\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"sv, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xcf"sv, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"sv, "application/wasm"},
  };
  for (const auto& c : cases) {
    // Traces the name, not the data, because many rows hold NULs and other unprintable bytes.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectContentType(c.data), c.want);
  }
}

TEST(Sniff, LooksAtFirst512BytesOnly) {
  std::string data(512, 'a');
  data += '\x01';
  EXPECT_EQ(detectContentType(data), kText);
  // Index 511 is the last byte looked at, so the same 0x01 that went unseen at index 512 now makes
  // the data binary.
  data[511] = '\x01';
  EXPECT_EQ(detectContentType(data), kBinary);
  // Leading whitespace counts against the window too.
  std::string padded(510, ' ');
  padded += "<p>";
  EXPECT_EQ(detectContentType(padded), kText);  // "<p" fits, its terminator does not
  // One blank fewer moves ">" from index 512 to 511, the last place inside the window, so the tag
  // is complete and counts as HTML.
  padded.erase(0, 1);
  EXPECT_EQ(detectContentType(padded), kHtml);
}

TEST(Sniff, MimeTypeByExtension) {
  struct Case {
    std::string_view ext, want;
  };
  // Case is ignored, as .HTM and .PNG show, but the leading dot is required. An empty result means
  // the extension is unknown; no default type is put in its place, unlike the content detection
  // above.
  const Case cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTM", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".PNG", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {"", ""},
      {".", ""},
      {".no-such-extension-here", ""},
      {"html", ""},  // the dot belongs to the extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(mimeTypeByExtension(c.ext), c.want);
  }
}

}  // namespace
}  // namespace kestrane::net
