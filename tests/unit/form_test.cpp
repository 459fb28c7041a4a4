/*
 * Tables of cases check form reading at three levels: the encoding a content type selects, the
 * field cut out of a multipart body, and the value found when both steps are combined. The
 * multipart bodies are built from part() and kEnd, which share the fixed boundary XyZ, so a lookup
 * finds a field there when it is given that same boundary. A missing field comes back as nullopt
 * from multipartField but as an empty string from formValue.
 */
#include "net/form.hpp"

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

// The type is matched without regard to case, leading space or parameters, but the subtype counts:
// multipart/mixed gives None although it carries a boundary.
TEST(Form, EncodingOfAContentType) {
  struct Case {
    std::string_view in;
    FormEncoding want;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", FormEncoding::UrlEncoded},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", FormEncoding::UrlEncoded},
      {"multipart/form-data; boundary=XyZ", FormEncoding::Multipart},
      {" multipart/form-data", FormEncoding::Multipart},
      {"multipart/mixed; boundary=XyZ", FormEncoding::None},
      {"application/json", FormEncoding::None},
      {"", FormEncoding::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formEncoding(c.in), c.want);
  }
}

// A part with the given head lines and content, and the delimiter line that opens it.
std::string part(std::string_view head, std::string_view content) {
  // The last CRLF belongs to the delimiter that must follow, not to the content, so "v" comes back
  // without it.
  return "--XyZ\r\n" + std::string(head) + "\r\n\r\n" + std::string(content) + "\r\n";
}
const std::string kEnd = "--XyZ--\r\n";

TEST(Form, MultipartField) {
  struct Case {
    std::string name, body;
    std::optional<std::string> want;
  };
  const std::string other = part("Content-Disposition: form-data; name=\"other\"", "x");
  // The content has a line break of its own: a lookup that stopped at the first CRLF would return
  // "v" instead of "v\r\nw".
  const std::string field = part("Content-Disposition: form-data; name=\"f\"", "v\r\nw");
  // Cutting two bytes off `field` removes its closing CRLF, so no delimiter ends the part and the
  // result is nullopt, not a partial value.
  const Case cases[] = {
      {"first part", field + kEnd, "v\r\nw"},
      {"after another", other + field + kEnd, "v\r\nw"},
      {"after a preamble", "preamble\r\n" + other + field + kEnd, "v\r\nw"},
      {"unquoted name, other head lines first",
       part("Content-Type: text/plain\r\ncontent-disposition:form-data; name=f", "v") + kEnd, "v"},
      {"empty content", part("Content-Disposition: form-data; name=f", "") + kEnd, ""},
      {"a file is no field",
       part("Content-Disposition: form-data; name=f; filename=\"a.txt\"", "file") + field + kEnd, "v\r\nw"},
      {"not form-data", part("Content-Disposition: attachment; name=f", "v") + kEnd, std::nullopt},
      {"no disposition", part("Content-Type: text/plain", "v") + kEnd, std::nullopt},
      {"absent", other + kEnd, std::nullopt},
      {"after the closing delimiter", other + kEnd + field + kEnd, std::nullopt},
      {"body ends inside the part", field.substr(0, field.size() - 2), std::nullopt},
      {"no delimiter", "name=f", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(multipartField(c.body, "XyZ", "f"), c.want);
  }
  EXPECT_EQ(multipartField(field + kEnd, "", "f"), std::nullopt) << "an empty boundary";
}

TEST(Form, ValueByContentType) {
  struct Case {
    std::string name, contentType, body, want;
  };
  // URL decoding would turn this content into "v w!", so getting it back unchanged shows that
  // multipart values are not decoded.
  const std::string multipart = part("Content-Disposition: form-data; name=f", "v+w%21") + kEnd;
  const Case cases[] = {
      {"URL-encoded, decoded", "application/x-www-form-urlencoded", "a=1&f=v%2Bw+x", "v+w x"},
      {"URL-encoded, first of two", "application/x-www-form-urlencoded", "f=1&f=2", "1"},
      {"URL-encoded, absent", "application/x-www-form-urlencoded", "a=1", ""},
      {"multipart, taken as it is", "multipart/form-data; boundary=XyZ", multipart, "v+w%21"},
      {"multipart, quoted boundary", "Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"", multipart, "v+w%21"},
      {"multipart, other boundary", "multipart/form-data; boundary=Abc", multipart, ""},
      {"multipart without boundary", "multipart/form-data", multipart, ""},
      {"another type", "text/plain", "f=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formValue(c.contentType, c.body, "f"), c.want);
  }
}

}  // namespace
}  // namespace kestrane::net
