#pragma once
// UTF-8 validation and a streaming sanitizer that makes arbitrary bytes fit for WebSocket
// text frames.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::net {

// Whether s is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool validUtf8(std::string_view s);

// How a chunk cut from a byte stream stands as UTF-8.
struct Utf8Scan {
  // No ill-formed sequence; a character cut off by the end of the chunk is not one.
  bool valid = false;
  // When valid: the bytes up to the end of the last whole character. The rest, at most three
  // bytes, starts a character that the next chunk may complete.
  std::size_t complete = 0;
};
Utf8Scan scanUtf8(std::string_view s);

// Copies a byte stream as valid UTF-8, chunk by chunk. Well-formed sequences pass unchanged;
// each maximal subpart of an ill-formed sequence becomes one U+FFFD (the Unicode practice for
// substitution, chapter 3.9). A sequence cut off at the end of a chunk is held back until the
// next feed completes or breaks it.
class Utf8Sanitizer {
 public:
  // Writable bytes that feedInPlace needs in front of its chunk.
  static constexpr std::size_t kHeadroom = 3;

  // Appends the sanitized form of in to out.
  void feed(std::string_view in, std::string& out);
  // As feed, without a copy where it can: the n bytes at data must have kHeadroom writable
  // bytes in front of them. Well-formed text (the usual case) comes back as a view of that
  // storage, with the bytes held back from the last chunk moved in front of it; text that
  // needed a replacement comes back in `scratch`. The view lasts until the storage changes.
  std::string_view feedInPlace(char* data, std::size_t n, std::string& scratch);
  // Ends the stream: a sequence still held back becomes U+FFFD.
  void finish(std::string& out);
  // Whether bytes are being held back.
  bool pending() const { return pendingLen_ != 0; }

 private:
  // Holds back the start of a character cut off by the end of a chunk.
  void hold(const unsigned char* p, std::size_t n);

  unsigned char pendingBytes_[4] = {};
  std::size_t pendingLen_ = 0;
  std::size_t need_ = 0;          // continuation bytes still missing
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next continuation byte
};

}  // namespace kestrane::net
