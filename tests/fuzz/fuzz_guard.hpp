#pragma once
// The CSRF guard with a fixed auth key, so that seed inputs can carry a token cookie and a
// masked token that pass: the real token is 32 "t", its cookie was written at time 1, and
// "BAQE...BAQ=" (a pad of 32 "p", then the pad XOR the token) is its masked form.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "csrf.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

inline const std::string kAuthKey(32, 'k');
inline const std::string kRealToken(32, 't');

// The guard factory over a key file that holds kAuthKey; the file is gone again once read.
inline kestrane::CSRFFactory fixedKeyGuard() {
  std::string dir = "/tmp/kestrane-fuzz-key-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
  std::string path = dir + "/authKey.dat";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(kAuthKey.data(), 1, kAuthKey.size(), f) != kAuthKey.size() || std::fclose(f) != 0) {
    fail("cannot write the key file");
  }
  auto factory = kestrane::newCSRFHandler(dir);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return factory;
}

// "kestrane_csrf=<value>" for kRealToken.
inline std::string fixedTokenCookie() {
  kestrane::CookieCodec codec(kAuthKey, std::string(kestrane::kCSRFCookieName));
  return std::string(kestrane::kCSRFCookieName) + "=" + *codec.encode(kRealToken, 1);
}

}  // namespace fuzz
