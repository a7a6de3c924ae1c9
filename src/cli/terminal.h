// The terminal of a full-screen view: while a TerminalScreen lives, the terminal on its
// descriptors shows the alternate screen with the cursor hidden, and keys arrive one at a time
// without echo (Ctrl-C still raises SIGINT; Ctrl-Z and Ctrl-\ are off). Its destruction
// puts everything back as it was, however the view ends: a key, an error, or a signal that the
// caller turned into a stop (cli/stop_signals.h).
#ifndef VANTREL_CLI_TERMINAL_H_
#define VANTREL_CLI_TERMINAL_H_

#include <termios.h>

#include <string_view>

#include "base/error.h"

namespace vantrel::cli {

// Columns and lines of a terminal.
struct TerminalSize {
  int width = 80;
  int height = 24;
};

class TerminalScreen {
 public:
  // Takes over the terminal on `in` (keys) and `out` (the screen). Errors: `in` is not a
  // terminal, or its modes could not be set.
  static Result<TerminalScreen> Open(int in, int out);

  TerminalScreen(TerminalScreen&& other) noexcept;
  TerminalScreen& operator=(TerminalScreen&&) = delete;
  TerminalScreen(const TerminalScreen&) = delete;
  ~TerminalScreen();

  // The size now (it follows the window); 80x24 when the terminal cannot tell.
  TerminalSize Size() const;
  // Writes all of `text` to the screen, retrying short writes; errors are dropped (a screen
  // that went away is noticed by the caller's stop).
  void Write(std::string_view text) const;

 private:
  TerminalScreen(int in, int out, const termios& saved) : in_(in), out_(out), saved_(saved) {}

  int in_ = -1;
  int out_ = -1;
  termios saved_{};
  bool owned_ = true;
};

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_TERMINAL_H_
