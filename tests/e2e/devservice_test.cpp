// The stand-in server's fault modes, which later tests of the load watchdog and the updater rely on.
#include <httplib.h>

#include "harness.h"

namespace talvorn::e2e {
namespace {

struct faultCase {
  std::vector<std::string> args;
  int status;     // of GET /api/health after redirects; -1: no answer in time
  int redirects;  // seen on the way
  milliseconds atLeast;
};

TEST(DevService, HealthFaultsChosenOnTheCommandLine) {
  const std::vector<faultCase> cases{
      {{}, 200, 0, 0ms},
      {{"--health-status", "503"}, 503, 0, 0ms},
      {{"--redirect"}, 200, 1, 0ms},
      {{"--slow-ms", "600"}, 200, 0, 600ms},
      {{"--hang"}, -1, 0, 1500ms},
  };
  for (const auto& c : cases) {
    DevService svc(c.args);
    httplib::Client cli(svc.origin());
    cli.set_read_timeout(1500ms);
    cli.set_follow_location(true);
    auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Get("/api/health");
    auto took = std::chrono::steady_clock::now() - t0;
    std::string name = c.args.empty() ? "plain" : c.args[0];
    EXPECT_EQ(r ? r->status : -1, c.status) << name;
    EXPECT_GE(took, c.atLeast) << name;
    auto paths = svc.requests();
    EXPECT_EQ(static_cast<int>(paths.size()), 1 + c.redirects) << name << ": " << paths;
    // The test channel answers whatever the fault: a report posted now gets its number and is listed.
    httplib::Client channel(svc.origin());
    channel.set_read_timeout(5s);
    const auto posted = channel.Post("/__test/report", R"({"kind":"probe"})", "application/json");
    EXPECT_TRUE(posted && posted->status == 200 && posted->body == "0") << name;
    const json listed = svc.reports();
    EXPECT_TRUE(listed.size() == 1 && listed[0].value("kind", "") == "probe" &&
                listed[0].value("seq", -1) == 0)
        << name << ": " << listed;
  }
}

TEST(DevService, ServesHttpsWithAGeneratedCertificate) {
  TempDir dir("talvorn-cert");
  fs::path key = dir.path() / "key.pem", cert = dir.path() / "cert.pem";
  Process openssl(spawnOptions({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                "-keyout", key.string(), "-out", cert.string()},
                               dir.path() / "openssl.txt"));
  ASSERT_EQ(openssl.wait(30s), 0);

  DevService svc({"--cert", cert.string(), "--key", key.string()});
  ASSERT_EQ(svc.origin().rfind("https://127.0.0.1:", 0), 0u) << svc.origin();
  httplib::Client cli(svc.origin());
  cli.set_ca_cert_path(cert.string().c_str());
  auto r = cli.Get("/api/health");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace talvorn::e2e
