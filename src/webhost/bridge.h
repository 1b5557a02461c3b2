#pragma once
// The script bridge: program functions that the page calls as Promise-returning globals. The page
// posts a JSON call record; the program decodes it, runs the bound function on the UI thread and
// settles the Promise with a script. Errors are values here: nothing is thrown across the bridge.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace talvorn {

// An error as a value; a default-made one means "no error".
class errorValue {
 public:
  errorValue() = default;
  explicit errorValue(std::string text) : text_(std::move(text)) {}
  explicit operator bool() const { return text_.has_value(); }
  const std::string& text() const { return *text_; }

 private:
  std::optional<std::string> text_;
};

// ---- Bound callables, type-erased ----------------------------------------------------------------

enum class argType { text, boolean };
using bridgeArg = std::variant<std::string, bool>;
// One result of a bound function before it is classified: text, bool, any JSON value, or an error.
using bridgeResult = std::variant<std::string, bool, nlohmann::json, errorValue>;

struct boundCallable {
  std::vector<argType> params;  // the fixed parameters
  std::optional<argType> tail;  // element type of a variable tail of arguments
  std::size_t results = 0;      // how many results a call returns
  // Called with one decoded value per argument. Empty when what was bound is not a function.
  std::function<std::vector<bridgeResult>(std::vector<bridgeArg>&)> call;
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
  if constexpr (std::is_same_v<D, errorValue> || std::is_same_v<D, std::string> || std::is_same_v<D, bool>)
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

template <class R, class... A>
boundCallable erase(std::function<R(A...)> f) {
  boundCallable c;
  constexpr std::size_t n = sizeof...(A);
  using last = std::tuple_element_t<n == 0 ? 0 : n - 1, std::tuple<std::decay_t<A>..., void>>;
  constexpr bool hasTail = n > 0 && isTail<last>;
  static_assert(((std::is_same_v<std::decay_t<A>, std::string> || std::is_same_v<std::decay_t<A>, bool> ||
                  isTail<std::decay_t<A>>)&&...),
                "bridge parameters are text, bool, or a trailing vector of either");
  std::vector<argType> all{typeOf<std::decay_t<A>>()...};
  if constexpr (hasTail) {
    c.tail = all.back();
    all.pop_back();
  }
  c.params = std::move(all);
  if constexpr (std::is_void_v<R>)
    c.results = 0;
  else
    c.results = resultsOf<R>::count;
  if (!f) return c;
  c.call = [f = std::move(f)](std::vector<bridgeArg>& args) -> std::vector<bridgeResult> {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->std::vector<bridgeResult> {
      if constexpr (std::is_void_v<R>) {
        f(argAt<std::decay_t<A>>(args, I)...);
        return {};
      } else {
        return resultsOf<R>::list(f(argAt<std::decay_t<A>>(args, I)...));
      }
    }
    (std::index_sequence_for<A...>{});
  };
  return c;
}

}  // namespace bridgeDetail

// Any function, function pointer, lambda or std::function with text and bool parameters (a trailing
// std::vector<std::string> or std::vector<bool> takes a variable tail of arguments) and a result of:
// nothing, one value, an errorValue, or a pair/tuple of value and errorValue.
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

// Decodes a call record: a JSON object (or null) whose members "id", "method" and "params" are
// matched in any letter case; a missing member keeps its zero value.
std::variant<rpcMessage, errorValue> decodeRpc(const std::string& text);

// Decodes one argument into the declared type; JSON null gives the zero value.
std::variant<bridgeArg, errorValue> decodeArg(const nlohmann::json& value, argType type);

// The outcome of a call, from the results a bound function returned (JSON null when there is none).
struct callOutcome {
  nlohmann::json value;
  errorValue err;
};
callOutcome classify(std::vector<bridgeResult> results);

// `s` as a JSON string; invalid UTF-8 becomes U+FFFD.
std::string jsonString(const std::string& s);
// The page script of one binding: makes `window[name]` for every future document.
std::string bindingScript(const std::string& name);
std::string resolveScript(const std::string& id, const std::string& value);
std::string rejectScript(const std::string& id, const std::string& value);

}  // namespace talvorn
