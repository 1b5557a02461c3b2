#pragma once
// SHA-256 digests, over OpenSSL's libcrypto, which both programs link for TLS. Shared by the folders
// that check what they download against a signed digest.
#include <memory>
#include <string>
#include <string_view>

namespace talvorn {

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
