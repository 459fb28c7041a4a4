// Content type detection for responses that name none, and the extension table of the file
// server.
#include "net/sniff.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

namespace kestrane::net {
namespace {

// Finds a media type in two independent ways: from the leading bytes of a body, or from a file
// extension. The byte path walks one constant signature table from top to bottom, and the kind of
// each entry chooses its matcher and whether leading whitespace is skipped. The extension path
// looks up a lower-cased key in a map built at first use and shared from then on. Both hand out
// views, into string literals or into that static map, so a caller has nothing to free.
constexpr std::size_t kSniffLen = 512;

// Whitespace as the sniffing algorithm defines it (WHATWG MIME Sniffing, 3).
bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte that ends an HTML tag name in the patterns below.
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

enum class Kind { Html, Masked, Exact, Mp4, Text };

// Holds only views, so whatever an entry points at must have static storage, as the literals in
// the table do.
struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // Masked only; same length as pat
  bool skipWs;            // Masked only
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Tags must be given in upper case: matchHtml folds the data, not the pattern.
constexpr Sig html(std::string_view tag) { return {Kind::Html, tag, {}, true, kHtml}; }
// A pattern with a zero byte needs the sv suffix. Without it, "\x00\x00\x01\x00" would be measured
// up to its first zero, giving an empty pattern that every input starts with.
constexpr Sig exact(std::string_view pat, std::string_view type) {
  return {Kind::Exact, pat, {}, false, type};
}
// The mask comes before the pattern here, the reverse of the order in Sig.
constexpr Sig masked(std::string_view mask, std::string_view pat, std::string_view type,
                     bool skipWs = false) {
  return {Kind::Masked, pat, mask, skipWs, type};
}

// Order matters: the first match wins, following the order of the standard's tables.
constexpr Sig kSigs[] = {
    html("<!DOCTYPE HTML"), html("<HTML"), html("<HEAD"), html("<SCRIPT"), html("<IFRAME"),
    html("<H1"), html("<DIV"), html("<FONT"), html("<TABLE"), html("<A"), html("<STYLE"),
    html("<TITLE"), html("<B"), html("<BODY"), html("<BR"), html("<P"), html("<!--"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte order marks.
    masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM"sv, "image/bmp"),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video, in the order the standard prescribes.
    masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
           "audio/aiff"),
    masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
           "video/avi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           "audio/wave"),
    {Kind::Mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts: 34 bytes of anything, then "LP" (Embedded OpenType).
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),
    // Archives. RAR follows the signatures of its maker, not the standard's (which are wrong).
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    {Kind::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

// The byte after the tag must end it, which keeps short tags from claiming longer ones: "<br>"
// passes the letters of "<B" but fails on the 'r', and is left for the "<BR" entry.
bool matchHtml(std::string_view data, std::string_view tag) {
  // The extra byte is the one read after the loop; a bare "<html" at the end of the data does not
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto want = static_cast<unsigned char>(tag[i]);
    auto got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is limited to letters because it
    // would also turn '<' (0x3C) into 0x1C.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;  // letters match in either case
    if (got != want) return false;
  }
  return isTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

// Only the data is masked, so the pattern must hold zero wherever the mask does, or it can never
// match. The mask is indexed by the pattern's length and must not be shorter.
bool matchMasked(std::string_view data, const Sig& s) {
  // Ignored positions count too: the UTF-16 marks compare two bytes but need four present.
  if (data.size() < s.pat.size()) return false;
  for (std::size_t i = 0; i < s.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i])) {
      return false;
    }
  }
  return true;
}

// WHATWG MIME Sniffing 6.2.1: an ISO base media "ftyp" box naming an "mp4" brand.
bool matchMp4(std::string_view data) {
  // Twelve bytes cover the box size, "ftyp" and the major brand.
  if (data.size() < 12) return false;
  // Going through unsigned char stops bytes above 0x7F from being sign-extended, and the 32-bit
  // result makes the shift by 24 well defined.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data, which the caller has already cut to 512 bytes; this
  // also keeps every substr below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A size of 00 00 00 18 is 24, so the brands at 8, 16 and 20 are tried. A size of 0 runs no
  // round and fails.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    // Three characters are compared, so "mp41" and "mp42" both count.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// that pass. Bytes from 0x80 up pass without any check of their encoding, and empty data counts as
// text.
bool looksLikeText(std::string_view data) {
  for (char ch : data) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

using TypeMap = std::unordered_map<std::string, std::string>;

// Common web types; these win over whatever the system's table says.
TypeMap builtinTypes() {
  // Keys are lower case and start with the dot, since lookups fold case but add no dot.
  return {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
}

// Adds the entries of a mime.types file ("type ext ext ..." per line, "#" comments) that the
// table does not have yet.
void addSystemTypes(TypeMap& types, const char* file) {
  // If the file cannot be opened, the first getline fails and the table stays as it was.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // Blank and comment-only lines end here.
    if (!(fields >> type)) continue;
    // "text/csv" is stored as "text/csv; charset=utf-8", in line with the built-in text types.
    if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
      type += "; charset=utf-8";
    }
    while (fields >> ext) types.try_emplace("." + lower(ext), type);
  }
}

const TypeMap& typeTable() {
  // Built once, thread-safe by the rules of static initialisation, read-only afterwards.
  static const TypeMap table = [] {
    // The built-in entries must go in first, because addSystemTypes never replaces a key.
    TypeMap t = builtinTypes();
    addSystemTypes(t, "/etc/mime.types");
    return t;
  }();
  return table;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWs(static_cast<unsigned char>(data[firstNonWs]))) ++firstNonWs;
  // Empty or all-whitespace input leaves this empty and ends up as text/plain through the last
  // entry.
  const std::string_view trimmed = data.substr(firstNonWs);
  for (const Sig& s : kSigs) {
    switch (s.kind) {
      case Kind::Html:
        if (matchHtml(trimmed, s.pat)) return s.type;
        break;
      case Kind::Masked:
        if (matchMasked(s.skipWs ? trimmed : data, s)) return s.type;
        break;
      case Kind::Exact:
        // Compared from the very first byte: a space before "%PDF-" prevents this match.
        if (data.starts_with(s.pat)) return s.type;
        break;
      case Kind::Mp4:
        if (matchMp4(data)) return s.type;
        break;
      case Kind::Text:
        // Skipping whitespace cannot change this result, as looksLikeText accepts every byte isWs
        // does.
        if (looksLikeText(trimmed)) return s.type;
        break;
    }
  }
  return "application/octet-stream";
}

// Expects the dot: ".JPG" gives "image/jpeg", while "JPG" finds nothing. An empty view means the
// type is unknown.
std::string_view mimeTypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const TypeMap& table = typeTable();
  auto it = table.find(lower(ext));
  if (it == table.end()) return {};
  return it->second;
}

}  // namespace kestrane::net
