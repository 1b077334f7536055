#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> TerminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

}  // namespace platform
