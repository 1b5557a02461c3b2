// The request loop over a scripted hop: what it asks of each hop and what it makes of the answers.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "net/hop.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;

// One scripted answer of a hop.
struct step {
  step(int status, std::string body, std::string location = "", std::chrono::milliseconds takes = 0ms)
      : status(status), body(std::move(body)), location(std::move(location)), takes(takes) {}
  step(hopOutcome::kind how, std::string text = "", std::chrono::milliseconds takes = 0ms)
      : how(how), text(std::move(text)), takes(takes) {}
  int status = 200;
  std::string body;
  std::string location;  // a redirect to this URL
  hopOutcome::kind how = hopOutcome::done;
  std::string text;
  std::chrono::milliseconds takes{0};  // how long the hop lasts
};

class fakeHop {
 public:
  std::deque<step> script;
  std::vector<hopRequest> asked;

  hopFn fn() {
    return [this](const hopRequest& rq, hopReceiver& rx) { return run(rq, rx); };
  }

 private:
  hopOutcome run(const hopRequest& rq, hopReceiver& rx) {
    asked.push_back(rq);
    if (script.empty()) return {hopOutcome::failed, "unscripted", ""};
    step s = script.front();
    script.pop_front();
    std::this_thread::sleep_for(std::min(s.takes, rq.timeout));  // a hop never outlasts its time
    if (s.how != hopOutcome::done) return {s.how, s.text, ""};
    rx.head(s.status, std::to_string(s.status) + " Reason", static_cast<std::int64_t>(s.body.size()),
            !s.location.empty());
    for (size_t at = 0; at < s.body.size(); at += 4)
      if (!rx.body(std::string_view(s.body).substr(at, 4))) return {hopOutcome::stopped, "", ""};
    return {hopOutcome::done, "", s.location};
  }
};

class NetRequestLoop : public ::testing::Test {
 protected:
  void SetUp() override { setTransport({}); }
  void TearDown() override { setTransport({}); }
  result<httpResponse> get(const std::string& url, std::uint64_t limit = ~std::uint64_t{0}) {
    httpRequest rq;
    rq.url = url;
    rq.timeout = 5s;
    rq.limit = limit;
    rq.sink = [this](std::string_view piece) {
      body += piece;
      return true;
    };
    return httpGetWith(hop.fn(), rq);
  }
  fakeHop hop;
  std::string body;
};

