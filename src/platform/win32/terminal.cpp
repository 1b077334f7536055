#include "platform/terminal.hpp"

#include "platform/win32/wide.hpp"

#include <windows.h>

#include <io.h>
#include <shellapi.h>  // after windows.h, whose types it uses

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

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace platform
