// The TLS client configuration toward the daemon: the client key pair and a CA pool made only
// of the CA file's certificates, loaded once at start-up.

#include "ssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/log.hpp"

namespace kestrane {
namespace {

struct PemBlock {
  std::string type;
  std::string text;  // the whole block, BEGIN and END lines included
};

net::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return net::Error{"open " + path + ": " + net::errnoText(errno)};
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return net::Error{"read " + path + ": " + net::errnoText(err)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return net::Result<std::string>(boost::system::in_place_value, std::move(data));
}

// Every "-----BEGIN T-----" ... "-----END T-----" block in the data, in order.
std::vector<PemBlock> pemBlocks(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<PemBlock> out;
  std::size_t pos = 0;
  for (;;) {
    auto b = data.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    auto typeEnd = data.find("-----", b + kBegin.size());
    if (typeEnd == std::string_view::npos) break;
    std::string type(data.substr(b + kBegin.size(), typeEnd - b - kBegin.size()));
    std::string endLine = "-----END " + type + "-----";
    auto e = data.find(endLine, typeEnd);
    if (e == std::string_view::npos) break;
    out.push_back({type, std::string(data.substr(b, e + endLine.size() - b)) + "\n"});
    pos = e + endLine.size();
  }
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

X509Ptr parseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

KeyPtr parseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

bool isKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || (type.size() > 12 && type.substr(type.size() - 12) == " PRIVATE KEY");
}

std::string skippedText(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) out.append(i ? " " : "").append(types[i]);
  return out + "]";
}

struct KeyPair {
  std::vector<X509Ptr> chain;
  KeyPtr key;
};

net::Result<KeyPair> loadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certData = readFile(certPath);
  if (!certData) return certData.error();
  KeyPair pair;
  std::vector<std::string> skipped;
  for (auto& block : pemBlocks(*certData)) {
    if (block.type != "CERTIFICATE") {
      skipped.push_back(block.type);
      continue;
    }
    auto cert = parseCertificate(block.text);
    ERR_clear_error();
    if (!cert) return net::Error{"x509: malformed certificate"};
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) {
    if (skipped.empty()) return net::Error{"tls: failed to find any PEM data in certificate input"};
    return net::Error{"tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following types: " +
                      skippedText(skipped)};
  }

  auto keyData = readFile(keyPath);
  if (!keyData) return keyData.error();
  skipped.clear();
  for (auto& block : pemBlocks(*keyData)) {
    if (!isKeyType(block.type)) {
      skipped.push_back(block.type);
      continue;
    }
    pair.key = parseKey(block.text);
    ERR_clear_error();
    if (!pair.key) return net::Error{"tls: failed to parse private key"};
    break;
  }
  if (!pair.key) {
    if (skipped.empty()) return net::Error{"tls: failed to find any PEM data in key input"};
    return net::Error{"tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of the following types: " +
                      skippedText(skipped)};
  }
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return net::Error{"tls: private key does not match public key"};
  }
  return pair;
}

}  // namespace

std::shared_ptr<TLSConfig> newTLSConfig(const std::string& caPath, const std::string& certPath,
                                        const std::string& keyPath) {
  // The key pair comes first, so with several files missing the certificate file is named.
  auto pair = loadKeyPair(certPath, keyPath);
  if (!pair) net::fatal(pair.error().text);
  auto caData = readFile(caPath);
  if (!caData) net::fatal(caData.error().text);

  auto config = std::make_shared<TLSConfig>(TLSConfig::tls_client);
  SSL_CTX* ctx = config->native_handle();
  if (SSL_CTX_use_certificate(ctx, pair->chain.front().get()) != 1) net::fatal("tls: cannot use the client certificate");
  for (std::size_t i = 1; i < pair->chain.size(); ++i) {
    // add1 takes its own reference; ours goes with the chain vector.
    SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get());
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1) net::fatal("tls: private key does not match public key");

  // A pool of the CA file's certificates alone: the system's trust store is never loaded.
  // Blocks of other types and certificates that do not parse are skipped; an empty pool is
  // allowed and makes every handshake fail verification.
  X509_STORE* store = X509_STORE_new();
  for (auto& block : pemBlocks(*caData)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = parseCertificate(block.text);
    if (cert) X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
  // Every certificate of the pool is a trust anchor, self-signed or not: a CA file that
  // holds the issuing intermediate of a larger PKI ends the chain there, whether the daemon
  // sends that intermediate or its leaf alone. The exec bridge dials with this context too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

}  // namespace kestrane
