/*
 * Performs HTTP GETs through WinHTTP. getter::run opens a session, a connection and a request for
 * each URL, applying the shared transport's proxy choice, dial rule and certificate check. It
 * disables WinHTTP's own redirects and follows Location itself. When a check is in force,
 * WinHTTP's certificate errors are ignored and the check runs after the request is sent, before
 * any of the response is read. Every wait draws on one deadline fixed when the getter is built, so
 * redirects and body reads share the request's timeout.
 */
#include <windows.h>
// After windows.h:
#include <shlwapi.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>

#include "base/utf16_win32.h"
#include "net/certverify.h"
#include "net/transport.h"
#include "net/url.h"

namespace talvorn {
namespace {

// hops starts at 0, so ten redirects are followed and the eleventh fails.
constexpr int maxRedirects = 10;

// Handles close when they leave scope; the request is declared after its connection and session,
// so it closes before them.
struct handleClose {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using handle = std::unique_ptr<void, handleClose>;

// The text is "WinHTTP error N", followed by ": " and the message when winhttp.dll or the system
// has one for that code.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                         FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = trimSpace(narrow(std::wstring_view(buf, n)));
  LocalFree(buf);
  std::string num = "WinHTTP error " + std::to_string(code);
  return text.empty() ? num : num + ": " + text;
}

std::wstring queryHeader(HINTERNET rq, DWORD what) {
  DWORD size = 0;
  // The first call sends no buffer only to learn the size in bytes; no header, or any other error,
  // gives an empty string.
  WinHttpQueryHeaders(rq, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return L"";
  std::wstring v(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(rq, what, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return L"";
  // The second call returns the length without the terminator, so the string is trimmed to that
  // many wide characters.
  v.resize(size / sizeof(wchar_t));
  return v;
}

// The peer's certificates as the handshake delivered them, leaf first.
std::vector<std::string> serverChain(HINTERNET rq) {
  std::vector<std::string> chain;
  PCCERT_CONTEXT leaf = nullptr;
  DWORD size = sizeof leaf;
  // No leaf certificate gives an empty chain, which run reports as "no certificate".
  if (!WinHttpQueryOption(rq, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) || !leaf) return chain;
  auto der = [](PCCERT_CONTEXT c) {
    return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  };
  chain.push_back(der(leaf));
  // The context's store holds what else the server sent: the intermediates.
  if (leaf->hCertStore) {
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(leaf->hCertStore, c)) != nullptr)
      if (!CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, leaf->pCertInfo)) chain.push_back(der(c));
  }
  // The queried context is released here once its bytes are copied.
  CertFreeCertificateContext(leaf);
  return chain;
}

// Where Location points, resolved against the URL that answered.
std::string resolveLocation(const std::string& base, const std::wstring& location) {
  std::wstring b = widen(base);
  DWORD n = 8192;
  std::wstring out(n, L'\0');
  // n carries the buffer size in and the result length out; if combining fails, for instance on a
  // result longer than 8192 characters, the raw Location is used.
  if (FAILED(UrlCombineW(b.c_str(), location.c_str(), out.data(), &n, 0))) return narrow(location);
  out.resize(n);
  return narrow(out);
}

DWORD clampMs(std::chrono::milliseconds ms) {
  // A spent or negative budget becomes 1 ms rather than 0, and a budget above 0x7fffffff is capped
  // there so the DWORD stays in range.
  return ms.count() <= 0 ? 1 : static_cast<DWORD>(std::min<long long>(ms.count(), 0x7fffffff));
}

class getter {
 public:
  getter(const httpRequest& rq) : rq_(rq), deadline_(std::chrono::steady_clock::now() + rq.timeout) {}

