// Request latency of the transport on loopback, run inside serve.py (both platforms):
//   bench_transport [REQUESTS]
// Every request opens its own connection, as the program's requests do: HTTP, HTTPS with the check
// (a full TLS handshake and chain verification each time), and HTTPS through the HTTP proxy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "net/certpin.h"
#include "net/certverify.h"
#include "net/transport.h"

namespace {

std::map<std::string, std::string> facts() {
  std::map<std::string, std::string> out;
  const char* file = std::getenv("TALVORN_CONTRACT_FACTS");
  if (!file) return out;
  // Wine maps the host's root to Z:.
  std::ifstream in(file);
  if (!in) in.open(std::string("Z:") + file);
  std::string k, v;
  while (in >> k >> v) out[k] = v;
  return out;
}

void measure(const char* what, const std::string& url, int n) {
  using namespace talvorn;
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    httpRequest rq;
    rq.url = url;
    rq.timeout = std::chrono::seconds(10);
    auto t0 = std::chrono::steady_clock::now();
    result<httpResponse> r = httpGet(rq);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    failed += !r || r->status != 200;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s n=%d failed=%d  median %.2f ms  p90 %.2f ms  min %.2f ms\n", what, n, failed,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvorn;
  auto f = facts();
  if (f.empty()) {
    std::fprintf(stderr, "run inside tests/transport/serve.py --trust-ca DIR -- bench_transport\n");
    return 2;
  }
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  setPinSaver([] {});
  certPinArgs("https://srv.invalid", systemVerifier());  // the program's check, as installed at start
  measure("http", "http://127.0.0.1:" + f["http"] + "/ok", n);
  measure("https", "https://127.0.0.1:" + f["https_valid"] + "/ok", n);
  transportConfig t = *currentTransport();
  std::string proxy = "http://127.0.0.1:" + f["proxy_http"];
  t.proxy = [proxy](const std::string&) { return proxy; };
  setTransport(t);
  measure("https via http proxy", "https://127.0.0.1:" + f["https_valid"] + "/ok", n);
  return 0;
}
