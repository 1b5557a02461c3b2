/*
 * Parses a base64 Ed25519 public key and checks a signature with OpenSSL's one-shot verify.
 */
#include "update/crypto.h"

#include <openssl/evp.h>

#include <memory>

#include "base/text.h"

namespace talvorn {

std::optional<ed25519Key> ed25519KeyFrom(std::string_view base64) {
  auto bytes = base64Decode(base64);
  // Bad base64, or a length other than the key array's size, gives no key.
  if (!bytes || bytes->size() != ed25519Key().size()) return std::nullopt;
  ed25519Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

bool ed25519Valid(const ed25519Key& key, std::string_view signature, std::string_view message) {
  // An Ed25519 signature is exactly 64 bytes; any other length fails before OpenSSL is called.
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A failed key or context allocation counts as an invalid signature.
  if (!pkey || !ctx) return false;
  // Ed25519 takes the whole message at once: it hashes it twice.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace talvorn
