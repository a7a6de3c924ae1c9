// Handing a page or an address to the user's browser.
#ifndef VANTREL_CLI_BROWSER_H_
#define VANTREL_CLI_BROWSER_H_

#include <string>

#include "base/error.h"

namespace vantrel::cli {

// Hands `target` (a path or URL) to the desktop's opener (`open` on macOS, `xdg-open`
// elsewhere) without waiting for it, with its input and output on /dev/null and in a session
// of its own, so it neither holds the terminal nor is left behind as a zombie. Fails only when
// the program cannot be started: `exec: "xdg-open": executable file not found in $PATH`.
// Safe to call while other threads run: the child does only async-signal-safe work before exec.
Status OpenBrowser(const std::string& target);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_BROWSER_H_
