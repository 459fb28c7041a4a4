#pragma once
// UTF-8 validation and a streaming sanitizer that makes arbitrary bytes fit for WebSocket
// text frames.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::net {

// Whether s is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool validUtf8(std::string_view s);

// Copies a byte stream as valid UTF-8, chunk by chunk. Well-formed sequences pass unchanged;
// each maximal subpart of an ill-formed sequence becomes one U+FFFD (the Unicode practice for
// substitution, chapter 3.9). A sequence cut off at the end of a chunk is held back until the
// next feed completes or breaks it.
class Utf8Sanitizer {
 public:
  // Appends the sanitized form of in to out.
  void feed(std::string_view in, std::string& out);
  // Ends the stream: a sequence still held back becomes U+FFFD.
  void finish(std::string& out);
  // Whether bytes are being held back.
  bool pending() const { return pendingLen_ != 0; }

 private:
  unsigned char pendingBytes_[4] = {};
  std::size_t pendingLen_ = 0;
  std::size_t need_ = 0;          // continuation bytes still missing
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next continuation byte
};

}  // namespace kestrane::net
