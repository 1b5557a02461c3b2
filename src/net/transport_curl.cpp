// One hop over libcurl with OpenSSL, on both platforms. Every TLS peer is decided by the transport's
// check, which OpenSSL calls from its verification hook; libcurl's own verification stays off.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <deque>
#include <optional>

#include "base/startlog.h"
#include "net/certverify.h"
#include "net/hop.h"
#include "net/url.h"

namespace talvorn {
namespace {

// The check hooks into OpenSSL's verification: with another TLS library underneath, libcurl would
// refuse the hook or hand it a context that is not OpenSSL's. Such a library gets no request at all.
const std::string& libraryRefusal() {
  static const std::string refusal = [] {
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);  // a build with several picks OpenSSL
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::string("the HTTP library cannot start");
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    std::string tls = v && v->ssl_version ? v->ssl_version : "";
    if (tls.rfind("OpenSSL/", 0) == 0) return std::string();
    return "the HTTP library's TLS is " + (tls.empty() ? std::string("missing") : tls) + ", not OpenSSL";
  }();
  return refusal;
}

struct hopState;

// One TLS connection of the hop and the name its peer must prove.
struct tlsPeer {
  hopState* hop;
  std::string name;
};

struct hopState {
  const hopRequest* rq = nullptr;
  hopReceiver* rx = nullptr;
  std::string serverHost, proxyHost;
  bool httpsProxy = false;
  std::deque<tlsPeer> peers;  // in the order the connections start: an HTTPS proxy's comes first
  std::optional<std::string> refusal;
  // the response head being read
  int status = 0;
  std::string statusLine;
  std::int64_t length = -1;
  bool location = false;
  bool redirect = false;
  bool stopped = false;
};

bool isRedirect(int s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<hopState*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 1xx): its status line replaces the last one.
    auto sp = line.find(' ');
    h->statusLine = sp == std::string::npos ? "" : line.substr(sp + 1);
    h->status = std::atoi(h->statusLine.c_str());
    h->length = -1;
    h->location = false;
  } else if (line.empty()) {
    if (h->status >= 200) {  // the end of the final head
      h->redirect = h->location && isRedirect(h->status);
      h->rx->head(h->status, h->statusLine, h->length, h->redirect);
    }
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = toLower(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    if (name == "location" && !value.empty()) h->location = true;
    if (name == "content-length") {
      char* end = nullptr;
      long long len = std::strtoll(value.c_str(), &end, 10);
      if (!value.empty() && end && *end == '\0' && len >= 0) h->length = len;
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<hopState*>(user);
  if (h->rx->body(std::string_view(data, size * n))) return size * n;
  h->stopped = true;
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* h = static_cast<hopState*>(user);
  try {
    return h->rq->cancelled && h->rq->cancelled() ? 1 : 0;
  } catch (...) {  // nothing may unwind through libcurl's C frames
    return 1;
  }
}

int onVerify(X509_STORE_CTX* store, void* arg) {
  auto* peer = static_cast<tlsPeer*>(arg);
  hopState* h = peer->hop;
  std::vector<std::string> chain;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(sent, i), &der);
      if (len > 0) chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
    }
  }
  result<> verdict = fail("certificate check failed");
  try {
    if (peer->name.empty())
      verdict = fail("an unexpected TLS connection");
    else if (h->rq->check)
      verdict = h->rq->check(chain, peer->name);
    else
      verdict = systemVerifier().verify(chain, peer->name, std::nullopt);
  } catch (...) {  // nothing may unwind through OpenSSL's C frames
  }
  if (verdict) return 1;
  h->refusal = verdict.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode onSslContext(CURL*, void* sslctx, void* arg) {
  auto* h = static_cast<hopState*>(arg);
  // libcurl calls this once per TLS connection, the HTTPS proxy's before the server's. A connection
  // beyond those gets no name and is refused by the check.
  size_t n = h->peers.size();
  std::string name = h->httpsProxy ? (n == 0   ? h->proxyHost
                                      : n == 1 ? h->serverHost
                                               : "")
                                   : (n == 0 ? h->serverHost : "");
  tlsPeer& peer = h->peers.emplace_back(tlsPeer{h, name});
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // libcurl asked for no verification; without the peer mode OpenSSL would ignore the check's verdict.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, onVerify, &peer);
  return CURLE_OK;
}

