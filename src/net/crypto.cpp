// HMAC-SHA256 with a precomputed keyed state, constant-time comparison and random bytes.

#include "net/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "net/error.hpp"

namespace kestrane::net {
namespace {

constexpr std::size_t kBlockSize = 64;  // SHA-256's block

void check(int ok) {
  // The digest calls fail only when memory runs out.
  if (ok != 1) throw std::bad_alloc();
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdCtx() {
    if (ctx == nullptr) throw std::bad_alloc();
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;
};

// One working context per thread, reused by every sum on it.
EVP_MD_CTX* scratch() {
  thread_local MdCtx c;
  return c.ctx;
}

std::string libraryError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "random source failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Straight from the generator, which takes an int length.
Result<void> generate(std::span<unsigned char> out) {
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error{libraryError()};
    out = out.subspan(n);
  }
  return {};
}

}  // namespace

// The hash states after the key XOR ipad and the key XOR opad blocks (RFC 2104): every MAC
// starts from a copy of them instead of hashing the key again.
struct HmacSha256::State {
  EVP_MD* md = nullptr;
  MdCtx inner;
  MdCtx outer;
  ~State() { EVP_MD_free(md); }
};

HmacSha256::HmacSha256(std::string_view key) : state_(std::make_unique<State>()) {
  state_->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (state_->md == nullptr) throw std::bad_alloc();
  unsigned char block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    unsigned int n = 0;
    check(EVP_Digest(key.data(), key.size(), block, &n, state_->md, nullptr));
  } else {
    std::copy(key.begin(), key.end(), block);
  }
  unsigned char pad[kBlockSize];
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  check(EVP_DigestInit_ex2(state_->inner.ctx, state_->md, nullptr));
  check(EVP_DigestUpdate(state_->inner.ctx, pad, kBlockSize));
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  check(EVP_DigestInit_ex2(state_->outer.ctx, state_->md, nullptr));
  check(EVP_DigestUpdate(state_->outer.ctx, pad, kBlockSize));
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

Sha256Sum HmacSha256::sum(std::initializer_list<std::string_view> parts) const {
  EVP_MD_CTX* c = scratch();
  Sha256Sum innerSum{};
  Sha256Sum out{};
  check(EVP_MD_CTX_copy_ex(c, state_->inner.ctx));
  for (std::string_view p : parts) check(EVP_DigestUpdate(c, p.data(), p.size()));
  check(EVP_DigestFinal_ex(c, innerSum.data(), nullptr));
  check(EVP_MD_CTX_copy_ex(c, state_->outer.ctx));
  check(EVP_DigestUpdate(c, innerSum.data(), innerSum.size()));
  check(EVP_DigestFinal_ex(c, out.data(), nullptr));
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Eight bytes at a time, every byte visited and no branch on the data.
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  if (i < a.size()) diff |= static_cast<std::uint64_t>(CRYPTO_memcmp(a.data() + i, b.data() + i, a.size() - i) != 0);
  return diff == 0;
}

Result<void> randomBytes(std::span<unsigned char> out) {
  // Every request asks for a few dozen bytes; one generator call per thread fills a block
  // that many requests share, which costs a fraction of a call each. Bytes handed out are
  // wiped from the block.
  struct Pool {
    std::array<unsigned char, 4096> bytes;
    std::size_t used = sizeof bytes;
    ~Pool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  };
  // Made at a thread's first call: as a thread-local object of its own, the block would be
  // part of the thread-local area that every thread writes when it starts, one page more
  // for each thread that serves no request.
  thread_local std::unique_ptr<Pool> held;
  if (!held) held = std::make_unique<Pool>();
  Pool& pool = *held;
  if (out.size() > pool.bytes.size() / 4) return generate(out);
  if (pool.bytes.size() - pool.used < out.size()) {
    if (auto r = generate(pool.bytes); !r) return r;
    pool.used = 0;
  }
  std::copy_n(pool.bytes.data() + pool.used, out.size(), out.data());
  OPENSSL_cleanse(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
  return {};
}

Result<void> systemRandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"getrandom: " + errnoText(errno)};
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrane::net
