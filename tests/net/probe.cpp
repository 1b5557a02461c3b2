// Makes one request the way the program does at start, for runs under a faked clock:
// net_probe ORIGIN [PIN]. The origin's host is mapped to 127.0.0.1.
#include <cstdio>

#include "base/settings.h"
#include "net/certpin.h"
#include "net/certverify.h"
#include "net/transport.h"
#include "net/url.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  if (argc < 2) return 2;
  std::string origin = argv[1];
  if (argc > 2) cfg.CertPins = {argv[2]};
  setPinSaver([] {});
  transportConfig t;
  t.dial = dialRule{hostnameOf(origin), "127.0.0.1"};
  setTransport(t);
  certPinArgs(origin, systemVerifier());
  httpRequest rq;
  rq.url = origin + "/";
  rq.timeout = std::chrono::seconds(10);
  result<httpResponse> r = httpGet(rq);
  if (r)
    std::printf("status %d\n", r->status);
  else
    std::printf("error: %s\n", r.error().c_str());
  return 0;
}
