#pragma once
// One GET through the shared transport as the network tests make it (the body collected, the time
// it took measured), and their fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/settings.h"
#include "net/certpin.h"
#include "net/transport.h"

namespace talvorn::nettest {

struct answer {
  result<httpResponse> r = fail("not asked");
  std::string body;
  std::chrono::milliseconds took{0};
  std::string error() const { return r ? "" : r.error(); }
};

inline answer get(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  answer a;
  httpRequest rq;
  rq.url = url;
  rq.timeout = limit;
  rq.sink = [&a](std::string_view piece) {
    a.body.append(piece);
    return true;
  };
  auto t0 = std::chrono::steady_clock::now();
  a.r = httpGet(rq);
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return a;
}

// Fresh settings and transport for every test; pin saves are counted instead of written.
class transportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = settings{};
    cfgPath.clear();
    setTransport({});
    setPinSaver([this] { ++saves; });
  }
  void TearDown() override {
    setTransport({});
    setPinSaver([] {});
  }
  std::atomic<int> saves = 0;
};

}  // namespace talvorn::nettest
