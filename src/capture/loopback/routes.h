#pragma once
// What the loopback servers' routes are built on: the library's server as the loopback server runs
// it, and the answers every route shares. For the server files of this folder only.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "capture/loopback/streams.h"

namespace talvorn {

// The library's server, its connections read through `connection`.
class streamServer final : public httplib::Server {
 public:
  explicit streamServer(const loopbackServer::limits& l);
  std::atomic<bool> stopping{false};

 private:
  bool process_and_close_socket(socket_t s) override;

  const loopbackServer::limits limits_;
};

struct loopbackServer::impl {
  explicit impl(const limits& l) : server(l) {}
  streamServer server;
  std::thread thread;
  std::atomic<bool> ended{false};
  std::string host;  // the one Host header served: "127.0.0.1:<port>"
};

void plainText(httplib::Response& res, int status, const std::string& text);
// The refusal every route gives: 403 "no", never sniffed as another type.
void refuse(httplib::Response& res);
// The headers every answer of a route carries, and the answers that need no token: a preflight (204)
// and a request from a page that may not read this server (the refusal, before the token is looked
// at). True when the request is answered now.
bool prologue(const httplib::Request& req, httplib::Response& res, bool allowHeaders,
              const std::function<bool(const std::string&)>& allows);
// The offered token: the first value of `k`, empty when there is none.
std::string offeredToken(const httplib::Request& req);

}  // namespace talvorn
