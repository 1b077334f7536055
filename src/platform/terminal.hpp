// What a program needs to know about the terminal it writes to, for progress
// that is redrawn in place only where someone is watching.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// True when `fd` is a terminal (not a pipe, a file or /dev/null).
[[nodiscard]] bool IsTerminal(int fd);

// The width of the terminal on `fd` in columns, or nullopt when it has none.
[[nodiscard]] std::optional<int> TerminalColumns(int fd);

// The program's arguments in UTF-8, its name first: `argv` as given here; on
// Windows the wide command line, since argv there is in the legacy code page.
[[nodiscard]] std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes what the program writes to a console appear as UTF-8 (Windows
// consoles default to a legacy code page); nothing to do elsewhere.
void UseUtf8Console();

}  // namespace platform
