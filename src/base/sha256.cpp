/*
 * Keeps an OpenSSL EVP SHA-256 context behind an opaque state: the constructor initialises it, add
 * may feed any number of pieces, and hex finalises once, writing each digest byte as two
 * lower-case hexadecimal digits.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace talvorn {

struct sha256::state {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

sha256::sha256() : s_(std::make_unique<state>()) {
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

sha256::~sha256() = default;

void sha256::add(std::string_view bytes) {
  EVP_DigestUpdate(s_->ctx.get(), bytes.data(), bytes.size());
}

std::string sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx.get(), d, &n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, so the byte 0xa5 gives "a5".
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

}  // namespace talvorn
