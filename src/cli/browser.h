// Handing a page or an address to the user's browser.
#ifndef VANTREL_CLI_BROWSER_H_
#define VANTREL_CLI_BROWSER_H_

#include <string>

#include "base/error.h"

namespace vantrel::cli {

// Hands `target` (a path or URL) to the desktop's opener (`open` on macOS, `xdg-open`
// elsewhere), with its input and output on /dev/null and in a session of its own, so it neither
// holds the terminal nor is left behind as a zombie. Waits up to 3 s for the opener to exit
// (openers hand over and end at once; one still running then is left running, as a browser in
// the foreground would be). Fails when no browser could be started: `exec: "xdg-open":
// executable file not found in $PATH`, `start xdg-open: <strerror>`, `xdg-open exited with
// status 3`, `xdg-open was killed by signal 9`. Safe to call while other threads run: the
// children do only async-signal-safe work before exec.
Status OpenBrowser(const std::string& target);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_BROWSER_H_
