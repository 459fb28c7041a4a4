#pragma once
// Media types as Content-Type and Content-Disposition carry them: "type/subtype; name=value".

#include <string>
#include <string_view>

namespace kestrane::net {

// The value before the first ";", lower-cased and trimmed of blanks ("text/html" for
// "Text/HTML; charset=utf-8"); "" for an empty value. The type is not checked for form.
std::string mediaType(std::string_view value);

// The value of the first parameter called name (case-insensitive) of a "type; a=b; c="d""
// value, a quoted string without its quotes and backslash escapes; "" when there is none.
std::string mediaParam(std::string_view value, std::string_view name);

}  // namespace kestrane::net
