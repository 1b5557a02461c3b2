// The CryptoAPI verifier's reading of certificates, against what OpenSSL says about them. Requests and
// the verification itself are tested by the transport's contract suite, on both platforms.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "net/certverify.h"

namespace talvorn {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What OpenSSL said about each certificate of the throwaway PKI when it was made.
struct fact {
  std::string pin;
  std::int64_t notAfter = 0;
};

class Verifier : public ::testing::Test {
 protected:
  static std::string der(const std::string& name) {
    return readFile(std::string(WIN_CERTS) + "/" + name + ".der");
  }
  static std::map<std::string, fact> facts() {
    std::map<std::string, fact> out;
    std::istringstream in(readFile(std::string(WIN_CERTS) + "/facts"));
    std::string name;
    fact f;
    while (in >> name >> f.pin >> f.notAfter) out[name] = f;
    return out;
  }
};

TEST_F(Verifier, PinAndExpiryMatchOpenSSL) {
  auto all = facts();
  ASSERT_EQ(all.size(), 7u);
  for (const auto& [name, f] : all) {
    EXPECT_EQ(systemVerifier().spkiPin(der(name)), f.pin) << name;
    EXPECT_EQ(systemVerifier().notAfter(der(name)), f.notAfter) << name;
  }
  EXPECT_EQ(systemVerifier().spkiPin("not a certificate"), "");
  EXPECT_EQ(systemVerifier().notAfter("not a certificate"), std::nullopt);
}

}  // namespace
}  // namespace talvorn
