/*
 * Table tests for two address filters used by page functions: serviceAddress accepts an address
 * only under the server's origin, and externalAddress accepts only web addresses with a host. Each
 * returns an optional string, and when one is present the test compares it with the expected text.
 */
#include "page/open.h"

#include <gtest/gtest.h>

namespace talvorn {
namespace {

// As the cases show, trailing slashes on the server are ignored, the address must continue the
// origin with a slash, the scheme must match letter for letter, and the bare origin without a path
// is refused.
TEST(PageFunctions, OpenURLOnlyUnderTheServerOrigin) {
  struct Case {
    const char* server;
    const char* address;
    bool opens;
  };
  // Raw control characters, DEL, spaces and non-ASCII bytes are refused anywhere in the address,
  // while percent-escapes of the same bytes pass.
  const Case cases[] = {
      {"https://a.test", "https://a.test/x", true},
      {"https://a.test//", "https://a.test/x?y#z", true},
      {"https://a.test", "https://a.test/", true},
      {"https://a.test", "https://a.test", false},
      {"https://a.test", "https://a.test.evil/x", false},
      {"https://a.test", "https://b.test/x", false},
      {"https://a.test", "HTTPS://a.test/x", false},
      {"https://a.test", "", false},
      // Only what the handler reads as the address that was checked.
      {"https://a.test", "https://a.test/x\x01", false},
      {"https://a.test", "https://a.test/x\x7f", false},
      {"https://a.test", "https://a.test/x\ny", false},
      {"https://a.test", "https://a.test/a b", false},
      {"https://a.test", "https://a.test/\xC3\xA9", false},
      {"https://a.test", "https://a.test/%C3%A9%20", true},
  };
  for (const Case& c : cases) {
    auto target = serviceAddress(c.server, c.address);
    EXPECT_EQ(target.has_value(), c.opens) << c.address;
    if (target) {
      // An accepted address comes back exactly as given, not rewritten.
      EXPECT_EQ(*target, c.address);
    }
  }
}

TEST(PageFunctions, OpenExternalOnlyWebAddressesWithAHost) {
  struct Case {
    const char* address;
    const char* opened;  // null: refused
  };
  const Case cases[] = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"HTTP://Example.com", "http://Example.com"},
      {"https://user@example.com:8443/", "https://user@example.com:8443/"},
      {"mailto:someone@example.com", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https:///nohost", nullptr},
      {"https:example.com", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://example.com/\n", nullptr},
      {"https://example.com/\x7f", nullptr},
      {"https://example.com/a b", nullptr},
      {"https://example.com/?q=\xC3\xA9", nullptr},
      {"https://ex\xC3\xA4mple.com/", nullptr},
      {"https://example.com/%20?q=%C3%A9", "https://example.com/%20?q=%C3%A9"},
      {"https://example.com:65535/", "https://example.com:65535/"},
      {"https://example.com:99999/", nullptr},
      {"https://example.com:65536/", nullptr},
      {"https://example.com:0/", nullptr},
      {"https://example.com:8o80/", nullptr},
      {"https://example.com:-1/", nullptr},
      {"https://[::1]:99999/", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto target = externalAddress(c.address);
    EXPECT_EQ(target.has_value(), c.opened != nullptr) << c.address;
    // Compared only when both sides expect a target, so a wrong accept or refuse is reported once,
    // by the check above.
    if (target && c.opened) {
      EXPECT_EQ(*target, c.opened);
    }
  }
}

}  // namespace
}  // namespace talvorn
