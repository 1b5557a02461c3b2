/*
 * Serves capture output to the page over an HTTP server on 127.0.0.1. A video stream from the
 * published gcSession is served at /gc, one-time file fetches at /pf are keyed by tokens
 * registered with addPicked, and audio packets from the published paSession are served at /pa.
 * start builds a fresh server with a capped thread-per-connection queue, a Host check and the
 * routes of one kind, binds a free port and listens on its own thread. Sessions sit in a
 * mutex-guarded slot, and each request copies the shared_ptr, so stop can empty the slot while a
 * stream still holds its session. Tokens are 32 hex digits from OpenSSL's random source, compared
 * byte by byte to the end.
 */
#include "capture/streams.h"

#include <openssl/rand.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <vector>

#include "base/fspath.h"
#include "base/text.h"

namespace talvorn {
namespace fs = std::filesystem;

// 16 random bytes become 32 lower-case hex digits, high nibble first: byte 0xa7 gives "a7". A
// failing random source throws rather than yielding a guessable token.
std::string newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random source");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Only a length difference exits early; otherwise every byte is XORed into diff, so the time taken
// does not show how long a matching prefix was.
bool sameToken(std::string_view offered, std::string_view token) {
  if (offered.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(offered[i] ^ token[i]);
  return diff == 0;
}

// Returns false once stopped, so the producer learns the session ended.
bool paSession::push(std::string packet) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // The queue holds at most 64 packets: the 65th push drops the oldest, so a slow reader loses
    // old audio instead of growing memory.
    if (data_.size() == 64) data_.pop_front();
    data_.push_back(std::move(packet));
  }
  // Notified after the lock is released, so a woken reader does not at once block on mu_.
  cv_.notify_all();
  return true;
}

// Blocks until a packet arrives, the session stops or gone() reports the reader has left. stopped_
// is checked before the queue, so packets still queued after stop are never returned.
std::optional<std::string> paSession::next(const std::function<bool()>& gone) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return std::nullopt;
    if (!data_.empty()) {
      std::string p = std::move(data_.front());
      data_.pop_front();
      return p;
    }
    if (gone()) return std::nullopt;
    // The page's going away is seen by polling: its connection gives no signal of its own.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// Wakes every reader blocked in next at once, instead of at its next 100 ms poll, and each then
// returns nullopt.
void paSession::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool paSession::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

