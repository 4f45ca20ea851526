#pragma once
// Errors travel as values. An Error is a chain of texts, outermost context first;
// only the command boundary renders it into one user-facing text.
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  static Error from_errno(int err);  // the operating system's text for err
  static Error from_code(std::error_code ec);
  // What work ends with when a stop was requested of it (canceled is set).
  static Error stopped();

  // Adds an outer layer of context.
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error& add_context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }

  // "outer: cause: innermost".
  std::string render() const;
  const std::string& message() const;  // the outermost text
  const std::string& root() const;     // the innermost text
  const std::vector<std::string>& chain() const { return chain_; }

  // Structured details that callers may branch on (never on message texts).
  int http_status = 0;  // the HTTP status when the failure was an HTTP answer
  std::error_code sys;  // the system error when there was one
  bool canceled = false;

 private:
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  Result context(std::string outer) && {
    if (!ok()) std::get<1>(v_).add_context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error& error() & { return err_; }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

  Result context(std::string outer) && {
    if (failed_) err_.add_context(std::move(outer));
    return std::move(*this);
  }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace zarvo

// Propagate a failure out of a function returning Result<...>; yields the value.
#define ZV_TRY(...)                                           \
  ({                                                          \
    auto zv_try_r_ = (__VA_ARGS__);                           \
    if (!zv_try_r_.ok()) return std::move(zv_try_r_).error(); \
    std::move(zv_try_r_).value();                             \
  })

#define ZV_TRY_STATUS(...)                                   \
  do {                                                       \
    auto zv_try_s_ = (__VA_ARGS__);                          \
    if (!zv_try_s_.ok()) return std::move(zv_try_s_).error(); \
  } while (0)

// The same inside coroutines.
#define ZV_CO_TRY_STATUS(...)                                   \
  do {                                                          \
    auto zv_try_s_ = (__VA_ARGS__);                             \
    if (!zv_try_s_.ok()) co_return std::move(zv_try_s_).error(); \
  } while (0)
