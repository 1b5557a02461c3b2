#pragma once
// Ed25519 signatures, over OpenSSL's libcrypto, which both programs link for TLS; the SHA-256 digests
// that signed lists name are base's.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace talvorn {

using ed25519Key = std::array<unsigned char, 32>;

// The public key written as 44 characters of standard base64; nothing unless it is exactly 32 bytes.
std::optional<ed25519Key> ed25519KeyFrom(std::string_view base64);

// Whether `signature` (the raw 64 bytes) is a valid plain Ed25519 signature (RFC 8032: no pre-hash,
// no context) of `message` under `key`.
bool ed25519Valid(const ed25519Key& key, std::string_view signature, std::string_view message);

}  // namespace talvorn
