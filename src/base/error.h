// Errors as values: an Error carries a message, an optional code and the error it wraps.
//
// Every layer adds one phrase of context with Wrap, so a failure reads like
//   upsert application "Mail": database is locked
// while the cause stays reachable through Cause() and Is().
#ifndef VANTREL_BASE_ERROR_H_
#define VANTREL_BASE_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantrel {

// What kind of failure an error stands for, so callers decide by code and never by text.
enum class ErrorCode {
  kUnknown = 0,
  kInvalidArgument,  // malformed input from the user
  kNotFound,         // a file, row or process that does not exist
  kPermission,       // the operation needs rights the process lacks
  kBusy,             // the database stayed locked past its busy time-out
  kTimeout,          // an operation ran out of time
  kIO,               // a system call or library call failed
  kCorrupt,          // stored or received data is not what it claims to be
  kPartial,          // input was used up to a damaged part: what came before it counts
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : text_(std::move(message)), code_(code) {}

  // An error from errno: "<context>: <strerror(errnum)>", with a code derived from errnum.
  static Error FromErrno(int errnum, std::string_view context);

  // Returns an error whose message is "<context>: <cause's message>" and whose cause is `cause`.
  static Error Wrapping(Error cause, std::string context);

  // The whole message, this layer's context followed by every cause.
  const std::string& Message() const { return text_; }
  // The first code set along the chain, outermost first; kUnknown when none is.
  ErrorCode Code() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any cause carries `code`.
  bool Is(ErrorCode code) const;

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause_;
};

// The failure side of a Result, as Fail builds it: Result<T> converts from it.
template <class E>
class [[nodiscard]] Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

namespace detail {
[[noreturn]] void AbortOnMissingValue(const Error& error);
}  // namespace detail

// A value of T or the Error that kept it from being made. The subset of std::expected that
// the code uses, written out so that every compiler of the project (clang's libFuzzer and
// tidy builds included) can build it.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<Error>>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Unexpected<Error> failure)  // NOLINT: implicit like std::expected's
      : state_(std::in_place_index<1>, std::move(failure).error()) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return Check(), std::get<0>(state_); }
  const T& value() const& { return Check(), std::get<0>(state_); }
  T&& value() && { return Check(), std::get<0>(std::move(state_)); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  T value_or(U&& other) && {
    return has_value() ? std::get<0>(std::move(state_)) : static_cast<T>(std::forward<U>(other));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !has_value().
  Error& error() & { return std::get<1>(state_); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  void Check() const {
    if (!has_value()) detail::AbortOnMissingValue(std::get<1>(state_));
  }

  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Unexpected<Error> failure)  // NOLINT: implicit like std::expected's
      : error_(std::move(failure).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) detail::AbortOnMissingValue(*error_);
  }
  void operator*() const { value(); }

  // REQUIRES: !has_value().
  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return *std::move(error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Builds an error from a format string: MakeError("no such table {}", name).
template <class... Args>
Error MakeError(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error MakeError(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), code);
}

// Adds one phrase of context: Wrap(err, "upsert application {}", Quote(name)).
template <class... Args>
Error Wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrapping(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Turns an Error into the unexpected side of any Result.
inline Unexpected<Error> Fail(Error error) { return Unexpected<Error>(std::move(error)); }

template <class... Args>
Unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(MakeError(format, std::forward<Args>(args)...));
}

namespace detail {
template <class T>
T TakeValue(Result<T>&& result) {
  return std::move(*result);
}
inline void TakeValue(Result<void>&&) {}
}  // namespace detail

}  // namespace vantrel

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. The enclosing function must return some Result<U>.
#define TRY(expr)                                                       \
  ({                                                                    \
    auto&& try_result_ = (expr);                                        \
    if (!try_result_) return ::vantrel::Fail(std::move(try_result_).error()); \
    ::vantrel::detail::TakeValue(std::move(try_result_));               \
  })

// TRY_WRAP(expr, format, args...): like TRY, but wraps the error with one phrase of context.
#define TRY_WRAP(expr, ...)                                                        \
  ({                                                                               \
    auto&& try_result_ = (expr);                                                   \
    if (!try_result_)                                                              \
      return ::vantrel::Fail(::vantrel::Wrap(std::move(try_result_).error(), __VA_ARGS__)); \
    ::vantrel::detail::TakeValue(std::move(try_result_));                          \
  })

#endif  // VANTREL_BASE_ERROR_H_
