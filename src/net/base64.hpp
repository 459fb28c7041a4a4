#pragma once
// Base64 in the standard and the URL-safe alphabets (RFC 4648 sections 4 and 5), always with
// "=" padding, decoded strictly.

#include <string>
#include <string_view>

#include "net/error.hpp"

namespace kestrane::net {

std::string base64Encode(std::string_view data);
std::string base64UrlEncode(std::string_view data);

// Strict decoding: the length must be a multiple of four, "=" may appear only as the one or
// two last characters, and every other character must be of the alphabet (line breaks and
// blanks included, nothing is skipped). Non-zero bits under the padding are accepted, as
// most decoders do. The error names the offset of the first bad byte.
Result<std::string> base64Decode(std::string_view text);
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace kestrane::net
