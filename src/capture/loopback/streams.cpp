#include "capture/loopback/streams.h"

#include <openssl/rand.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include "capture/loopback/routes.h"
#include "capture/loopback/sockets.h"

namespace talvorn {

result<std::string> newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return fail("no secure random source");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool sameToken(std::string_view offered, std::string_view token) {
  if (offered.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(offered[i] ^ token[i]);
  return diff == 0;
}

namespace {

// A connection's place among those served. It is `reading` while its request has not fully come,
// `serving` from then to the end of the answer, and `given` once a newcomer took it: the connection's
// reads and writes then fail, and its thread ends within a slice.
struct place {
  enum : int { reading, serving, given };
  std::atomic<int> state{reading};
  // From reading to serving; false when the place was given up first.
  bool serve() {
    int s = reading;
    return state.compare_exchange_strong(s, serving);
  }
  // Back to reading, for the connection's next request; false when the place was given up.
  bool read() {
    int s = serving;
    state.compare_exchange_strong(s, reading);
    return s != given;
  }
  bool gone() const { return state == given; }
};

// The place of the connection this thread serves; none on the accepting thread, which only closes a
// connection that found no place. A plain pointer (the thread's task holds the place): a thread-local
// with a destructor is run at thread exit by mingw's runtime after its storage may be gone.
thread_local place* ownPlace = nullptr;

// A thread per connection, at most `cap` places at once. A stream lasts as long as its capture, so a
// fixed small pool would let long streams starve the rest, and a queue of waiting connections would
// grow without bound. When every place is taken, the oldest connection still reading its request gives
// its place up to the newcomer: a client that trickles a request (or idles between requests) holds
// nothing that another needs. When every place is answering, the newcomer is closed at once.
class threadPerConnection final : public httplib::TaskQueue {
 public:
  explicit threadPerConnection(std::size_t cap) : cap_(cap) {}
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    reap();
    // Threads of given-up places end within a slice; the bound holds against a flood of newcomers.
    if (threads_.size() >= 2 * cap_ || (places_.size() >= cap_ && !giveUpOldestReader())) {
      lock.unlock();
      fn();  // finds no place and only closes the socket
      return;
    }
    auto p = std::make_shared<place>();
    places_.push_back(p);
    threads_.emplace_back([this, p, fn = std::move(fn)] {
      ownPlace = p.get();
      fn();
      ownPlace = nullptr;
      std::lock_guard done(mu_);
      places_.remove(p);
      finished_.push_back(std::this_thread::get_id());
    });
  }
  void shutdown() override {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& t : all) t.join();
  }

 private:
  // Joins the threads that have finished their connection.
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
      if (done == finished_.end()) {
        ++it;
        continue;
      }
      finished_.erase(done);
      it->join();
      it = threads_.erase(it);
    }
  }
  bool giveUpOldestReader() {
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      int s = place::reading;
      if (!(*it)->state.compare_exchange_strong(s, place::given)) continue;
      places_.erase(it);
      return true;
    }
    return false;
  }

  std::mutex mu_;
  const std::size_t cap_;
  std::list<std::shared_ptr<place>> places_;  // oldest first
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// One accepted connection. Reading a request is bounded in time and size; waits are cut into short
// slices so that every call ends soon after the server stops or the connection's place is given up.
class connection final : public httplib::Stream {
 public:
  connection(sock::handle s, const std::atomic<bool>& stopping, place& at)
      : s_(s), stopping_(stopping), place_(at) {}

  // Starts the budget of the next request: all of it (request line, headers, body) must arrive within
  // `time` and `bytes`. A stream then only writes, so the budget never cuts one short. False when the
  // connection's place was given up.
  bool expectRequest(std::chrono::milliseconds time, std::size_t bytes) {
    deadline_ = std::chrono::steady_clock::now() + time;
    budget_ = bytes;
    return place_.read();
  }

  bool is_readable() const override { return sock::readable(s_, 0); }
  // Only a gone peer or a stop ends a stream: a reader that is merely slow keeps it.
  bool is_writable() const override { return !stopping_ && !place_.gone() && !sock::peerGone(s_); }