TEST_F(NetRequestLoop, RedirectsEndAtTheTenth) {
  for (int i = 1; i <= 10; ++i)
    hop.script.push_back({302, "moved", "https://s.example/" + std::to_string(i)});
  hop.script.push_back({200, "here"});
  auto r = get("https://s.example/0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body, "here");  // the redirects' bodies are not the answer
  EXPECT_EQ(r->finalURL, "https://s.example/10");
  EXPECT_EQ(r->received, 4u);
  ASSERT_EQ(hop.asked.size(), 11u);
  EXPECT_EQ(hop.asked[3].url, "https://s.example/3");

  for (int i = 1; i <= 11; ++i) hop.script.push_back({302, "", "https://s.example/" + std::to_string(i)});
  EXPECT_EQ(get("https://s.example/0").error(), "stopped after 10 redirects");
  hop.script.push_back({302, "", "ftp://s.example/x"});
  EXPECT_EQ(get("https://s.example/0").error(), "unsupported URL: ftp://s.example/x");
}

TEST_F(NetRequestLoop, LimitSinkAndFailures) {
  hop.script.push_back({200, "0123456789"});
  auto r = get("http://s.example/", 6);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(body, "012345");

  const struct {
    step s;
    std::string error;
  } rows[] = {
      {{hopOutcome::failed, "Could not connect"}, "Could not connect"},
      {{hopOutcome::refused, "certificate has expired"}, "certificate has expired"},
      {{hopOutcome::cancelled}, "cancelled"},
      {{hopOutcome::timedOut, "Connection timed out after 15000 ms"},
       "Connection timed out after 15000 ms"},  // the connect limit, not the request's
  };
  for (const auto& row : rows) {
    hop.script.push_back(row.s);
    EXPECT_EQ(get("http://s.example/").error(), row.error);
  }
  for (const char* bad : {"ftp://s.example/", "https:///x", "nonsense"})
    EXPECT_EQ(get(bad).error(), std::string("unsupported URL: ") + bad);

  httpRequest rq;
  rq.url = "http://s.example/";
  rq.sink = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  hop.script.push_back({200, "data"});
  EXPECT_EQ(httpGetWith(hop.fn(), rq).error(), "the response could not be stored");

  // A sink that wants only a 200's body gets nothing of an error page, and the status still arrives.
  std::string got;
  rq.bodyStatus = 200;
  rq.sink = [&got](std::string_view piece) {
    got += piece;
    return true;
  };
  hop.script.push_back({404, "not here"});
  auto missing = httpGetWith(hop.fn(), rq);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(got, "");
  hop.script.push_back({302, "moved", "http://s.example/2"});
  hop.script.push_back({200, "content"});
  ASSERT_TRUE(httpGetWith(hop.fn(), rq));
  EXPECT_EQ(got, "content");
}

TEST_F(NetRequestLoop, OneDeadlineAcrossHops) {
  httpRequest rq;
  rq.url = "http://s.example/0";
  rq.timeout = 1s;
  hop.script.push_back({302, "", "http://s.example/1", 200ms});
  hop.script.push_back({hopOutcome::timedOut, "library words", 5s});
  EXPECT_EQ(httpGetWith(hop.fn(), rq).error(), "timeout after 1000 ms");
  ASSERT_EQ(hop.asked.size(), 2u);
  // The first hop's 200 ms are gone, however late a loaded machine wakes it: a second hop given the
  // whole limit would have 1 s.
  EXPECT_LE(hop.asked[1].timeout, 800ms) << "the second hop gets what is left";
}

TEST_F(NetRequestLoop, FallbackAddressAndProxyPerHop) {
  transportConfig t;
  t.dial = dialRule{"srv.example", "203.0.113.5"};
  t.proxy = [](const std::string& url) -> std::string {
    if (url.find("socks") != std::string::npos) return "socks5://127.0.0.1:1080";
    if (url.find("auth") != std::string::npos) return "http://us%65r:p%40ss:w@proxy.lan:3128";
    if (url.find("broken") != std::string::npos) return "http://user:secret@[proxy";
    if (url.find("gopher") != std::string::npos) return "gopher://user:secret@proxy.lan";
    return "";
  };
  setTransport(t);
  for (int i = 0; i < 4; ++i) hop.script.push_back({200, "ok"});
  for (const char* url : {"https://SRV.example/", "http://srv.example:8080/socks",
                          "https://other.example/auth", "http://srv.example/"})
    EXPECT_TRUE(get(url)) << url;
  ASSERT_EQ(hop.asked.size(), 4u);
  EXPECT_EQ(hop.asked[0].connectTo, "203.0.113.5:443");
  EXPECT_EQ(hop.asked[0].connectTimeout, dialTimeout);
  EXPECT_EQ(hop.asked[0].proxy, "");
  EXPECT_EQ(hop.asked[1].connectTo, "203.0.113.5:8080");
  EXPECT_EQ(hop.asked[1].proxy, "socks5h://127.0.0.1:1080");  // the proxy resolves names
  EXPECT_EQ(hop.asked[2].connectTo, "");
  EXPECT_EQ(hop.asked[2].connectTimeout, 0ms);
  EXPECT_EQ(hop.asked[2].proxy, "http://proxy.lan:3128");  // credentials travel apart, decoded
  EXPECT_EQ(hop.asked[2].proxyUser, "user");
  EXPECT_EQ(hop.asked[2].proxyPassword, "p@ss:w");
  EXPECT_EQ(hop.asked[3].connectTo, "203.0.113.5:80");

  // A proxy that cannot be used says so without its credentials.
  EXPECT_EQ(get("https://x.example/broken").error(), "unusable proxy");
  EXPECT_EQ(get("https://x.example/gopher").error(), "unusable proxy: gopher://proxy.lan");
  EXPECT_EQ(hop.asked.size(), 4u);
}

}  // namespace
}  // namespace talvorn
