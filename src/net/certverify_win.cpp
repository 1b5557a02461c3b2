/*
 * Implements certVerifier with the Windows CryptoAPI. verify builds a chain from the leaf, with
 * the other certificates in a memory store, at the given time or now. It rejects partial and
 * untrusted chains from the chain status and checks an IP name against the address entries itself.
 * It then runs the SSL chain policy and turns its error into OpenSSL's wording. spkiPin walks the
 * DER by hand to hash the SubjectPublicKeyInfo as it stands, and notAfter converts the FILETIME
 * expiry to Unix seconds.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <bcrypt.h>
#include <wincrypt.h>
#include <windows.h>

#include <memory>

#include "base/utf16_win32.h"
#include "net/certverify.h"
#include "net/url.h"

namespace talvorn {
namespace {

struct certFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using certPtr = std::unique_ptr<const CERT_CONTEXT, certFree>;
struct storeClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using storePtr = std::unique_ptr<void, storeClose>;
struct chainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
using chainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, chainFree>;

// Returns null for DER that the API cannot parse.
certPtr fromDer(const std::string& der) {
  return certPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                              reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size())));
}

// Unix seconds <-> FILETIME (100 ns since 1601).
constexpr std::int64_t epochDelta = 116444736000000000LL;
FILETIME toFiletime(std::int64_t unix) {
  ULARGE_INTEGER v;
  // Seconds become 100 ns ticks shifted by epochDelta, so unix 0 gives exactly epochDelta.
  v.QuadPart = static_cast<ULONGLONG>(unix * 10000000LL + epochDelta);
  return FILETIME{v.LowPart, v.HighPart};
}
std::int64_t fromFiletime(const FILETIME& ft) {
  ULARGE_INTEGER v{{ft.dwLowDateTime, ft.dwHighDateTime}};
  // Integer division truncates toward zero and drops the sub-second ticks.
  return (static_cast<std::int64_t>(v.QuadPart) - epochDelta) / 10000000LL;
}

// The same words OpenSSL uses, so logs read alike on both platforms.
std::string policyError(DWORD code, PCCERT_CONTEXT leaf, const FILETIME& at, const std::string& name) {
  switch (code) {
    // Both expired and not-yet-valid certificates come as this one code, so the checked time is
    // compared with NotBefore to tell them apart.
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return CompareFileTime(&at, &leaf->pCertInfo->NotBefore) < 0 ? "certificate is not yet valid"
                                                                   : "certificate has expired";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return isIPLiteral(name) ? "IP address mismatch" : "hostname mismatch";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return "self-signed certificate in certificate chain";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "unable to get local issuer certificate";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "unsupported certificate purpose";
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "certificate revoked";
    default: {
      char hex[16];
      // Any other code is shown as eight hex digits.
      snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
      return std::string("certificate verification failed (") + hex + ")";
    }
  }
}

// One DER element at p (tag, short or long length); p moves past it.
bool derElement(const unsigned char*& p, const unsigned char* end, unsigned char& tag,
                const unsigned char*& body, size_t& len) {
  // Needs at least a tag byte and a length byte. A length byte with the top bit set gives the
  // count of length bytes that follow, at most 4: 0x82 0x01 0x00 gives a body of 256 bytes. The
  // body must end before end.
  if (end - p < 2) return false;
  tag = *p++;
  size_t n = *p++;
  if (n & 0x80) {
    int bytes = n & 0x7f;
    if (bytes == 0 || bytes > 4 || end - p < bytes) return false;
    n = 0;
    while (bytes--) n = (n << 8) | *p++;
  }
  if (static_cast<size_t>(end - p) < n) return false;
  body = p;
  len = n;
  p += n;
  return true;
}

// The DER SubjectPublicKeyInfo exactly as it stands in the certificate (re-encoding it could differ).
std::string spkiOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  unsigned char tag;
  const unsigned char* body;
  size_t len;
  // Each step narrows p and end to the body just read, so later elements are looked for only
  // inside the TBSCertificate.
  if (!derElement(p, end, tag, body, len) || tag != 0x30) return "";  // Certificate
  p = body;
  end = body + len;
  if (!derElement(p, end, tag, body, len) || tag != 0x30) return "";  // TBSCertificate
  p = body;
  end = body + len;
  if (!derElement(p, end, tag, body, len)) return "";                 // [0] version, or the serial without it
  if (tag == 0xa0 && !derElement(p, end, tag, body, len)) return "";  // serial
  for (int i = 0; i < 4; ++i)                                         // signature, issuer, validity, subject
    if (!derElement(p, end, tag, body, len)) return "";
  // at marks the start, so the whole element, tag and length included, is returned as the input to
  // the pin.
  const unsigned char* at = p;
  if (!derElement(p, end, tag, body, len) || tag != 0x30) return "";
  return std::string(reinterpret_cast<const char*>(at), static_cast<size_t>(p - at));
}

std::string sha256(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // Any failing step returns "", which spkiPin turns into an empty pin.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return "";
  std::string digest(32, '\0');
  BCRYPT_HASH_HANDLE h = nullptr;
  bool ok = BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) == 0 &&
            BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                           static_cast<ULONG>(data.size()), 0) == 0 &&
            BCryptFinishHash(h, reinterpret_cast<PUCHAR>(digest.data()), 32, 0) == 0;
  if (h) BCryptDestroyHash(h);
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok ? digest : "";
}

std::string base64(const std::string& data) {
  const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
  DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, n = 0;
  if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(data.size()), flags, nullptr, &n)) return "";
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(data.size()), flags, out.data(), &n)) return "";
  out.resize(n);
  while (!out.empty() && (out.back() == '\0' || out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

// Whether the certificate names this IP address among its subject alternative names.
bool hasAddress(PCCERT_CONTEXT c, const std::string& addr) {
  // 16 bytes fit either family. wantLen records which one parsed, and text that is neither matches
  // nothing.
  unsigned char want[16];
  size_t wantLen = 0;
  if (inet_pton(AF_INET, addr.c_str(), want) == 1)
    wantLen = 4;
  else if (inet_pton(AF_INET6, addr.c_str(), want) == 1)
    wantLen = 16;
  else
    return false;
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  // An entry matches only when it is an IP address entry with the same length and bytes, so an
  // IPv4 name never matches an IPv6 entry.
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == wantLen &&
            memcmp(e.IPAddress.pbData, want, wantLen) == 0;
  }
  // CRYPT_DECODE_ALLOC_FLAG made the API allocate names, which is released with LocalFree.
  LocalFree(names);
  return found;
}

class cryptoApiVerifier : public certVerifier {
 public:
  result<> verify(const std::vector<std::string>& chain, const std::string& name,
                  std::optional<std::int64_t> when) const override {
    if (chain.empty()) return fail("no certificate");
    certPtr leaf = fromDer(chain[0]);
    if (!leaf) return fail("malformed certificate");
    // A new memory store holds the other certificates so the chain engine can use them as
    // intermediates. A certificate that fails to add is ignored.
    storePtr extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!extra) return fail("cannot verify certificate");
    for (size_t i = 1; i < chain.size(); ++i)
      CertAddEncodedCertificateToStore(
          extra.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain[i].data()),
          static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
    // The requested time, or else the current system time, is used to build the chain. policyError
    // also uses it to tell expired from not yet valid.
    FILETIME at;
    if (when)
      at = toFiletime(*when);
    else
      GetSystemTimeAsFileTime(&at);
    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // The chain must allow server authentication.
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf.get(), &at, extra.get(), &para, 0, nullptr, &raw) || !raw)
      return fail("cannot verify certificate");
    chainPtr built(raw);

    // Wine's SSL policy lets an incomplete or untrusted chain pass; the chain's own status does not.
    DWORD trust = built->TrustStatus.dwErrorStatus;
    if (trust & CERT_TRUST_IS_PARTIAL_CHAIN) return fail("unable to get local issuer certificate");
    // A chain of one element means the leaf itself is the untrusted root.
    if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT) {
      const CERT_SIMPLE_CHAIN* simple = built->cChain ? built->rgpChain[0] : nullptr;
      return fail(simple && simple->cElement == 1 ? "self-signed certificate"
                                                  : "self-signed certificate in certificate chain");
    }
    // An address is matched against the address entries only, as OpenSSL does; Wine's policy knows none.
    const bool ip = isIPLiteral(name);
    // An empty name, or one with an embedded NUL, cannot be passed as a wide C string unchanged.
    // It fails with the same words the OpenSSL verifier uses.
    if (name.empty() || name.find('\0') != std::string::npos) return fail("cannot check the name " + name);
    if (ip && !hasAddress(leaf.get(), name)) return fail("IP address mismatch");
    std::wstring wname = widen(name);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = ip ? nullptr : wname.data();  // no name: the policy checks none
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // A false return means the policy could not run at all. A run that found a problem reports it
    // in status.dwError instead.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built.get(), &policy, &status))
      return fail("cannot verify certificate");
    if (status.dwError == 0) return {};
    return fail(policyError(status.dwError, leaf.get(), at, name));
  }

  std::optional<std::int64_t> notAfter(const std::string& der) const override {
    certPtr c = fromDer(der);
    if (!c) return std::nullopt;
    return fromFiletime(c->pCertInfo->NotAfter);
  }

  std::string spkiPin(const std::string& der) const override {
    // DER the API cannot read is rejected before the hand walk in spkiOf runs.
    if (!fromDer(der)) return "";
    std::string spki = spkiOf(der);
    if (spki.empty()) return "";
    std::string digest = sha256(spki);
    return digest.empty() ? "" : base64(digest);
  }
};

}  // namespace

// One verifier with no state, built on first use and shared by every caller.
const certVerifier& systemVerifier() {
  static const cryptoApiVerifier v;
  return v;
}

}  // namespace talvorn
