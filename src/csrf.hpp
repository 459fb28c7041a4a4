#pragma once
// Request forgery protection: the persisted auth key, the guard and the token wrapper.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/crypto.hpp"
#include "net/error.hpp"
#include "net/http.hpp"

namespace kestrane {

// Wraps one handler in the guard.
using CSRFFactory = std::function<net::HandlerPtr(net::HandlerPtr)>;

// The key file of a data path: dataPath + "/authKey.dat", joined without normalising.
std::string authKeyPath(const std::string& dataPath);

// Loads dataPath + "/authKey.dat", or makes and stores a new key; ends the process when a
// new key cannot be stored.
std::string newAuthKey(const std::string& dataPath);

// Loads or creates the key, then returns the guard factory.
CSRFFactory newCSRFHandler(const std::string& dataPath);

// Sets "X-CSRF-Token" to the request's masked token, then calls inner.
net::HandlerPtr newCSRFWrapper(net::HandlerPtr inner);

// Name of the token cookie, and of the form field that may carry a masked token.
inline constexpr std::string_view kCSRFCookieName = "kestrane_csrf";
inline constexpr std::string_view kCSRFFieldName = "kestrane_csrf_token";
// Length of a real token in bytes.
inline constexpr std::size_t kTokenBytes = 32;
// Longest token cookie value written or accepted, in characters.
inline constexpr std::size_t kMaxCookieValue = 4096;

// Turns a real token into the token cookie's value and back. The value is the URL-safe
// Base64 of "T|P|M": T the Unix time of writing, P the URL-safe Base64 of the token as a JSON
// string of its standard Base64 plus a line feed, M the HMAC-SHA256 of "name|T|P" under the
// auth key. Nothing is encrypted and no age limit applies.
class CookieCodec {
 public:
  CookieCodec(std::string_view authKey, std::string name);
  ~CookieCodec();
  CookieCodec(const CookieCodec&) = delete;
  CookieCodec& operator=(const CookieCodec&) = delete;

  // The cookie value for token written at unixTime; fails when it would exceed the limit.
  net::Result<std::string> encode(std::string_view token, std::int64_t unixTime) const;
  // The token held by value, or nothing when the value is too long, malformed or its MAC
  // does not verify. The token's length is not checked here.
  std::optional<std::string> decode(std::string_view value) const;

  const std::string& name() const { return name_; }

 private:
  // The MAC under the key, keyed on first use from any thread: until a cookie is made or
  // checked, the crypto library has loaded none of its digest tables.
  const net::HmacSha256& mac() const;

  std::string name_;
  mutable std::string key_;  // wiped once the MAC holds it
  mutable std::once_flag keyed_;
  mutable std::optional<net::HmacSha256> mac_;
};

// The masked form of a real token: standard Base64 of pad followed by pad XOR token, the pad
// being at least as long as the token.
std::string maskToken(std::string_view token, std::string_view pad);
// The same with a fresh random pad.
net::Result<std::string> maskToken(std::string_view token);
// The real token behind a masked one: nothing unless masked is strict standard Base64 of
// exactly 2 * kTokenBytes bytes.
std::optional<std::string> unmaskToken(std::string_view masked);

}  // namespace kestrane
