/*
 * Fetches a small document with one bounded GET through the shared transport, failing on any
 * status but 200.
 */
#include "net/googlecerts.h"

#include "net/transport.h"

namespace talvorn {

result<std::string> googleCerts(const std::string& url, std::function<bool()> cancelled) {
  std::string body;
  httpRequest rq;
  rq.url = url;
  rq.timeout = std::chrono::seconds(10);
  rq.limit = 65536;
  rq.cancelled = std::move(cancelled);
  // Returning true keeps the transfer going; body is only read after httpGet returns.
  rq.sink = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  result<httpResponse> r = httpGet(rq);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail("status " + r->statusLine);
  return body;
}

}  // namespace talvorn
