#include "webhost/webview.h"

#include <cstdio>

namespace talvorn {

void webviewBase::Dispatch(std::function<void()> f) {
  // The wake-up is asked for under the lock: the loop cannot drain, run a closure that destroys this
  // host and free it while the caller is still inside Dispatch.
  std::lock_guard lock(m);
  dispatchq.push_back(std::move(f));
  wake();
}

void webviewBase::drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(m);
    batch.swap(dispatchq);
  }
  for (auto& f : batch) f();
}

errorValue webviewBase::BindCallable(const std::string& name, boundCallable c) {
  if (!c.call) return errorValue("only functions can be bound");
  if (c.results > 2) return errorValue("function may only return a value or a value+error");
  {
    std::lock_guard lock(m);
    bindings[name] = std::make_shared<const boundCallable>(std::move(c));
  }
  Init(bindingScript(name));
  return {};
}

callOutcome webviewBase::callbinding(const std::string& method, const std::vector<nlohmann::json>& params) {
  std::shared_ptr<const boundCallable> f;
  {
    std::lock_guard lock(m);
    auto it = bindings.find(method);
    if (it == bindings.end()) return {};
    f = it->second;
  }
  const std::size_t fixed = f->params.size();
  if (f->tail ? params.size() < fixed : params.size() != fixed)
    return {nlohmann::json(), errorValue("function arguments mismatch")};
  std::vector<bridgeArg> args;
  args.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto v = decodeArg(params[i], i < fixed ? f->params[i] : *f->tail);
    if (auto* e = std::get_if<errorValue>(&v))
      return {nlohmann::json(), errorValue("argument " + std::to_string(i + 1) + ": " + e->text())};
    args.push_back(std::move(std::get<bridgeArg>(v)));
  }
  return classify(f->call(args));
}

void webviewBase::msgcb(const std::string& text) {
  auto decoded = decodeRpc(text);
  if (auto* e = std::get_if<errorValue>(&decoded)) {
    std::fprintf(stderr, "invalid RPC message: %s\n", e->text().c_str());
    return;
  }
  const rpcMessage& msg = std::get<rpcMessage>(decoded);
  const std::string id = std::to_string(msg.id);
  callOutcome out = callbinding(msg.method, msg.params);
  std::string script;
  if (out.err) {
    script = rejectScript(id, jsonString(out.err.text()));
  } else {
    try {
      script = resolveScript(id, out.value.dump());
    } catch (const nlohmann::json::exception& e) {
      script = rejectScript(id, jsonString(e.what()));
    }
  }
  Dispatch([this, script = std::move(script)] { Eval(script); });
}

}  // namespace talvorn