namespace {

// A thread per connection, at most `cap` at once; further connections wait for a place. A stream
// lasts as long as its capture, so a fixed small pool would let long streams starve the rest.
class threadPerConnection final : public httplib::TaskQueue {
 public:
  explicit threadPerConnection(std::size_t cap) : cap_(cap) {}
  // Queues the connection's task, then starts as many threads as the cap allows.
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    waiting_.push_back(std::move(fn));
    startMore(lock);
  }
  // Waiting tasks are dropped, and the thread list is taken out under the lock but joined outside
  // it: each finishing thread locks mu_, so joining while holding it would deadlock.
  void shutdown() override {
    std::list<std::thread> all;
    {
      std::unique_lock lock(mu_);
      waiting_.clear();
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }

 private:
  // The lock parameter only shows the caller holds mu_. Runs from enqueue and from each finishing
  // thread, so a freed place goes to the next waiting connection at once: with cap 2 and three
  // connections, the third starts when one of the first two finishes.
  void startMore(std::unique_lock<std::mutex>&) {
    reap();
    while (!waiting_.empty() && running_ < cap_) {
      ++running_;
      auto fn = std::move(waiting_.front());
      waiting_.pop_front();
      // After its task, each thread gives back its place and records its id under mu_, so a later
      // reap can join it.
      threads_.emplace_back([this, fn = std::move(fn)] {
        fn();
        std::unique_lock lock(mu_);
        --running_;
        finished_.push_back(std::this_thread::get_id());
        startMore(lock);
      });
    }
  }
  // Joins the threads that said they are done (not the caller's own).
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
      // A thread cannot join itself, so its own id stays in finished_ until a reap on another
      // thread or shutdown joins it.
      if (done != finished_.end() && it->get_id() != std::this_thread::get_id()) {
        it->join();
        finished_.erase(done);
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::size_t cap_, running_ = 0;
  std::deque<std::function<void()>> waiting_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// Lets any origin read the response and answers the browser's private-network preflight;
// allowHeaders also admits any request header.
void prologue(httplib::Response& res, bool allowHeaders) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Private-Network", "true");
  if (allowHeaders) res.set_header("Access-Control-Allow-Headers", "*");
}

// A 403 with a short plain-text body; nosniff keeps the browser from treating that body as another
// type.
void refuse(httplib::Response& res) {
  res.status = 403;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("no\n", "text/plain; charset=utf-8");
}

}  // namespace

struct loopbackServer::impl {
  httplib::Server server;
  std::thread thread;
  int expectedHost = 0;
};

loopbackServer::loopbackServer() : p_(std::make_unique<impl>()) {}

loopbackServer::~loopbackServer() {
  shutdown();
}

void loopbackServer::shutdown() {
  if (p_->thread.joinable()) {
    p_->server.stop();
    p_->thread.join();
  }
}

// Runs under startMu_, and once a port is set a later call succeeds without change. The new server
// is built in fresh and moved into p_ only after it binds, so a failed start leaves p_ as it was.
result<> loopbackServer::start(const limits& l, bool capture) {
  std::lock_guard lock(startMu_);
  if (port_ != 0) return {};
  auto fresh = std::make_unique<impl>();
  httplib::Server& s = fresh->server;
  const std::size_t cap = l.connections;
  s.new_task_queue = [cap] { return new threadPerConnection(cap); };
  s.set_read_timeout(l.headerTime);
  s.set_keep_alive_timeout(l.headerTime.count());
  s.set_payload_max_length(0);

  // Only the page's own address reaches the routes: a name that merely resolves to loopback (DNS
  // rebinding) does not.
  int* host = &fresh->expectedHost;
  s.set_pre_routing_handler([host](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") == "127.0.0.1:" + std::to_string(*host))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("no\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Gives unrouted paths a text body instead of an empty 404.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) res.set_content("not found\n", "text/plain; charset=utf-8");
  });

