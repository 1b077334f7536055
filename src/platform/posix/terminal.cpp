/*
 * Answers questions about the terminal and turns the raw argument array into strings.
 */
#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> TerminalColumns(int fd) {
  struct winsize ws {};
  // A terminal may report zero columns when its size is unset, so that counts as unknown.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

void UseUtf8Console() {}

}  // namespace platform
