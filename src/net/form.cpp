// Form bodies: the fields of URL-encoded and multipart/form-data bodies.

#include "net/form.hpp"

#include "net/http.hpp"
#include "net/media_type.hpp"
#include "net/url.hpp"

namespace kestrane::net {

FormEncoding formEncoding(std::string_view contentType) {
  std::string type = mediaType(contentType);
  if (type == "application/x-www-form-urlencoded") return FormEncoding::UrlEncoded;
  if (type == "multipart/form-data") return FormEncoding::Multipart;
  return FormEncoding::None;
}

std::optional<std::string> multipartField(std::string_view body, std::string_view boundary, std::string_view name) {
  if (boundary.empty()) return std::nullopt;
  std::string delim = "--";
  delim.append(boundary);
  std::size_t pos = body.starts_with(delim) ? 0 : body.find("\r\n" + delim);
  if (pos == std::string_view::npos) return std::nullopt;
  pos = body.starts_with(delim) ? delim.size() : pos + 2 + delim.size();
  std::string next = "\r\n" + delim;
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return std::nullopt;  // closing delimiter
    std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t headEnd = rest.find("\r\n\r\n", eol);
    if (headEnd == std::string_view::npos) return std::nullopt;
    std::string_view head = rest.substr(eol + 2, headEnd - eol);
    std::size_t contentStart = headEnd + 4;
    std::size_t contentEnd = rest.find(next, contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;

    std::string_view disposition;
    while (!head.empty()) {
      std::size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 2);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && equalsFold(trimBlanks(line.substr(0, colon)), "Content-Disposition")) {
        disposition = trimBlanks(line.substr(colon + 1));
        break;
      }
    }
    if (mediaType(disposition) == "form-data" && mediaParam(disposition, "name") == name &&
        mediaParam(disposition, "filename").empty()) {
      return std::string(rest.substr(contentStart, contentEnd - contentStart));
    }
    pos += contentEnd + next.size();
  }
}

std::string formValue(std::string_view contentType, std::string_view body, std::string_view name) {
  switch (formEncoding(contentType)) {
    case FormEncoding::UrlEncoded: return queryValue(body, name);
    case FormEncoding::Multipart: return multipartField(body, mediaParam(contentType, "boundary"), name).value_or("");
    case FormEncoding::None: break;
  }
  return {};
}

}  // namespace kestrane::net
