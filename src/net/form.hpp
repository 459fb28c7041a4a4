#pragma once
// Form bodies: application/x-www-form-urlencoded and multipart/form-data.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane::net {

enum class FormEncoding { None, UrlEncoded, Multipart };

// The form encoding a Content-Type value names, whatever its parameters and case; None for
// any other media type and for an empty value.
FormEncoding formEncoding(std::string_view contentType);

// The content of the first part of a multipart/form-data body that is a field called name
// (RFC 7578; a part with a file name is a file, not a field). Nothing when there is no such
// part before the closing delimiter, the boundary is empty or the body ends first.
std::optional<std::string> multipartField(std::string_view body, std::string_view boundary, std::string_view name);

// The value of the first field called name in a form body sent with contentType: decoded for
// a URL-encoded body, the part's bytes for a multipart one, whose boundary the Content-Type
// gives. "" when there is no such field, and for a body of any other type.
std::string formValue(std::string_view contentType, std::string_view body, std::string_view name);

}  // namespace kestrane::net
