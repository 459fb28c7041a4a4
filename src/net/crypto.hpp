#pragma once
// Cryptographic primitives over OpenSSL: keyed HMAC-SHA256, constant-time comparison and the
// operating system's strong random source.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "net/error.hpp"

namespace kestrane::net {

using Sha256Sum = std::array<unsigned char, 32>;

// HMAC-SHA256 under one fixed key. The keyed state is computed once at construction; each sum
// starts from a copy of it, so concurrent calls on one object are safe. A key longer than the
// hash block is hashed first (RFC 2104 section 2); an empty key is valid.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The MAC of the concatenation of parts.
  Sha256Sum sum(std::initializer_list<std::string_view> parts) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when a and b have the same length and the same bytes; the time taken depends on the
// length only, never on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Fills out from the strong random source (OpenSSL's DRBG, seeded by the operating system);
// safe to call from many threads at once. Small requests are served from a per-thread block
// drawn in one call. The error carries the library's reason.
Result<void> randomBytes(std::span<unsigned char> out);

// Fills out straight from the operating system's strong random source (getrandom(2), which
// waits until the system's pool has been seeded), loading nothing of the crypto library: for
// a secret made once at start-up. The error carries the system's reason.
Result<void> systemRandomBytes(std::span<unsigned char> out);

}  // namespace kestrane::net
