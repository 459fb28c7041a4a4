// The framing decision: how the body is delimited and whether the connection is kept, from
// the request and the handler's fields alone.

#include <gtest/gtest.h>

#include <string_view>

#include "net/framing.hpp"

namespace net = kestrane::net;

namespace {

struct Case {
  std::string_view name;
  net::FramingInput in;
  std::string_view field;  // one field the handler set, "Name: value", or ""
  bool chunked;
  // -1 means no length is known. A length the handler set is reported here too, with addLength
  // false because its field is already there.
  long long length;
  bool addLength;
  bool close;
  // Stays false where the close needs no new field: the handler has already written one, or
  // HTTP/1.0 closes by default.
  bool sayClose;
  bool sayKeepAlive;
};

// Sets the five inputs the table varies; requestClose and canSniff keep their defaults, and the
// tests that need them set them afterwards.
net::FramingInput input(int status, bool head, bool http11, bool handlerDone, std::size_t held) {
  net::FramingInput in;
  in.status = status;
  in.head = head;
  in.http11 = http11;
  in.handlerDone = handlerDone;
  in.held = held;
  return in;
}

// The same short body shows the version's effect: five held bytes get a length of 5 either way,
// but HTTP/1.0 must also be told that the connection stays. With the body unfinished and no
// length, HTTP/1.1 turns to chunks and HTTP/1.0 to closing.
TEST(Framing, DecidesDelimitingAndKeepAlive) {
  const Case cases[] = {
      {"short body held whole", input(200, false, true, true, 5), "", false, 5, true, false, false, false},
      {"body still coming", input(200, false, true, false, 3000), "", true, -1, false, false, false, false},
      {"handler's length", input(200, false, true, false, 0), "Content-Length: 6000", false, 6000, false, false,
       false, false},
      {"HTTP/1.0 body still coming ends with the connection", input(200, false, false, false, 3000), "", false, -1,
       false, true, false, false},
      {"HTTP/1.0 short body keeps the connection", input(200, false, false, true, 5), "", false, 5, true, false,
       false, true},
      // The handler frames the body itself; the connection stays.
      {"handler's transfer coding", input(200, false, true, false, 0), "Transfer-Encoding: gzip", false, -1, false,
       false, false, false},
      {"trailers make it chunked", input(200, false, true, true, 4), "Trailer: x-sum", true, -1, false, false, false,
       false},
      {"no body for 204", input(204, false, true, true, 0), "", false, -1, false, false, false, false},
      {"HEAD with nothing held says no length", input(200, true, true, true, 0), "", false, -1, false, false, false,
       false},
      {"HTTP/1.0 HEAD without a length", input(200, true, false, true, 0), "", false, -1, false, true, false, false},
      {"handler asks to close", input(200, false, true, true, 2), "Connection: close", false, 2, true, true, false,
       false},
      {"invalid length is dropped", input(200, false, true, true, 2), "Content-Length: 1x", false, 2, true, false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h;
    if (!c.field.empty()) {
      auto colon = c.field.find(':');
      // Skips the colon and the one space after it: in "Content-Length: 6000" the colon is at 14
      // and the value starts at 16.
      h.add(c.field.substr(0, colon), c.field.substr(colon + 2));
    }
    net::Framing f;
    net::decideFraming(c.in, h, f);
    EXPECT_EQ(f.chunked, c.chunked);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.addLength, c.addLength);
    EXPECT_EQ(f.close, c.close);
    EXPECT_EQ(f.sayClose, c.sayClose);
    EXPECT_EQ(f.sayKeepAlive, c.sayKeepAlive);
    // The malformed length is the one row where the handler's field must go; the two held bytes
    // then supply the length 2.
    EXPECT_EQ(f.dropLength, c.field == "Content-Length: 1x");
  }
}

TEST(Framing, RequestCloseIsAnsweredWithCloseOnHttp11Only) {
  auto in = input(200, false, true, true, 1);
  in.requestClose = true;
  net::Framing f;
  net::decideFraming(in, net::Headers(), f);
  EXPECT_TRUE(f.close);
  EXPECT_TRUE(f.sayClose);
  in.http11 = false;
  // The same `f` is decided again, so sayClose has to be cleared here, not just left unset.
  net::decideFraming(in, net::Headers(), f);
  EXPECT_TRUE(f.close);
  EXPECT_FALSE(f.sayClose);
}

TEST(Framing, TrailerNamesAndTypeGuess) {
  net::Headers h;
  // The empty element between the commas must vanish, and both names must come out in canonical
  // case, leaving two trailers from three elements.
  h.add("Trailer", "x-sum, , Grpc-status");
  net::FramingInput in = input(200, false, true, false, 0);
  // The type guess needs this permission; with it and no Content-Type set, addType comes out true.
  in.canSniff = true;
  net::Framing f;
  net::decideFraming(in, h, f);
  ASSERT_EQ(f.trailers.size(), 2u);
  EXPECT_EQ(f.trailers[0], "X-Sum");
  EXPECT_EQ(f.trailers[1], "Grpc-Status");
  EXPECT_TRUE(f.addType);
  // A set type, or an encoding that makes the bytes something else, is not second-guessed.
  h.add("Content-Encoding", "gzip");
  net::decideFraming(in, h, f);
  EXPECT_FALSE(f.addType);
  EXPECT_EQ(f.trailers.size(), 2u);  // decided afresh, not appended to
}

}  // namespace
