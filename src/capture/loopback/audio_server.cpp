/*
 * Streams captured PCM to the page as a chunked HTTP response at /pa. A paSession queues packets
 * from the capture thread through push and hands them to the response's content provider through
 * next. stop ends both sides. The route checks origin and session token before any data flows.
 */
#include "capture/loopback/streams.h"

#include <httplib.h>

#include <chrono>

#include "capture/loopback/routes.h"

namespace talvorn {

bool paSession::push(std::string packet) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // At 64 queued packets a new packet is dropped, yet push still gives true. false means only
    // that the session stopped, so the producer can tell a full queue from an ended one.
    if (data_.size() == 64) return true;
    data_.push_back(std::move(packet));
  }
  cv_.notify_all();
  return true;
}

std::optional<std::string> paSession::next(const std::function<bool()>& gone) {
  std::unique_lock lock(mu_);
  for (;;) {
    // stopped_ is checked before the queue, so packets still queued at a stop are never sent.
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

audioServer::~audioServer() {
  paStop();
  shutdown();
}

result<> audioServer::paServe(const limits& l) {
  return start(l);
}

void audioServer::addRoutes(impl& p) {
  const auto pa = [this](const httplib::Request& req, httplib::Response& res) {
    if (prologue(req, res, true, [this](const std::string& origin) { return allows(origin); })) return;
    std::shared_ptr<paSession> session = current();
    // With no current session or a wrong token the request is refused and no stream starts.
    if (!session || !sameToken(offeredToken(req), session->token)) return refuse(res);
    res.set_header("Cache-Control", "no-store");
    // The provider holds the session by shared pointer, which keeps it alive while this response
    // streams.
    res.set_chunked_content_provider("application/octet-stream", [session](size_t, httplib::DataSink& sink) {
      auto packet = session->next([&sink] { return !sink.is_writable(); });
      if (!packet) {
        // An ended session or a page that is gone finishes the chunked body normally.
        sink.done();
        return true;
      }
      // A false from write ends the response.
      return sink.write(packet->data(), packet->size());
    });
  };
  p.server.Get("/pa", pa);
  p.server.Options("/pa", pa);
}

}  // namespace talvorn
