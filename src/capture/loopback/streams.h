#pragma once
// The loopback HTTP servers the page fetches live media and picked files from: the capture server
// ("/gc", "/pf") and the audio server ("/pa"), the session tokens that guard every address, the slots
// of the one capture and the one audio session, and the picked-file table. The server and its
// connections are in streams.cpp, the capture server's routes and picked files in capture_server.cpp,
// the audio server's in audio_server.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/regularfile.h"
#include "base/result.h"

namespace talvorn {

// 16 bytes of the system's secure random source as 32 lower-case hexadecimal digits; fails only when
// that source does.
result<std::string> newToken();
// Whether `offered` equals `token`, in time that does not depend on where they differ.
bool sameToken(std::string_view offered, std::string_view token);

// A running capture as the "/gc" route reads it. The encoder's output is read by one request at a time.
class gcSession {
 public:
  // `read` fills up to n bytes and returns how many; 0 at the end of the stream or on an error.
  gcSession(std::string token, std::function<std::size_t(char*, std::size_t)> read,
            std::function<void()> stop)
      : token(std::move(token)), read(std::move(read)), stop_(std::move(stop)) {}
  // Runs the stop action once, whoever asks and how often.
  void stop() {
    std::call_once(once_, [this] {
      if (stop_) stop_();
    });
  }

  const std::string token;
  const std::function<std::size_t(char*, std::size_t)> read;
  std::atomic<bool> reading{false};

 private:
  std::function<void()> stop_;
  std::once_flag once_;
};

// A running audio capture as the "/pa" route reads it: packets queued by one producer, at most 64.
class paSession {
 public:
  explicit paSession(std::string token) : token(std::move(token)) {}
  // Queues a packet without waiting; when 64 wait already it is dropped (a reader that comes late gets
  // the first 64). False once stopped.
  bool push(std::string packet);
  // The next packet, waiting while none is there; nothing once stopped or when `gone` turns true.
  std::optional<std::string> next(const std::function<bool()>& gone);
  // Raises the stop signal once; it stays raised.
  void stop();
  bool stopped() const;

  const std::string token;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> data_;
  bool stopped_ = false;
};

// The one current session of a server, read by its requests and replaced by its owner.
template <class T>
class sessionSlot {
 public:
  void publish(std::shared_ptr<T> s) {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
  }
  std::shared_ptr<T> current() const {
    std::lock_guard lock(mu_);
    return session_;
  }
  // Empties the slot and stops what was in it, outside the lock: a stop may take a moment.
  void stop() {
    std::shared_ptr<T> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(session_);
    }
    if (s) s->stop();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> session_;
};

// One loopback HTTP server on 127.0.0.1, started once and kept for the life of its owner. Requests
// whose Host is not this server's own address are refused, so a name that merely resolves to loopback
// (DNS rebinding) reaches nothing.
class loopbackServer {
 public:
  struct limits {
    // Connections served at once, each on a thread of its own. When all are taken, a newcomer gets
    // the place of the oldest one whose request has not fully come (a client that trickles its
    // request holds no place against anyone); when every one is answering, the newcomer is closed.
    std::size_t connections = 32;
    // A request line and its headers must arrive within this time in all and within this size, or the
    // connection is dropped: a page sends them at once.
    std::chrono::milliseconds headerTime{2000};
    std::size_t headerBytes = 32 * 1024;
  };
  loopbackServer();
  virtual ~loopbackServer();
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  // The port, once started; 0 before.
  int port() const { return port_; }
  // The page's address of `route` ("/gc") for the holder of `token`.
  std::string address(std::string_view route, std::string_view token) const;
  // Which page may read the answers, asked with a request's Origin header on that request's thread;
  // may be set or replaced at any time. A request from an allowed origin is answered with
  // "Access-Control-Allow-Origin: <that origin>" (and, on a preflight, Allow-Private-Network). A
  // request from any other origin, "null" included, is refused (403, no CORS headers) before its token
  // is looked at, so such a page can neither spend a picked file's address nor take the one reader's
  // place of a stream. A request without Origin (a media element's) is served without CORS headers.
  // Every answer of a route carries "Vary: Origin". Until this is set, no origin is allowed.
  void allowOrigin(std::function<bool(const std::string& origin)> allowed);

  struct impl;

 protected:
  // Listens on 127.0.0.1 with a port of the system's choice and serves on a thread of its own; two
  // callers at once start one server, and a failed start keeps nothing.
  result<> start(const limits& l);
  // Stops serving and joins every connection's thread; the owner first ends the streams under way.
  void shutdown();
  // Whether allowOrigin() lets the page at `origin` read answers.
  bool allows(const std::string& origin) const;

 private:
  virtual void addRoutes(impl& p) = 0;
  std::unique_ptr<impl> p_;
  std::atomic<int> port_{0};
  std::mutex startMu_;
  mutable std::mutex originMu_;
  std::shared_ptr<const std::function<bool(const std::string&)>> allowed_;
};

// A picked file: where it was and which file it was when picked.
struct pickedFile {
  std::string path;
  fileIdentity identity;
};

// Serves "/gc" (the capture stream) and "/pf" (picked files).
class captureServer final : public loopbackServer {
 public:
  ~captureServer() override;
  result<> gcServe(const limits& l = {});
  // Puts a new session into the slot; the caller stopped the previous one.
  void publish(std::shared_ptr<gcSession> s) { slot_.publish(std::move(s)); }
  // Takes the current session out and stops it; nothing when none runs.
  void gcStop() { slot_.stop(); }
  std::shared_ptr<gcSession> current() const { return slot_.current(); }
  // Stores the regular file at `path` (not a link) under `token`, for one request; its size. The
  // request gets this file only: what is found under the path by then must be the same file.
  result<std::uint64_t> addPicked(const std::string& token, const std::string& path);
  // The picked file named by `token`, taken out of the table.
  std::optional<pickedFile> takePicked(const std::string& token);
  // Drops every picked file not fetched yet: the page that picked them is gone.
  void forgetPicked();

 private:
  void addRoutes(impl& p) override;
  sessionSlot<gcSession> slot_;
  mutable std::mutex pickedMu_;
  // Digest of the token -> the token and the file.
  std::unordered_map<std::string, std::pair<std::string, pickedFile>> picked_;
};

// Serves "/pa" (the audio stream).
class audioServer final : public loopbackServer {
 public:
  ~audioServer() override;
  result<> paServe(const limits& l = {});
  void publish(std::shared_ptr<paSession> s) { slot_.publish(std::move(s)); }
  // Raises the current session's stop signal and empties the slot.
  void paStop() { slot_.stop(); }
  std::shared_ptr<paSession> current() const { return slot_.current(); }

 private:
  void addRoutes(impl& p) override;
  sessionSlot<paSession> slot_;
};

}  // namespace talvorn
