/*
 * Implements certVerifier with OpenSSL against the system's default trust paths. verify builds a
 * store context from the leaf and the rest of the chain. It sets the server purpose, the name or
 * address, and an optional time, then runs X509_verify_cert. notAfter and spkiPin parse the DER
 * leaf and read its expiry or hash its public key.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "net/certverify.h"
#include "net/url.h"

namespace talvorn {
namespace {

struct storeFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using storePtr = std::unique_ptr<X509_STORE, storeFree>;
struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// The system's trusted roots, read once; X509_STORE is safe for concurrent verifications.
X509_STORE* systemStore() {
  // A static initializer builds the store once, on first use. If the store cannot be created,
  // verify fails on every call.
  static const storePtr store = [] {
    storePtr s(X509_STORE_new());
    if (s) X509_STORE_set_default_paths(s.get());
    return s;
  }();
  return store.get();
}

x509Ptr fromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the parsed bytes and returns null for malformed DER.
  return x509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

class opensslVerifier : public certVerifier {
 public:
  result<> verify(const std::vector<std::string>& chain, const std::string& name,
                  std::optional<std::int64_t> when) const override {
    if (chain.empty()) return fail("no certificate");
    x509Ptr leaf = fromDer(chain[0]);
    if (!leaf) return fail("malformed certificate");
    // rest owns the intermediates while the stack only points at them, so sk_X509_free later frees
    // the stack but not the certificates. An intermediate that fails to parse is skipped.
    std::vector<x509Ptr> rest;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 1; i < chain.size(); ++i) {
      if (x509Ptr x = fromDer(chain[i])) {
        sk_X509_push(untrusted, x.get());
        rest.push_back(std::move(x));
      }
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    result<> verdict;
    if (!ctx || !systemStore() || X509_STORE_CTX_init(ctx, systemStore(), leaf.get(), untrusted) != 1) {
      verdict = fail("cannot verify certificate");
    } else {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      // Without the name in place the chain would be verified with no name check at all.
      bool named;
      if (isIPLiteral(name)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
      } else {
        // A wildcard must cover a whole label, so a pattern such as a*.example.com matches no
        // name.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = !name.empty() && X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
      }
      if (when) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*when));
      if (!named)
        verdict = fail("cannot check the name " + name);
      else if (X509_verify_cert(ctx) != 1)
        verdict = fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    return verdict;
  }

  std::optional<std::int64_t> notAfter(const std::string& der) const override {
    x509Ptr x = fromDer(der);
    std::tm t{};
    if (!x || ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &t) != 1) return std::nullopt;
    // timegm reads the broken-down time as UTC, the zone in which ASN1 times are stated.
    return static_cast<std::int64_t>(timegm(&t));
  }

  std::string spkiPin(const std::string& der) const override {
    x509Ptr x = fromDer(der);
    if (!x) return "";
    unsigned char* spki = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &spki);
    if (len <= 0) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, static_cast<size_t>(len), digest);
    OPENSSL_free(spki);
    // Holds the 44 base64 characters of the 32-byte digest plus the terminator that
    // EVP_EncodeBlock writes. n is the count without the terminator.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  }
};

}  // namespace

const certVerifier& systemVerifier() {
  static const opensslVerifier v;
  return v;
}

}  // namespace talvorn
