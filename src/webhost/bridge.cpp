/*
 * Decodes the page's JSON call records and arguments, turns a bound function's results into one
 * outcome, and settles each call once through a shared reply state. decodeRpc bounds size and
 * nesting before parsing, and decodeArg converts each parameter. classify and answer map the
 * results to a resolve or a reject, and reply hands the settlement to its replyChannel. The script
 * builders write the page side: bindingScript stores each call's resolve and reject under a
 * sequence number in window._rpc, and the resolve and reject scripts later call and clear that
 * entry.
 */
#include "webhost/bridge.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/jsontext.h"
#include "net/url.h"

namespace talvorn {

using nlohmann::json;

namespace {

// Names a value's JSON kind for error texts; every numeric kind reads as "number".
std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Returns an error text or nothing, and null leaves `id` as it was. nlohmann counts unsigned
// values as integers too, hence the second test: 9223372036854775808 arrives unsigned and above
// the signed maximum, so it fails, and so does 1.5.
std::optional<std::string> decodeId(const json& v, std::int64_t& id) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    id = v.get<std::int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    id = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  if (v.is_number()) return "id: " + v.dump() + " is not a 64-bit integer";
  return "id: expected a number, got " + kindOf(v);
}

// The deepest nesting of arrays and objects, counted outside strings; stops counting past `limit`.
// Only a bound for the parser that follows: text that is not JSON is refused there.
int nesting(const std::string& text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  // Brackets inside strings, escaped quotes included, are skipped: for the text ["\"["] the result
  // is 1.
  for (char ch : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
      // Stops at limit + 1, which is enough for the caller's test, without scanning the rest of a
      // long text.
      if (deepest > limit) break;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

result<rpcMessage> decodeRpc(const std::string& text) {
  // Both bounds are applied to the raw text, so the parser never sees an oversized or deeply
  // nested record.
  if (text.size() > maxMessageBytes)
    return fail("call record: " + std::to_string(text.size()) + " bytes, more than " +
                std::to_string(maxMessageBytes));
  if (nesting(text, maxNesting) > maxNesting)
    return fail("call record: nested deeper than " + std::to_string(maxNesting) + " levels");
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  rpcMessage m;
  // A null document is an empty call record: id 0, no method and no parameters.
  if (doc.is_null()) return m;
  if (!doc.is_object()) return fail("call record: expected an object, got " + kindOf(doc));
  for (auto& [key, v] : doc.items()) {
    // Keys that differ only in letter case all match the same member; each is decoded, and any one
    // of a wrong type fails the whole record.
    std::string k = toLower(key);
    if (k == "id") {
      if (auto err = decodeId(v, m.id)) return fail(*err);
    } else if (k == "method") {
      if (v.is_string())
        m.method = v.get<std::string>();
      else if (!v.is_null())
        return fail("method: expected a string, got " + kindOf(v));
    } else if (k == "params") {
      // Moved out of the parsed document, which is dropped on return, instead of being copied.
      if (v.is_array())
        m.params = std::move(v.get_ref<json::array_t&>());
      else if (!v.is_null())
        return fail("params: expected an array, got " + kindOf(v));
    }
  }
  // Members other than these three are ignored.
  return m;
}

// No coercion between kinds: a number fails for both types, and only a string or null is accepted
// for text.
result<bridgeArg> decodeArg(const json& value, argType type) {
  if (type == argType::text) {
    if (value.is_string()) return bridgeArg(value.get<std::string>());
    if (value.is_null()) return bridgeArg(std::string());
    return fail("expected a string, got " + kindOf(value));
  }
  if (value.is_boolean()) return bridgeArg(value.get<bool>());
  if (value.is_null()) return bridgeArg(false);
  return fail("expected a bool, got " + kindOf(value));
}

namespace {

// A failed outcome becomes its error text as a JSON string, and a successful one becomes JSON
// null.
json asValue(bridgeResult&& r) {
  if (auto* s = std::get_if<std::string>(&r)) return json(std::move(*s));
  if (auto* b = std::get_if<bool>(&r)) return json(*b);
  if (auto* j = std::get_if<json>(&r)) return std::move(*j);
  const result<>& outcome = std::get<result<>>(r);
  return outcome ? json() : json(outcome.error());
}

}  // namespace

// Example: pair("x", outcome) resolves with "x" when the outcome did not fail and rejects with its
// text when it did. A lone result<> gives a null value with that status. A second result that is
// not a result<> is refused whatever the first one is.
callOutcome classify(std::vector<bridgeResult> results) {
  switch (results.size()) {
    case 0:
      return {};
    case 1:
      if (auto* outcome = std::get_if<result<>>(&results[0])) return {json(), *outcome};
      return {asValue(std::move(results[0])), {}};
    case 2:
      if (auto* outcome = std::get_if<result<>>(&results[1])) {
        if (!*outcome) return {json(), *outcome};
        return {asValue(std::move(results[0])), {}};
      }
      return {json(), fail("second return value must be an error")};
    default:
      return {json(), fail("unexpected number of return values")};
  }
}

void answer(const reply& r, std::vector<bridgeResult> results) {
  callOutcome out = classify(std::move(results));
  if (out.status)
    r.resolve(out.value);
  else
    r.reject(out.status.error());
}

void replyChannel::send(settlement s) {
  std::lock_guard lock(mu_);
  if (deliver_) deliver_(std::move(s));
}

void replyChannel::close() {
  std::lock_guard lock(mu_);
  // Assigning nullptr also destroys the stored function and whatever it captured.
  deliver_ = nullptr;
}

// Shared by every copy of one reply; `done` makes sure the call is settled at most once across
// threads.
struct reply::state {
  std::shared_ptr<replyChannel> channel;
  std::int64_t id;
  std::uint64_t document;
  std::string documentId;
  std::atomic<bool> done{false};

  state(std::shared_ptr<replyChannel> c, std::int64_t i, std::uint64_t d, std::string di)
      : channel(std::move(c)), id(i), document(d), documentId(std::move(di)) {}
  // Runs when the last reply copy is released; if nothing settled the call, the page gets a
  // rejection text as a JSON string.
  ~state() {
    if (!done) send(false, jsonString("the call ended without an answer"));
  }
  void settle(bool resolved, std::string value) {
    // exchange returns the previous flag, so only the first settle() call sends.
    if (!done.exchange(true)) send(resolved, std::move(value));
  }
  void send(bool resolved, std::string value) {
    // Goes through the channel, so a call settled after the channel was closed is dropped.
    channel->send({id, resolved, std::move(value), document, documentId});
  }
};

reply::reply(std::shared_ptr<replyChannel> channel, std::int64_t id, std::uint64_t document,
             std::string documentId)
    : s_(std::make_shared<state>(std::move(channel), id, document, std::move(documentId))) {}

void reply::resolve(const json& value) const {
  s_->settle(true, jsonText(value));
}

void reply::reject(const std::string& text) const {
  // The text is wrapped as a JSON string, so resolve and reject both pass JSON text as the value.
  s_->settle(false, jsonString(text));
}

std::string jsonString(const std::string& s) {
  // Serialising a JSON string value gives the quoted, escaped literal: a"b becomes "a\"b".
  return jsonText(json(s));
}

std::string bindingScript(const std::string& name) {
  // The name goes in as a JSON string literal, so any character in it stays data. window._rpc is
  // shared by every binding: one sequence counter that starts at 1, and one resolve/reject entry
  // per pending call. The posted record carries id, method and params, which decodeRpc reads.
  return "(function() { var name = " + jsonString(name) +
         ";"
         " var RPC = window._rpc = (window._rpc || {nextSeq: 1});"
         " window[name] = function() {"
         " var seq = RPC.nextSeq++;"
         " var promise = new Promise(function(resolve, reject) {"
         " RPC[seq] = {resolve: resolve, reject: reject}; });"
         " window.external.invoke(JSON.stringify({id: seq, method: name,"
         " params: Array.prototype.slice.call(arguments)}));"
         " return promise; };"
         " })()";
}

std::string resolveScript(const std::string& id, const std::string& value) {
  // `id` and `value` are spliced in unchanged: `id` is expected to be the call's number in decimal
  // and `value` JSON text, such as a settlement's value.
  return "window._rpc[" + id + "].resolve(" + value + "); window._rpc[" + id + "] = undefined";
}

std::string forDocument(const std::string& documentId, const std::string& script) {
  if (documentId.empty()) return script;
  // Example: id "ab" wraps the script in if (window.__tnDoc === "ab") { ... }, with the id quoted
  // by jsonString.
  return "if (window." + std::string(documentIdProperty) + " === " + jsonString(documentId) + ") {\n" +
         script + "\n}";
}

std::string rejectScript(const std::string& id, const std::string& value) {
  // Same shape as resolveScript, but it calls the entry's reject.
  return "window._rpc[" + id + "].reject(" + value + "); window._rpc[" + id + "] = undefined";
}

}  // namespace talvorn
