#include "platform/terminal.hpp"

#include <io.h>
#include <windows.h>

namespace platform {

namespace {

// The console behind a C runtime descriptor, or nullptr. GetConsoleMode is the
// test: _isatty also says yes for character devices such as NUL.
HANDLE consoleOf(int fd) {
  if (fd < 0) return nullptr;  // the runtime would call its invalid-parameter handler
  const intptr_t raw = ::_get_osfhandle(fd);
  if (raw == -1 || raw == -2) return nullptr;  // -2: a standard stream with no handle
  HANDLE h = reinterpret_cast<HANDLE>(raw);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

}  // namespace

bool IsTerminal(int fd) { return consoleOf(fd) != nullptr; }

std::optional<int> TerminalColumns(int fd) {
  HANDLE h = consoleOf(fd);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (h == nullptr || !GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  // The visible window, not the (usually wider) scroll-back buffer.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return columns;
}

}  // namespace platform
