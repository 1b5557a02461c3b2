#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <optional>

#include "net/certverify.h"
#include "net/transport.h"
#include "net/url.h"

namespace talvorn {
namespace {

constexpr int maxRedirects = 10;

// What one hop of a request shares with libcurl's callbacks.
struct hop {
  const httpRequest* rq = nullptr;
  const certCheck* check = nullptr;
  std::string host;                       // the server name the TLS check verifies
  std::optional<std::string> checkError;  // set when the check refused the peer
  int status = 0;
  std::string statusLine;
  std::int64_t length = -1;
  bool redirect = false;
  std::uint64_t* received = nullptr;
  bool truncated = false;
  bool sinkRefused = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<hop*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 1xx, or the next hop): its status line replaces the last one.
    auto sp = line.find(' ');
    h->statusLine = sp == std::string::npos ? "" : line.substr(sp + 1);
    h->status = std::atoi(h->statusLine.c_str());
    h->length = -1;
    h->redirect = false;
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = toLower(line.substr(0, colon));
    int s = h->status;
    if (name == "location" && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308)) h->redirect = true;
    if (name == "content-length") {
      std::string v = trimSpace(line.substr(colon + 1));
      char* end = nullptr;
      long long len = std::strtoll(v.c_str(), &end, 10);
      if (!v.empty() && end && *end == '\0' && len >= 0) h->length = len;
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<hop*>(user);
  size_t total = size * n;
  if (h->redirect) return total;  // the body of a redirect is not the answer
  std::uint64_t room = h->rq->limit - *h->received;
  size_t take = total < room ? total : static_cast<size_t>(room);
  bool stored = true;
  try {
    if (take > 0 && h->rq->sink) stored = h->rq->sink(std::string_view(data, take));
    if (stored) {
      *h->received += take;
      if (h->rq->progress) h->rq->progress(*h->received, h->length);
    }
  } catch (...) {  // nothing may unwind through libcurl's C frames
    stored = false;
  }
  if (!stored) {
    h->sinkRefused = true;
    return 0;
  }
  if (take < total) {
    h->truncated = true;
    return 0;  // stops the transfer; reported as a complete answer
  }
  return total;
}

// Replaces OpenSSL's chain verification with the transport's check.
int onVerify(X509_STORE_CTX* store, void* arg) {
  auto* h = static_cast<hop*>(arg);
  std::vector<std::string> chain;
  if (STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(peer); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(peer, i), &der);
      if (len > 0) chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
    }
  }
  try {
    if (result<> verdict = (*h->check)(chain, h->host); !verdict) h->checkError = verdict.error();
  } catch (...) {  // nothing may unwind through OpenSSL's C frames
    h->checkError = "certificate check failed";
  }
  if (!h->checkError) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode onSslContext(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // libcurl asked for no verification; without the peer mode OpenSSL would ignore the check's verdict.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, onVerify, arg);
  return CURLE_OK;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace {
result<httpResponse> get(const httpRequest& rq) {
  httpResponse out;
  const auto t = currentTransport();
  const auto deadline = std::chrono::steady_clock::now() + rq.timeout;
  std::unique_ptr<curl_slist, slistFree> connectTo;
  if (t->dial) {
    // "host::addr:" moves every port of the server's host to the same port of the fallback address,
    // which is dialRule::target expressed the way libcurl takes it.
    std::string entry = t->dial->host + "::" + joinHostPort(t->dial->addr, "");
    connectTo.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  const std::string caFile = testTrustFile();
  std::string current = rq.url;
  for (int hops = 0;; ++hops) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timeout after " + std::to_string(rq.timeout.count()) + " ms");
    auto u = parseURL(current);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
      return fail("unsupported URL: " + current);
    std::unique_ptr<CURL, easyFree> c(curl_easy_init());
    if (!c) return fail("cannot start a request");
    CURL* e = c.get();
    hop h;
    h.rq = &rq;
    h.received = &out.received;
    h.host = u->host;
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (connectTo) {
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::chrono::milliseconds(dialTimeout).count()));
    }
    if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    if (t->check) {
      h.check = &t->check;
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &h);
    }
    std::string proxy;
    if (t->proxy) {
      proxy = t->proxy(current);
      // socks5h: the proxy resolves the name, as a SOCKS5 client normally lets it.
      if (proxy.rfind("socks5://", 0) == 0) proxy.replace(0, 6, "socks5h");
      curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // the choice above is final
    }
    CURLcode rc = curl_easy_perform(e);
    out.truncated = h.truncated;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && h.truncated)) {
      if (h.checkError) return fail(*h.checkError);
      if (h.sinkRefused) return fail("the response could not be stored");
      return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    out.status = h.status;
    out.statusLine = h.statusLine;
    out.length = h.length;
    out.finalURL = current;
    char* next = nullptr;
    if (h.redirect && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (hops + 1 > maxRedirects)
        return fail("stopped after " + std::to_string(maxRedirects) + " redirects");
      current = next;
      continue;
    }
    return out;
  }
}
}  // namespace

result<httpResponse> httpGet(const httpRequest& rq) {
  globalInit();
  try {
    return get(rq);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvorn
