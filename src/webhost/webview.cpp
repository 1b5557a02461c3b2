/*
 * Holds what every host shares: a mutex-guarded dispatch queue that the UI thread drains, the
 * table of bound functions, and the current document. A page message from the current, trusted
 * document is decoded and passed to callbinding. The answer comes back through the reply channel,
 * is dispatched to the UI thread, and is settled only if its document is still current.
 */
#include "webhost/webview.h"

#include <cstdio>

#include "base/startlog.h"
#include "base/uithread.h"
#include "net/url.h"

namespace talvorn {

webviewBase::webviewBase()
    : replies(std::make_shared<replyChannel>([this](settlement s) {
        Dispatch([this, s = std::move(s)] {
          if (current(s)) settle(s);
        });
      })) {}

webviewBase::~webviewBase() {
  closeReplies();
}

void webviewBase::closeReplies() {
  replies->close();
}

void webviewBase::Dispatch(std::function<void()> f) {
  // The wake-up is asked for under the lock: the loop cannot drain, run a closure that destroys this
  // host and free it while the caller is still inside Dispatch.
  std::lock_guard lock(m);
  dispatchq.push_back(std::move(f));
  wake();
}

void webviewBase::drain() {
  requireUIThread("the dispatch queue");
  // The batch is swapped out under the lock and run outside it, so a closure may call Dispatch
  // without deadlock; what it queues runs on a later drain.
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(m);
    batch.swap(dispatchq);
  }
  for (auto& f : batch) f();
}

result<> webviewBase::BindCallable(const std::string& name, boundCallable c) {
  if (!c.call) return fail("only functions can be bound");
  if (c.results > 2) return fail("function may only return a value or a value+error");
  {
    std::lock_guard lock(m);
    bindings[name] = std::make_shared<const boundCallable>(std::move(c));
  }
  Init(bindingScript(name));
  return {};
}

void webviewBase::callbinding(const std::string& method, const std::vector<nlohmann::json>& params,
                              const reply& r) {
  std::shared_ptr<const boundCallable> f;
  {
    std::lock_guard lock(m);
    if (auto it = bindings.find(method); it != bindings.end()) f = it->second;
  }
  // An unknown method resolves with null instead of rejecting.
  if (!f) return r.resolve(nullptr);
  const std::size_t fixed = f->params.size();
  // With two fixed parameters and no tail, exactly two arguments pass; with a tail, two or more
  // do, and each extra one is decoded as the tail type.
  if (f->tail ? params.size() < fixed : params.size() != fixed)
    return r.reject("function arguments mismatch");
  std::vector<bridgeArg> args;
  args.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto v = decodeArg(params[i], i < fixed ? f->params[i] : *f->tail);
    if (!v) return r.reject("argument " + std::to_string(i + 1) + ": " + v.error());
    args.push_back(std::move(*v));
  }
  f->call(args, r);
}

void webviewBase::msgcb(const std::string& text) {
  requireUIThread("a page call");
  auto decoded = decodeRpc(text);
  if (!decoded) {
    std::fprintf(stderr, "invalid RPC message: %s\n", decoded.error().c_str());
    return;
  }
  const rpcMessage& msg = *decoded;
  // The reply carries the sender's serial and id, so its answer settles only in that document.
  callbinding(msg.method, msg.params, reply(replies, msg.id, document_.serial, document_.id));
}

void webviewBase::documentStarted(const std::string& id, const std::string& address, bool local) {
  requireUIThread("a new document");
  // With no AllowSource set, every document is trusted.
  const bool trusted = local || !allowSource || allowSource(address);
  document_ = {document_.serial + 1, id, address, trusted};
  std::string origin;
  // As a browser writes it in a request's Origin: the scheme's own port is left out.
  if (auto url = parseURL(address); trusted && url && (url->scheme == "https" || url->scheme == "http")) {
    const bool ownPort = url->port.empty() || url->port == (url->scheme == "https" ? "443" : "80");
    const std::string host = toLower(url->host);
    origin = url->scheme + "://" +
             (ownPort ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                      : joinHostPort(host, url->port));
  }
  {
    std::lock_guard lock(m);
    trustedOrigin_ = std::move(origin);
  }
  // The listener runs after document_ and the origin are updated, so what it emits reaches the new
  // document.
  if (documentListener_) documentListener_(trusted);
}

void webviewBase::message(const std::string& id, const std::string& text) {
  if (id != document_.id) return;  // a document already gone, or one that never announced itself
  if (document_.trusted)
    msgcb(text);
  else if (refused)
    refused(document_.address);
}

void webviewBase::Emit(const std::string& js) {
  EmitTo(document_.serial, js);
}

void webviewBase::EmitTo(std::uint64_t document, const std::string& js) {
  requireUIThread("a script for the page");
  if (document_.trusted && document == document_.serial) Eval(forDocument(document_.id, js));
}

void webviewBase::OnDocument(std::function<void(bool trusted)> f) {
  documentListener_ = std::move(f);
}

std::string webviewBase::TrustedOrigin() {
  std::lock_guard lock(m);
  return trustedOrigin_;
}

void webviewBase::settle(const settlement& s) {
  const std::string id = std::to_string(s.id);
  Eval(forDocument(s.documentId, s.resolved ? resolveScript(id, s.value) : rejectScript(id, s.value)));
}

bool webviewBase::current(const settlement& s) {
  if (s.document == document_.serial) return true;
  // A page that reloads while its calls wait is normal; one line per document tells it happened.
  if (droppedAnswersOf_ != s.document) {
    droppedAnswersOf_ = s.document;
    startLog("answer to call " + std::to_string(s.id) + " dropped: the page that asked is gone");
  }
  return false;
}

}  // namespace talvorn
