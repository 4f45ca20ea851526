/*
 * Builds a throwaway certificate chain with OpenSSL and leaves it on disk as PEM files. The first
 * call to test_cert_files() makes two P-256 keys, self-signs a root with one, has that root sign a
 * server certificate for the other, and writes both certificates and the server's key into a fresh
 * folder under /tmp. The root's private key stays in memory and is freed when make_files()
 * returns. Later calls hand back the same paths.
 */
#include "support/fake_server/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zarvo::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey make_key() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// The context gives the extension code both certificates: "hash" is computed from cert's public
// key and "keyid" is read from issuer, so the key must be set before this runs. X509_add_ext
// stores a copy, which is why ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now until 30 days (2,592,000 seconds) after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, and the caller must pass its own key as
  // issuer_key.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid:always" is taken from this identifier and fails if the
    // issuer lacks one.
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,"
            // Hosts that documents name by absolute address (pack files, file
            // CDNs); the endpoints file's connect-to map sends them here.
            "DNS:cdn.modrinth.com,DNS:github.com,DNS:raw.githubusercontent.com,DNS:gitlab.com,"
            "DNS:edge.forgecdn.net,DNS:mediafilez.forgecdn.net");
    add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field set above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so a failed write does not leak the handle.
  std::fclose(f);
  check(ok, "write PEM");
}

TestCertFiles make_files() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/zarvo-test-ca-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temporary folder");
  TestCertFiles files;
  files.dir = tmpl;
  files.ca_cert = files.dir + "/ca.pem";
  files.server_cert = files.dir + "/server.pem";
  files.server_key = files.dir + "/server.key";

  Pkey ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Zarvo Test CA", nullptr, ca_key.get(), 1, true);
  Pkey srv_key = make_key();
  Cert srv = make_cert(srv_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  write_pem(files.ca_cert, ca.get(), nullptr);
  write_pem(files.server_cert, srv.get(), nullptr);
  write_pem(files.server_key, nullptr, srv_key.get());
  return files;
}

TestCertFiles* g_files = nullptr;

void remove_files() {
  if (!g_files) return;
  // The error_code overload keeps a failed delete from throwing inside an exit handler.
  std::error_code ec;
  std::filesystem::remove_all(g_files->dir, ec);
}

}  // namespace

const TestCertFiles& test_cert_files() {
  static std::once_flag once;
  // If make_files() throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    g_files = new TestCertFiles(make_files());
    std::atexit(remove_files);
  });
  return *g_files;
}

}  // namespace zarvo::testing
