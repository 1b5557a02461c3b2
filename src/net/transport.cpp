/*
 * Runs one HTTP GET as a chain of hops. run takes one snapshot of the shared transport, and for
 * each URL it builds a hopRequest: the time left, the certificate check, the proxy chosen for that
 * URL and any dial-rule target. It hands that hopRequest to the hop function together with an
 * answer receiver. The answer writes the head into the caller's httpResponse and passes body
 * pieces to the request's sink up to the byte limit. run then maps the hop's outcome to a result
 * and follows redirects until a final response arrives. The config sits behind a mutex-guarded
 * shared pointer that setTransport replaces whole.
 */
#include "net/transport.h"

#include <mutex>

#include "net/hop.h"
#include "net/url.h"

namespace talvorn {
namespace {
// Guards only the pointer: a published config is never changed, so a caller keeps using its
// snapshot without the lock.
std::mutex transportMu;
// Starts empty: no dial rule, no check, no proxy.
std::shared_ptr<const transportConfig> shared = std::make_shared<transportConfig>();

constexpr int maxRedirects = 10;
}  // namespace

std::string dialRule::target(const std::string& hostPort) const {
  std::string h, port;
  if (splitHostPort(hostPort, h, port) && toLower(h) == toLower(host)) return joinHostPort(addr, port);
  return hostPort;
}

std::shared_ptr<const transportConfig> currentTransport() {
  std::lock_guard lock(transportMu);
  return shared;
}

void setTransport(transportConfig t) {
  // The new config is built before locking, so the lock covers only the swap; a request already
  // running keeps the old config alive through its own pointer.
  auto next = std::make_shared<const transportConfig>(std::move(t));
  std::lock_guard lock(transportMu);
  shared = std::move(next);
}

namespace {

// "%41" -> "A": userinfo is percent-encoded in a URL. A malformed escape stays as written.
std::string percentDecode(const std::string& s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present, so a trailing "%" or "%4" is copied as written.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Receives one hop for the request: the final hop's head and body are the answer.
class answer : public hopReceiver {
 public:
  answer(const httpRequest& rq, httpResponse& out) : rq_(rq), out_(out) {}

  void head(int status, std::string statusLine, std::int64_t length, bool redirect) override {
    out_.status = status;
    out_.statusLine = std::move(statusLine);
    out_.length = length;
    redirect_ = redirect;
    // Unwanted means a final response whose status is not bodyStatus; its first body piece is
    // refused, and run treats that stop as a normal answer.
    unwanted_ = !redirect && rq_.bodyStatus != 0 && status != rq_.bodyStatus;
  }

  bool body(std::string_view piece) override {
    if (redirect_) return true;  // the body of a redirect is not the answer
    if (unwanted_) return false;
    // Example: limit 100, 90 received, a 25-byte piece: take is 10, those 10 reach the sink,
    // truncated is set and false stops the transfer, which run accepts as success.
    std::uint64_t room = rq_.limit - out_.received;
    size_t take = piece.size() < room ? piece.size() : static_cast<size_t>(room);
    try {
      if (take > 0 && rq_.sink && !rq_.sink(piece.substr(0, take))) return refuse();
      // received counts only bytes the sink accepted, so progress never runs ahead of what was
      // stored.
      out_.received += take;
      if (rq_.progress) rq_.progress(out_.received, out_.length);
    } catch (...) {  // a receiver that throws is one that could not store the piece
      return refuse();
    }
    if (take < piece.size()) {
      out_.truncated = true;
      return false;
    }
    return true;
  }

  bool redirect() const { return redirect_; }
  bool refused() const { return refused_; }
  bool unwanted() const { return unwanted_; }

 private:
  bool refuse() {
    refused_ = true;
    return false;
  }
  const httpRequest& rq_;
  httpResponse& out_;
  bool redirect_ = false;
  bool refused_ = false;
  bool unwanted_ = false;
};

result<httpResponse> run(const hopFn& hop, const httpRequest& rq) {
  using clock = std::chrono::steady_clock;
  // One snapshot for the whole request, redirects included, even if setTransport runs meanwhile.
  const auto t = currentTransport();
  const auto deadline = clock::now() + rq.timeout;
  const std::string timeoutText = "timeout after " + std::to_string(rq.timeout.count()) + " ms";
  httpResponse out;
  std::string current = rq.url;
  for (int hops = 0;; ++hops) {
    // Recomputed for each hop, so all redirects share the one budget taken from rq.timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return fail(timeoutText);
    auto u = parseURL(current);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
      return fail("unsupported URL: " + current);

    hopRequest h;
    h.url = current;
    h.timeout = left;
    h.check = t->check;
    h.cancelled = rq.cancelled;
    if (t->proxy) {
      std::string chosen = t->proxy(current);
      if (!chosen.empty()) {
        auto p = parseURL(chosen);
        if (!p || p->host.empty()) return fail("unusable proxy");  // the text may hold credentials
        if (p->scheme == "socks5")
          p->scheme = "socks5h";  // the proxy resolves the name, as SOCKS5 clients let it
        if (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5h")
          return fail("unusable proxy: " + p->origin());
        h.proxy = p->origin();
        // Userinfo before the first ':' is the user and the rest is the password, both
        // percent-decoded: "a%40b:p%3Aw" gives user "a@b" and password "p:w".
        if (!p->user.empty()) {
          auto colon = p->user.find(':');
          h.proxyUser = percentDecode(p->user.substr(0, colon));
          if (colon != std::string::npos) h.proxyPassword = percentDecode(p->user.substr(colon + 1));
        }
      }
    }
    if (t->dial) {
      // The default port is filled in so the rule sees "host:port"; only a target the rule changed
      // sets connectTo and the shorter dialTimeout.
      std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
      std::string at = joinHostPort(u->host, port);
      if (std::string to = t->dial->target(at); to != at) {
        h.connectTo = to;
        h.connectTimeout = dialTimeout;
      }
    }

    answer a(rq, out);
    hopOutcome o = hop(h, a);
    switch (o.how) {
      case hopOutcome::done:
        break;
      case hopOutcome::stopped:
        // A stop is an error only when the sink refused or the stop had no cause here; a cut at
        // the limit or an unwanted status still returns the response.
        if (a.refused()) return fail("the response could not be stored");
        if (a.unwanted()) break;
        if (!out.truncated) return fail("the transfer stopped");
        break;
      case hopOutcome::timedOut:
        // The library's clock may end the hop a moment before ours says the request's time is up.
        return fail(clock::now() + std::chrono::milliseconds(50) >= deadline ? timeoutText : o.text);
      case hopOutcome::cancelled:
        return fail("cancelled");
      case hopOutcome::refused:
      case hopOutcome::failed:
        return fail(o.text.empty() ? "the request failed" : o.text);
    }
    // Set on every hop, so it ends as the URL that gave the final response.
    out.finalURL = current;
    if (a.redirect()) {
      // hops starts at 0, so ten redirects are followed and the eleventh fails the request.
      if (hops + 1 > maxRedirects)
        return fail("stopped after " + std::to_string(maxRedirects) + " redirects");
      current = o.location;
      // received restarts at zero for the next hop.
      out.received = 0;
      continue;
    }
    return out;
  }
}

}  // namespace

// Turns any std::exception thrown on the way, from URL parsing, the proxy hook or the hop, into a
// failed result carrying its text.
result<httpResponse> httpGetWith(const hopFn& hop, const httpRequest& rq) {
  try {
    return run(hop, rq);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace talvorn
