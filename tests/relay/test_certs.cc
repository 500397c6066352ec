/*
 * Builds a throwaway CA and one server certificate with OpenSSL and returns the CA certificate,
 * the server certificate and the server key as PEM text. makeCert fills the fields both
 * certificates share, addExt attaches extensions with the issuer set in the context, and each
 * certificate is signed by the CA key only after its extensions are in place, since the signature
 * covers them. The keys and certificates are freed once their PEM copies exist.
 */
#include "test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace morrow::testsupport {

namespace {

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
               long serial) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which extensions need; validity runs from an hour (3600 s)
  // back to a day (86400 s) ahead.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return cert;
}

}  // namespace

TestPki makeTestPki(const std::vector<std::string>& names) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca = makeCert(caKey, "Relay Test CA", nullptr, caKey, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The CA's subject key identifier must exist before the server's "keyid:always" authority key
  // identifier is added, since that one is copied from the issuer.
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = makeCert(key, names.empty() ? "server" : names[0], ca, caKey, 2);
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
    san += (ip ? "IP:" : "DNS:") + n;
  }
  addExt(cert, ca, NID_subject_alt_name, san);
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  addExt(cert, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, caKey, EVP_sha256());

  TestPki pki{pem(ca), pem(cert), pem(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return pki;
}

}  // namespace morrow::testsupport
