#pragma once
// The private half of the key the program is built with by default (TALVORN_UPDATE_KEY): only tests
// hold it, to sign what they offer as updates.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"

namespace talvorn::testkey {

inline constexpr const char* publicBase64 = "0x40MjfN2JUi5HvGryykvmXedOhRkJtZFMSuxIg7FXg=";
inline constexpr const char* privateBase64 = "bYsnDmwEJ2meez3yYft+aUlbNeC/3T0HPrQ3r/fLGys=";

// The raw 64-byte Ed25519 signature of `message` by the 32-byte private key `seed`.
inline std::string sign(std::string_view message, const std::string& seed = *base64Decode(privateBase64)) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return "";
  return sig;
}

// Standard base64 with padding, as signature files are written.
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<int>(bytes.size()))));
  return out;
}

}  // namespace talvorn::testkey
