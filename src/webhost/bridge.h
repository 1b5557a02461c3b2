#pragma once
// The script bridge: program functions that the page calls as Promise-returning globals. The page
// posts a JSON call record; the program decodes it, runs the bound function on the UI thread and
// settles the Promise with a script. Errors are values here: nothing is thrown across the bridge.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace talvorn {

// ---- Answers ----------------------------------------------------------------------------------------

// How one call ends: resolved or rejected with a JSON text, for the document that made the call.
struct settlement {
  std::int64_t id = 0;
  bool resolved = false;
  std::string value;
  std::uint64_t document = 0;  // the host's count of the calling document
  std::string documentId;      // that document's own id, which its scripts can check
};

// Where the answers of a host's calls go: to the host's queue while the host lives, nowhere after.
class replyChannel {
 public:
  explicit replyChannel(std::function<void(settlement)> deliver) : deliver_(std::move(deliver)) {}
  // Delivers under the channel's lock, so close() returns only once no delivery is under way.
  void send(settlement s);
  // From here on answers are dropped. Idempotent.
  void close();

 private:
  std::mutex mu_;
  std::function<void(settlement)> deliver_;
};

// The handle of one pending page call. Copies share it; the first completion, from any thread,
// settles the page's Promise and later ones are ignored. When the last copy goes away unanswered the
// call is rejected, so a lost task never leaves the page waiting.
class reply {
 public:
  reply(std::shared_ptr<replyChannel> channel, std::int64_t id, std::uint64_t document = 0,
        std::string documentId = {});
  // The value encoded as JSON; text that is not UTF-8 is kept with U+FFFD in place of what is invalid.
  void resolve(const nlohmann::json& value) const;
  void reject(const std::string& text) const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

// ---- Bound callables, type-erased ----------------------------------------------------------------

enum class argType { text, boolean };
using bridgeArg = std::variant<std::string, bool>;
// One result of a bound function before it is classified: text, bool, any JSON value, or an outcome
// (`result<>`: the call failed with its text, or did not).
using bridgeResult = std::variant<std::string, bool, nlohmann::json, result<>>;

// The outcome of a call, from the results a bound function returned (JSON null when there is none).
struct callOutcome {
  nlohmann::json value;
  result<> status;
};
callOutcome classify(std::vector<bridgeResult> results);

// Answers with the classified results of a function that answers at once.
void answer(const reply& r, std::vector<bridgeResult> results);

struct boundCallable {
  std::vector<argType> params;  // the fixed parameters
  std::optional<argType> tail;  // element type of a variable tail of arguments
  std::size_t results = 0;      // how many results a call returns
  // Called with one decoded value per argument and the call's reply, which it completes now or later.
  // Empty when what was bound is not a function.
  std::function<void(std::vector<bridgeArg>&, const reply&)> call;
};

namespace bridgeDetail {

template <class T>
inline constexpr bool isTail = false;
template <>
inline constexpr bool isTail<std::vector<std::string>> = true;
template <>
inline constexpr bool isTail<std::vector<bool>> = true;

template <class T>
constexpr argType typeOf() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>)
    return argType::text;
  else
    return argType::boolean;
}

template <class T>
bridgeResult toResult(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, result<>> || std::is_same_v<D, std::string> || std::is_same_v<D, bool>)
    return bridgeResult(std::in_place_type<D>, std::forward<T>(v));
  else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                     std::is_same_v<D, std::string_view>)
    return bridgeResult(std::in_place_type<std::string>, std::forward<T>(v));
  else
    return bridgeResult(std::in_place_type<nlohmann::json>, std::forward<T>(v));
}

template <class R>
struct resultsOf {
  static constexpr std::size_t count = 1;
  static std::vector<bridgeResult> list(R&& r) { return {toResult(std::move(r))}; }
};
template <class... T>
struct resultsOf<std::tuple<T...>> {
  static constexpr std::size_t count = sizeof...(T);
  static std::vector<bridgeResult> list(std::tuple<T...>&& r) {
    return std::apply([](auto&&... v) { return std::vector<bridgeResult>{toResult(std::move(v))...}; },
                      std::move(r));
  }
};
template <class A, class B>
struct resultsOf<std::pair<A, B>> {
  static constexpr std::size_t count = 2;
  static std::vector<bridgeResult> list(std::pair<A, B>&& r) {
    return {toResult(std::move(r.first)), toResult(std::move(r.second))};
  }
};

