// Text helpers shared by every module.
#ifndef VANTREL_BASE_STRINGS_H_
#define VANTREL_BASE_STRINGS_H_

#include <string>
#include <string_view>

namespace vantrel {

// The text in double quotes with the quote, the backslash and every non-printable character
// escaped (\n, \t, ... for the usual ones, \xNN for other control bytes and invalid UTF-8,
// \uNNNN / \UNNNNNNNN for other non-printable characters); printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// The text with control characters, invalid UTF-8 and other non-printable characters shown
// escaped the same way as Quote does, but without the surrounding quotes and with the quote
// and the backslash left alone. For text from outside that goes to a terminal.
std::string EscapeForTerminal(std::string_view s);

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// Lower-cases the ASCII letters and leaves every other byte as it is.
std::string ToLowerASCII(std::string_view s);

}  // namespace vantrel

#endif  // VANTREL_BASE_STRINGS_H_
