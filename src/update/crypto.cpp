#include "update/crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/text.h"

namespace talvorn {

std::optional<ed25519Key> ed25519KeyFrom(std::string_view base64) {
  auto bytes = base64Decode(base64);
  if (!bytes || bytes->size() != ed25519Key().size()) return std::nullopt;
  ed25519Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

bool ed25519Valid(const ed25519Key& key, std::string_view signature, std::string_view message) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // Ed25519 takes the whole message at once: it hashes it twice.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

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
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

}  // namespace talvorn