template <class T>
T argAt(std::vector<bridgeArg>& args, std::size_t i) {
  if constexpr (isTail<T>) {
    T tail;
    for (std::size_t k = i; k < args.size(); ++k) tail.push_back(std::get<typename T::value_type>(args[k]));
    return tail;
  } else {
    return std::get<T>(std::move(args[i]));
  }
}

template <class T>
inline constexpr bool isParam = std::is_same_v<T, std::string> || std::is_same_v<T, bool> || isTail<T>;

template <class R, class... A>
boundCallable erase(std::function<R(A...)> f) {
  using types = std::tuple<std::decay_t<A>..., void>;
  constexpr std::size_t n = sizeof...(A);
  // A trailing reply makes a function that answers later: it returns nothing and completes the reply.
  constexpr bool later = n > 0 && std::is_same_v<std::tuple_element_t<n == 0 ? 0 : n - 1, types>, reply>;
  constexpr std::size_t m = later ? n - 1 : n;  // what the page passes
  using last = std::tuple_element_t<m == 0 ? n : m - 1, types>;
  constexpr bool hasTail = m > 0 && isTail<last>;
  using pageArgs = std::make_index_sequence<m>;
  static_assert(
      []<std::size_t... I>(std::index_sequence<I...>) {
        return (isParam<std::tuple_element_t<I, types>> && ...);
      }(pageArgs{}),
      "bridge parameters are text, bool, or a trailing vector of either, then perhaps a reply");
  static_assert(!later || std::is_void_v<R>, "a function that answers through its reply returns nothing");
  boundCallable c;
  c.params = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<argType>{typeOf<std::tuple_element_t<I, types>>()...};
  }
  (pageArgs{});
  if constexpr (hasTail) {
    c.tail = c.params.back();
    c.params.pop_back();
  }
  if constexpr (std::is_void_v<R>)
    c.results = 0;
  else
    c.results = resultsOf<R>::count;
  if (!f) return c;
  c.call = [f = std::move(f)](std::vector<bridgeArg>& args, const reply& r) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (later) {
        f(argAt<std::tuple_element_t<I, types>>(args, I)..., r);
      } else if constexpr (std::is_void_v<R>) {
        f(argAt<std::tuple_element_t<I, types>>(args, I)...);
        answer(r, {});
      } else {
        answer(r, resultsOf<R>::list(f(argAt<std::tuple_element_t<I, types>>(args, I)...)));
      }
    }
    (pageArgs{});
  };
  return c;
}

}  // namespace bridgeDetail

// Any function, function pointer, lambda or std::function with text and bool parameters (a trailing
// std::vector<std::string> or std::vector<bool> takes a variable tail of arguments) and a result of:
// nothing, one value, a result<> (failed or not), or a pair/tuple of value and result<>. A function whose
// work waits takes a `reply` as its last parameter instead, returns at once and completes the reply later,
// from any thread.
template <class F>
boundCallable makeCallable(F&& f) {
  return bridgeDetail::erase(std::function(std::forward<F>(f)));
}

// ---- The call protocol ---------------------------------------------------------------------------

// The page's call record.
struct rpcMessage {
  std::int64_t id = 0;
  std::string method;
  std::vector<nlohmann::json> params;
};

// What a call record may be before it is decoded: the page is not trusted to keep it small or flat,
// and nested values are copied and freed recursively.
inline constexpr std::size_t maxMessageBytes = 8 << 20;
inline constexpr int maxNesting = 64;

// Decodes a call record: a JSON object (or null) whose members "id", "method" and "params" are
// matched in any letter case; a missing member keeps its zero value. A text longer than
// maxMessageBytes or nested deeper than maxNesting is refused before it is parsed.
result<rpcMessage> decodeRpc(const std::string& text);

// Decodes one argument into the declared type; JSON null gives the zero value.
result<bridgeArg> decodeArg(const nlohmann::json& value, argType type);

// `s` as a JSON string; invalid UTF-8 becomes U+FFFD.
std::string jsonString(const std::string& s);
// The page script of one binding: makes `window[name]` for every future document.
std::string bindingScript(const std::string& name);
std::string resolveScript(const std::string& id, const std::string& value);
// What a document's bridge script names it by: a random id of the document's own, which no other
// document can read, kept in a property the page cannot change.
inline constexpr const char* documentIdProperty = "__tnDoc";
// `script`, run only when the document it lands in is `documentId` (scripts reach whatever document
// is on screen when they arrive); unchanged when the id is empty.
std::string forDocument(const std::string& documentId, const std::string& script);
std::string rejectScript(const std::string& id, const std::string& value);

}  // namespace talvorn