  // The library reads a request a byte at a time; those come from a buffer, not a system call each.
  ssize_t read(char* ptr, size_t size) override {
    if (at_ == end_) {
      const std::ptrdiff_t n = fill();
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, end_ - at_);
    std::copy_n(buf_ + at_, n, ptr);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (stopping_ || place_.gone()) return -1;
      if (!sock::writable(s_, slice)) continue;
      const std::ptrdiff_t n = sock::send(s_, ptr + done, size - done);
      if (n == sock::wouldBlock) continue;
      if (n < 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sock::address(s_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { sock::address(s_, true, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(s_); }

 private:
  static constexpr int slice = 100;  // ms
  const sock::handle s_;
  const std::atomic<bool>& stopping_;
  place& place_;
  // Receives what is there, within the request's time and size budget.
  std::ptrdiff_t fill() {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (stopping_ || place_.gone() || left.count() <= 0 || budget_ == 0) return -1;
      if (!sock::readable(s_, static_cast<int>(std::min<std::int64_t>(left.count(), slice)))) continue;
      const std::ptrdiff_t n = sock::receive(s_, buf_, std::min(sizeof buf_, budget_));
      if (n == sock::wouldBlock) continue;
      if (n > 0) {
        budget_ -= static_cast<size_t>(n);
        at_ = 0;
        end_ = static_cast<size_t>(n);
      }
      return n;
    }
  }

  std::chrono::steady_clock::time_point deadline_;
  std::size_t budget_ = 0;
  char buf_[4096];
  std::size_t at_ = 0, end_ = 0;
};

std::string hostOf(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

streamServer::streamServer(const loopbackServer::limits& l) : limits_(l) {
  const std::size_t cap = l.connections;
  new_task_queue = [cap] { return new threadPerConnection(cap); };
}

bool streamServer::process_and_close_socket(socket_t s) {
  const auto h = static_cast<sock::handle>(s);
  if (ownPlace) {
    sock::nonBlocking(h);
    connection c(h, stopping, *ownPlace);
    // Requests on one connection are served one after another; one that could not be read (too
    // slow, too large, malformed) ends the connection, as its rest cannot be trusted to frame one.
    for (bool closed = false;
         !closed && !stopping && c.expectRequest(limits_.headerTime, limits_.headerBytes);) {
      bool read = false;
      // The routes answer ranges themselves: the library's own cutting gets ranges beyond the
      // end and several ranges wrong.
      const auto setup = [&read](httplib::Request& req) {
        read = true;
        req.ranges.clear();
      };
      if (!process_request(c, false, closed, setup) || !read) break;
    }
  }
  sock::close(h);
  return true;
}

void plainText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void refuse(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  plainText(res, 403, "no\n");
}

bool prologue(const httplib::Request& req, httplib::Response& res, bool allowHeaders,
              const std::function<bool(const std::string&)>& allows) {
  res.set_header("Vary", "Origin");
  const bool preflight = req.method == "OPTIONS";
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Origin") != 1 || !allows(origin)) {
      refuse(res);
      return true;
    }
    res.set_header("Access-Control-Allow-Origin", origin);
    if (allowHeaders) res.set_header("Access-Control-Allow-Headers", "*");
    if (preflight) res.set_header("Access-Control-Allow-Private-Network", "true");
  }
  if (!preflight) return false;
  res.status = 204;
  return true;
}

std::string offeredToken(const httplib::Request& req) {
  return req.get_param_value("k");
}

loopbackServer::loopbackServer() = default;

std::string loopbackServer::address(std::string_view route, std::string_view token) const {
  return "http://" + hostOf(port_) + std::string(route) + "?k=" + std::string(token);
}

loopbackServer::~loopbackServer() {
  shutdown();
}

void loopbackServer::allowOrigin(std::function<bool(const std::string& origin)> allowed) {
  auto fresh =
      allowed ? std::make_shared<const std::function<bool(const std::string&)>>(std::move(allowed)) : nullptr;
  std::lock_guard lock(originMu_);
  allowed_ = std::move(fresh);
}

bool loopbackServer::allows(const std::string& origin) const {
  std::shared_ptr<const std::function<bool(const std::string&)>> allowed;
  {
    std::lock_guard lock(originMu_);
    allowed = allowed_;
  }
  // Asked outside the lock: the answer may take the owner's own lock.
  return allowed && (*allowed)(origin);
}

void loopbackServer::shutdown() {
  std::lock_guard lock(startMu_);
  if (!p_) return;
  p_->server.stopping = true;
  p_->server.stop();
  p_->thread.join();
  p_.reset();
}

result<> loopbackServer::start(const limits& l) {
  std::lock_guard lock(startMu_);
  if (p_) return {};
  auto fresh = std::make_unique<impl>(l);
  httplib::Server& s = fresh->server;
  s.set_payload_max_length(0);  // the routes take no body
  // Live media goes out as it comes: a chunk's small pieces must not wait for the previous one's ACK.
  s.set_tcp_nodelay(true);

  // Only the page's own address reaches the routes: a name that merely resolves to loopback does not.
  const impl* self = fresh.get();
  s.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    // A connection whose place went to a newcomer while its request came in is not answered (its
    // writes fail): the newcomer may already use the place.
    if (ownPlace->serve() && req.get_header_value_count("Host") == 1 &&
        req.get_header_value("Host") == self->host)
      return httplib::Server::HandlerResponse::Unhandled;
    refuse(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        plainText(res, 404, "not found\n");
        return httplib::Server::HandlerResponse::Handled;
      }));
  addRoutes(*fresh);

  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("cannot listen on 127.0.0.1: " + sock::lastError());
  fresh->host = hostOf(port);
  fresh->thread = std::thread([p = fresh.get()] {
    p->server.listen_after_bind();
    p->ended = true;
  });
  // The library's stop does nothing until its loop runs: a stop that came sooner would leave the
  // thread waiting for a connection for good.
  while (!fresh->server.is_running() && !fresh->ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p_ = std::move(fresh);
  port_ = port;
  return {};
}

}  // namespace talvorn
