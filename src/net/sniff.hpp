#pragma once
// Content types: sniffed from a body's first bytes (WHATWG MIME Sniffing) and looked up by
// file name extension.

#include <string_view>

namespace kestrane::net {

// The content type of data, judged from its first 512 bytes at most. Never empty: falls back
// to "text/plain; charset=utf-8" for text without binary bytes and to
// "application/octet-stream" for anything else. An empty input counts as text.
std::string_view detectContentType(std::string_view data);

// The content type for a file name extension with its dot (".html"), case-insensitive; ""
// when unknown. A built-in table of common web types comes first, then /etc/mime.types,
// read once on first use; text types from that file get "; charset=utf-8".
std::string_view mimeTypeByExtension(std::string_view ext);

}  // namespace kestrane::net
