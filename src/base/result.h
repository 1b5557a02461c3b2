#pragma once
// The one way an operation reports failure: a value, or an error text for the log or the page.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace talvorn {

struct failure {
  std::string text;
};
inline failure fail(std::string text) {
  return failure{std::move(text)};
}

template <class T = void>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(failure f) : v_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error text; only on failure.
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, failure> v_;
};

template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(failure f) : err_(std::move(f.text)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *err_; }

 private:
  std::optional<std::string> err_;
};

}  // namespace talvorn

// Ends the enclosing function, which returns a result of any type, with the failure of `expr` (a
// result of any type); goes on when it succeeded.
#define TN_TRY(expr)                                                                 \
  do {                                                                               \
    if (auto tnTried_ = (expr); !tnTried_) return ::talvorn::fail(tnTried_.error()); \
  } while (0)
