#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/dnsfallback.h"

namespace talvorn {

std::optional<std::vector<std::string>> lookupIPv4(const std::string& host, std::chrono::milliseconds limit) {
  // getaddrinfo has no time limit of its own: it runs on a worker that is left behind when the
  // limit passes; the shared state outlives whichever side finishes last.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::vector<std::string>> result;
  };
  auto st = std::make_shared<state>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::optional<std::vector<std::string>> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      out.emplace();
      for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out->push_back(buf);
      }
      freeaddrinfo(res);
    }
    std::lock_guard lock(st->mu);
    st->result = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, limit, [&] { return st->done; })) return std::nullopt;
  return st->result;
}

}  // namespace talvorn
