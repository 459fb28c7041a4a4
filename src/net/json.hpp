#pragma once
// JSON string writing with HTML-safe escaping, and reading of a single JSON string value.

#include <string>
#include <string_view>

#include "net/error.hpp"

namespace kestrane::net {

// Appends s as a quoted JSON string. Escapes '"' and '\' with a backslash, LF/CR/TAB as
// \n \r \t, other bytes below 0x20 and "<", ">", "&" as \u00xx, U+2028/U+2029 as
// \u2028/\u2029, and writes each byte that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Reads a document that holds exactly one JSON string (blanks, tabs and line ends around it
// allowed) and returns its decoded value. Lone surrogate escapes and invalid UTF-8 bytes
// become U+FFFD. Fails on anything else.
Result<std::string> parseJsonString(std::string_view text);

}  // namespace kestrane::net
