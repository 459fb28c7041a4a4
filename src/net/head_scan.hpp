#pragma once
// One pass over a message head that is whole in the buffer, for the plain form nearly every
// message has. Whatever the pass does not take (a body with its own framing, a folded line,
// an Upgrade, a head still arriving, an unusual byte) is left to the full parser, which then
// reads the same bytes from their start; so what the pass takes, it takes exactly as that
// parser would, and everything else behaves as if the pass did not exist.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrane::net {

// Plain pointers and lengths, so that a head's table of fields costs nothing to set up.
struct HeadField {
  const char* nameData;
  const char* valueData;
  std::uint32_t nameSize;
  std::uint32_t valueSize;
  std::string_view name() const { return {nameData, nameSize}; }              // as received
  std::string_view value() const { return {valueData, valueSize}; }           // blanks around it dropped
};

// Largest response head accepted from an upstream, however it is read; the trailer section
// of a chunked body has the same bound.
inline constexpr std::uint32_t kMaxResponseHeadBytes = 1 << 20;

inline constexpr std::size_t kMaxScannedFields = 64;
// Longer heads are rare; they are left to the full parser rather than scanned again after
// every read while they arrive.
inline constexpr std::size_t kMaxScannedHead = 64 * 1024;

struct ScannedRequestHead {
  std::string_view method;
  std::string_view target;
  int versionMinor = 1;  // HTTP/1.x only
  bool keepAlive = true;
  std::size_t size = 0;  // bytes of the head, the blank line included
  std::size_t fieldCount = 0;
  std::array<HeadField, kMaxScannedFields> fields;  // the first fieldCount are set
};

// Takes the request head at the start of `in` when it is complete within kMaxScannedHead
// bytes and of the plain form:
// HTTP/1.0 or 1.1, no body ("Content-Length: 0" at most, no Transfer-Encoding), no Upgrade
// or Proxy-Connection, Connection naming at most one option, at most kMaxScannedFields
// fields, no folded line. False leaves `out` unspecified.
bool scanRequestHead(std::string_view in, ScannedRequestHead& out);

struct ScannedResponseHead {
  int versionMinor = 1;  // HTTP/1.x only
  int status = 0;
  std::string_view reason;
  bool keepAlive = true;  // as far as the head tells: "Connection" and the version
  std::int64_t contentLength = -1;  // -1 when the head gives none
  std::size_t size = 0;
  std::size_t fieldCount = 0;
  std::array<HeadField, kMaxScannedFields> fields;  // the first fieldCount are set
};

// Takes the response head at the start of `in` when it is complete within kMaxScannedHead
// bytes and of the plain form:
// HTTP/1.0 or 1.1, no Transfer-Encoding, Content-Length plain digits if present, and the
// same limits on fields as for requests. The status is not judged: the caller decides what
// a bodiless or interim status means for the body.
bool scanResponseHead(std::string_view in, ScannedResponseHead& out);

}  // namespace kestrane::net
