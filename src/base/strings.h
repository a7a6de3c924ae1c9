// Text helpers shared by every module.
#ifndef VANTREL_BASE_STRINGS_H_
#define VANTREL_BASE_STRINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel {

// The text in double quotes with the quote, the backslash and every non-printable character
// escaped (\n, \t, ... for the usual ones, \xNN for other control bytes and invalid UTF-8,
// \uNNNN / \UNNNNNNNN for other non-printable characters); printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Quote of at most the first `max_bytes` bytes of `s` (never cutting a UTF-8 sequence), with "…"
// before the closing quote when there was more: for outside text that an error repeats.
std::string QuoteCut(std::string_view s, std::size_t max_bytes);

// Reads text in double quotes, as Quote writes it, from the front of `s` (which starts with the
// opening quote) and moves `s` past the closing one: the escapes \" \\ \a \b \f \n \r \t \v
// \xNN \uNNNN \UNNNNNNNN. Returns the text's bytes. Errors (kInvalidArgument) name the text as
// `what`: "unterminated quoted WHAT", "bad \x escape in quoted WHAT", "unknown escape "\\q" in
// quoted WHAT".
Result<std::string> TakeQuoted(std::string_view& s, std::string_view what);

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
