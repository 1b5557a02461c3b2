#pragma once
// Ed25519 signatures and SHA-256 digests, over OpenSSL's libcrypto, which both programs link for TLS.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvorn {

using ed25519Key = std::array<unsigned char, 32>;

// The public key written as 44 characters of standard base64; nothing unless it is exactly 32 bytes.
std::optional<ed25519Key> ed25519KeyFrom(std::string_view base64);

// Whether `signature` (the raw 64 bytes) is a valid plain Ed25519 signature (RFC 8032: no pre-hash,
// no context) of `message` under `key`.
bool ed25519Valid(const ed25519Key& key, std::string_view signature, std::string_view message);

// A SHA-256 digest fed in pieces.
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void add(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hexadecimal digits; the object is spent.
  std::string hex();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace talvorn
