// What a program needs to know about the terminal it writes to, for progress
// that is redrawn in place only where someone is watching.
#pragma once

#include <optional>

namespace platform {

// True when `fd` is a terminal (not a pipe, a file or /dev/null).
[[nodiscard]] bool IsTerminal(int fd);

// The width of the terminal on `fd` in columns, or nullopt when it has none.
[[nodiscard]] std::optional<int> TerminalColumns(int fd);

}  // namespace platform
