// Helpers for tests that build observations by hand.
#ifndef VANTREL_MODEL_MODEL_TESTING_H_
#define VANTREL_MODEL_MODEL_TESTING_H_

#include <cstdlib>
#include <string_view>

#include "model/ip.h"

namespace vantrel::model::testing {

// The address a test writes as text; a text that is no address ends the test program.
inline IPAddress Ip(std::string_view text) {
  const auto address = ParseIP(text);
  if (!address) std::abort();
  return *address;
}

}  // namespace vantrel::model::testing

#endif  // VANTREL_MODEL_MODEL_TESTING_H_
