// The transport over a libcurl that does its TLS with another library (linked by the test build):
// tlsprobe URL prints what the start check says and what a request answers.
#include <cstdio>

#include "net/transport.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  if (argc < 2) return 2;
  result<> check = httpLibraryCheck();
  std::printf("check: %s\n", check ? "usable" : check.error().c_str());
  httpRequest rq;
  rq.url = argv[1];
  rq.timeout = std::chrono::seconds(5);
  result<httpResponse> r = httpGet(rq);
  std::printf("request: %s\n", r ? ("status " + std::to_string(r->status)).c_str() : r.error().c_str());
  return 0;
}
