#pragma once
// How a response's body is delimited (Content-Length, chunked, the connection's end, or no
// body at all) and whether the connection carries another request, decided from the request
// and the head the handler set, before a byte of the head is written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace kestrane::net {

// What the decision needs to know of the request and of where the handler is.
struct FramingInput {
  int status = 200;
  bool head = false;          // a HEAD request: no body goes out, whatever the fields say
  bool http11 = true;         // the request is HTTP/1.1 or later
  bool requestClose = false;  // the client asked for the connection to end
  bool handlerDone = false;   // the handler has returned: `held` is the whole body
  std::size_t held = 0;       // body bytes held back until this decision
  bool canSniff = false;      // body bytes are at hand to guess a type from
};

struct Framing {
  bool statusHasBody = true;  // the status allows a body (not 1xx, 204, 304)
  bool bodyAllowed = true;    // body bytes go out at all
  bool chunked = false;       // the server chunks the body
  std::int64_t length = -1;   // the declared length, -1 when there is none
  bool dropLength = false;    // the handler's Content-Length is no number: it is not sent
  bool addLength = false;     // the server adds "Content-Length: <length>"
  bool addType = false;       // the server adds a Content-Type guessed from the body
  bool addDate = true;        // the handler set no Date
  bool close = false;         // the connection ends after this response
  bool sayClose = false;      // "Connection: close" is added to the head
  bool sayKeepAlive = false;  // "Connection: keep-alive" is added (HTTP/1.0)
  std::vector<std::string> trailers;  // names declared in "Trailer", canonical
};

// Decides the framing from the request and the handler's fields. Into `out`, whose trailer
// list keeps its room from an earlier use.
void decideFraming(const FramingInput& in, const Headers& headers, Framing& out);

}  // namespace kestrane::net
