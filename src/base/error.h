// Errors as values: an Error carries a message, an optional code and the error it wraps.
//
// Every layer adds one phrase of context with Wrap, so a failure reads like
//   upsert application "Mail": database is locked
// while the cause stays reachable through Cause() and Is().
#ifndef VANTREL_BASE_ERROR_H_
#define VANTREL_BASE_ERROR_H_

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

template <class T>
using Result = std::expected<T, Error>;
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
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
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
