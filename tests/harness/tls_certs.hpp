#pragma once
// Test certificates made with the openssl command in a temp dir: a CA, server certificates
// with and without an IP SAN, client certificates from the CA and from a stranger CA, a CA
// file that holds no certificate, and a daemon certificate issued by an intermediate CA.

#include <memory>
#include <string>

#include "harness/server_process.hpp"

namespace harness {

struct TlsCerts {
  TempDir dir;
  std::string caCert, caKey;
  // Signed by the CA for IP 127.0.0.1 and DNS "localhost".
  std::string serverCert, serverKey;
  // Signed by the CA for DNS "localhost" only: no IP SAN.
  std::string dnsOnlyCert, dnsOnlyKey;
  // Client certificate (CN "kestrane-client") signed by the CA.
  std::string clientCert, clientKey;
  // A second CA and a client certificate (CN "stranger") signed by it.
  std::string otherCaCert, otherCaKey;
  std::string strangerCert, strangerKey;
  // A file with text and a private-key block but no certificate.
  std::string noCertCa;
  // A two-level PKI apart from the CA above: a root, an intermediate CA that the root
  // signed, and a daemon certificate that the intermediate signed (IP 127.0.0.1, DNS
  // "localhost"), as a file of the leaf alone and as a file of the leaf and the intermediate.
  std::string rootCaCert, intermediateCert;
  std::string chainLeafCert, chainLeafKey, chainLeafWithIntermediate;

  // Makes all of them; nullptr when the openssl command is missing or fails (`why` says).
  static std::unique_ptr<TlsCerts> make(std::string* why = nullptr);
  // One set made on the first call and kept for the whole test program, or nullptr as make.
  static const TlsCerts* shared(std::string* why = nullptr);
};

}  // namespace harness