  result<httpResponse> run() {
    const auto t = currentTransport();
    // A test trust file makes the system verifier run on every TLS request, even with no check
    // configured.
    const bool testTrust = !testTrustFile().empty();
    std::string current = rq_.url;
    for (int hops = 0;; ++hops) {
      if (left().count() <= 0) return fail(timeoutText());
      auto u = parseURL(current);
      if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
        return fail("unsupported URL: " + current);
      std::string proxy;
      if (t->proxy) {
        proxy = t->proxy(current);
        if (!proxy.empty()) {
          auto p = parseURL(proxy);
          if (!p || p->host.empty()) return fail("unusable proxy: " + proxy);
          // Only a plain http proxy can be named here; hostPort leaves the scheme out, as WinHTTP
          // takes "host:port".
          if (p->scheme != "http") return fail("WinHTTP cannot use a " + p->scheme + " proxy: " + proxy);
          proxy = p->hostPort();
        }
      }
      const bool tls = u->scheme == "https";
      // More than five characters becomes 0 and is rejected below; a non-numeric port makes stoi
      // throw, which httpGet turns into a failure.
      int port = u->port.empty()       ? (tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
                 : u->port.size() <= 5 ? std::stoi(u->port)
                                       : 0;
      if (port <= 0 || port > 65535) return fail("unsupported URL: " + current);
      // WinHTTP has no connect-to: a mapped host is dialled by address and keeps its name in the Host
      // header and in the certificate check. Through a proxy the proxy resolves the name.
      const bool mapped = t->dial && proxy.empty() && u->host == t->dial->host;
      certCheck check = t->check;
      // Dialling by address leaves WinHTTP without the name to check, so the system verifier
      // checks the certificate against the URL's host instead.
      if (!check && tls && (mapped || testTrust)) {
        check = [](const std::vector<std::string>& chain, const std::string& name) {
          return systemVerifier().verify(chain, name, std::nullopt);
        };
      }

      // No proxy hook keeps WinHTTP's default proxy; a hook that returned "" forces a direct
      // connection; anything else is the named proxy.
      handle session(WinHttpOpen(nullptr,
                                 !t->proxy       ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY
                                 : proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                 : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                 proxy.empty() ? WINHTTP_NO_PROXY_NAME : widen(proxy).c_str(),
                                 WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session) return fail(errorText(GetLastError()));
      // A mapped host is dialled at the rule's address; the name goes in the Host header below.
      handle conn(WinHttpConnect(session.get(), widen(mapped ? t->dial->addr : u->host).c_str(),
                                 static_cast<INTERNET_PORT>(port), 0));
      if (!conn) return fail(errorText(GetLastError()));
      std::string target = (u->path.empty() ? "/" : u->path) + (u->query.empty() ? "" : "?" + u->query);
      handle rq(WinHttpOpenRequest(conn.get(), L"GET", widen(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0));
      if (!rq) return fail(errorText(GetLastError()));
      HINTERNET r = rq.get();
      // With WinHTTP's redirects off, each hop goes through this loop again and gets its own proxy
      // choice and certificate check.
      DWORD off = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
      if (tls && check) {
        // These flags hand every certificate decision to the check below; without one, WinHTTP's
        // standard verification stays on.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      }
      if (mapped) {
        // hostPort keeps the port, so a non-default port still reaches the server in the Host
        // header.
        std::wstring host = L"Host: " + widen(u->hostPort());
        WinHttpAddRequestHeaders(r, host.c_str(), static_cast<DWORD>(host.size()),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
      }
      auto budget = left();
      DWORD all = clampMs(budget);
      // Example: 30000 ms left on a mapped host gives a 15000 ms connect limit and 30000 ms for
      // the resolve, send and receive limits.
      DWORD connect = mapped ? clampMs(std::min<std::chrono::milliseconds>(budget, dialTimeout)) : all;
      WinHttpSetTimeouts(r, static_cast<int>(all), static_cast<int>(connect), static_cast<int>(all),
                         static_cast<int>(all));
      WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &all, sizeof all);
      if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return fail(lastError());
      // The request line is out, but nothing of the answer is read before the peer is accepted.
      if (tls && check) {
        std::vector<std::string> chain = serverChain(r);
        if (chain.empty()) return fail("no certificate");
        result<> verdict = [&]() -> result<> {
          try {
            // The name checked is the URL's host, never the dialled address.
            return check(chain, u->host);
          } catch (...) {
            return fail("certificate check failed");
          }
        }();
        if (!verdict) return fail(verdict.error());
      }
      // Waiting for the response head gets only what is left of the budget after the send and the
      // check.
      if (!setReceiveBudget(r)) return fail(timeoutText());
      if (!WinHttpReceiveResponse(r, nullptr)) return fail(lastError());

      DWORD status = 0, size = sizeof status;
      // The status comes back as a number; "404" with reason "Not Found" becomes the status line
      // "404 Not Found".
      WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
      std::string reason = narrow(queryHeader(r, WINHTTP_QUERY_STATUS_TEXT));
      out_.status = static_cast<int>(status);
      out_.statusLine = std::to_string(status) + (reason.empty() ? "" : " " + reason);
      out_.length = -1;
      std::string len = trimSpace(narrow(queryHeader(r, WINHTTP_QUERY_CONTENT_LENGTH)));
      char* end = nullptr;
      long long n = std::strtoll(len.c_str(), &end, 10);
      if (!len.empty() && end && *end == '\0' && n >= 0) out_.length = n;
      out_.finalURL = current;
      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      // A redirect status without a Location is answered as final, and its body is read like any
      // other.
      std::wstring location = redirect ? queryHeader(r, WINHTTP_QUERY_LOCATION) : L"";
      if (!location.empty()) {
        if (hops + 1 > maxRedirects)
          return fail("stopped after " + std::to_string(maxRedirects) + " redirects");
        current = resolveLocation(current, location);
        continue;
      }
      // Reaches the sink only for the final response; redirect bodies are never read.
      if (result<> body = readBody(r); !body) return fail(body.error());
      return out_;
    }
  }

 private:
  std::chrono::milliseconds left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now());
  }
  std::string timeoutText() const { return "timeout after " + std::to_string(rq_.timeout.count()) + " ms"; }
  // Maps both timeout codes to the same text as the deadline check, so a timeout reads the same
  // wherever it is detected.
  std::string lastError() const {
    DWORD e = GetLastError();
    // Wine reports a timed-out socket with the socket's own code.
    return e == ERROR_WINHTTP_TIMEOUT || e == WSAETIMEDOUT ? timeoutText() : errorText(e);
  }
  // Each wait for the peer gets what is left of the whole request's time.
  bool setReceiveBudget(HINTERNET r) const {
    // A spent budget makes the caller fail with the timeout text instead of starting another wait.
    auto budget = left();
    if (budget.count() <= 0) return false;
    DWORD ms = clampMs(budget);
    WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    return true;
  }

  result<> readBody(HINTERNET r) {
    // Each read asks for up to 64 KiB and resets the receive limits to the time left.
    std::string buf(64 * 1024, '\0');
    for (;;) {
      if (!setReceiveBudget(r)) return fail(timeoutText());
      DWORD got = 0;
      if (!WinHttpReadData(r, buf.data(), static_cast<DWORD>(buf.size()), &got)) return fail(lastError());
      // A read of 0 bytes marks the end of the body.
      if (got == 0) return {};
      // Example: limit 100, 90 received, a read of 25 bytes: 10 go to the sink, truncated is set
      // and the request succeeds without reading further.
      std::uint64_t room = rq_.limit - out_.received;
      size_t take = got < room ? got : static_cast<size_t>(room);
      bool stored = true;
      try {
        if (take > 0 && rq_.sink) stored = rq_.sink(std::string_view(buf.data(), take));
        if (stored) {
          out_.received += take;
          if (rq_.progress) rq_.progress(out_.received, out_.length);
        }
      } catch (...) {
        stored = false;
      }
      // A sink returning false or throwing fails the request; bytes it refused are not counted in
      // received.
      if (!stored) return fail("the response could not be stored");
      if (take < got) {
        out_.truncated = true;
        return {};
      }
    }
  }

  // Held by reference, so the request must outlive the getter; httpGet keeps both within one call.
  const httpRequest& rq_;
  const std::chrono::steady_clock::time_point deadline_;
  httpResponse out_;
};

}  // namespace

// A std::exception from parsing, stoi, the proxy hook or a callback becomes a failed result with
// its text.
result<httpResponse> httpGet(const httpRequest& rq) {
  try {
    return getter(rq).run();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvorn
