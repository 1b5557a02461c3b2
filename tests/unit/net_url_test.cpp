#include <gtest/gtest.h>

#include <map>

#include "net/proxy.h"
#include "net/transport.h"
#include "net/url.h"

namespace talvorn {
namespace {

TEST(NetURL, Parts) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https://talvorn.example", true, "https", "talvorn.example", ""},
      {"HTTPS://Host.Example:8443/a/b?c=d#e", true, "https", "Host.Example", "8443"},
      {"http://user:pw@proxy.lan:3128", true, "http", "proxy.lan", "3128"},
      {"http://[::1]:8080/", true, "http", "::1", "8080"},
      {"http://[fe80::1%25eth0]:80", false, "", "", ""},
      {"socks5://10.0.0.1:1080", true, "socks5", "10.0.0.1", "1080"},
      {"http://host:port", false, "", "", ""},
      {"http://host:", true, "http", "host", ""},
      {"http://host:1", true, "http", "host", "1"},
      {"http://host:65535", true, "http", "host", "65535"},
      {"http://host:0", false, "", "", ""},
      {"http://host:65536", false, "", "", ""},
      {"http://host:4294967377", false, "", "", ""},  // 81 once it wraps at 32 bits
      {"http://host:+80", false, "", "", ""},
      {"http://[::1]:99999", false, "", "", ""},
      {"http://ho st:80", false, "", "", ""},
      {"http://[::1:80", false, "", "", ""},
      {"mailto:a@b.example", true, "mailto", "", ""},
      {"host.example:8080", true, "host.example", "", ""},  // a scheme, as every URL parser reads it
      {"://x", false, "", "", ""},
      {"", false, "", "", ""},
      {"http://a\tb/", false, "", "", ""},
      {"https://evil.example\\@talvorn.example/", false, "", "", ""},
      {"https://a b@talvorn.example/", false, "", "", ""},
      {"https://user:p%40ss@talvorn.example/", true, "https", "talvorn.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
  EXPECT_EQ(parseURL("http://[::1]:8080/x")->hostPort(), "[::1]:8080");
  EXPECT_EQ(parseURL("https://h.example/x?y")->origin(), "https://h.example");
}

TEST(NetURL, LinksAreEncodedPrintableASCII) {
  const std::pair<const char*, bool> cases[] = {
      {"https://a.test/x?y=%20%C3%A9#z", true},
      {"https://a.test/a b", false},
      {"https://a.test/\xC3\xA9", false},
      {"https://a.test/x\x7f", false},
      {"https://a.test/x\t", false},
      {"https://a.test:99999/", false},
      {"not a link", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parseLink(text).has_value(), ok) << text;
}

TEST(NetURL, IPLiterals) {
  for (const char* yes : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "::", "2001:db8::8:800:200c:417a",
                          "1:2:3:4:5:6:7:8", "::ffff:192.0.2.1", "1::"})
    EXPECT_TRUE(isIPLiteral(yes)) << yes;
  for (const char* no :
       {"", "talvorn.example", "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ",
        ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "1.2.3.4::", "g::1", "1:2:3:4:5:6:7"})
    EXPECT_FALSE(isIPLiteral(no)) << no;
}

// What resolvers accept besides the dotted quad is an address too, never a name to look up.
TEST(NetURL, NumericHosts) {
  const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
      {"127.0.0.1", 0x7f000001},     {"127.1", 0x7f000001},
      {"010.0.0.1", 0x08000001},     {"0x7f.1", 0x7f000001},
      {"2130706433", 0x7f000001},    {"1.2.65535", 0x0102ffff},
      {"127.0.0.1.", 0x7f000001},    {"0x", 0},
      {"1.2.3.256", std::nullopt},   {"1.2.65536", std::nullopt},
      {"1.2.3.4.5", std::nullopt},   {"08.1", std::nullopt},
      {"srv.example", std::nullopt}, {"1.2.3.example", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const auto& [host, addr] : rows) EXPECT_EQ(numericIPv4(host), addr) << host;
  for (const char* yes : {"127.1", "1.2.3.256", "08.1", "0x1f", "a.b.9"})
    EXPECT_TRUE(endsInNumber(yes)) << yes;
  for (const char* no : {"srv.example", "a9", "0xg", "", "1.2.3.4x"}) EXPECT_FALSE(endsInNumber(no)) << no;
}

TEST(NetDialRule, OnlyTheServerHostMoves) {
  dialRule v4{"srv.example", "203.0.113.5"}, v6{"srv.example", "2001:db8::5"};
  EXPECT_EQ(v4.target("srv.example:443"), "203.0.113.5:443");
  EXPECT_EQ(v4.target("srv.example:8080"), "203.0.113.5:8080");
  EXPECT_EQ(v6.target("srv.example:443"), "[2001:db8::5]:443");
  EXPECT_EQ(v4.target("other.example:443"), "other.example:443");
  EXPECT_EQ(v4.target("SRV.Example:443"), "203.0.113.5:443");  // host names know no case
  EXPECT_EQ(v4.target("sub.srv.example:443"), "sub.srv.example:443");
  EXPECT_EQ(v4.target("srv.example"), "srv.example");  // no port: not split, left alone
}

TEST(NetSystemProxy, Selection) {
  struct Case {
    bool enabled;
    const char* server;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {true, "proxy.lan:3128", "http://proxy.lan:3128"},
      {true, "  proxy.lan:3128 \t", "http://proxy.lan:3128"},
      {false, "proxy.lan:3128", ""},
      {true, "", ""},
      {true, "   ", ""},
      {true, "socks5://s.lan:1080", "socks5://s.lan:1080"},
      {true, "http=h.lan:80;https=s.lan:443", "http://s.lan:443"},
      {true, "https=s.lan:443;http=h.lan:80", "http://s.lan:443"},
      {true, "socks=k.lan:1080", "socks5://k.lan:1080"},
      {true, "https=;http=h.lan:80", "http://h.lan:80"},
      {true, " HTTPS = s.lan:443 ; http=h.lan:80", "http://h.lan:80"},  // "https " is not "https"
      {true, " HTTPS=  s.lan:443  ;http=h.lan:80", "http://s.lan:443"},
      {true, "https=a.lan:1;https=b.lan:2", "http://b.lan:2"},
      {true, "ftp=f.lan:21;bogus;http=h.lan:80", "http://h.lan:80"},
      {true, "ftp=f.lan:21", ""},
      {true, "https=https://s.lan:8443", "https://s.lan:8443"},
      {true, "socks=socks4://k.lan:1080", "socks4://k.lan:1080"},
      {true, "http=:8080", ""},
      {true, "proxy.lan:port", ""},
      {true, "[::1]:3128", "http://[::1]:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto p = selectProxy(c.enabled, c.server);
    EXPECT_EQ(p ? proxyText(*p) : "", c.want);
  }
}

TEST(NetEnvProxy, UpperBeforeLowerAndNoProxy) {
  std::map<std::string, std::string> vars;
  envReader env = [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto pick = [&](const char* u) {
    auto p = envProxy(u, env);
    return p ? proxyText(*p) : std::string();
  };
  EXPECT_EQ(pick("https://a.example/"), "");
  vars["https_proxy"] = "low.lan:1";
  EXPECT_EQ(pick("https://a.example/"), "http://low.lan:1");
  vars["HTTPS_PROXY"] = "socks5://up.lan:2";
  EXPECT_EQ(pick("https://a.example/"), "socks5://up.lan:2");
  EXPECT_EQ(pick("http://a.example/"), "");  // http requests read HTTP_PROXY only
  vars["http_proxy"] = "http://user:pw@h.lan:3";
  EXPECT_EQ(pick("http://a.example/"), "http://user:pw@h.lan:3");

  vars["no_proxy"] = "other.example, .skip.example, exact.example:8443, 10.1.2.3";
  EXPECT_EQ(pick("https://a.example/"), "socks5://up.lan:2");
  EXPECT_EQ(pick("https://other.example/"), "");
  EXPECT_EQ(pick("https://x.other.example/"), "");
  EXPECT_EQ(pick("https://notother.example/"), "socks5://up.lan:2");
  EXPECT_EQ(pick("https://skip.example/"), "");
  EXPECT_EQ(pick("https://exact.example:8443/"), "");
  EXPECT_EQ(pick("https://exact.example/"), "socks5://up.lan:2");
  EXPECT_EQ(pick("https://10.1.2.3/"), "");
  EXPECT_EQ(pick("https://10.1.2.30/"), "socks5://up.lan:2");
  EXPECT_EQ(pick("https://10.1.2.3./"), "");  // the same address written otherwise
  EXPECT_EQ(pick("https://0xa.1.2.3/"), "");
  EXPECT_EQ(pick("https://other.example./"), "");
  vars["no_proxy"] = "192.168.0.0/16,fd00::1";
  EXPECT_EQ(pick("https://192.168.4.5/"), "");
  EXPECT_EQ(pick("https://192.169.4.5/"), "socks5://up.lan:2");
  EXPECT_EQ(pick("https://[fd00::1]/"), "");
  // This machine is never behind a proxy, listed or not.
  for (const char* self : {"https://localhost/", "https://LOCALHOST./", "https://app.localhost:8443/",
                           "https://127.0.0.1/", "https://127.1/", "https://127.9.9.9/", "https://[::1]/"})
    EXPECT_EQ(pick(self), "") << self;
  EXPECT_EQ(pick("https://notlocalhost/"), "socks5://up.lan:2");
  vars["NO_PROXY"] = "*";
  EXPECT_EQ(pick("https://a.example/"), "");
}

}  // namespace
}  // namespace talvorn
