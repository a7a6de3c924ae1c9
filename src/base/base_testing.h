// Helpers shared by the tests of several modules.
#ifndef VANTREL_BASE_BASE_TESTING_H_
#define VANTREL_BASE_BASE_TESTING_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace vantrel::testing {

// Keeps an environment variable's value and puts it back (or removes the variable again) when
// it goes out of scope, so a test can change the variable freely.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Also sets the variable to `value` now, or removes it when `value` is null.
  EnvGuard(const char* name, const char* value) : EnvGuard(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vantrel::testing

#endif  // VANTREL_BASE_BASE_TESTING_H_
