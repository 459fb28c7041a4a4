/*
 * Checks how a Content-Type style value is taken apart: mediaType gives the lower-cased type in
 * front of the parameters, mediaParam the value of one named parameter. Each test feeds a table of
 * inputs through one of the two functions. Rows share no state, and the trace ties a failure to
 * its row.
 */
#include "net/media_type.hpp"

#include <gtest/gtest.h>

namespace kestrane::net {
namespace {

TEST(MediaType, TypeIsLowerCasedWithoutParameters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"text/html", "text/html"},
      {"Text/HTML; charset=UTF-8", "text/html"},
      {" \tmultipart/form-data ;boundary=x", "multipart/form-data"},
      {"", ""},
      {"; a=b", ""},
      {"form-data; name=\"a;b\"", "form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mediaType(c.in), c.want);
  }
}

TEST(MediaType, Parameters) {
  struct Case {
    std::string_view name, in, key, want;
  };
  // Semicolons inside quotes do not separate parameters: cutting "quoted semicolon" at each one
  // would find k=no before the wanted k=yes. An absent parameter and an empty one both give "", so
  // the result cannot tell them apart.
  const Case cases[] = {
      {"plain", "multipart/form-data; boundary=XyZ", "boundary", "XyZ"},
      {"name in any case", "multipart/form-data; BOUNDARY=XyZ", "boundary", "XyZ"},
      {"value keeps its case", "text/plain; charset=UTF-8", "charset", "UTF-8"},
      {"blanks around", "a/b ;  k \t=  v  ; z=1", "k", "v"},
      {"later parameter", "a/b; x=1; k=2", "k", "2"},
      {"first of two", "a/b; k=1; k=2", "k", "1"},
      {"quoted", "a/b; k=\"v w\"", "k", "v w"},
      {"quoted with escapes", "a/b; k=\"a\\\"b\\\\c\"", "k", "a\"b\\c"},
      {"quoted semicolon", "a/b; x=\"1;k=no\"; k=yes", "k", "yes"},
      {"unterminated quote runs to the end", "a/b; k=\"v;w", "k", "v;w"},
      {"empty value", "a/b; k=", "k", ""},
      {"absent", "a/b; x=1", "k", ""},
      {"no parameters", "a/b", "k", ""},
      {"name only", "a/b; k", "k", ""},
      {"prefix of a name", "a/b; kk=1", "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mediaParam(c.in, c.key), c.want);
  }
}

}  // namespace
}  // namespace kestrane::net
