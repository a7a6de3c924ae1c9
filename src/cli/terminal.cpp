#include "cli/terminal.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

namespace vantrel::cli {
namespace {

// Alternate screen on, cursor hidden; and back.
constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<TerminalScreen> TerminalScreen::Open(int in, int out) {
  termios saved{};
  if (::tcgetattr(in, &saved) != 0) {
    return Fail(Error::FromErrno(errno, "read the terminal's modes"));
  }
  termios raw = saved;
  // Keys one at a time, unechoed; signals from the keyboard and output processing stay.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Ctrl-Z would stop the view, and Ctrl-\ end it, with the terminal still taken (the
  // alternate screen, no echo, no cursor) and nothing to give it back: both are switched off
  // while the view runs.
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  if (::tcsetattr(in, TCSAFLUSH, &raw) != 0) {
    return Fail(Error::FromErrno(errno, "set the terminal's modes"));
  }
  TerminalScreen screen(in, out, saved);
  WriteAll(out, kEnter);
  return screen;
}

TerminalScreen::TerminalScreen(TerminalScreen&& other) noexcept
    : in_(other.in_), out_(other.out_), saved_(other.saved_),
      owned_(std::exchange(other.owned_, false)) {}

TerminalScreen::~TerminalScreen() {
  if (!owned_) return;
  WriteAll(out_, kLeave);
  ::tcsetattr(in_, TCSAFLUSH, &saved_);
}

TerminalSize TerminalScreen::Size() const {
  winsize ws{};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
  return {ws.ws_col, ws.ws_row};
}

void TerminalScreen::Write(std::string_view text) const { WriteAll(out_, text); }

}  // namespace vantrel::cli