  if (capture) {
    // start is called with capture true only from captureServer::serve, so this object is a
    // captureServer.
    auto* self = static_cast<captureServer*>(this);
    const auto gc = [self](const httplib::Request& req, httplib::Response& res) {
      prologue(res, true);
      if (req.method == "OPTIONS") {
        res.status = 204;
        return;
      }
      std::shared_ptr<gcSession> session = self->current();
      // One reader at a time: a second would take chunks of the first one's stream.
      if (!session || !sameToken(req.get_param_value("k"), session->token) || session->reading.exchange(true))
        return refuse(res);
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "video/h264",
          [session, buf = std::make_shared<std::string>(65536, '\0')](size_t, httplib::DataSink& sink) {
            const std::size_t n = session->read(buf->data(), buf->size());
            if (n == 0) {
              sink.done();
              return true;
            }
            return sink.write(buf->data(), n);
          },
          [session](bool) { session->reading = false; });
    };
    s.Get("/gc", gc);
    s.Options("/gc", gc);
    const auto pf = [self](const httplib::Request& req, httplib::Response& res) {
      prologue(res, false);
      if (req.method == "OPTIONS") {
        res.status = 204;
        return;
      }
      // A token is good for one request: it leaves picked_ as soon as it is found, even when the
      // file then proves missing.
      const std::string offered = req.get_param_value("k");
      std::optional<std::string> path;
      {
        std::lock_guard lock(self->pickedMu_);
        if (auto it = self->picked_.find(offered); it != self->picked_.end()) {
          path = it->second;
          self->picked_.erase(it);
        }
      }
      // A blank token is refused even when it was registered.
      if (!path || trimSpace(offered).empty()) return refuse(res);
      res.set_header("Cache-Control", "no-store");
      std::error_code ec;
      if (!fs::is_regular_file(u8path(*path), ec)) {
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
        return;
      }
      // Served by the library's file support: ranges, length and type by extension.
      auto file = std::make_shared<std::ifstream>(u8path(*path), std::ios::binary);
      const auto size = static_cast<size_t>(fs::file_size(u8path(*path), ec));
      res.set_header("Accept-Ranges", "bytes");
      // The library calls the provider with advancing offsets within size. Each call reads at most
      // 64 KiB, and a call that reads nothing ends the response, as when the file shrank.
      res.set_content_provider(size, httplib::detail::find_content_type(*path, {}),
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string buf(std::min<size_t>(length, 65536), '\0');
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 return file->gcount() > 0 &&
                                        sink.write(buf.data(), static_cast<size_t>(file->gcount()));
                               });
    };
    s.Get("/pf", pf);
    s.Options("/pf", pf);
  } else {
    auto* self = static_cast<audioServer*>(this);
    // Unlike /gc, no single-reader guard: each reader takes packets from the same queue.
    const auto pa = [self](const httplib::Request& req, httplib::Response& res) {
      prologue(res, true);
      if (req.method == "OPTIONS") {
        res.status = 204;
        return;
      }
      std::shared_ptr<paSession> session = self->current();
      if (!session || !sameToken(req.get_param_value("k"), session->token)) return refuse(res);
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider("application/octet-stream",
                                       [session](size_t, httplib::DataSink& sink) {
                                         // gone reports a sink that can no longer be written, so a
                                         // closed page ends the wait within about 100 ms.
                                         auto packet = session->next([&sink] { return !sink.is_writable(); });
                                         if (!packet) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(packet->data(), packet->size());
                                       });
    };
    s.Get("/pa", pa);
    s.Options("/pa", pa);
  }

  // Binds any free port on loopback only; a result of 0 or less means no port.
  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("cannot listen on 127.0.0.1");
  fresh->expectedHost = port;
  // The thread starts only after expectedHost is set, so no request is checked against port 0.
  fresh->thread = std::thread([srv = &fresh->server] { srv->listen_after_bind(); });
  p_ = std::move(fresh);
  port_ = port;
  return {};
}

// The session is stopped before the server shuts down, so an open stream can end and its
// connection thread can be joined.
captureServer::~captureServer() {
  stop();
  shutdown();
}

result<> captureServer::serve(const limits& l) {
  return start(l, true);
}

void captureServer::publish(std::shared_ptr<gcSession> s) {
  std::lock_guard lock(slotMu_);
  session_ = std::move(s);
}

std::shared_ptr<gcSession> captureServer::current() const {
  std::lock_guard lock(slotMu_);
  return session_;
}

// The slot is emptied under the lock, so later requests find no session.
void captureServer::stop() {
  std::shared_ptr<gcSession> s;
  {
    std::lock_guard lock(slotMu_);
    s = std::move(session_);
  }
  if (s) s->stop();  // outside the lock: the kill may take a moment
}

// Registering a token again replaces its path.
void captureServer::addPicked(const std::string& token, const std::string& path) {
  std::lock_guard lock(pickedMu_);
  picked_[token] = path;
}

audioServer::~audioServer() {
  stop();
  shutdown();
}

result<> audioServer::serve(const limits& l) {
  return start(l, false);
}

void audioServer::publish(std::shared_ptr<paSession> s) {
  std::lock_guard lock(slotMu_);
  session_ = std::move(s);
}

std::shared_ptr<paSession> audioServer::current() const {
  std::lock_guard lock(slotMu_);
  return session_;
}

// Stops under the lock, so no request can take this session between its stop and the slot's reset.
void audioServer::stop() {
  std::lock_guard lock(slotMu_);
  if (session_) session_->stop();
  session_.reset();
}

}  // namespace talvorn
