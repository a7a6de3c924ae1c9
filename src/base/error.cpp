/*
 * Implements the error chain, in which each wrapper copies the full message of its cause into its
 * own text and keeps the cause itself for lookups by code.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel {
namespace {

ErrorCode CodeOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ESRCH:
      return ErrorCode::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::kPermission;
    case ETIMEDOUT:
      return ErrorCode::kTimeout;
    case EINVAL:
      return ErrorCode::kInvalidArgument;
    default:
      return ErrorCode::kIO;
  }
}

}  // namespace

Error Error::FromErrno(int errnum, std::string_view context) {
  return Error(fmt::format("{}: {}", context, std::strerror(errnum)), CodeOfErrno(errnum));
}

Error Error::Wrapping(Error cause, std::string context) {
  // The wrapper gets no code of its own, so Code() falls through to the cause. The text must be
  // built before `cause` is moved from.
  Error outer(context.empty() ? cause.text_ : context + ": " + cause.text_);
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

ErrorCode Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ != ErrorCode::kUnknown) return e->code_;
  }
  return ErrorCode::kUnknown;
}

namespace detail {

void AbortOnMissingValue(const Error& error) {
  std::fprintf(stderr, "vantrel: value of a failed result taken: %s\n", error.Message().c_str());
  std::abort();
}

}  // namespace detail

// Unlike Code(), this does not stop at the first code set, so a kIO cause is found even beneath a
// kTimeout error.
bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace vantrel