struct easyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

hopOutcome failed(std::string text) {
  return {hopOutcome::failed, std::move(text), ""};
}

hopOutcome curlHop(const hopRequest& rq, hopReceiver& rx) {
  if (const std::string& refusal = libraryRefusal(); !refusal.empty()) return failed(refusal);
  auto u = parseURL(rq.url);
  if (!u || u->host.empty()) return failed("unsupported URL: " + rq.url);
  hopState h;
  h.rq = &rq;
  h.rx = &rx;
  h.serverHost = u->host;
  if (!rq.proxy.empty()) {
    auto p = parseURL(rq.proxy);
    if (!p || p->host.empty()) return failed("unusable proxy: " + rq.proxy);
    h.proxyHost = p->host;
    h.httpsProxy = p->scheme == "https";
  }
  std::unique_ptr<curl_slist, slistFree> connectTo;
  if (!rq.connectTo.empty()) {
    std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
    std::string entry = joinHostPort(u->host, port) + ":" + rq.connectTo;
    connectTo.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!connectTo) return failed("cannot start a request");
  }

  std::unique_ptr<CURL, easyFree> c(curl_easy_init());
  if (!c) return failed("cannot start a request");
  CURL* e = c.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  // Every setting must hold: a request with one of them missing could go out unchecked or elsewhere.
  bool set = true;
  auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(e, o, v) == CURLE_OK; };
  opt(CURLOPT_URL, rq.url.c_str());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout.count()));
  if (rq.connectTimeout.count() > 0)
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(rq.connectTimeout, rq.timeout).count()));
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_HEADERFUNCTION, onHeader);
  opt(CURLOPT_HEADERDATA, &h);
  opt(CURLOPT_WRITEFUNCTION, onBody);
  opt(CURLOPT_WRITEDATA, &h);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, onProgress);
  opt(CURLOPT_XFERINFODATA, &h);
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // TLS: libcurl's verification off for the server and the proxy, the transport's check on both.
  opt(CURLOPT_SSL_VERIFYPEER, 0L);
  opt(CURLOPT_SSL_VERIFYHOST, 0L);
  opt(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
  opt(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  opt(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  opt(CURLOPT_SSL_CTX_DATA, &h);
  // Proxy: the choice is final ("" is a direct connection, whatever the environment says).
  opt(CURLOPT_PROXY, rq.proxy.c_str());
  if (!rq.proxy.empty()) {
    if (!rq.proxyUser.empty()) {
      opt(CURLOPT_PROXYUSERNAME, rq.proxyUser.c_str());
      opt(CURLOPT_PROXYPASSWORD, rq.proxyPassword.c_str());
    }
    // The address of the fallback reaches the proxy only inside a tunnel; a plain HTTP proxy request
    // would name the host and leave the lookup to the proxy.
    if (connectTo) opt(CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  if (connectTo) opt(CURLOPT_CONNECT_TO, connectTo.get());
  if (!set) return failed("the HTTP library refused a setting");

  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) {
    if (h.status < 200) return failed("no answer");
    hopOutcome out;
    char* next = nullptr;
    if (h.redirect && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
      out.location = next;
    else if (h.redirect)
      return failed("unsupported redirect");
    return out;
  }
  if (h.refusal) return {hopOutcome::refused, *h.refusal, ""};
  if (rc == CURLE_WRITE_ERROR && h.stopped) return {hopOutcome::stopped, "", ""};
  if (rc == CURLE_ABORTED_BY_CALLBACK) return {hopOutcome::cancelled, "", ""};
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return {hopOutcome::timedOut, text, ""};
  return failed(text);
}

}  // namespace

result<> httpLibraryCheck() {
  if (const std::string& refusal = libraryRefusal(); !refusal.empty()) return fail(refusal);
  return {};
}

result<httpResponse> httpGet(const httpRequest& rq) {
  return httpGetWith(curlHop, rq);
}

}  // namespace talvorn
