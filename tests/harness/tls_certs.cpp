// Test certificates made with the openssl command: EC P-256 keys, valid for a few days.

#include "harness/tls_certs.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace harness {
namespace {

// Creates test CAs and certificates by running openssl through the shell, with the exit status
// alone deciding success. TlsCerts::make works from the top of each chain down, because makeLeaf
// reads the issuer's .pem and .key from disk. The first command that fails ends it with a null
// result and leaves its command line in why. A key, its certificate and the helper files share one
// base path and differ in their endings. shared keeps one such set for the whole program.
bool run(const std::string& cmd, std::string* why) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  if (rc == 0) return true;
  if (why != nullptr) *why = "command failed: " + cmd;
  return false;
}

// Keeps the shell from splitting or expanding s, which must not contain a single quote itself.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Random, so that certificates from one issuer get different serial numbers. The two draws are
// joined as hex text: 0x1a2b and 0x3c4d give "0x1a2b3c4d".
std::string serial() {
  std::random_device rd;
  std::ostringstream ss;
  ss << "0x" << std::hex << rd() << rd();
  return ss.str();
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// -nodes writes the key unencrypted; otherwise openssl would ask for a passphrase.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A self-signed CA certificate and its key.
bool makeCa(const std::string& base, const std::string& cn, std::string* why) {
  return run("openssl req -x509 " + std::string(kNewKey) + " -keyout " + quote(base + ".key") + " -out " +
                 quote(base + ".pem") + " -days 3 -subj " + quote("/CN=" + cn) +
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
             why);
}

// A leaf certificate signed by the CA at caBase, with the given extensions.
bool makeLeaf(const std::string& base, const std::string& caBase, const std::string& cn,
              const std::string& extensions, std::string* why) {
  std::string ext = base + ".ext";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << extensions;
  // The first command makes the key and the request, the second signs it. The extensions are given
  // when signing, since openssl does not copy them from a request by default.
  return run("openssl req " + std::string(kNewKey) + " -keyout " + quote(base + ".key") + " -out " +
                 quote(base + ".csr") + " -subj " + quote("/CN=" + cn),
             why) &&
         run("openssl x509 -req -in " + quote(base + ".csr") + " -CA " + quote(caBase + ".pem") + " -CAkey " +
                 quote(caBase + ".key") + " -set_serial " + serial() + " -days 3 -out " + quote(base + ".pem") +
                 " -extfile " + quote(ext),
             why);
}

}  // namespace

std::unique_ptr<TlsCerts> TlsCerts::make(std::string* why) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) {
    if (why != nullptr) *why = "the openssl command is not available";
    return nullptr;
  }
  auto c = std::make_unique<TlsCerts>();
  std::string d = c->dir.path();
  const std::string serverExt =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  const std::string clientExt =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
  if (!makeCa(d + "/ca", "kestrane-test-ca", why)) return nullptr;
  if (!makeCa(d + "/other-ca", "stranger-ca", why)) return nullptr;
  if (!makeLeaf(d + "/server", d + "/ca", "daemon",
                serverExt + "subjectAltName=IP:127.0.0.1,DNS:localhost\n", why)) {
    return nullptr;
  }
  if (!makeLeaf(d + "/dns-only", d + "/ca", "localhost", serverExt + "subjectAltName=DNS:localhost\n", why)) {
    return nullptr;
  }
  if (!makeLeaf(d + "/client", d + "/ca", "kestrane-client", clientExt, why)) return nullptr;
  // Has the same extensions as the client certificate, so a server that trusts only the first CA
  // must refuse it because of its issuer.
  if (!makeLeaf(d + "/stranger", d + "/other-ca", "stranger", clientExt, why)) return nullptr;

  // The intermediate may sign leaves only.
  const std::string intermediateExt =
      "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n";
  if (!makeCa(d + "/root-ca", "kestrane-test-root", why)) return nullptr;
  // makeLeaf serves here too: the extension text is what makes the result a CA. It must exist
  // before chain-leaf, which is signed with its key.
  if (!makeLeaf(d + "/intermediate", d + "/root-ca", "kestrane-test-intermediate", intermediateExt, why)) {
    return nullptr;
  }
  if (!makeLeaf(d + "/chain-leaf", d + "/intermediate", "daemon",
                serverExt + "subjectAltName=IP:127.0.0.1,DNS:localhost\n", why)) {
    return nullptr;
  }

  c->caCert = d + "/ca.pem";
  c->caKey = d + "/ca.key";
  c->serverCert = d + "/server.pem";
  c->serverKey = d + "/server.key";
  c->dnsOnlyCert = d + "/dns-only.pem";
  c->dnsOnlyKey = d + "/dns-only.key";
  c->clientCert = d + "/client.pem";
  c->clientKey = d + "/client.key";
  c->otherCaCert = d + "/other-ca.pem";
  c->otherCaKey = d + "/other-ca.key";
  c->strangerCert = d + "/stranger.pem";
  c->strangerKey = d + "/stranger.key";
  c->rootCaCert = d + "/root-ca.pem";
  c->intermediateCert = d + "/intermediate.pem";
  c->chainLeafCert = d + "/chain-leaf.pem";
  c->chainLeafKey = d + "/chain-leaf.key";
  c->chainLeafWithIntermediate = d + "/chain-leaf-full.pem";
  // The leaf comes first, followed by its issuer, which is the order TLS expects in a chain file.
  c->dir.write("chain-leaf-full.pem", readText(c->chainLeafCert) + readText(c->intermediateCert));
  c->noCertCa = d + "/no-cert-ca.pem";
  // The file does contain a PEM block, but a private key, so a loader that looks for certificates
  // finds none.
  c->dir.write("no-cert-ca.pem", "not a certificate\n" + readText(c->clientKey));
  return c;
}

// failure is declared first because make writes to it while certs is being initialised. A failed
// attempt is not repeated; later calls return null with the same reason. The directory is removed
// when the program exits.
const TlsCerts* TlsCerts::shared(std::string* why) {
  static std::string failure;
  static const std::unique_ptr<TlsCerts> certs = make(&failure);
  if (!certs && why != nullptr) *why = failure;
  return certs.get();
}

}  // namespace harness
